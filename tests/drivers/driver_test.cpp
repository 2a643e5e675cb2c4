#include "drivers/Driver.h"
#include "support/FakeDriver.h"

#include <gtest/gtest.h>

namespace {

// Advances by a fixed step each time it is read.
class SteppingClock : public ztClock {
 public:
  explicit SteppingClock(qint64 step) : step_(step) {}
  qint64 NowMs() override { return now_ += step_; }
  qint64 now_ = 0;

 private:
  qint64 step_;
};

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
  d.TransferActive = true;
  d.TotalSize = 1024;
  d.Done = 512;
  EXPECT_EQ(d.TransferProgress(), 500);
  d.TotalSize = 0;
  EXPECT_EQ(d.TransferProgress(), 0);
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
    SteppingClock clock(100);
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
  SteppingClock clock(100);
  EXPECT_FALSE(ztConnectDriver(d, "", clock));
  EXPECT_GE(clock.now_, 4000);
  EXPECT_LE(clock.now_, 4200);
}
