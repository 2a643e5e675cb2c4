/*
 * Tests the Modbus master against a scripted driver that records each flushed request and feeds
 * back whatever a handler returns, usually RegisterSlave playing a slave with a register file. The
 * fixture's Idle hook moves a test clock and counts pauses, so time-outs, retries and frame gaps
 * are measured without real waiting. The CRC and ASCII helpers build wire frames independently of
 * the master, so expected bytes do not come from the code under test. The tests cover framing,
 * splitting of long blocks, word orders, skipping of foreign or malformed answers, retries,
 * exception texts, cancellation and lost links.
 */
#include "support/FakeDriver.h"
#include "support/TestClock.h"
#include "tools/ModbusMaster.h"

#include <gtest/gtest.h>

#include <QList>

#include <functional>
#include <vector>

namespace {

QByteArray Hex(const char* text) { return QByteArray::fromHex(text); }
// The pointer aliases the array's buffer, so it is only valid while that array lives unchanged.
const uint8_t* U(const QByteArray& b) { return reinterpret_cast<const uint8_t*>(b.constData()); }

// Appends the CRC the way the standard puts it on the wire (low byte first),
// computed bit by bit here rather than through the code under test.
QByteArray WithCrc(QByteArray f) {
  uint16_t crc = 0xFFFF;
  for (char ch : f) {
    crc ^= uint8_t(ch);
    // Each bit shifts the CRC right and folds in the reflected polynomial 0xA001 when the dropped
    // bit was 1. For 01030000000A the appended bytes are C5 then CD, as the vector test expects.
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  f.append(char(crc & 0xFF));
  f.append(char(crc >> 8));
  return f;
}

// Builds an ASCII frame: a colon, the body in upper-case hex, the LRC and CRLF. The LRC is the
// two's complement of the byte sum modulo 256; body 010300000001 sums to 5, giving 0xFB.
// rightJustified keeps it two digits, so a sum of 0xF0 yields "10" and a sum of 0 yields "00".
QByteArray AsciiOf(const QByteArray& body) {
  uint8_t sum = 0;
  for (char c : body) sum += uint8_t(c);
  return ":" + body.toHex().toUpper() + QByteArray::number(uint8_t(-sum), 16).toUpper().rightJustified(2, '0') +
         "\r\n";
}

// A driver whose peer answers each flushed request through a handler; reads
// are counted to show that waiting does not spin.
class ScriptedDriver : public ztFakeDriver {
 public:
  // Gets the bytes of each flushed request, and its result is fed back as incoming data; a null
  // handler leaves the line silent.
  std::function<QByteArray(const QByteArray&)> answer;
  // Every flushed frame in send order, so tests can count tries and check exact wire bytes.
  QList<QByteArray> requests;
  int reads = 0;

  ScriptedDriver() { Open(); }
  int ReadByte(uint8_t& b) override {
    ++reads;
    return ztFakeDriver::ReadByte(b);
  }
  // Taking the written bytes here makes each list entry exactly one request, and feeding the
  // answer before returning means the reply is already waiting when the master starts to read.
  void Flush() override {
    ztFakeDriver::Flush();
    QByteArray req = TakeWritten();
    requests.append(req);
    if (answer) Feed(answer(req));
  }
};

// A register file that answers RTU requests for slave 1 the standard way.
struct RegisterSlave {
  std::vector<uint16_t> regs = std::vector<uint16_t>(1000, 0);
  // Reads the slave and function from bytes 0 and 1, the big-endian start address from bytes 2 and
  // 3, and the register count from byte 5 only. Reads (3 and 4) get a byte count of 2n and each
  // register high byte first. Any other function gets back the four bytes after the function code,
  // as a write acknowledgement, and nothing is stored. Neither the slave number nor the CRC is
  // checked.
  QByteArray operator()(const QByteArray& rq) const {
    const uint8_t* r = U(rq);
    const int addr = (r[2] << 8) | r[3];
    QByteArray out;
    out.append(char(r[0])).append(char(r[1]));
    if (r[1] == 3 || r[1] == 4) {
      const int n = r[5];
      out.append(char(2 * n));
      for (int i = 0; i < n; ++i) out.append(char(regs[addr + i] >> 8)).append(char(regs[addr + i] & 0xFF));
    } else {
      out.append(rq.mid(2, 4));
    }
    return WithCrc(out);
  }
};

class ModbusMasterTest : public ::testing::Test {
 protected:
  // Idle adds the requested milliseconds to the test clock and returns true to keep waiting; a
  // handler that returns false cancels the exchange, as the cancel test relies on.
  ModBusClass Master(bool rtu = true) {
    ModBusClass m(drv_, rtu, clock_);
    m.Idle = [this](int ms) {
      clock_.now += ms;
      ++idles_;
      return true;
    };
    return m;
  }
  ztTest::TestClock clock_;  // moves only when the master waits: time-outs cost nothing
  ScriptedDriver drv_;
  // Counts Idle calls, which shows how often the master paused.
  int idles_ = 0;
};

TEST(ModbusFraming, CrcAndLrcVectors) {
  const QByteArray req = Hex("01030000000A");
  EXPECT_EQ(ModbusCrc16(U(req), int(req.size())), 0xC5CD);
  EXPECT_EQ(WithCrc(req), Hex("01030000000AC5CD"));
  const QByteArray one = WithCrc(Hex("010300000001"));
  // ModbusAsciiFrame takes a full RTU frame, drops its two CRC bytes and appends the LRC, so only
  // the six body bytes count toward "FB".
  EXPECT_EQ(ModbusAsciiFrame(U(one), int(one.size())), QByteArray(":010300000001FB\r\n"));
  EXPECT_EQ(ModbusLrc(U(one), 6), QByteArray("FB"));
  const QByteArray zero = Hex("00");
  EXPECT_EQ(ModbusLrc(U(zero), 1), QByteArray("00"));
  const QByteArray high = Hex("FF01");
  // FF plus 01 is 0x100, which wraps to 0, so the LRC is "00".
  EXPECT_EQ(ModbusLrc(U(high), 2), QByteArray("00"));
  const QByteArray sixteen = Hex("F0");
  EXPECT_EQ(ModbusLrc(U(sixteen), 1), QByteArray("10"));
}

TEST_F(ModbusMasterTest, RequestsAreFramedAsTheStandardSays) {
  RegisterSlave slave;
  slave.regs[0x10] = 0x1234;
  drv_.answer = slave;
  ModBusClass m = Master();
  uint8_t out[4];
  ASSERT_TRUE(m.ReadRegisters(1, 0x10, out, 2, true));
  EXPECT_EQ(QByteArray(reinterpret_cast<char*>(out), 2), Hex("1234"));
  const uint8_t v[2] = {0xAB, 0xCD};
  ASSERT_TRUE(m.WriteSingleRegister(1, 0x0102, v));
  const uint8_t data[4] = {1, 2, 3, 4};
  ASSERT_TRUE(m.WriteMultipleRegisters(1, 0x0203, data, 4));
  ASSERT_TRUE(m.ReadRegisters(1, 0x0300, out, 4, false));
  ASSERT_EQ(drv_.requests.size(), 4);
  EXPECT_EQ(drv_.requests[0], WithCrc(Hex("010300100001")));
  EXPECT_EQ(drv_.requests[1], WithCrc(Hex("01060102ABCD")));
  // Function 16 carries the start address, a register count of 2, a byte count of 4 and then the
  // data.
  EXPECT_EQ(drv_.requests[2], WithCrc(Hex("011002030002040102" "0304")));
  EXPECT_EQ(drv_.requests[3], WithCrc(Hex("010403000002")));
}

TEST_F(ModbusMasterTest, AsciiRequestsAndAnswersCarryTheSameFrames) {
  RegisterSlave slave;
  slave.regs[7] = 0xBEEF;
  drv_.answer = [&](const QByteArray& text) {
    // The slave sees ASCII and answers in ASCII.
    QByteArray body = QByteArray::fromHex(text.mid(1, text.size() - 5));
    QByteArray rtu = slave(WithCrc(body));
    return AsciiOf(rtu.left(rtu.size() - 2));
  };
  ModBusClass m = Master(false);
  uint16_t w = 0;
  ASSERT_TRUE(m.ReadWords(1, 7, &w, 1, true));
  EXPECT_EQ(w, 0xBEEF);
  EXPECT_EQ(drv_.requests.value(0), AsciiOf(Hex("010300070001")));
}

TEST_F(ModbusMasterTest, ZeroBytesSendNothingAndEqualReadsAlternateCounts) {
  drv_.answer = RegisterSlave();
  ModBusClass m = Master();
  uint8_t out[2];
  // A zero-length read succeeds without sending anything.
  EXPECT_TRUE(m.ReadBlock(1, 0, out, 0, true));
  EXPECT_TRUE(drv_.requests.isEmpty());
  // Three identical one-register reads go out with counts 1, 2, 1, as checked below.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(m.ReadRegisters(1, 5, out, 2, true));
  ASSERT_EQ(drv_.requests.size(), 3);
  EXPECT_EQ(uint8_t(drv_.requests[0][5]), 1);
  EXPECT_EQ(uint8_t(drv_.requests[1][5]), 2);
  EXPECT_EQ(uint8_t(drv_.requests[2][5]), 1);
  // The extra register never runs past the address space.
  drv_.requests.clear();
  RegisterSlave top;
  // The register file is widened so that address 0xFFFF can be indexed.
  top.regs.resize(0x10000);
  drv_.answer = top;
  // At 0xFFFF a second register would pass the end of the address space, so the repeat still asks
  // for one.
  ASSERT_TRUE(m.ReadRegisters(1, 0xFFFF, out, 2, true));
  ASSERT_TRUE(m.ReadRegisters(1, 0xFFFF, out, 2, true));
  EXPECT_EQ(uint8_t(drv_.requests[1][5]), 1);
}

TEST_F(ModbusMasterTest, SeventyRegistersGoAsThirtyTwoThirtyTwoAndSix) {
  RegisterSlave slave;
  // Each register holds 0x100 plus its own address, so every word read back shows where it came
  // from.
  for (int i = 0; i < 1000; ++i) slave.regs[size_t(i)] = uint16_t(0x100 + i);
  drv_.answer = slave;
  ModBusClass m = Master();
  std::vector<uint16_t> w(70);
  ASSERT_TRUE(m.ReadWords(1, 300, w.data(), 70, true));
  ASSERT_EQ(drv_.requests.size(), 3);
  // Seventy registers from 300 go out in chunks of at most 32: 300 to 331, 332 to 363, and 364 to
  // 369.
  const int addr[3] = {300, 332, 364}, count[3] = {32, 32, 6};
  for (int i = 0; i < 3; ++i) {
    const uint8_t* r = U(drv_.requests[i]);
    EXPECT_EQ((r[2] << 8) | r[3], addr[i]);
    EXPECT_EQ(r[5], count[i]);
  }
  for (int i = 0; i < 70; ++i) ASSERT_EQ(w[size_t(i)], 0x100 + 300 + i) << i;

  drv_.requests.clear();
  std::vector<uint16_t> out(70);
  for (int i = 0; i < 70; ++i) out[size_t(i)] = uint16_t(i);
  ASSERT_TRUE(m.WriteWords(1, 500, out.data(), 70));
  ASSERT_EQ(drv_.requests.size(), 3);
  EXPECT_EQ(uint8_t(drv_.requests[2][5]), 6);
  // The third write chunk starts at 500 + 64 = 564; byte 3 is the low byte of that address.
  EXPECT_EQ(uint8_t(drv_.requests[2][3]), uint8_t(564 & 0xFF));
}

TEST_F(ModbusMasterTest, OneRegisterWritesWithSixTwoWithSixteen) {
  drv_.answer = RegisterSlave();
  ModBusClass m = Master();
  const uint16_t one = 7, two[2] = {1, 2};
  ASSERT_TRUE(m.WriteWords(1, 9, &one, 1));
  ASSERT_TRUE(m.WriteWords(1, 9, two, 2));
  const uint8_t odd[3] = {0xAA, 0xBB, 0xCC};
  // Three bytes round up to two registers, and the missing fourth byte goes out as zero.
  ASSERT_TRUE(m.WriteBlock(1, 9, odd, 3));
  ASSERT_EQ(drv_.requests.size(), 3);
  EXPECT_EQ(uint8_t(drv_.requests[0][1]), 6);
  EXPECT_EQ(uint8_t(drv_.requests[1][1]), 16);
  // An odd last byte is padded with zero.
  EXPECT_EQ(drv_.requests[2], WithCrc(Hex("011000090002" "04AABBCC00")));
}

TEST_F(ModbusMasterTest, WordOrdersOfTypedValues) {
  RegisterSlave slave;
  // Wraps RegisterSlave so that writes are stored: function 6 takes its value from bytes 4 and 5,
  // and function 16 takes its data from byte 7 onward, after the seven-byte header.
  drv_.answer = [&](const QByteArray& rq) {
    const uint8_t* r = U(rq);
    const int addr = (r[2] << 8) | r[3];
    if (r[1] == 6) slave.regs[size_t(addr)] = uint16_t((r[4] << 8) | r[5]);
    if (r[1] == 16) {
      for (int i = 0; i < r[5]; ++i) slave.regs[size_t(addr + i)] = uint16_t((r[7 + 2 * i] << 8) | r[8 + 2 * i]);
    }
    return slave(rq);
  };
  ModBusClass m = Master();
  const uint32_t v = 0x12345678;
  // With false the low word goes to the lower address (0x5678 then 0x1234); with true the high
  // word comes first.
  ASSERT_TRUE(m.WriteDWords(1, 10, &v, 1, false));
  ASSERT_TRUE(m.WriteDWords(1, 20, &v, 1, true));
  EXPECT_EQ(slave.regs[10], 0x5678);
  EXPECT_EQ(slave.regs[11], 0x1234);
  EXPECT_EQ(slave.regs[20], 0x1234);
  EXPECT_EQ(slave.regs[21], 0x5678);

  const double d = -2.5;  // 0xC004000000000000
  ASSERT_TRUE(m.WriteDoubles(1, 30, &d, 1, false));
  ASSERT_TRUE(m.WriteDoubles(1, 40, &d, 1, true));
  // -2.5 has the bits C004000000000000, so with false its lowest word 0x0000 lands at 30 and
  // 0xC004 lands at 33; with true the order is reversed.
  EXPECT_EQ(slave.regs[30], 0x0000);
  EXPECT_EQ(slave.regs[33], 0xC004);
  EXPECT_EQ(slave.regs[40], 0xC004);
  EXPECT_EQ(slave.regs[43], 0x0000);

  const float f = 1.5f;  // 0x3FC00000
  ASSERT_TRUE(m.WriteFloats(1, 50, &f, 1, true));
  EXPECT_EQ(slave.regs[50], 0x3FC0);
  EXPECT_EQ(slave.regs[51], 0x0000);

  double back[2] = {};
  // Reading back with the same word-order flag used for the write must reproduce the original
  // value.
  ASSERT_TRUE(m.ReadDoubles(1, 30, back, 1, false, true));
  ASSERT_TRUE(m.ReadDoubles(1, 40, back + 1, 1, true, true));
  EXPECT_EQ(back[0], d);
  EXPECT_EQ(back[1], d);
  int32_t i[2] = {};
  ASSERT_TRUE(m.ReadInts(1, 10, i, 1, false, true));
  ASSERT_TRUE(m.ReadInts(1, 20, i + 1, 1, true, true));
  EXPECT_EQ(i[0], 0x12345678);
  EXPECT_EQ(i[1], 0x12345678);
  float fb = 0;
  ASSERT_TRUE(m.ReadFloats(1, 50, &fb, 1, true, true));
  EXPECT_EQ(fb, 1.5f);
  const int16_t s = -2;
  ASSERT_TRUE(m.WriteShorts(1, 60, &s, 1));
  int16_t sb = 0;
  ASSERT_TRUE(m.ReadShorts(1, 60, &sb, 1, true));
  EXPECT_EQ(sb, -2);
}

TEST_F(ModbusMasterTest, ForeignSlavesAnswerIsSkipped) {
  const QByteArray ours = WithCrc(Hex("0103024321"));
  for (bool rtu : {true, false}) {
    SCOPED_TRACE(rtu ? "RTU" : "ASCII");
    // The foreign answers are a read reply, an exception (0x83) and a write echo, all from slave
    // 2. Each is sent ahead of our reply in the same feed.
    const QList<QByteArray> foreign = {WithCrc(Hex("020304AABBCCDD")), WithCrc(Hex("028302")),
                                       WithCrc(Hex("0206000100FF"))};
    for (const QByteArray& other : foreign) {
      drv_.requests.clear();
      drv_.answer = [&](const QByteArray&) {
        if (rtu) return other + ours;
        // In ASCII mode the CRC is stripped and each frame is rebuilt with an LRC.
        return AsciiOf(other.left(other.size() - 2)) + AsciiOf(ours.left(ours.size() - 2));
      };
      ModBusClass m = Master(rtu);
      uint16_t w = 0;
      ASSERT_TRUE(m.ReadWords(1, 0, &w, 1, true)) << other.toHex().constData();
      EXPECT_EQ(w, 0x4321);
      // A single request shows the foreign frame was skipped within one try, not retried.
      EXPECT_EQ(drv_.requests.size(), 1);
    }
  }
}

TEST_F(ModbusMasterTest, ExceptionsAreRetriedAndExplained) {
  int tries = 0;
  drv_.answer = [&](const QByteArray&) {
    ++tries;
    // Exception 0x83 with code 2 repeats on every try. The master gives up after three tries,
    // zeroes the output and keeps code 2.
    return WithCrc(Hex("018302"));
  };
  ModBusClass m = Master();
  uint16_t w = 1;
  EXPECT_FALSE(m.ReadWords(1, 0, &w, 1, true));
  EXPECT_EQ(w, 0);
  EXPECT_EQ(tries, 3);
  EXPECT_EQ(m.ExceptionCode, 2);
  EXPECT_EQ(m.ErrorText(), "The MODBUS slave does not allow access to the specified register(s)!");

  const struct {
    int code;
    const char* text;
  } table[] = {
      {0, "The MODBUS slave did not respond in time!"},
      {1, "The MODBUS slave does not allow the specified function!"},
      {3, "The MODBUS slave does not allow the specified value(s) to be written to the specified register(s)!"},
      {4, "The MODBUS slave responded with exception code: 0004"},
      {0xAB, "The MODBUS slave responded with exception code: 00AB"},
  };
  // Codes 1 to 3 have fixed texts, 0 means no answer, and any other code is shown as four
  // upper-case hex digits.
  for (const auto& c : table) {
    m.ExceptionCode = c.code;
    EXPECT_EQ(m.ErrorText(), QString::fromLatin1(c.text));
  }
  // A write refused with code 3 comes back the same way.
  drv_.answer = [](const QByteArray&) { return WithCrc(Hex("018603")); };
  const uint16_t v = 9;
  EXPECT_FALSE(m.WriteWords(1, 0, &v, 1));
  EXPECT_EQ(m.ExceptionCode, 3);
}

TEST_F(ModbusMasterTest, MalformedRtuAnswersFailTheTry) {
  const struct {
    const char* name;
    QByteArray reply;
  } cases[] = {
      {"silence", QByteArray()},
      {"short", Hex("010302")},
      {"short after header", Hex("0103020001")},
      {"bad CRC", Hex("01030243210000")},
      {"wrong byte count", WithCrc(Hex("0103044321"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    drv_.requests.clear();
    // Leftover bytes from the previous case are cleared so they cannot form part of this case's
    // answer.
    drv_.incoming.clear();
    drv_.answer = [&](const QByteArray&) { return c.reply; };
    ModBusClass m = Master();
    // The clock keeps running across cases, so elapsed time is measured from here.
    const qint64 t0 = clock_.now;
    uint16_t w = 5;
    EXPECT_FALSE(m.ReadWords(1, 0, &w, 1, true));
    EXPECT_EQ(w, 0);
    EXPECT_EQ(m.ExceptionCode, 0);
    EXPECT_EQ(drv_.requests.size(), 3);
    // Each try ends within its time-out and a second at worst.
    EXPECT_LE(clock_.now - t0, 3 * 2000 + 100);
  }
}

TEST_F(ModbusMasterTest, MalformedAsciiFramesAreIgnoredUntilAGoodOne) {
  const QByteArray good = AsciiOf(Hex("0103021234"));
  QByteArray badLrc = good;
  // Index size-3 is the last LRC digit before CRLF; setting it to whichever of 0 or 1 it is not
  // makes the LRC wrong.
  badLrc[badLrc.size() - 3] = badLrc[badLrc.size() - 3] == '0' ? '1' : '0';
  const QByteArray nonHex = ":0103G21234B3\r\n";
  const QByteArray shortLine = ":0A\r\n";
  const QByteArray noise = "xyz\r\n\n";
  // Noise, a bad LRC, a non-hex digit and a too-short line all come before the good frame. All of
  // them must be dropped within the first try.
  drv_.answer = [&](const QByteArray&) { return noise + badLrc + nonHex + shortLine + good; };
  ModBusClass m = Master(false);
  uint16_t w = 0;
  ASSERT_TRUE(m.ReadWords(1, 0, &w, 1, true));
  EXPECT_EQ(w, 0x1234);
  EXPECT_EQ(drv_.requests.size(), 1);

  // Lower-case digits are hexadecimal too.
  drv_.answer = [&](const QByteArray&) { return good.toLower(); };
  ModBusClass fresh = Master(false);
  w = 0;
  ASSERT_TRUE(fresh.ReadWords(1, 0, &w, 1, true));
  EXPECT_EQ(w, 0x1234);

  // Only bad frames: every try runs into its time-out.
  drv_.requests.clear();
  // The original master is reused; with no valid frame, it times out on all three tries and
  // reports no exception code.
  drv_.answer = [&](const QByteArray&) { return badLrc + nonHex; };
  EXPECT_FALSE(m.ReadWords(1, 0, &w, 1, true));
  EXPECT_EQ(drv_.requests.size(), 3);
  EXPECT_EQ(m.ExceptionCode, 0);
}

TEST_F(ModbusMasterTest, WaitingPausesInsteadOfSpinning) {
  for (bool rtu : {true, false}) {
    drv_.reads = 0;
    idles_ = 0;
    // With no handler the driver stays silent, so every try runs to its time-out.
    drv_.answer = nullptr;
    ModBusClass m = Master(rtu);
    uint16_t w = 0;
    EXPECT_FALSE(m.ReadWords(1, 0, &w, 1, true));
    // Three tries of one second each, polled about once per millisecond.
    EXPECT_GT(idles_, 2000);
    // Reads may exceed the pauses only by a small slack, so the master reads about once per pause
    // instead of looping on an empty driver.
    EXPECT_LE(drv_.reads, idles_ + 10) << (rtu ? "RTU" : "ASCII");
  }
}

TEST_F(ModbusMasterTest, LostLinkAndCancelEndAtOnce) {
  drv_.linkLost = true;
  ModBusClass m = Master();
  uint16_t w = 0;
  EXPECT_FALSE(m.ReadWords(1, 0, &w, 1, true));
  // A lost link ends the exchange within a few pauses instead of waiting out three time-outs, and
  // it does not count as a cancel.
  EXPECT_LT(idles_, 20);
  EXPECT_FALSE(m.Cancelled());

  drv_.linkLost = false;
  drv_.requests.clear();
  int calls = 0;
  m.Idle = [&](int ms) {
    clock_.now += ms;
    return ++calls < 50;
  };
  EXPECT_FALSE(m.ReadWords(1, 0, &w, 1, true));
  EXPECT_TRUE(m.Cancelled());
  // Idle returns false on its fiftieth call, and the master stops right there.
  EXPECT_EQ(calls, 50);
  EXPECT_EQ(drv_.requests.size(), 1);  // no further tries
  // The cancel persists: later calls fail without sending anything.
  EXPECT_FALSE(m.ReadWords(1, 0, &w, 1, true));
  EXPECT_EQ(drv_.requests.size(), 1);

  // A failed send fails the exchange.
  ModBusClass m2 = Master();
  drv_.writeFails = true;
  EXPECT_FALSE(m2.ReadWords(1, 0, &w, 1, true));
  // A failed send is an error with no exception code.
  EXPECT_EQ(m2.ExceptionCode, 0);
}

TEST_F(ModbusMasterTest, BlocksPastTheLastRegisterAreRefusedUnsent) {
  drv_.answer = RegisterSlave();
  ModBusClass m = Master();
  double d = 0;
  // Four registers from 0xFFFE, or from 0xFFFD, would run past 0xFFFF, so both calls fail before
  // anything is sent.
  EXPECT_FALSE(m.ReadDoubles(1, 0xFFFE, &d, 1, false, true));
  EXPECT_FALSE(m.WriteDoubles(1, 0xFFFD, &d, 1, false));
  EXPECT_TRUE(drv_.requests.isEmpty());
}

TEST_F(ModbusMasterTest, FrameGapIsKept) {
  drv_.answer = RegisterSlave();
  ModBusClass m = Master();
  uint16_t w = 0;
  ASSERT_TRUE(m.ReadWords(1, 0, &w, 1, true));
  const int before = idles_;
  const qint64 t = clock_.now;
  ASSERT_TRUE(m.ReadWords(1, 0, &w, 1, true));
  EXPECT_GT(idles_, before);
  // The second answer is waiting at once, yet at least 4 ms of Idle time pass, so the master
  // pauses between frames.
  EXPECT_GE(clock_.now - t, 4);
}

}  // namespace
