// Upload runs against real peers on 127.0.0.1: pyftpdlib (plain, TLS on both
// channels, throttled) and mosquitto (plain and TLS).
#include "drivers/Driver.h"
#include "fleet/FtpUpload.h"
#include "fleet/MqttUpload.h"
#include "support/Collector.h"
#include "support/Mosquitto.h"
#include "support/Peer.h"
#include "support/TestCertificates.h"
#include "support/TestClock.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QTcpServer>
#include <QTemporaryDir>

using ztTest::Mosquitto;
using Kind = ztTest::Mosquitto::Kind;

namespace {

// The FTP server is started with these; the blank and & in the password must reach the server
// intact for the logins here to succeed.
constexpr const char* kFtpUser = "loader";
constexpr const char* kFtpPassword = "pa ss&word";

// Certificates and a broker with plain and TLS listeners are made once for the suite and shared;
// each test gets its own temporary folder as the FTP root and a fresh 300000-byte payload.
class UploadRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new ztTest::TestCertificates;
    ASSERT_TRUE(certs_->MakeTemporary()) << certs_->Error().toStdString();
    // The certificates come first because the broker's TLS listener is started with them.
    broker_ = new Mosquitto;
    ASSERT_TRUE(broker_->Start(certs_, {Kind::Plain, Kind::Tls})) << broker_->Error().toStdString();
  }
  static void TearDownTestSuite() {
    // The broker goes before the certificates it was started with.
    delete broker_;
    delete certs_;
  }
  void SetUp() override {
    ASSERT_TRUE(root_.isValid());
    data_ = ztTest::RandomBytes(300000, 19);
  }

  // Starts a Python FTP server serving root_ with the fixture's login, adding TLS or a throttle on
  // request. Returns true only once the port accepts connections, so a run may connect at once.
  bool StartFtp(ztTest::PeerProcess& p, quint16 port, bool tls, int limit = 0) {
    QStringList args = {ztTest::PeerScript("ftp_server.py"), QString::number(port), root_.path(), kFtpUser,
                        kFtpPassword};
    if (tls) args << "--tls" << certs_->ServerCert() << certs_->ServerKey();
    if (limit) args << "--limit" << QString::number(limit);
    return p.Start(ztTest::Python3(), args) && ztTest::WaitListening(port, ztTest::kWaitMs);
  }

  // A firmware upload to the local server, with any base path carried in the address. The user is
  // padded with blanks, so every successful login here also shows that the upload trims it.
  static ztFtpUpload::Settings FtpSettings(quint16 port, const QString& path = QString()) {
    ztFtpUpload::Settings s;
    s.address = QStringLiteral("127.0.0.1:%1%2").arg(port).arg(path);
    s.port = 21;  // the port in the address wins
    s.user = QStringLiteral("  %1 ").arg(kFtpUser);
    s.password = kFtpPassword;
    s.firmware = true;
    s.localName = "QX-x15LOGGERFWV1.bin";
    return s;
  }

  template <typename Run>
  static bool RunToEnd(Run& run, int ms = ztTest::kWaitMs) {
    return ztTest::WaitUntil(
        [&] {
          const auto st = run.Tick();
          return st == Run::State::Completed || st == Run::State::Failed;
        },
        ms);
  }

  // Compares MD5 digests, so a stored file equals the payload only if every byte arrived.
  QByteArray Stored(const QString& rel) { return ztTest::Md5sum(root_.path() + "/" + rel); }
  QByteArray Expected() { return QCryptographicHash::hash(data_, QCryptographicHash::Md5).toHex(); }

  QTemporaryDir root_;
  QByteArray data_;
  static ztTest::TestCertificates* certs_;
  static Mosquitto* broker_;
};

ztTest::TestCertificates* UploadRunTest::certs_ = nullptr;
Mosquitto* UploadRunTest::broker_ = nullptr;

}  // namespace

