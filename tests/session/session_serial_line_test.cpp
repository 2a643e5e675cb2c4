// A serial session whose line stops taking bytes (flow control, a far end
// that does not read): the session goes on answering, keys wait in order, and
// a write the line never takes ends as it would have after waiting its time.
// The driver and the session share a clock that moves only when the test
// moves it, so nothing here can pass by waiting for the line.
#include "session/Session.h"

#include "common/IniFile.h"
#include "common/Paths.h"
#include "drivers/DriverCOM.h"
#include "drivers/YModem.h"
#include "support/NoSlowTick.h"
#include "support/Peer.h"
#include "support/SessionHosts.h"
#include "support/TestClock.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr char kTimeOut[] = "Failed to write to communication port: COM252 (time-out)";

class StoppedLine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.Start());
    ASSERT_TRUE(ztIniFile(ztPaths::SettingsFile()).WriteString("SERIALPORTS", "COM252", QFile::encodeName(pty_.A())));
    logger_ = ::open(QFile::encodeName(pty_.B()).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(logger_, 0);
    auto factory = [this](const ztSessionSettings& s, bool e, const QString& f, const QByteArray& p, bool t) {
      ztSessionDriver d = ztCreateSessionDriver(s, e, f, p, t);
      d.driver = std::make_unique<ztDriverCOM>("COM252", ztSerialSettings{19200, 0, 8, 1, 0}, clock_);
      d.driver->SetTransferClock(clock_);
      return d;
    };
    session_ = std::make_unique<ztSession>(
        host_, false, nullptr, false,
        ztSessionSettings({"TYPE=COM", "COMPORT=252", "BAUDRATE=19200", "F1DATA=CMD<0D>"}), factory, &clock_);
    session_->Start();
    ASSERT_TRUE(ztTest::WaitUntil([&] { return session_->Linked(); }, ztTest::kWaitMs)) << session_->ErrorLine().toStdString();
    ASSERT_TRUE(ztTest::WaitUntil([&] { return Received().endsWith('\r'); }, ztTest::kWaitMs));  // the connect's CR
    received_.clear();
  }
  void TearDown() override {
    session_.reset();
    if (logger_ >= 0) ::close(logger_);
  }

  ztDriverCOM& Com() { return *static_cast<ztDriverCOM*>(session_->Driver()); }
  // The session's end suspends its output, as flow control does.
  void StopLine() { ASSERT_EQ(::ioctl(Com().Handle(), TCXONC, TCOOFF), 0); }
  void StartLine() { ASSERT_EQ(::ioctl(Com().Handle(), TCXONC, TCOON), 0); }
  void Type(char c) { session_->Key(Qt::Key_A, Qt::NoModifier, QString(QLatin1Char(c))); }
  // The receiver's "C", taken in by the session before the test goes on: the
  // pump cannot run until the byte has reached the session's end.
  void Ask() {
    ASSERT_EQ(::write(logger_, "C", 1), 1);
    pollfd p{Com().Handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, ztTest::kWaitMs), 1);
    ASSERT_TRUE(ztTest::WaitUntil(
        [&] {
          pollfd q{Com().Handle(), POLLIN, 0};
          return Com().ReceiveCount() == 0 && ::poll(&q, 1, 0) == 0;
        },
        ztTest::kWaitMs));
  }
  const QByteArray& Received() {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(logger_, buf, sizeof buf)) > 0) received_.append(buf, int(n));
    return received_;
  }

  ztTest::PtyPair pty_;
  int logger_ = -1;
  QByteArray received_;
  ztTest::TestClock clock_{1000, 0};
  ztTest::RecordingHost host_;
  std::unique_ptr<ztSession> session_;
};

TEST_F(StoppedLine, KeysWaitBehindTheLineAndGoOutInOrder) {
  StopLine();
  Type('a');
  session_->SendFunctionKey(1);
  Type('b');
  EXPECT_EQ(Com().PendingOutput(), 6);
  EXPECT_TRUE(session_->Connected());
  StartLine();
  ASSERT_TRUE(ztTest::WaitUntil([&] { return Received().size() >= 6; }, ztTest::kWaitMs));
  EXPECT_EQ(Received(), QByteArray("aCMD\rb"));
  EXPECT_TRUE(session_->Connected());
  EXPECT_TRUE(session_->ErrorLine().isEmpty());
}

