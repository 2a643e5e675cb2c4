/*
 * Checks the base driver interface through a subclass with no overrides and through a fake driver.
 * It covers the defaults of an unopened driver, how the write helpers count flushes, and per-mille
 * transfer progress, using a YModem receive fed hand-built blocks. It also covers ending and
 * aborting a transfer, and ztConnectDriver's sequence of open, handshake polls and begin, run
 * against a test clock.
 */
#include "drivers/Driver.h"
#include "drivers/YModem.h"
#include "support/FakeDriver.h"
#include "support/TestClock.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Overrides nothing, so every call reaches ztDriver's own defaults.
class BaseOnly : public ztDriver {};

}  // namespace

TEST(Driver, FreshBaseDriver) {
  BaseOnly d;
  uint8_t b;
  EXPECT_EQ(d.LastError, QByteArray("Disconnected"));
  EXPECT_EQ(d.Poll(), -1);
  EXPECT_EQ(d.ReadByte(b), -1);
  EXPECT_FALSE(d.Write(QByteArray("x")));
  EXPECT_EQ(d.LinkState(), -1);
  EXPECT_EQ(d.Handshake(), -1);
  EXPECT_FALSE(d.ConfigChanged());
  EXPECT_EQ(d.TransferStep(), -1);  // no transfer started
  EXPECT_EQ(d.TransferProgress(), 0);
}

// Only the ...AndFlush helpers flush. When the write fails, the count stays at one, so no flush
// follows a failed write.
TEST(Driver, WriteHelpersFlushOnlyAfterSuccess) {
  ztFakeDriver d;
  ASSERT_TRUE(d.Open());
  EXPECT_TRUE(d.WriteString("ab"));
  EXPECT_TRUE(d.WriteByte('c'));
  EXPECT_EQ(d.flushes, 0);
  EXPECT_EQ(d.WriteByteAndFlush('d'), 1);
  EXPECT_EQ(d.flushes, 1);
  EXPECT_EQ(d.flushedUpTo, QByteArray("abcd"));
  EXPECT_TRUE(d.WriteString(""));
  d.writeFails = true;
  EXPECT_EQ(d.WriteAndFlush(QByteArray("x")), 0);
  EXPECT_EQ(d.flushes, 1);
}

TEST(Driver, TransferProgressAndAbortBeforeData) {
  ztFakeDriver d;
  ASSERT_TRUE(d.Open());
  // Progress is the engine's done per mille of its total, while active.
  QTemporaryDir dir;
  ASSERT_TRUE(d.StartTransfer(ztTransferYModemReceive, dir.path(), 0));
  EXPECT_EQ(d.TransferProgress(), 0);
  // A 128-byte header block naming the file "f" with size 2048. One 1024-byte data block is then
  // half the file.
  QByteArray header(128, '\0');
  header.replace(0, 9, QByteArray("f\0" "2048 0", 8) + '\0');
  QByteArray data(1024, 'd');
  // Framing: 0x01 for a 128-byte body and 0x02 otherwise, then the block number and 255 minus it
  // (1 and 254 for block 1), the body, and the CRC-16 high byte before the low byte.
  auto block = [](int n, const QByteArray& body) {
    uint16_t crc = ztYModem::Crc16XModem(reinterpret_cast<const uint8_t*>(body.constData()), int(body.size()));
    return QByteArray(1, body.size() == 128 ? '\x01' : '\x02') + char(n) + char(255 - n) + body + char(crc >> 8) +
           char(crc & 0xFF);
  };
  d.Feed(block(0, header) + block(1, data));
  ASSERT_EQ(d.TransferStep(), 0);
  ASSERT_EQ(d.TransferStep(), 0);
  EXPECT_TRUE(d.TransferActive);
  // 1024 of 2048 bytes done gives 1024 * 1000 / 2048 = 500.
  EXPECT_EQ(d.TransferProgress(), 500);
  EXPECT_EQ(d.TransferPath, dir.path() + "/f");
  d.StopTransfer();
  EXPECT_EQ(d.TransferProgress(), 0);
  d.written.clear();
  // Forces an inactive transfer with a non-zero mode to show that abort only acts on an active
  // one.
  d.TransferActive = false;
  d.TransferMode = 2;
  d.AbortTransfer();  // not active: tells nobody, keeps the mode
  EXPECT_EQ(d.written, QByteArray());
  EXPECT_EQ(d.TransferMode, 2);
}

TEST(Driver, EndTransferSendsSubCr) {
  ztFakeDriver d;
  ASSERT_TRUE(d.Open());
  d.TransferMode = 1;
  d.EndTransfer();
  EXPECT_EQ(d.flushedUpTo, QByteArray("\x1a\r"));
  EXPECT_EQ(d.TransferMode, 0);
}

// minPolls is the least number of Poll calls expected before the outcome. On failure the port must
// end closed; on success Begin gets the password.
TEST(Driver, OwnerPattern) {
  struct Case {
    const char* name;
    bool open;
    QList<int> script;
    bool ok;
    int minPolls;
  } cases[] = {
      {"ready at once", true, {}, true, 0},
      {"ready after polls", true, {1, 1, 1, 0}, true, 3},
      {"failed handshake", true, {1, -1}, false, 1},
      {"stuck handshake", true, {1}, false, 39},
      {"open fails", false, {}, false, 0},
  };
  for (const Case& c : cases) {
    ztFakeDriver d;
    d.openResult = c.open;
    d.handshakeScript = c.script;
    ztTest::TestClock clock(0, 100);
    bool ok = ztConnectDriver(d, "1234", clock);
    EXPECT_EQ(ok, c.ok) << c.name;
    EXPECT_GE(d.polls, c.minPolls) << c.name;
    EXPECT_EQ(d.began, c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(d.beganWith, QByteArray("1234"));
      EXPECT_TRUE(d.IsOpen());
    } else {
      EXPECT_FALSE(d.IsOpen()) << c.name;
      EXPECT_GE(d.closes, 1) << c.name;
    }
  }
  // The stuck handshake gives up at 4 s of the driven clock, not before.
  ztFakeDriver d;
  d.handshakeScript = {1};
  ztTest::TestClock clock(0, 100);
  EXPECT_FALSE(ztConnectDriver(d, "", clock));
  EXPECT_GE(clock.now, 4000);
  EXPECT_LE(clock.now, 4200);
}
