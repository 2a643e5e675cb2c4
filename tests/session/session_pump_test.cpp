// An idle session rests on its driver's descriptor instead of waking every
// millisecond, and bytes, keys and hang-ups bring the pump back at once.
#include "session/Session.h"

#include "common/IniFile.h"
#include "common/Paths.h"
#include "support/NoSlowTick.h"
#include "support/Peer.h"
#include "support/SessionHosts.h"

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

using QuietHost = ztTest::RecordingHost;

using ztTest::NoSlowTick;

// The logger's end of the pty, written and read by the test itself.
struct LoggerEnd {
  int fd = -1;
  explicit LoggerEnd(const QString& path) { fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK); }
  ~LoggerEnd() {
    if (fd >= 0) ::close(fd);
  }
  void Send(const QByteArray& b) const { ASSERT_EQ(::write(fd, b.constData(), size_t(b.size())), b.size()); }
  QByteArray Take() const {
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    return n > 0 ? QByteArray(buf, int(n)) : QByteArray();
  }
};

TEST(SessionPump, IdleSessionRestsAndWakesForBytesKeysAndHangUp) {
  ztTest::PtyPair pty;
  ASSERT_TRUE(pty.Start());
  ASSERT_TRUE(ztIniFile(ztPaths::SettingsFile()).WriteString("SERIALPORTS", "COM251", QFile::encodeName(pty.B())));
  QuietHost host;
  ztSession s(host, false, nullptr, false, ztSessionSettings({"TYPE=COM", "COMPORT=251", "BAUDRATE=19200"}));
  s.Start();
  ASSERT_TRUE(ztTest::WaitUntil([&] { return s.Linked(); }, ztTest::kWaitMs)) << s.ErrorLine().toStdString();
  LoggerEnd logger(pty.A());
  ASSERT_TRUE(ztTest::WaitUntil([&] { return s.PumpResting(); }, ztTest::kWaitMs));
  EXPECT_FALSE(s.PumpRunning());

  // Bytes from the logger wake the pump and reach the screen, without the
  // slow tick.
  {
    NoSlowTick noTick;
    logger.Send("hello\r\n");
    ASSERT_TRUE(ztTest::WaitUntil([&] { return s.Screen().Text().contains("hello"); }, ztTest::kWaitMs));
  }
  // A typed key goes out at once and the pump ticks again.
  ASSERT_TRUE(ztTest::WaitUntil([&] { return s.PumpResting(); }, ztTest::kWaitMs));
  s.Key(Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
  EXPECT_FALSE(s.PumpResting());
  ASSERT_TRUE(ztTest::WaitUntil([&] { return logger.Take().contains('a'); }, ztTest::kWaitMs));

  // The far end going away is noticed while resting.
  ASSERT_TRUE(ztTest::WaitUntil([&] { return s.PumpResting(); }, ztTest::kWaitMs));
  pty.Stop();
  ASSERT_TRUE(ztTest::WaitUntil([&] { return !s.Connected(); }, ztTest::kWaitMs));
  EXPECT_FALSE(s.ErrorLine().isEmpty());
  EXPECT_FALSE(s.PumpResting());
}

}  // namespace