// An F-key command the line never takes is dropped when its time is up and
// the error line says so; a typed key the line never takes ends the session.
TEST_F(StoppedLine, HeldCommandIsReportedAndHeldKeyEndsTheSession) {
  StopLine();
  session_->SendFunctionKey(1);  // 4 bytes: 3080 ms
  clock_.now += 3080;
  ASSERT_TRUE(ztTest::WaitUntil([&] { return !session_->ErrorLine().isEmpty(); }, ztTest::kWaitMs));
  EXPECT_EQ(session_->ErrorLine(), kTimeOut);
  EXPECT_FALSE(session_->ErrorLineIsNotice());
  EXPECT_TRUE(session_->Connected());
  EXPECT_EQ(Com().PendingOutput(), 0);

  Type('x');  // 3020 ms
  EXPECT_TRUE(session_->Connected());
  clock_.now += 3020;
  ASSERT_TRUE(ztTest::WaitUntil([&] { return !session_->Connected(); }, ztTest::kWaitMs));
  EXPECT_EQ(session_->ErrorLine(), kTimeOut);
  EXPECT_TRUE(session_->StatusLine().endsWith("[NOT CONNECTED]"));
}

// Output held back costs the pump no ticks: it rests until the line takes
// bytes again (the descriptor turns writable, no slow tick needed), and its
// slow tick still ends a held write by its limit.
TEST_F(StoppedLine, HeldOutputRestsThePumpUntilTheLineTakesIt) {
  StopLine();
  session_->SendFunctionKey(1);
  ASSERT_TRUE(ztTest::WaitUntil([&] { return session_->PumpResting(); }, ztTest::kWaitMs));
  EXPECT_EQ(Com().PendingOutput(), 4);
  {
    ztTest::NoSlowTick noTick;
    StartLine();
    ASSERT_TRUE(ztTest::WaitUntil([&] { return Received() == "CMD\r"; }, ztTest::kWaitMs)) << received_.constData();
  }
  EXPECT_EQ(Com().PendingOutput(), 0);

  StopLine();
  session_->SendFunctionKey(1);  // 3080 ms
  ASSERT_TRUE(ztTest::WaitUntil([&] { return session_->PumpResting(); }, ztTest::kWaitMs));
  clock_.now += 3080;
  ASSERT_TRUE(ztTest::WaitUntil([&] { return !session_->ErrorLine().isEmpty(); }, ztTest::kWaitMs));
  EXPECT_EQ(session_->ErrorLine(), kTimeOut);
  EXPECT_EQ(Com().PendingOutput(), 0);
  EXPECT_TRUE(session_->Connected());
}

// Disconnect and closing the session with output held back end at once.
TEST_F(StoppedLine, DisconnectAndCloseDoNotWaitForTheLine) {
  StopLine();
  Type('x');
  session_->SendFunctionKey(1);
  ASSERT_GT(Com().PendingOutput(), 0);
  session_->Disconnect();
  EXPECT_FALSE(session_->Connected());
  EXPECT_EQ(Com().Handle(), -1);

  session_->Connect();
  ASSERT_TRUE(ztTest::WaitUntil([&] { return session_->Linked(); }, ztTest::kWaitMs));
  StopLine();
  Type('y');
  ASSERT_GT(Com().PendingOutput(), 0);
  session_.reset();  // closing the window
  // The device is free again: nothing holds it.
  ztDriverCOM again("COM252", 19200, 0, 8, 1, 0);
  EXPECT_TRUE(again.Open()) << again.LastError.constData();
}