TEST_F(UploadRunTest, FtpStoresEachLoggersFileUnderItsName) {
  ASSERT_TRUE(QDir(root_.path()).mkpath("data/site1"));
  ASSERT_TRUE(QDir(root_.path()).mkpath("site1"));
  const struct {
    const char* name;
    bool tls, passive;
    const char* base;
  } cases[] = {
      {"plain passive into /data", false, true, "/data"},
      {"plain active at the root", false, false, ""},
      {"TLS on both channels", true, true, "/data"},
  };
  for (const auto& c : cases) {
    ztTest::PeerProcess server;
    const quint16 port = ztTest::FreePort();
    ASSERT_TRUE(StartFtp(server, port, c.tls)) << c.name << server.Output().constData();
    ztFtpUpload::Settings s = FtpSettings(port, c.base);
    s.tls = c.tls;
    s.passive = c.passive;
    // Trusting the suite's CA lets the TLS case verify the server.
    s.certificates = {certs_->Ca(), "", ""};
    ztFtpUpload run;
    // The second field is a folder under the base: 1002 goes into site1, the others into the base
    // itself.
    const QList<ztFtpUpload::Logger> loggers = {{"1001", ""}, {"1002", "/site1"}, {"1003", ""}};
    ASSERT_TRUE(run.Start(s, loggers, data_)) << c.name;
    ASSERT_TRUE(RunToEnd(run)) << c.name;
    ASSERT_EQ(run.GetState(), ztFtpUpload::State::Completed) << c.name << ": " << run.FailText().toStdString()
                                                             << run.ExceptionText().toStdString();
    EXPECT_EQ(run.DoneCount(), 3);
    // The window's bar counts loggers and ends full.
    EXPECT_EQ(run.ProgressMax(), 3);
    EXPECT_EQ(run.Progress(), 3);
    // Drops the leading slash: /data gives the prefix data/, and an empty base gives the root.
    const QString base = QString(c.base).mid(1);
    const QString prefix = base.isEmpty() ? "" : base + "/";
    EXPECT_EQ(Stored(prefix + "ZAVO_1001.bin"), Expected()) << c.name;
    EXPECT_EQ(Stored(prefix + "site1/ZAVO_1002.bin"), Expected()) << c.name << server.Output().constData();
    EXPECT_EQ(Stored(prefix + "ZAVO_1003.bin"), Expected()) << c.name;
    // The local name is never used on the server; each copy is stored as ZAVO_ plus its serial
    // number.
    EXPECT_FALSE(QFile::exists(root_.path() + "/" + prefix + "QX-x15LOGGERFWV1.bin")) << c.name;
    // Empties data between cases so a later case cannot pass on an earlier case's files.
    for (const QString& f : QDir(root_.path() + "/data").entryList(QDir::Files)) QFile::remove(root_.path() + "/data/" + f);
  }
}

// The second logger's folder is missing: its upload fails, the run stops there and the third is
// never stored.
TEST_F(UploadRunTest, FtpMissingDirectoryStopsAtThatLogger) {
  ztTest::PeerProcess server;
  const quint16 port = ztTest::FreePort();
  ASSERT_TRUE(StartFtp(server, port, false));
  ztFtpUpload run;
  ASSERT_TRUE(run.Start(FtpSettings(port), {{"1001", ""}, {"1002", "/nowhere"}, {"1003", ""}}, data_));
  ASSERT_TRUE(RunToEnd(run));
  EXPECT_EQ(run.GetState(), ztFtpUpload::State::Failed);
  EXPECT_EQ(run.DoneCount(), 1);
  EXPECT_EQ(run.FailText(), "Transfer aborted at logger: 1002!");
  EXPECT_EQ(run.Progress(), 2);  // the bar stands at the logger that failed
  EXPECT_TRUE(run.ExceptionText().startsWith("Exception: ")) << run.ExceptionText().toStdString();
  // Longer than the 11-character prefix, so some exception detail follows.
  EXPECT_GT(run.ExceptionText().size(), 12);
  EXPECT_EQ(Stored("ZAVO_1001.bin"), Expected());
  EXPECT_FALSE(QFile::exists(root_.path() + "/ZAVO_1003.bin"));
}

