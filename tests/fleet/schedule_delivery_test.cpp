/*
 * Drives ztScheduleDelivery end to end against real local peers: a Python tunnel server for the
 * TCP command, a Mosquitto broker for plain and TLS MQTT, Python HTTP(S) and FTP(S) servers, and a
 * silent socat listener. Each test fills Settings from Base, chooses the transport through the
 * code and address, builds a delivery with a clock, and calls Step until the state leaves Running.
 * It then checks what the peer received and, on failure, the exact FailText. Test certificates are
 * made once per suite and shared by every test; each test gets its own temporary directory for
 * output files.
 */
#include "fleet/ScheduleDelivery.h"

#include "drivers/Driver.h"
#include "fleet/MqttClient.h"
#include "support/Mosquitto.h"
#include "support/Peer.h"
#include "support/TestClock.h"
#include "support/TestCertificates.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using ztTest::Mosquitto;
using Kind = ztTest::Mosquitto::Kind;
using State = ztScheduleDelivery::State;

namespace {

// The request text every transport must carry. FTP and MQTT peers expect it followed by "\r",
// while HTTP embeds it as TLR="..." without one.
const QByteArray kRequest = "&HOST=t.example&PORT=37&UTC=20250715100000&SID=0000ABCD&CHL=1234ABCD&KEY=50AFEE125EA8DD091C9E19EF857E853C";
constexpr const char* kFtpUser = "collector";
// The password contains a space. Both the server script and the delivery receive it unchanged.
constexpr const char* kFtpPassword = "pa ss";

// Step is called repeatedly inside the wait. If ms runs out first, the state returned is whatever
// the machine holds then, and the callers' ASSERT_EQ rejects it unless it matches.
State RunToEnd(ztScheduleDelivery& d, int ms = ztTest::kWaitMs) {
  ztTest::WaitUntil([&] { return d.Step() != State::Running; }, ms);
  return d.GetState();
}

// Fields every case shares. The code selects the transport, and the address is host:port,
// optionally followed by a path. User, password and certificates stay empty unless a test sets
// them.
ztScheduleDelivery::Settings Base(int code, const QString& address) {
  ztScheduleDelivery::Settings s;
  s.code = code;
  s.address = address;
  s.serialNumber = "123456";
  s.request = kRequest;
  s.mqttClientId = "6f1c2a3e-0000-4000-8000-000000000001";
  return s;
}

class ScheduleDeliveryTest : public ::testing::Test {
 protected:
  // The certificate set is created once and reused by all tests in the suite. A failed creation
  // aborts the set-up with the helper's error text.
  static void SetUpTestSuite() {
    certs_ = new ztTest::TestCertificates;
    ASSERT_TRUE(certs_->MakeTemporary()) << certs_->Error().toStdString();
  }
  static void TearDownTestSuite() {
    delete certs_;
  }
  void SetUp() override { ASSERT_TRUE(root_.isValid()); }
  static ztTest::TestCertificates* certs_;
  QTemporaryDir root_;
};
ztTest::TestCertificates* ScheduleDeliveryTest::certs_ = nullptr;

}  // namespace

