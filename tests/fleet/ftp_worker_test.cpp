// libcurl's FTP transfers run on a worker thread: a server that takes its
// time over the final reply keeps its time limit, and stopping cuts the wait.
// Against pyftpdlib on 127.0.0.1. Not run under ThreadSanitizer: it cannot
// follow the test's locking once a peer has been forked (curl_worker_test
// covers the worker's hand-overs without a peer).
#include "drivers/Driver.h"
#include "fleet/FtpUpload.h"
#include "fleet/ScheduleDelivery.h"
#include "fleet/ScheduleRequest.h"
#include "support/Peer.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <functional>
#include <memory>

namespace {

// A server wait longer than any test's own limit: a Stop or drop that did
// not cut it short would hold the test until it is killed, however fast or
// slow the machine.
constexpr int kHeldForEverMs = 3600 * 1000;
// The upload's watchdog: no byte moving for this long is a stall on any
// machine, and it is well inside the test's wait, so a stall the response
// limit does not cover ends the run with a reason instead of racing the wait.
constexpr int kStallMs = ztTest::kWaitMs / 3;

class FtpWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.isValid());
    data_ = ztTest::RandomBytes(200000, 11);
  }
  bool StartFtp(bool confirming) {
    port_ = ztTest::FreePort();
    QStringList args = {ztTest::PeerScript("ftp_server.py"), QString::number(port_), root_.path(), "u", "p"};
    args << "--trace";
    if (!confirming) args << "--no-confirm";
    return server_.Start(ztTest::Python3(), args) && ztTest::WaitListening(port_, ztTest::kWaitMs);
  }
  ztFtpUpload::Settings Upload() const {
    ztFtpUpload::Settings s;
    s.address = QStringLiteral("127.0.0.1:%1").arg(port_);
    s.user = "u";
    s.password = "p";
    s.localName = "QX-x15LOGGERFWV1.bin";
    return s;
  }
  ztScheduleDelivery::Settings Delivery() const {
    ztScheduleDelivery::Settings s;
    s.code = ztSchedule::kFtp;
    s.address = QStringLiteral("127.0.0.1:%1").arg(port_);
    s.user = "u";
    s.password = "p";
    s.serialNumber = "123456";
    s.request = "&HOST=t.example&PORT=37";
    return s;
  }
  // Steps until the server has had files whole files (and holds back its
  // reply to the last).
  bool FilesTaken(int files, const std::function<void()>& step) {
    return ztTest::WaitUntil(
        [&] {
          step();
          return server_.Output().count("completed=1") >= files;
        },
        ztTest::kWaitMs);
  }
  static bool Ended(ztFtpUpload& run) {
    const auto st = run.Tick();
    return st == ztFtpUpload::State::Completed || st == ztFtpUpload::State::Failed;
  }
  // Where a run stood, and what the server saw (with times), for a failure.
  std::string Seen(const ztFtpUpload& run) {
    return QStringLiteral("state %1, logged in %2, logger %3, done %4, sent %5, \"%6\" \"%7\"\n")
               .arg(int(run.GetState()))
               .arg(run.LoggedIn())
               .arg(run.RunIndex())
               .arg(run.DoneCount())
               .arg(run.BytesSent())
               .arg(run.FailText(), run.ExceptionText())
               .toStdString() +
           server_.Output().toStdString();
  }
  std::string Seen(const ztScheduleDelivery& d) {
    return QStringLiteral("state %1, \"%2\"\n").arg(int(d.GetState())).arg(d.FailText()).toStdString() +
           server_.Output().toStdString();
  }

  QTemporaryDir root_;
  QByteArray data_;
  ztTest::PeerProcess server_;
  quint16 port_ = 0;
};

}  // namespace