TEST_F(UploadRunTest, FtpLoginAndTrustFailuresHaveATextAndStop) {
  ztTest::PeerProcess plain, tls;
  const quint16 plainPort = ztTest::FreePort();
  ASSERT_TRUE(StartFtp(plain, plainPort, false));
  const quint16 tlsPort = ztTest::FreePort();
  ASSERT_TRUE(StartFtp(tls, tlsPort, true));
  struct Case {
    const char* name;
    ztFtpUpload::Settings s;
  };
  // Wrong password, a TLS server whose CA the run does not trust, and a port nobody listens on all
  // fail before any logger.
  Case cases[] = {{"wrong password", FtpSettings(plainPort)},
                  {"untrusted server", FtpSettings(tlsPort)},
                  {"nobody listening", FtpSettings(ztTest::FreePort())}};
  cases[0].s.password = "wrong";
  cases[1].s.tls = true;
  cases[1].s.certificates = {certs_->OtherCa()};
  for (auto& c : cases) {
    ztFtpUpload run;
    run.Start(c.s, {{"1001", ""}}, data_);
    ASSERT_TRUE(RunToEnd(run)) << c.name;
    EXPECT_EQ(run.GetState(), ztFtpUpload::State::Failed) << c.name;
    EXPECT_TRUE(run.FailText().startsWith("Could not make a FTP connection, Exception: ")) << c.name;
    // Longer than the 44-character prefix, so the text carries the cause.
    EXPECT_GT(run.FailText().size(), 46) << c.name;
    EXPECT_EQ(run.DoneCount(), 0);
  }
  EXPECT_FALSE(QFile::exists(root_.path() + "/ZAVO_1001.bin"));
}

// The watchdog counts time without progress: a slow transfer that keeps
// moving finishes; one that stalls ends.
TEST_F(UploadRunTest, FtpWatchdogCountsNoProgress) {
  ztTest::PeerProcess slow;
  const quint16 port = ztTest::FreePort();
  ASSERT_TRUE(StartFtp(slow, port, false, 4 * 1024 * 1024));
  {
    // The throttled server reads 4 MB, then pauses: the file moves over at
    // least two ticks. On the run's clock each tick that saw bytes move takes
    // 2 s and a pause takes none: the whole file takes longer than the
    // watchdog's 3 s, which still never fires.
    data_ = ztTest::RandomBytes(12 * 1024 * 1024, 5);
    ztFtpUpload::Settings s = FtpSettings(port);
    s.watchdogMs = 3000;
    // The run is given this clock, which the loop below moves by hand.
    ztTest::TestClock clock(0);
    ztFtpUpload run(clock);
    ASSERT_TRUE(run.Start(s, {{"1001", ""}}, data_));
    qint64 sent = 0;
    ASSERT_TRUE(ztTest::WaitUntil(
        [&] {
          const auto st = run.Tick();
          if (run.BytesSent() != sent) {
            sent = run.BytesSent();
            clock.now += 2000;
          }
          return st == ztFtpUpload::State::Completed || st == ztFtpUpload::State::Failed;
        },
        ztTest::kWaitMs));
    EXPECT_EQ(run.GetState(), ztFtpUpload::State::Completed) << run.ExceptionText().toStdString();
    EXPECT_GT(clock.now, s.watchdogMs);
    EXPECT_EQ(Stored("ZAVO_1001.bin"), Expected());
  }
  ztTest::PeerProcess stalled;
  const quint16 port2 = ztTest::FreePort();
  // Limit 1 stalls the transfer; this run uses the real clock, so 3 s with no bytes ends it.
  ASSERT_TRUE(StartFtp(stalled, port2, false, 1));
  ztFtpUpload::Settings s = FtpSettings(port2);
  s.watchdogMs = 3000;
  const QByteArray big = ztTest::RandomBytes(16 * 1024 * 1024, 7);
  ztFtpUpload run;
  ASSERT_TRUE(run.Start(s, {{"1001", ""}}, big));
  ASSERT_TRUE(RunToEnd(run));
  EXPECT_EQ(run.GetState(), ztFtpUpload::State::Failed);
  EXPECT_EQ(run.FailText(), "Transfer aborted at logger: 1001!");
  // The limit of 3000 ms shows up in the text as 3 s.
  EXPECT_EQ(run.ExceptionText(), "Exception: no data moved for 3 s");
}

