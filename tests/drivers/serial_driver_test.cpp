#include "common/IniFile.h"
#include "common/Paths.h"
#include "drivers/DriverCOM.h"
#include "support/Peer.h"
#include "support/TestClock.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

// The kernel's own view of the line, read independently of the driver's code.
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <cerrno>
#include <unistd.h>

namespace {

constexpr int kCom = 77;

void Pin(int com, const QString& device) {
  ztIniFile ini(ztPaths::SettingsFile());
  ASSERT_TRUE(ini.WriteString("SERIALPORTS", "COM" + QByteArray::number(com), QFile::encodeName(device)));
}

// A socat pty pair with COM77 pinned to its A end; the test speaks on B.
class SerialLink : public ::testing::Test {
 protected:
  void SetUp() override { StartPeer(); }
  void TearDown() override {
    if (peer_ >= 0) ::close(peer_);
  }

  void StartPeer() {
    if (peer_ >= 0) ::close(peer_);
    peer_ = -1;
    pty_ = std::make_unique<ztTest::PtyPair>();
    ASSERT_TRUE(pty_->Start());
    Pin(kCom, pty_->A());
    peer_ = ::open(QFile::encodeName(pty_->B()).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(peer_, 0);
  }

  void PeerSend(const QByteArray& data) {
    int done = 0;
    ASSERT_TRUE(ztTest::WaitUntil(
        [&] {
          ssize_t n = ::write(peer_, data.constData() + done, size_t(data.size() - done));
          if (n > 0) done += int(n);
          return done == data.size();
        },
        ztTest::kWaitMs));
  }

  QByteArray PeerReceive(int count, int ms = ztTest::kWaitMs) {
    QByteArray got;
    ztTest::WaitUntil(
        [&] {
          char buf[4096];
          ssize_t n = ::read(peer_, buf, sizeof buf);
          if (n > 0) got.append(buf, n);
          return got.size() >= count;
        },
        ms);
    return got;
  }

  static QByteArray DriverReceive(ztDriver& d, int count, int ms = ztTest::kWaitMs) {
    QByteArray got;
    ztTest::WaitUntil(
        [&] {
          uint8_t b;
          while (got.size() < count && d.ReadByte(b) == 1) got.append(char(b));
          return got.size() >= count;
        },
        ms);
    return got;
  }

  static termios2 LineOf(const ztDriverCOM& d) {
    termios2 t{};
    EXPECT_EQ(::ioctl(d.Handle(), TCGETS2, &t), 0);
    return t;
  }

  std::unique_ptr<ztTest::PtyPair> pty_;
  int peer_ = -1;
};

QByteArray Pattern(int n) {
  QByteArray p(n, 0);
  for (int i = 0; i < n; ++i) p[i] = char((i * 7 + i / 256) & 0xFF);
  return p;
}

}  // namespace

TEST_F(SerialLink, ExchangesBytesBothWays) {
  ztDriverCOM d("COM77", 19200, 0, 8, 1, 0);
  uint8_t b;
  EXPECT_EQ(d.Poll(), -1);
  EXPECT_EQ(d.ReadByte(b), -1);
  EXPECT_FALSE(d.Write(QByteArray("x")));

  ASSERT_TRUE(d.Open()) << d.LastError.constData();
  EXPECT_EQ(d.DevicePath(), pty_->A());
  EXPECT_EQ(d.LinkState(), 0);   // linked as soon as open
  EXPECT_EQ(d.Handshake(), 0);
  EXPECT_EQ(d.ReadByte(b), 0);   // nothing received yet
  EXPECT_EQ(d.Poll(), 0);

  const int fd = d.Handle();
  EXPECT_TRUE(d.Open());  // already open: the same port, untouched
  EXPECT_EQ(d.Handle(), fd);

  EXPECT_TRUE(d.WriteString("hello\r"));
  EXPECT_EQ(d.WriteAndFlush(QByteArray("\x00\xff", 2)), 1);
  EXPECT_EQ(PeerReceive(8), QByteArray("hello\r\x00\xff", 8));

  const QByteArray data = Pattern(2000);
  PeerSend(data);
  EXPECT_EQ(DriverReceive(d, 2000), data);  // in order across polls
  EXPECT_EQ(d.Poll(), 0);
}

TEST_F(SerialLink, ReceiveBufferHoldsAtMost1024Bytes) {
  ztDriverCOM d("COM77", 115200, 0, 8, 1, 0);
  ASSERT_TRUE(d.Open()) << d.LastError.constData();
  const QByteArray data = Pattern(1500);
  PeerSend(data);
  ASSERT_TRUE(ztTest::WaitUntil([&] { return d.Poll() == 1 && d.ReceiveCount() == 1024; }, ztTest::kWaitMs));
  EXPECT_EQ(d.Poll(), 1);  // full: nothing more is taken
  EXPECT_EQ(d.ReceiveCount(), 1024);
  uint8_t b;
  ASSERT_EQ(d.ReadByte(b), 1);
  EXPECT_EQ(char(b), data[0]);
  EXPECT_EQ(DriverReceive(d, 1499), data.mid(1));  // the rest waited in the system
}

TEST_F(SerialLink, LineSettingsReachTheDevice) {
  // A pseudo-terminal keeps speed, stop bits, flow control and the parity kind,
  // but forces 8 data bits and parity enable off; those are checked in the
  // settings table below.
  struct Case {
    ztSerialSettings s;
    uint32_t speed;
    bool twoStop, ixon, crtscts, parodd, cmspar;
  } cases[] = {
      {{19200, 0, 8, 1, 0}, 19200, false, false, false, false, false},
      {{300, 1, 7, 2, 1}, 300, true, true, false, true, false},
      {{250000, 3, 8, 1, 2}, 250000, false, false, true, true, true},  // non-standard rate, mark parity
      {{9600, 4, 8, 2, 3}, 9600, true, false, false, false, true},     // space parity, RS-485 toggle
      {{4000000, 2, 8, 1, 0}, 4000000, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    ztDriverCOM d("COM77", c.s);
    ASSERT_TRUE(d.Open()) << c.s.baudRate;
    termios2 t = LineOf(d);
    EXPECT_EQ(t.c_ospeed, c.speed);
    EXPECT_EQ(t.c_ispeed, c.speed);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStop) << c.s.baudRate;
    EXPECT_EQ((t.c_iflag & IXON) != 0, c.ixon) << c.s.baudRate;
    EXPECT_EQ((t.c_iflag & IXOFF) != 0, c.ixon) << c.s.baudRate;
    EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.crtscts) << c.s.baudRate;
    EXPECT_EQ((t.c_cflag & PARODD) != 0, c.parodd) << c.s.baudRate;
    EXPECT_EQ((t.c_cflag & CMSPAR) != 0, c.cmspar) << c.s.baudRate;
    // Raw: no echo, no line editing, no CR/LF translation, reads return at once.
    EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), uint32_t(CREAD | CLOCAL));
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
  }
  // Binary bytes pass untranslated (CR, LF, XON, XOFF without flow control).
  ztDriverCOM d("COM77", 19200, 0, 8, 1, 0);
  ASSERT_TRUE(d.Open());
  const QByteArray ctl("\r\n\x11\x13\x03\x7f\x1a", 7);
  PeerSend(ctl);
  EXPECT_EQ(DriverReceive(d, 7), ctl);
  EXPECT_TRUE(d.Write(ctl));
  EXPECT_EQ(PeerReceive(7), ctl);
}