TEST_F(FtpWorkerTest, UploadKeepsItsConnectionAcrossLoggers) {
  ASSERT_TRUE(StartFtp(true)) << server_.Output().constData();
  ztFtpUpload run;
  ASSERT_TRUE(run.Start(Upload(), {{"1001", ""}, {"1002", ""}, {"1003", ""}}, data_));
  ASSERT_TRUE(ztTest::WaitUntil([&] { return Ended(run); }, ztTest::kWaitMs)) << Seen(run);
  ASSERT_EQ(run.GetState(), ztFtpUpload::State::Completed) << Seen(run);
  EXPECT_EQ(run.DoneCount(), 3);
  EXPECT_EQ(run.BytesSent(), data_.size());
  for (const char* name : {"ZAVO_1001.bin", "ZAVO_1002.bin", "ZAVO_1003.bin"})
    EXPECT_EQ(ztTest::ReadFile(root_.path() + "/" + name), data_) << name;
  // One login for the three files; the connection closed at the end.
  ASSERT_TRUE(ztTest::WaitUntil([&] { return server_.Output().contains("FTP session closed"); }, ztTest::kWaitMs))
      << server_.Output().constData();
  EXPECT_EQ(server_.Output().count("USER 'u' logged in"), 1) << server_.Output().constData();
}

TEST_F(FtpWorkerTest, UploadToAServerThatNeverConfirms) {
  ASSERT_TRUE(StartFtp(false)) << server_.Output().constData();
  {
    // The response limit still ends the run, with libcurl's reason. It is
    // far above the login's replies, so only the withheld confirmation
    // reaches it, however loaded the machine.
    ztFtpUpload::Settings s = Upload();
    s.responseTimeoutMs = 10000;
    s.watchdogMs = kStallMs;
    ztFtpUpload run;
    ASSERT_TRUE(run.Start(s, {{"1001", ""}, {"1002", ""}}, data_));
    ASSERT_TRUE(ztTest::WaitUntil([&] { return Ended(run); }, ztTest::kWaitMs)) << Seen(run);
    EXPECT_EQ(run.GetState(), ztFtpUpload::State::Failed) << Seen(run);
    EXPECT_EQ(run.FailText(), "Transfer aborted at logger: 1001!") << Seen(run);
    EXPECT_TRUE(run.ExceptionText().startsWith("Exception: Timeout")) << Seen(run);
    EXPECT_EQ(run.DoneCount(), 0);
  }
  // Stopped while the server holds back its reply (the user's Abort): the
  // wait ends at once, the run's figures stay as they were.
  ztFtpUpload run;
  ztFtpUpload::Settings held = Upload();
  held.responseTimeoutMs = kHeldForEverMs;
  held.watchdogMs = kStallMs;
  ASSERT_TRUE(run.Start(held, {{"1001", ""}, {"1002", ""}}, data_));
  ASSERT_TRUE(FilesTaken(2, [&] { run.Tick(); })) << Seen(run);
  ASSERT_EQ(run.Tick(), ztFtpUpload::State::Transferring) << Seen(run);
  EXPECT_TRUE(run.LoggedIn());
  run.Stop();
  EXPECT_EQ(run.GetState(), ztFtpUpload::State::Transferring);
  EXPECT_EQ(run.RunIndex(), 0);
  EXPECT_EQ(run.DoneCount(), 0);
  EXPECT_EQ(run.Tick(), ztFtpUpload::State::Transferring);
}

TEST_F(FtpWorkerTest, DeliveryToAServerThatNeverConfirms) {
  ASSERT_TRUE(StartFtp(false)) << server_.Output().constData();
  ztScheduleDelivery::Settings s = Delivery();
  s.ftpResponseMs = 10000;  // far above the login's replies: only the withheld confirmation reaches it
  auto d = ztScheduleDelivery::Make(s, ztSteadyClock());
  // Far above the delivery's watchdog (from its start): a stall the response
  // limit does not cover ends it by that watchdog, not by racing this wait.
  ASSERT_TRUE(ztTest::WaitUntil([&] { return d->Step() != ztScheduleDelivery::State::Running; },
                                s.ftpWatchdogMs + ztTest::kWaitMs))
      << Seen(*d);
  EXPECT_EQ(d->GetState(), ztScheduleDelivery::State::Failed) << Seen(*d);
  EXPECT_TRUE(d->FailText().startsWith("Exception: Timeout")) << Seen(*d);
  // Dropped while waiting (the scheduler's window closes): at once.
  ztScheduleDelivery::Settings waiting = Delivery();
  waiting.ftpResponseMs = kHeldForEverMs;
  waiting.ftpWatchdogMs = kHeldForEverMs;
  d = ztScheduleDelivery::Make(waiting, ztSteadyClock());
  ASSERT_TRUE(FilesTaken(2, [&] { d->Step(); })) << Seen(*d);
  EXPECT_EQ(d->Step(), ztScheduleDelivery::State::Running) << Seen(*d);
  d.reset();
}