TEST_F(UploadRunTest, MqttPublishesToEachLoggersTopic) {
  const QString expected = root_.path() + "/payload.bin";
  ASSERT_TRUE(ztTest::WriteFile(expected, data_));
  const struct {
    const char* name;
    bool tls;
    bool firmware;
  } cases[] = {{"plain firmware", false, true}, {"TLS configuration", true, false}};
  for (const auto& c : cases) {
    // A topic is UTF-8 whatever the S/N holds (a broker drops any other).
    const QStringList sns = {"2001", QString::fromUtf8("\xC3\xA9" "2002"), "2003"};
    // Each subscriber waits on one logger's topic with the payload file to compare against; exit
    // code 0 from each counts as success.
    Mosquitto::Subscriber subs[3];
    for (int i = 0; i < 3; ++i) {
      const QString topic = QStringLiteral("ZAVO/%1/%2").arg(sns[i], c.firmware ? "fw/set" : "cfg/bin/set");
      ASSERT_TRUE(broker_->StartSubscriber(subs[i], topic, expected)) << c.name;
    }
    ztMqttUpload::Settings s;
    s.connAckMs = ztTest::kWaitMs;  // the broker answers whenever a loaded machine gets to it
    s.host = "127.0.0.1";
    s.port = broker_->Port(c.tls ? Kind::Tls : Kind::Plain);
    s.tls = c.tls;
    s.certificates = {certs_->Ca(), "", ""};
    s.clientId = "zt-upload";
    s.user = Mosquitto::kUser;
    s.password = Mosquitto::kPassword;
    s.firmware = c.firmware;
    ztMqttUpload run;
    ASSERT_TRUE(run.Start(s, sns, data_, 1));
    ASSERT_TRUE(RunToEnd(run)) << c.name;
    ASSERT_EQ(run.GetState(), ztMqttUpload::State::Completed) << c.name << run.FailText().toStdString();
    EXPECT_EQ(run.DoneCount(), 3);
    EXPECT_EQ(run.SeqNr(), 5);  // 2, 3 and 4 for the loggers, one more at the end
    // Progress counts 512-byte pieces per logger: 300000 bytes make 585 full pieces plus one
    // partial, so 586 per logger, times three loggers gives 1758.
    EXPECT_EQ(run.ProgressMax(), (300000 / 512 + 1) * 3);
    for (auto& sub : subs) EXPECT_EQ(sub.WaitForExit(ztTest::kWaitMs), 0) << c.name;
    const QByteArray log = broker_->Log();
    // The broker's log shows sequence numbers 2 to 4 used as the message ids of QoS 1, unretained
    // publishes.
    for (int id : {2, 3, 4}) {
      EXPECT_NE(log.indexOf(QStringLiteral("Received PUBLISH from zt-upload (d0, q1, r0, m%1,").arg(id).toUtf8()), -1);
    }
  }
}