TEST(SerialSettings, SettingsToLineFlags) {
  struct Case {
    ztSerialSettings s;
    uint32_t size, parity;  // CSIZE and PARENB|PARODD|CMSPAR bits wanted
    bool twoStop;
  } cases[] = {
      {{19200, 0, 8, 1, 0}, CS8, 0, false},
      {{19200, 1, 8, 1, 0}, CS8, PARENB | PARODD, false},
      {{19200, 2, 7, 1, 0}, CS7, PARENB, false},
      {{19200, 3, 6, 2, 0}, CS6, PARENB | PARODD | CMSPAR, true},
      {{19200, 4, 5, 1, 0}, CS5, PARENB | CMSPAR, false},
      {{19200, 5, 8, 1, 0}, CS8, 0, false},   // out of range: none
      {{19200, -1, 8, 1, 0}, CS8, 0, false},
      {{19200, 0, 8, 0, 0}, CS8, 0, false},   // anything but 2: one stop bit
      {{19200, 0, 8, 3, 0}, CS8, 0, false},
  };
  for (const Case& c : cases) {
    ztSerialLine l;
    l.cflag = CS5 | PARENB | PARODD | CMSPAR | CSTOPB;  // whatever the port had
    ASSERT_TRUE(ztApplySerialSettings(c.s, l));
    EXPECT_EQ(l.cflag & CSIZE, c.size) << c.s.parity << "/" << c.s.dataBits;
    EXPECT_EQ(l.cflag & (PARENB | PARODD | CMSPAR), c.parity) << c.s.parity;
    EXPECT_EQ((l.cflag & CSTOPB) != 0, c.twoStop) << c.s.stopBits;
  }

  struct Flow {
    uint32_t flow;
    uint32_t iflagBefore, cflagBefore;
    bool ixon, crtscts, toggle;
  } flows[] = {
      {0, IXON | IXOFF, CRTSCTS, false, false, false},
      {1, 0, CRTSCTS, true, false, false},
      {2, IXON | IXOFF, 0, false, true, false},
      {3, IXON | IXOFF, CRTSCTS, false, false, true},
      {4, IXON | IXOFF, 0, true, false, false},  // beyond the offer: left as the port had it
      {4, 0, CRTSCTS, false, true, false},
  };
  for (const Flow& f : flows) {
    ztSerialLine l;
    l.iflag = f.iflagBefore;
    l.cflag = f.cflagBefore;
    ASSERT_TRUE(ztApplySerialSettings({19200, 0, 8, 1, f.flow}, l));
    EXPECT_EQ((l.iflag & IXON) != 0, f.ixon) << f.flow;
    EXPECT_EQ((l.iflag & IXOFF) != 0, f.ixon) << f.flow;
    EXPECT_EQ((l.cflag & CRTSCTS) != 0, f.crtscts) << f.flow;
    EXPECT_EQ(l.rtsToggle, f.toggle) << f.flow;
  }

  // Standard rates use their code, others the free rate.
  struct Rate {
    uint32_t rate, code;
  } rates[] = {{300, B300}, {19200, B19200}, {115200, B115200}, {921600, B921600}, {250000, BOTHER}, {31250, BOTHER}};
  for (const Rate& r : rates) {
    ztSerialLine l;
    l.cflag = B9600 | (B9600 << IBSHIFT);
    ASSERT_TRUE(ztApplySerialSettings({r.rate, 0, 8, 1, 0}, l));
    EXPECT_EQ(l.cflag & CBAUD, r.code) << r.rate;
    EXPECT_EQ(l.cflag & (CBAUD << IBSHIFT), 0u) << "input speed follows output";
    EXPECT_EQ(l.ospeed, r.rate);
    EXPECT_EQ(l.ispeed, r.rate);
  }

  // Settings that cannot be put on a line leave it as it was.
  for (ztSerialSettings bad : {ztSerialSettings{0, 0, 8, 1, 0}, ztSerialSettings{9600, 0, 4, 1, 0},
                               ztSerialSettings{9600, 0, 9, 1, 0}}) {
    ztSerialLine l;
    l.cflag = CS7 | B9600;
    l.iflag = ICRNL;
    EXPECT_FALSE(ztApplySerialSettings(bad, l));
    EXPECT_EQ(l.cflag, uint32_t(CS7 | B9600));
    EXPECT_EQ(l.iflag, uint32_t(ICRNL));
  }
}