TEST_F(ScheduleDeliveryTest, TcpCommand16) {
  const quint16 port = ztTest::FreePort();
  ztTest::PeerProcess server;
  // The server issues the given challenge, checks the password, and replies ACK once the login is
  // accepted.
  ASSERT_TRUE(server.Start(ztTest::Python3(), {ztTest::PeerScript("tunnel_server.py"), "--port", QString::number(port),
                                               "--challenge", "C0FFEE12", "--password", "collector-pw", "--reply",
                                               "ACK"}));
  ASSERT_TRUE(ztTest::WaitListening(port));
  auto s = Base(256, QString("127.0.0.1:%1").arg(port));
  s.user = "collector";
  s.password = "collector-pw";
  ztTest::TestClock clock(100000);  // stands still: the ACK comes whenever the machine gets to it
  auto d = ztScheduleDelivery::Make(s, clock);
  ASSERT_EQ(RunToEnd(*d), State::Delivered) << d->FailText().toStdString();
  // The test waits for the server to log its close, so the whole exchange is in the output before
  // it is parsed.
  ASSERT_TRUE(ztTest::WaitUntil([&] { return server.Output().contains("CLOSED"); }, ztTest::kWaitMs));
  const QByteArray out = server.Output();
  EXPECT_TRUE(out.contains("AUTH OK")) << out.constData();
  const int at = out.indexOf("LOGIN ");
  ASSERT_GE(at, 0);
  // The login line is logged as hex after "LOGIN " (6 characters) up to the newline. It is decoded
  // back to the bytes the delivery sent.
  const QByteArray login = QByteArray::fromHex(out.mid(at + 6, out.indexOf('\n', at) - at - 6));
  EXPECT_TRUE(login.contains("CMD=16")) << login.constData();
  EXPECT_TRUE(login.contains("123456")) << login.constData();
  EXPECT_TRUE(login.endsWith(kRequest + "\r") || login.contains(kRequest)) << login.constData();
  // The password is used to answer the challenge and must not appear in the login bytes
  // themselves.
  EXPECT_FALSE(login.contains("collector-pw"));
}