// A YMODEM send on a line that stays stopped while the receiver asks for the
// file every second: a request is no refusal while the header still waits,
// so no copy of it queues up behind it; the header fails by its own limit,
// the copy sent after that waits in turn, and the transfer ends by its 30 s
// without progress. Nothing it held goes out when the line flows again, only
// the abort, and a key typed then follows at once.
TEST_F(StoppedLine, YModemSendOnAStoppedLineEndsByTheTransferLimit) {
  QTemporaryDir dir;
  const QString file = dir.filePath("data.bin");
  ASSERT_TRUE(ztTest::WriteFile(file, ztTest::RandomBytes(3000, 5)));
  StopLine();
  const qint64 start = clock_.now;
  session_->StartYmodemSend(file);
  Ask();
  ASSERT_EQ(Com().PendingOutput(), 1029);  // the header waits
  for (int second = 1; second < 30; ++second) {
    clock_.now = start + second * 1000;
    Ask();
    ASSERT_EQ(Com().PendingOutput(), 1029) << second;
    ASSERT_NE(session_->TransferKind(), 0) << second;
    // The header's 3 s + 1029 x 20 ms are up at 23,580 ms.
    EXPECT_EQ(session_->ErrorLine(), second < 24 ? QString() : QString(kTimeOut)) << second;
  }
  EXPECT_EQ(host_.messages, QStringList());

  clock_.now = start + 30001;
  ASSERT_TRUE(ztTest::WaitUntil([&] { return session_->TransferKind() == 0; }, ztTest::kWaitMs));
  EXPECT_EQ(host_.messages, QStringList({"Sending file by yModem failed, timeout occured!"}));
  EXPECT_TRUE(session_->Connected());
  EXPECT_TRUE(session_->TerminalEnabled());
  EXPECT_EQ(Com().PendingOutput(), 7);  // the abort's five CAN and the end of transfer

  StartLine();
  ASSERT_TRUE(ztTest::WaitUntil([&] { return Received().size() >= 7; }, ztTest::kWaitMs));
  Type('x');
  ASSERT_TRUE(ztTest::WaitUntil([&] { return Received().endsWith('x'); }, ztTest::kWaitMs)) << received_.toHex().constData();
  EXPECT_EQ(Received(), QByteArray("\x18\x18\x18\x18\x18\x1a\rx")) << received_.toHex().constData();
  EXPECT_EQ(Com().PendingOutput(), 0);
}

// A YMODEM receive on a line that stays stopped: the request waits in the
// driver, and each time the line's limit drops it another takes its place at
// once, never two. So the sender is asked the moment the line flows again,
// and the file arrives.
TEST_F(StoppedLine, YModemReceiveOnAStoppedLineAsksAsSoonAsTheLineFlows) {
  QTemporaryDir dir;
  StopLine();
  const qint64 start = clock_.now;
  session_->StartYmodemReceive(dir.path());
  ASSERT_EQ(Com().PendingOutput(), 1);
  // The request's limit is 3 s + 20 ms a byte: 3020 ms from its write. The
  // clock moves by seconds, so each drop comes at the first second past it.
  int dropped = 0;
  qint64 limit = 3020;
  for (int second = 1; second <= 25; ++second) {
    clock_.now = start + second * 1000;
    if (second * 1000 >= limit) {
      ++dropped;
      limit = second * 1000 + 3020;
    }
    ASSERT_TRUE(ztTest::WaitUntil([&] { return Com().LateWriteFailures() == dropped; }, ztTest::kWaitMs)) << second;
    ASSERT_EQ(Com().PendingOutput(), 1) << second;
    ASSERT_NE(session_->TransferKind(), 0) << second;
  }

  StartLine();
  ASSERT_TRUE(ztTest::WaitUntil([&] { return Received() == "C"; }, ztTest::kWaitMs)) << received_.toHex().constData();
  auto block = [](int number, QByteArray data, char pad) {
    data = data.leftJustified(128, pad);
    const uint16_t crc = ztYModem::Crc16XModem(reinterpret_cast<const uint8_t*>(data.constData()), 128);
    return QByteArray(1, char(ztYModem::SOH)) + char(number) + char(255 - number) + data + char(crc >> 8) +
           char(crc & 0xFF);
  };
  const struct {
    QByteArray send, answer;
  } steps[] = {
      {block(0, QByteArray("f.bin\0" "5", 7), '\0'), "\x06" "C"},
      {block(1, "hello", char(ztYModem::SUB)), "\x06"},
      {QByteArray(1, char(ztYModem::EOT)), "\x06" "C"},
      {block(0, QByteArray(), '\0'), "\x06"},
  };
  for (const auto& step : steps) {
    received_.clear();
    ASSERT_EQ(::write(logger_, step.send.constData(), size_t(step.send.size())), step.send.size());
    ASSERT_TRUE(ztTest::WaitUntil([&] { return Received() == step.answer; }, ztTest::kWaitMs))
        << received_.toHex().constData();
  }
  ASSERT_TRUE(ztTest::WaitUntil([&] { return session_->TransferKind() == 0; }, ztTest::kWaitMs));
  EXPECT_EQ(host_.messages, QStringList());
  QFile got(dir.filePath("f.bin"));
  ASSERT_TRUE(got.open(QIODevice::ReadOnly));
  EXPECT_EQ(got.readAll(), QByteArray("hello"));
}

}  // namespace