TEST(SerialSettings, WriteLimitCoversTheLineTime) {
  struct Case {
    ztSerialSettings s;
    qint64 count, limit;
  } cases[] = {
      {{19200, 0, 8, 1, 0}, 1, 3020},
      {{19200, 0, 8, 1, 0}, 100, 5000},
      {{115200, 2, 8, 2, 0}, 1000, 23000},
      {{1200, 0, 8, 1, 0}, 10, 3200},    // 2 x 8.3 ms per byte is still below 20 ms
      {{300, 0, 8, 1, 0}, 10, 3670},     // 10 bits take 33.3 ms: 67 ms per byte
      {{110, 2, 8, 2, 0}, 1, 3219},      // 12 bits at 110 baud: 109 ms, twice that
      {{50, 0, 5, 1, 0}, 2, 3560},
      {{0, 0, 8, 1, 0}, 5, 3100},
      {{19200, 0, 8, 1, 0}, 0, 3000},
  };
  for (const Case& c : cases) EXPECT_EQ(ztSerialWriteLimitMs(c.s, c.count), c.limit) << c.s.baudRate;
  // At any rate a byte gets at least twice its time on the line.
  for (uint32_t rate : {50u, 75u, 110u, 300u, 600u, 1200u, 9600u}) {
    const ztSerialSettings s{rate, 1, 8, 2, 0};
    EXPECT_GE(ztSerialWriteLimitMs(s, 1000) - 3000, 1000 * 2 * 12 * 1000 / qint64(rate)) << rate;
  }
}