TEST_F(UploadRunTest, MqttRefusalsAndAbort) {
  ztMqttUpload::Settings s;
  s.connAckMs = ztTest::kWaitMs;
  s.host = "127.0.0.1";
  s.port = broker_->Port(Kind::Plain);
  s.clientId = "zt-refused";
  s.user = Mosquitto::kUser;
  s.password = "wrong";
  {
    ztMqttUpload run;
    ASSERT_TRUE(run.Start(s, {"1"}, data_, 127));
    ASSERT_TRUE(RunToEnd(run));
    EXPECT_EQ(run.GetState(), ztMqttUpload::State::Failed);
    // A refused login fails with the broker's CONNACK return code, which must be nonzero, and the
    // shared text for that code in the upload dialog's style.
    EXPECT_EQ(run.FailText(), MqttConnAckText(run.ReturnCode(), MqttTextStyle::UploadDialog));
    EXPECT_GT(run.ReturnCode(), 0);
  }
  {
    ztMqttUpload::Settings t = s;
    // A port with nobody listening fails at the TCP stage, before MQTT.
    t.port = ztTest::FreePort();
    ztMqttUpload run;
    run.Start(t, {"1"}, data_, 1);
    ASSERT_TRUE(RunToEnd(run));
    EXPECT_TRUE(run.FailText().startsWith("Could not make a TCP connection, Exception: ")) << run.FailText().toStdString();
  }
  // Aborted after the first logger: the second never gets the whole file.
  s.password = Mosquitto::kPassword;
  s.clientId = "zt-abort";
  ztMqttUpload run;
  // A 32 MB payload keeps the second publish running long enough to be stopped midway.
  ASSERT_TRUE(run.Start(s, {"3001", "3002"}, ztTest::RandomBytes(32 * 1024 * 1024, 3), 127));
  // Until the second logger's publish has begun: a tick that runs out of its
  // time may end right after the first one's acknowledgement.
  ASSERT_TRUE(ztTest::WaitUntil([&] { return run.Tick() == ztMqttUpload::State::Failed || run.SeqNr() == 2; },
                                ztTest::kWaitMs));
  EXPECT_EQ(run.DoneCount(), 1);
  EXPECT_EQ(run.SeqNr(), 2);  // 127 wraps to 1 for the first logger, 2 for the second
  // Stop leaves the count at the one logger already acknowledged.
  run.Stop();
  EXPECT_EQ(run.DoneCount(), 1);
  // Waiting for the disconnect first means the missing m2 entry is checked after the client is
  // gone, not while its publish could still arrive.
  ASSERT_TRUE(ztTest::WaitUntil([&] { return broker_->Log().contains("Client zt-abort disconnected"); }, ztTest::kWaitMs));
  EXPECT_EQ(broker_->Log().indexOf("Received PUBLISH from zt-abort (d0, q1, r0, m2,"), -1);
}

// A broker that takes the connection but never answers CONNECT: after 4 s
// the run gives up with the text for no CONNACK.
TEST(MqttUploadRun, NoConnAckWithinFourSeconds) {
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
  ztTest::TestClock clock(0);
  ztMqttUpload run(clock);
  ztMqttUpload::Settings s;
  s.host = "127.0.0.1";
  s.port = silent.serverPort();
  // connAckMs is left at its default here, and the run's clock starts at 0.
  ASSERT_TRUE(run.Start(s, {"1"}, "x", 1));
  // Only real time passes while the connection is made; the run's clock stays at 0 until set
  // below.
  ASSERT_TRUE(ztTest::WaitUntil([&] { return run.Tick() == ztMqttUpload::State::WaitingConnAck; }, ztTest::kWaitMs));
  // At exactly 4000 ms the run still waits; one more ms fails it, so the limit is strictly greater
  // than 4 s.
  clock.now = 4000;
  EXPECT_EQ(run.Tick(), ztMqttUpload::State::WaitingConnAck);
  clock.now = 4001;
  EXPECT_EQ(run.Tick(), ztMqttUpload::State::Failed);
  EXPECT_EQ(run.FailText(), "Could not establish an MQTT connection!");
}