// A collector that does not acknowledge: the message ends with its last
// line, a refusal in a block or in the clear included (a "NACK" is no
// "ACK"), and so does a readable line in the clear where a block was due;
// the challenge answers nothing. The clock stands still, so only the silent
// collector's case reaches the time limit, and only when the test moves the
// clock.
TEST_F(ScheduleDeliveryTest, TcpFailureNamesTheCause) {
  struct Case {
    const char* name;
    QStringList server;  // tunnel server script after the challenge; none: nothing listens
    QString why;         // after the common head; %1 is the port
  };
  const QList<Case> cases = {
      {"refused in the clear", {"--error", "ERROR: access denied"}, "ERROR: access denied"},
      {"no encryption", {"--error", "ERROR encryption not available"}, "ERROR encryption not available"},
      {"another line, then hangs up", {"--reply", "ERR unknown logger", "--hang-up"}, "ERR unknown logger"},
      {"NACK in a block", {"--reply", "NACK"}, "NACK"},
      {"ERROR in a block", {"--reply", "ERROR: no such logger"}, "ERROR: no such logger"},
      {"a whole block's worth in the clear", {"--error", "BUSY: try later"}, "BUSY: try later"},
      {"a longer line in the clear", {"--error", "BUSY: try again in 5 minutes"}, "BUSY: try again in 5 minutes"},
      {"a short line in the clear, then hangs up", {"--error", "NACK"}, "NACK"},
      {"hangs up without a word", {"--refuse"}, "Connection closed by the peer"},
      {"says nothing", {}, "The data collector did not answer the request within 4 s."},
      {"nothing listens", {"none"}, "Failed to connect to 127.0.0.1 on TCP-port %1: Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const quint16 port = ztTest::FreePort();
    ztTest::PeerProcess server;
    // The marker {"none"} means no server is started, so the connection attempt itself is refused.
    const bool listens = c.server != QStringList{"none"};
    if (listens) {
      ASSERT_TRUE(server.Start(ztTest::Python3(), QStringList{ztTest::PeerScript("tunnel_server.py"), "--port",
                                                              QString::number(port), "--challenge", "C0FFEE12",
                                                              "--password", "pw"} +
                                                      c.server));
      ASSERT_TRUE(ztTest::WaitListening(port));
    }
    ztTest::TestClock clock(100000);
    auto s = Base(256, QString("127.0.0.1:%1").arg(port));
    s.password = "pw";
    auto d = ztScheduleDelivery::Make(s, clock);
    // A server given no reply arguments stays silent. Because the clock stands still, the delivery
    // would wait forever, so the test steps until the login is out.
    if (listens && c.server.isEmpty()) {
      // Once the login is out, the next step waits for the answer.
      ASSERT_TRUE(ztTest::WaitUntil([&] { return d->Step() != State::Running || server.Output().contains("LOGIN"); },
                                    30000));
      // One further Step must still be waiting, proving the answer is awaited rather than already
      // failed.
      ASSERT_EQ(d->Step(), State::Running);
      // One step interval is added to the test clock, which pushes the wait past its limit so the
      // next Step fails with the time-out text.
      clock.now += s.tcpStepMs;
    }
    ASSERT_EQ(RunToEnd(*d), State::Failed);
    const QString why = c.why.contains("%1") ? c.why.arg(port) : c.why;
    // Every TCP failure shares the same head, followed by a blank line and then the cause.
    EXPECT_EQ(d->FailText().toStdString(), ("Could not establish a TCP connection!\r\n\n" + why).toStdString());
  }
}

TEST_F(ScheduleDeliveryTest, MqttPlainAndTls) {
  Mosquitto broker;
  ASSERT_TRUE(broker.Start(certs_, {Kind::Plain, Kind::Tls})) << broker.Error().toStdString();
  const QString expected = root_.path() + "/expected";
  // The subscriber compares what it receives with this file, so the expected published bytes are
  // the request plus "\r".
  ASSERT_TRUE(ztTest::WriteFile(expected, kRequest + "\r"));
  // An S/N is 8-bit text; MQTT topics are UTF-8 (a broker drops any other).
  const struct {
    Kind kind;
    QByteArray serialNumber;
    const char* topic;
  } cases[] = {{Kind::Plain, "123456", "ZAVO/123456/tlr"},
               {Kind::Tls, "123456", "ZAVO/123456/tlr"},
               {Kind::Plain, "\xE9" "123456", "ZAVO/\xC3\xA9" "123456/tlr"}};
  for (const auto& c : cases) {
    const Kind kind = c.kind;
    // The MQTT client keeps its receive state across connections, so each delivery starts from a
    // cleared machine.
    MqttClearState();
    Mosquitto::Subscriber sub;
    // The subscriber starts before the delivery so it is listening when the message is published.
    // The topic is passed as UTF-8.
    ASSERT_TRUE(broker.StartSubscriber(sub, QString::fromUtf8(c.topic), expected));
    const bool tls = kind == Kind::Tls;
    // The code is chosen to match the listener: 2064 with the TLS port and 2048 with the plain
    // one.
    auto s = Base(tls ? 2064 : 2048, QString("127.0.0.1:%1").arg(broker.Port(kind)));
    s.serialNumber = c.serialNumber;
    s.user = Mosquitto::kUser;
    s.password = Mosquitto::kPassword;
    // Only the CA is given; the two empty entries leave the other certificate fields unset.
    if (tls) s.certificates = {certs_->Ca(), "", ""};
    s.mqttPacketId = 1;
    s.mqttLimitMs = 60000;  // the broker's answers come whenever a loaded machine gets to them
    auto d = ztScheduleDelivery::Make(s, ztSteadyClock());
    ASSERT_EQ(RunToEnd(*d), State::Delivered) << c.topic << ": " << d->FailText().toStdString();
    EXPECT_TRUE(d->Accepted());
    // The subscriber exits with 0 only when the received bytes match the expected file.
    EXPECT_EQ(sub.WaitForExit(ztTest::kWaitMs), 0) << c.topic << ": published bytes differ";
  }
  // A refused login: the CONNACK text, and the counter does not move on.
  MqttClearState();
  auto s = Base(2048, QString("127.0.0.1:%1").arg(broker.Port(Kind::Plain)));
  s.user = Mosquitto::kUser;
  s.password = "wrong";
  s.mqttLimitMs = 60000;
  auto d = ztScheduleDelivery::Make(s, ztSteadyClock());
  ASSERT_EQ(RunToEnd(*d), State::Failed);
  // The broker rejects the credentials with return code 5, and FailText is exactly that code's
  // client text.
  EXPECT_EQ(d->FailText(), MqttConnAckText(5));
  EXPECT_FALSE(d->Accepted());
}

TEST_F(ScheduleDeliveryTest, MqttWithoutConnAckFailsAtItsLimit) {
  // A peer that takes the connection and never answers.
  const quint16 port = ztTest::FreePort();
  ztTest::PeerProcess silent;
  // socat accepts the connection and runs sleep 30, so nothing is ever sent back.
  ASSERT_TRUE(silent.Start("socat", {QString("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr").arg(port), "SYSTEM:sleep 30"}));
  ASSERT_TRUE(ztTest::WaitListening(port));
  MqttClearState();
  auto s = Base(2048, QString("127.0.0.1:%1").arg(port));
  // A 1 s limit with 100 ms pauses makes the wait for the CONNACK end in about a second of
  // steady-clock time.
  s.mqttLimitMs = 1000;
  s.mqttPauseMs = 100;
  auto d = ztScheduleDelivery::Make(s, ztSteadyClock());
  ASSERT_EQ(RunToEnd(*d), State::Failed);
  // This is the same text MqttConnAckText gives for code 0.
  EXPECT_EQ(d->FailText(), "Could not establish an MQTT connection!");
}

TEST_F(ScheduleDeliveryTest, HttpPostAndStatusText) {
  const quint16 port = ztTest::FreePort();
  const QString out = root_.path() + "/http.txt";
  ztTest::PeerProcess server;
  ASSERT_TRUE(server.Start(ztTest::Python3(), {ztTest::PeerScript("http_server.py"), QString::number(port), out}));
  ASSERT_TRUE(ztTest::WaitListening(port));
  // The address, user and password carry surrounding spaces. The request line shows the address
  // trimmed to path /in/tlr, and the Authorization header shows the user trimmed while the space
  // inside the password is kept.
  auto s = Base(1024, QString(" 127.0.0.1:%1/in/tlr ").arg(port));
  s.user = " op ";
  s.password = "se cret";
  auto d = ztScheduleDelivery::Make(s, ztSteadyClock());
  ASSERT_EQ(RunToEnd(*d), State::Delivered) << d->FailText().toStdString();
  const QByteArray got = ztTest::ReadFile(out);
  EXPECT_TRUE(got.startsWith("POST /in/tlr HTTP/1.1\r\n")) << got.constData();
  EXPECT_TRUE(got.contains("\r\nContent-Type: text/x.tlr\r\n")) << got.constData();
  EXPECT_TRUE(got.contains("\r\nX-DeviceSN: 123456\r\n")) << got.constData();
  EXPECT_TRUE(got.contains("\r\nUser-Agent: ZAVO/V3.0B1 (zavoTerminal)\r\n")) << got.constData();
  EXPECT_TRUE(got.contains("\r\nAuthorization: Basic " + QByteArray("op:se cret").toBase64() + "\r\n"))
      << got.constData();
  // The body is TLR="..." around the raw request, with no "\r" added.
  EXPECT_TRUE(got.endsWith("\r\n\r\nTLR=\"" + kRequest + "\"")) << got.constData();
  server.Stop();

  ztTest::PeerProcess refusing;
  const quint16 port2 = ztTest::FreePort();
  ASSERT_TRUE(refusing.Start(ztTest::Python3(), {ztTest::PeerScript("http_server.py"), QString::number(port2),
                                                 out + "2", "--status", "403 Not Yours"}));
  ASSERT_TRUE(ztTest::WaitListening(port2));
  // Base sets no user or password, so no Authorization header is sent. FailText is the server's
  // status line unchanged.
  d = ztScheduleDelivery::Make(Base(1024, QString("127.0.0.1:%1").arg(port2)), ztSteadyClock());
  ASSERT_EQ(RunToEnd(*d), State::Failed);
  EXPECT_EQ(d->FailText(), "HTTP/1.1 403 Not Yours");
  EXPECT_FALSE(ztTest::ReadFile(out + "2").contains("Authorization"));
}

TEST_F(ScheduleDeliveryTest, HttpsVerifiesTheServer) {
  const quint16 port = ztTest::FreePort();
  const QString out = root_.path() + "/https.txt";
  ztTest::PeerProcess server;
  ASSERT_TRUE(server.Start(ztTest::Python3(), {ztTest::PeerScript("http_server.py"), QString::number(port), out,
                                               "--tls", certs_->ServerCert(), certs_->ServerKey()}));
  ASSERT_TRUE(ztTest::WaitListening(port));
  auto s = Base(1040, QString("127.0.0.1:%1").arg(port));
  s.certificates = {certs_->Ca(), "", ""};
  auto d = ztScheduleDelivery::Make(s, ztSteadyClock());
  ASSERT_EQ(RunToEnd(*d), State::Delivered) << d->FailText().toStdString();
  EXPECT_TRUE(ztTest::ReadFile(out).endsWith("TLR=\"" + kRequest + "\""));
  // A CA that did not sign the server certificate must make verification fail. The failure
  // surfaces as an exception text.
  s.certificates = {certs_->OtherCa(), "", ""};
  d = ztScheduleDelivery::Make(s, ztSteadyClock());
  ASSERT_EQ(RunToEnd(*d), State::Failed);
  EXPECT_TRUE(d->FailText().startsWith("Exception: ")) << d->FailText().toStdString();
}

TEST_F(ScheduleDeliveryTest, FtpStoresTheRequestFile) {
  // The server serves root_, and the address path /in/box must already exist for the upload to
  // land.
  ASSERT_TRUE(QDir(root_.path()).mkpath("in/box"));
  struct Case {
    int code;
    bool tls;
  } cases[] = {{512, false}, {513, false}, {528, true}};
  for (const Case& c : cases) {
    const quint16 port = ztTest::FreePort();
    ztTest::PeerProcess server;
    QStringList args = {ztTest::PeerScript("ftp_server.py"), QString::number(port), root_.path(), kFtpUser,
                        kFtpPassword};
    if (c.tls) args << "--tls" << certs_->ServerCert() << certs_->ServerKey();
    ASSERT_TRUE(server.Start(ztTest::Python3(), args));
    ASSERT_TRUE(ztTest::WaitListening(port, ztTest::kWaitMs));
    // The stored name is built from the serial number, inside the directory named by the address
    // path.
    const QString file = root_.path() + "/in/box/ZAVO_123456.tlr";
    // Any file from an earlier case is removed, so the content check below can only pass on a
    // fresh upload.
    QFile::remove(file);
    auto s = Base(c.code, QString("127.0.0.1:%1/in/box").arg(port));
    s.user = kFtpUser;
    s.password = kFtpPassword;
    if (c.tls) s.certificates = {certs_->Ca(), "", ""};
    auto d = ztScheduleDelivery::Make(s, ztSteadyClock());
    ASSERT_EQ(RunToEnd(*d), State::Delivered) << c.code << " " << d->FailText().toStdString();
    EXPECT_EQ(ztTest::ReadFile(file), kRequest + "\r") << c.code;
    // A wrong password: the exception text, nothing stored.
    QFile::remove(file);
    s.password = "wrong";
    d = ztScheduleDelivery::Make(s, ztSteadyClock());
    ASSERT_EQ(RunToEnd(*d), State::Failed);
    EXPECT_TRUE(d->FailText().startsWith("Exception: ")) << d->FailText().toStdString();
    // A login failure must leave no partial file behind.
    EXPECT_FALSE(QFile::exists(file));
  }
}