TEST_F(SerialLink, MissingDeviceFailsWithTheText) {
  QTemporaryDir dir;
  Pin(78, dir.path() + "/gone");
  QFile plain(dir.path() + "/plain");
  ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
  plain.close();
  Pin(79, plain.fileName());  // exists but is no terminal
  {
    ztIniFile ini(ztPaths::SettingsFile());
    ASSERT_TRUE(ini.WriteString("SERIALPORTS", "COM80", "relative/ptyA"));
  }
  for (const char* name : {"COM78", "COM79", "COM80", "COM600", "COM0", "LPT1", ""}) {
    ztDriverCOM d(QString::fromLatin1(name), 19200, 0, 8, 1, 0);
    EXPECT_FALSE(d.Open()) << name;
    EXPECT_EQ(d.LastError, QByteArray("Failed to open communication port: ") + name);
    EXPECT_FALSE(d.IsOpen());
    EXPECT_EQ(d.Handle(), -1);
    EXPECT_EQ(d.Poll(), -1);
  }
  // Settings that cannot be put on the line say which, and leave the port free.
  struct Bad {
    ztSerialSettings s;
    const char* why;
  } bad[] = {
      {{19200, 0, 4, 1, 0}, " (the port does not support 4 data bits)"},
      {{19200, 0, 9, 1, 0}, " (the port does not support 9 data bits)"},
      {{0, 0, 8, 1, 0}, " (the port does not support 0 baud)"},
  };
  for (const Bad& b : bad) {
    ztDriverCOM d("COM77", b.s);
    EXPECT_FALSE(d.Open());
    EXPECT_EQ(d.LastError, QByteArray("Failed to open communication port: COM77") + b.why);
    EXPECT_EQ(ztSerialSettingsProblem(b.s), QByteArray(b.why).mid(2).chopped(1));
  }
  EXPECT_EQ(ztSerialSettingsProblem({19200, 0, 5, 1, 0}), QByteArray());
  ztDriverCOM good("COM77", 19200, 0, 8, 1, 0);
  EXPECT_TRUE(good.Open());
}

TEST_F(SerialLink, BusyPortFailsWithTheText) {
  ztDriverCOM first("COM77", 19200, 0, 8, 1, 0);
  ASSERT_TRUE(first.Open());
  {
    ztDriverCOM second("com77", 19200, 0, 8, 1, 0);
    EXPECT_FALSE(second.Open());
    EXPECT_EQ(second.LastError, QByteArray("Failed to open communication port: com77"));
  }
  // Another name for the same device is busy as well.
  Pin(81, pty_->A());
  ztDriverCOM alias("COM81", 19200, 0, 8, 1, 0);
  EXPECT_FALSE(alias.Open());

  // The failed attempts left the owner's port working.
  EXPECT_TRUE(first.WriteString("ok"));
  EXPECT_EQ(PeerReceive(2), QByteArray("ok"));
  PeerSend("back");
  EXPECT_EQ(DriverReceive(first, 4), QByteArray("back"));

  // Without privileges, a plain open of the device is refused as well.
  if (::geteuid() != 0) {
    int fd = ::open(QFile::encodeName(pty_->A()).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_LT(fd, 0);
    EXPECT_EQ(errno, EBUSY);
    if (fd >= 0) ::close(fd);
  }

  first.Close();
  EXPECT_TRUE(alias.Open()) << "free again after close";
  alias.Close();

  // Another program holding the port.
  ztTest::PeerProcess holder;
  ASSERT_TRUE(holder.Start(ztTest::Python3(), {ztTest::PeerScript("serial_holder.py"), pty_->A()}));
  ASSERT_TRUE(ztTest::WaitUntil([&] { return holder.Output().contains("locked"); }, ztTest::kWaitMs)) << holder.Output().constData();
  EXPECT_FALSE(first.Open());
  EXPECT_EQ(first.LastError, QByteArray("Failed to open communication port: COM77"));
  holder.Stop();
  EXPECT_TRUE(first.Open());
}

TEST_F(SerialLink, CloseAndReopenOnTheSameObject) {
  ztDriverCOM d("COM77", 19200, 0, 8, 1, 0);
  ASSERT_TRUE(d.Open());
  PeerSend("old");
  ASSERT_TRUE(ztTest::WaitUntil([&] { return d.Poll() == 1 && d.ReceiveCount() == 3; }, ztTest::kWaitMs));
  d.Close();
  EXPECT_FALSE(d.IsOpen());
  EXPECT_EQ(d.ReceiveCount(), 0);  // the buffer went with the port
  EXPECT_EQ(d.Poll(), -1);
  d.Close();  // twice is harmless

  // Bytes that arrive while closed are discarded on opening. A second
  // descriptor on the device shows when they have arrived.
  int watch = ::open(QFile::encodeName(pty_->A()).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(watch, 0);
  PeerSend("stale");
  EXPECT_TRUE(ztTest::WaitUntil(
      [&] {
        int queued = 0;
        return ::ioctl(watch, FIONREAD, &queued) == 0 && queued == 5;
      },
      ztTest::kWaitMs));
  ASSERT_TRUE(d.Open());
  ::close(watch);
  EXPECT_EQ(d.Poll(), 0);
  PeerSend("new");
  EXPECT_EQ(DriverReceive(d, 3), QByteArray("new"));
  EXPECT_TRUE(d.WriteString("again"));
  EXPECT_EQ(PeerReceive(5), QByteArray("again"));
}

TEST_F(SerialLink, HangUpShowsAtTheNextPollAfterTheBufferedBytes) {
  ztDriverCOM d("COM77", 19200, 0, 8, 1, 0);
  ASSERT_TRUE(d.Open());
  EXPECT_EQ(d.ReadyDescriptor(), d.Handle());
  EXPECT_TRUE(d.WriteString("before"));
  EXPECT_EQ(PeerReceive(6), QByteArray("before"));
  const QByteArray last = Pattern(1500);
  PeerSend(last);
  ASSERT_TRUE(ztTest::WaitUntil([&] { return d.Poll() == 1 && d.ReceiveCount() == 1024; }, ztTest::kWaitMs));

  // The far end goes away (a logger rebooting, an adapter pulled) while the
  // driver holds 1024 received bytes.
  ::close(peer_);
  peer_ = -1;
  pty_->Stop();
  EXPECT_EQ(d.Poll(), 1);  // what was received is delivered first
  QByteArray got;
  int r = 0;
  ASSERT_TRUE(ztTest::WaitUntil(
      [&] {
        uint8_t b;
        while ((r = d.ReadByte(b)) == 1) got.append(char(b));
        return r == -1;
      },
      ztTest::kWaitMs));
  EXPECT_EQ(got, last.left(got.size()));
  EXPECT_GE(got.size(), 1024);
  EXPECT_TRUE(d.Lost());
  EXPECT_EQ(d.Poll(), -1);
  EXPECT_EQ(d.LastError, QByteArray("Connection lost: COM77: the device hung up (removed or closed)"));
  EXPECT_EQ(d.ReadyDescriptor(), -1);
  EXPECT_FALSE(d.WriteString("x"));
  EXPECT_EQ(d.WriteByteAndFlush('y'), 0);
  EXPECT_EQ(d.LastError, QByteArray("Connection lost: COM77: the device hung up (removed or closed)"));
  EXPECT_TRUE(d.IsOpen());  // the owner closes

  // The owner closes and retries; the retry fails until the device is back.
  d.Close();
  EXPECT_FALSE(d.Lost());
  EXPECT_FALSE(d.Open());
  EXPECT_EQ(d.LastError, QByteArray("Failed to open communication port: COM77"));
  StartPeer();
  ASSERT_TRUE(d.Open()) << d.LastError.constData();
  EXPECT_EQ(d.Poll(), 0);
  PeerSend("back");
  EXPECT_EQ(DriverReceive(d, 4), QByteArray("back"));
  EXPECT_TRUE(d.WriteString("again"));
  EXPECT_EQ(PeerReceive(5), QByteArray("again"));
}

// A write to a device that vanished fails and says why, also when no poll has
// noticed it yet.
TEST_F(SerialLink, WriteToAVanishedDeviceSaysWhy) {
  ztDriverCOM d("COM77", 19200, 0, 8, 1, 0);
  ASSERT_TRUE(d.Open());
  ::close(peer_);
  peer_ = -1;
  pty_->Stop();
  // Until the hang-up reaches the device a write may still be taken.
  ASSERT_TRUE(ztTest::WaitUntil([&] { return !d.WriteString("x"); }, ztTest::kWaitMs));
  EXPECT_TRUE(d.LastError.startsWith("Connection lost: COM77: ")) << d.LastError.constData();
  EXPECT_EQ(d.Poll(), -1);
}

// The descriptor turns readable when bytes arrive, so an owner can wait on it.
TEST_F(SerialLink, ReadyDescriptorSignalsArrivingBytes) {
  ztDriverCOM d("COM77", 19200, 0, 8, 1, 0);
  EXPECT_EQ(d.ReadyDescriptor(), -1);
  ASSERT_TRUE(d.Open());
  ASSERT_EQ(d.Poll(), 0);
  pollfd p{d.ReadyDescriptor(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 50), 0);
  PeerSend("x");
  p.revents = 0;
  EXPECT_EQ(::poll(&p, 1, ztTest::kWaitMs), 1);
  EXPECT_TRUE(p.revents & POLLIN);
  EXPECT_EQ(d.Poll(), 1);
  d.Close();
  EXPECT_EQ(d.ReadyDescriptor(), -1);
}

namespace {

// Writes one "." at a time until the line holds one back: the stop has then
// reached the driver's end. Returns how many went through before.
int WriteUntilHeld(ztDriverCOM& d) {
  int through = 0;
  EXPECT_TRUE(ztTest::WaitUntil(
      [&] {
        if (!d.Write(QByteArray("."))) return true;
        if (d.PendingOutput() > 0) return true;
        ++through;
        return false;
      },
      ztTest::kWaitMs));
  return through;
}

}  // namespace

// A line stopped by XOFF takes no byte, and the window's thread must not wait
// for it: writes are taken at once and wait in order, each failing by its own
// limit (3 s + 20 ms a byte at 19200 baud), counted from when the one before
// it was through. The test's clock moves only when the test moves it, so a
// write that waited on it would never return.
TEST_F(SerialLink, StoppedLineTakesWritesInOrderAndFailsEachByItsLimit) {
  ztTest::TestClock clock(1000, 0);
  ztDriverCOM d("COM77", {19200, 0, 8, 1, 1}, clock);
  ASSERT_TRUE(d.Open());
  PeerSend("\x13");  // XOFF
  const int through = WriteUntilHeld(d);  // a "." waits since 1000: limit 3020 ms
  ASSERT_EQ(d.PendingOutput(), 1);
  EXPECT_EQ(d.ReadyDescriptor(), -1);  // held output needs the polls
  const QByteArray data = Pattern(100);  // limit 5000 ms
  EXPECT_TRUE(d.Write(data));
  EXPECT_EQ(d.PendingOutput(), 101);

  struct Step {
    qint64 now;
    int pending, failures;
  } steps[] = {
      {1000 + 3019, 101, 0},
      {1000 + 3020, 100, 1},              // the "." fails; the 100 bytes start their 5 s now
      {1000 + 3020 + 4999, 100, 1},
      {1000 + 3020 + 5000, 0, 2},
  };
  for (const Step& st : steps) {
    clock.now = st.now;
    EXPECT_EQ(d.Poll(), 0) << st.now;  // the link goes on
    EXPECT_EQ(d.PendingOutput(), st.pending) << st.now;
    EXPECT_EQ(d.LateWriteFailures(), st.failures) << st.now;
  }
  EXPECT_EQ(d.LastError, QByteArray("Failed to write to communication port: COM77 (time-out)"));
  EXPECT_FALSE(d.Lost());

  // Taken behind a failure and sent once the line flows again; the failed
  // writes never reach the far end.
  EXPECT_TRUE(d.Write(QByteArray("later")));
  PeerSend("\x11");  // XON
  EXPECT_TRUE(d.Write(QByteArray("tail")));
  QByteArray got;
  ASSERT_TRUE(ztTest::WaitUntil(
      [&] {
        d.Poll();
        char buf[4096];
        ssize_t n = ::read(peer_, buf, sizeof buf);
        if (n > 0) got.append(buf, n);
        return got.endsWith("tail");
      },
      ztTest::kWaitMs))
      << got.toHex().constData();
  EXPECT_EQ(got, QByteArray(through, '.') + "latertail");
  EXPECT_EQ(d.PendingOutput(), 0);
  EXPECT_EQ(d.ReadyDescriptor(), d.Handle());
}

// A write marked as one that must arrive ends the link when it fails (the
// owner sees a lost link), and closing with output held back drops it at once.
TEST_F(SerialLink, HeldWriteThatMustArriveEndsTheLinkAndCloseDropsHeldOutput) {
  ztTest::TestClock clock(1000, 0);
  ztDriverCOM d("COM77", {19200, 0, 8, 1, 0}, clock);
  ASSERT_TRUE(d.Open());
  EXPECT_TRUE(d.Write(QByteArray("ok")));
  d.EndLinkIfLastWriteFails();  // went out at once: nothing to mark
  EXPECT_EQ(PeerReceive(2), QByteArray("ok"));

  // The driver's end suspends its output, as flow control does.
  ASSERT_EQ(::ioctl(d.Handle(), TCXONC, TCOOFF), 0);
  EXPECT_TRUE(d.Write(QByteArray("k")));
  d.EndLinkIfLastWriteFails();
  EXPECT_TRUE(d.Write(QByteArray("F1 command")));
  EXPECT_EQ(d.PendingOutput(), 11);
  clock.now = 1000 + 3019;
  EXPECT_EQ(d.Poll(), 0);
  clock.now = 1000 + 3020;
  EXPECT_EQ(d.Poll(), -1);
  EXPECT_TRUE(d.Lost());
  EXPECT_EQ(d.LastError, QByteArray("Failed to write to communication port: COM77 (time-out)"));
  EXPECT_EQ(d.LateWriteFailures(), 1);
  EXPECT_EQ(d.PendingOutput(), 0);
  EXPECT_FALSE(d.Write(QByteArray("x")));
  d.Close();

  // Closing with bytes held back neither waits nor sends them later.
  ASSERT_TRUE(d.Open());
  ASSERT_EQ(::ioctl(d.Handle(), TCXONC, TCOOFF), 0);
  EXPECT_TRUE(d.Write(Pattern(3000)));
  EXPECT_EQ(d.PendingOutput(), 3000);
  d.Close();
  EXPECT_EQ(d.PendingOutput(), 0);
  ASSERT_TRUE(d.Open());
  EXPECT_EQ(d.LateWriteFailures(), 0);
  ::ioctl(d.Handle(), TCXONC, TCOON);
  EXPECT_TRUE(d.Write(QByteArray("new")));
  EXPECT_EQ(PeerReceive(3), QByteArray("new"));
}

// A transfer that ends while the line holds its output back drops that
// output; the keys the user sent before and during it stay, in order, and the
// transfer's cancel follows them.
TEST_F(SerialLink, EndedTransferDropsOnlyItsOwnHeldOutput) {
  QTemporaryDir dir;
  const QString file = dir.filePath("data.bin");
  ASSERT_TRUE(ztTest::WriteFile(file, Pattern(3000)));
  ztTest::TestClock clock(1000, 0);
  ztDriverCOM d("COM77", {19200, 0, 8, 1, 0}, clock);
  ASSERT_TRUE(d.Open());
  d.SetTransferClock(clock);
  ASSERT_EQ(::ioctl(d.Handle(), TCXONC, TCOOFF), 0);
  EXPECT_TRUE(d.Write(QByteArray("key")));
  ASSERT_TRUE(d.StartTransfer(ztTransferYModemSend, file, 0));
  PeerSend("C");
  ASSERT_TRUE(ztTest::WaitUntil([&] { return d.TransferStep() != 0 || d.PendingOutput() == 3 + 1029; }, 5000));
  ASSERT_EQ(d.PendingOutput(), 3 + 1029);  // the header waits behind the key
  EXPECT_TRUE(d.Write(QByteArray("F1")));
  EXPECT_EQ(d.HeldOutputDescriptor(), d.Handle());
  d.AbortTransfer();
  EXPECT_EQ(d.PendingOutput(), 3 + 2 + 7);
  ::ioctl(d.Handle(), TCXONC, TCOON);
  EXPECT_TRUE(d.Write(QByteArray("!")));
  EXPECT_EQ(PeerReceive(13), QByteArray("keyF1\x18\x18\x18\x18\x18\x1a\r!"));
  EXPECT_EQ(d.PendingOutput(), 0);
  EXPECT_EQ(d.HeldOutputDescriptor(), -1);
}

// The transfer is told when the line's limit dropped its own last write, not
// when a key before or after it ran out; a receive then puts one request in
// its place.
TEST_F(SerialLink, TransferIsToldWhenItsLastWriteWasDropped) {
  QTemporaryDir dir;
  ztTest::TestClock clock(1000, 0);
  ztDriverCOM d("COM77", {19200, 0, 8, 1, 0}, clock);
  ASSERT_TRUE(d.Open());
  d.SetTransferClock(clock);
  ASSERT_EQ(::ioctl(d.Handle(), TCXONC, TCOOFF), 0);
  EXPECT_TRUE(d.Write(QByteArray("a")));
  ASSERT_TRUE(d.StartTransfer(ztTransferYModemReceive, dir.path(), 0));
  ASSERT_EQ(d.PendingOutput(), 2);  // the key, then the request
  clock.now += 3020;                // the key's limit
  EXPECT_EQ(d.Poll(), 0);
  EXPECT_EQ(d.LateWriteFailures(), 1);
  EXPECT_FALSE(d.TransferWriteDropped());
  ASSERT_EQ(d.TransferStep(), 0);
  EXPECT_EQ(d.PendingOutput(), 1);

  EXPECT_TRUE(d.Write(QByteArray("b")));
  clock.now += 3020;  // the request's
  EXPECT_EQ(d.Poll(), 0);
  EXPECT_EQ(d.LateWriteFailures(), 2);
  EXPECT_TRUE(d.TransferWriteDropped());
  ASSERT_EQ(d.TransferStep(), 0);
  EXPECT_FALSE(d.TransferWriteDropped());
  EXPECT_EQ(d.PendingOutput(), 2);  // the key, then the request in place of the dropped one
  ::ioctl(d.Handle(), TCXONC, TCOON);
  EXPECT_EQ(d.Poll(), 0);  // hands them to the line
  EXPECT_EQ(PeerReceive(2), QByteArray("bC"));
  EXPECT_EQ(d.PendingOutput(), 0);
  d.AbortTransfer();
}
