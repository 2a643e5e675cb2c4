// The MQTT client against a real mosquitto on 127.0.0.1, plain and over TLS
// with certificates made by openssl for the test.
#include "drivers/Driver.h"
#include "fleet/MqttClient.h"
#include "fleet/MqttSocket.h"
#include "support/Mosquitto.h"
#include "support/Peer.h"
#include "support/TestCertificates.h"
#include "support/TestClock.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <memory>

using ztTest::Mosquitto;
using Kind = ztTest::Mosquitto::Kind;

namespace {

constexpr int kMaxPacket = 4096;

class MqttBrokerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new ztTest::TestCertificates;
    ASSERT_TRUE(certs_->MakeTemporary()) << certs_->Error().toStdString();
    broker_ = new Mosquitto;
    ASSERT_TRUE(broker_->Start(certs_, {Kind::Plain, Kind::Tls, Kind::TlsClientCert, Kind::TlsExpired,
                                        Kind::TlsWrongHost},
                               kMaxPacket))
        << broker_->Error().toStdString();
  }
  static void TearDownTestSuite() {
    delete broker_;
    delete certs_;
    broker_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(broker_);
    MqttClearState();
  }

  // Steps the connect as a timer would; the result of the last step.
  static int Connect(ztMqttSocket& s, Kind kind, const QStringList& certificates = {}, const QString& host = "127.0.0.1") {
    if (!s.Start(host, broker_->Port(kind), kind != Kind::Plain, ztTlsClientSettings(certificates))) return -1;
    int r = 1;
    ztTest::WaitUntil([&] { return (r = s.ConnectStep(5)) != 1; }, ztTest::kWaitMs);
    s.SetReadTimeout(1);
    return r;
  }

  // MqttWaitConnAck until it decides, for at most 4 s.
  static int WaitConnAck(ztMqttSocket& s, int& rc) {
    int r = 1;
    ztTest::WaitUntil([&] { return (r = MqttWaitConnAck(&s, rc)) == 0 || r == -1; }, ztTest::kWaitMs);
    return r;
  }
  static int WaitPubAck(ztMqttSocket& s, int id) {
    int r = 1;
    ztTest::WaitUntil([&] { return (r = MqttWaitPubAck(&s, id)) == 0 || r == -1; }, ztTest::kWaitMs);
    return r;
  }

  // Publishes payload at QoS 1 in 512-byte pieces; the PUBACK wait result.
  static int Publish(ztMqttSocket& s, const QByteArray& topic, const QByteArray& payload, int id) {
    if (!MqttPublishHeader(&s, topic, int(payload.size()), id)) return -2;
    for (int at = 0; at < payload.size(); at += 512) {
      if (!MqttWrite(&s, payload.mid(at, 512))) return -3;
    }
    return WaitPubAck(s, id);
  }

  // A whole session: connect, publish, check mosquitto_sub got the bytes.
  void PublishAndCompare(Kind kind, const QStringList& certificates, const QString& host = "127.0.0.1") {
    SCOPED_TRACE(int(kind));
    const QByteArray payload = ztTest::RandomBytes(3000, 18);
    QTemporaryDir tmp;
    const QString expected = tmp.path() + "/expected.bin";
    ASSERT_TRUE(ztTest::WriteFile(expected, payload));
    const QString topic = QStringLiteral("fw/ZAVO/%1").arg(int(kind));
    Mosquitto::Subscriber sub;
    ASSERT_TRUE(broker_->StartSubscriber(sub, topic, expected)) << broker_->Log().right(2000).constData();

    ztMqttSocket s;
    ASSERT_EQ(Connect(s, kind, certificates, host), 0) << s.ErrorText().toStdString();
    ASSERT_TRUE(MqttConnect(&s, "zt-pub", Mosquitto::kUser, Mosquitto::kPassword, true));
    int rc = -1;
    ASSERT_EQ(WaitConnAck(s, rc), 0) << rc;
    EXPECT_EQ(Publish(s, topic.toUtf8(), payload, 1), 0);
    EXPECT_EQ(Publish(s, topic.toUtf8() + "/second", "x", 127), 0);
    EXPECT_TRUE(MqttDisconnect(&s));
    s.Close();
    EXPECT_EQ(sub.WaitForExit(ztTest::kWaitMs), 0) << "mosquitto_sub did not receive the same bytes"
                                          << broker_->Log().right(3000).constData();
  }

  static ztTest::TestCertificates* certs_;
  static Mosquitto* broker_;
};

ztTest::TestCertificates* MqttBrokerTest::certs_ = nullptr;
Mosquitto* MqttBrokerTest::broker_ = nullptr;

}  // namespace

TEST_F(MqttBrokerTest, PublishesPlainAndOverVerifiedTls) {
  PublishAndCompare(Kind::Plain, {});
  PublishAndCompare(Kind::Tls, {certs_->Ca(), "", ""});
  PublishAndCompare(Kind::Tls, {certs_->Ca(), "", ""}, "localhost");
  PublishAndCompare(Kind::TlsClientCert, {certs_->Ca(), certs_->ClientCert(), certs_->ClientKey()});
}

TEST_F(MqttBrokerTest, ConnAckRefusals) {
  const struct {
    const char* name;
    QByteArray client, user, password;
    bool clean;
    int code;
  } cases[] = {
      {"wrong password", "zt-a", Mosquitto::kUser, "wrong", true, 5},
      {"unknown user", "zt-b", "nobody", "x", true, 5},
      {"no credentials", "zt-c", "", "", true, 5},
      // An empty client identifier needs a clean session.
      {"refused client", "", Mosquitto::kUser, Mosquitto::kPassword, false, 2},
  };
  for (const auto& c : cases) {
    ztMqttSocket s;
    ASSERT_EQ(Connect(s, Kind::Plain), 0) << c.name;
    ASSERT_TRUE(MqttConnect(&s, c.client, c.user, c.password, c.clean)) << c.name;
    int rc = 0;
    EXPECT_EQ(WaitConnAck(s, rc), -1) << c.name;
    EXPECT_EQ(rc, c.code) << c.name;
    EXPECT_TRUE(MqttConnAckText(rc).startsWith("MQTT connection refused, ")) << c.name;
  }
}

TEST_F(MqttBrokerTest, UntrustedServersAreRefusedWithAClearText) {
  const struct {
    const char* name;
    Kind kind;
    QStringList certificates;
    QString host;
    const char* why;
  } cases[] = {
      {"wrong CA", Kind::Tls, {certs_->OtherCa(), "", ""}, "127.0.0.1", "untrusted"},
      {"system roots only", Kind::Tls, {}, "127.0.0.1", "untrusted"},
      {"expired certificate", Kind::TlsExpired, {certs_->Ca(), "", ""}, "127.0.0.1", "expired"},
      {"wrong host name", Kind::TlsWrongHost, {certs_->Ca(), "", ""}, "127.0.0.1", "host name"},
      {"wrong host name by name", Kind::TlsWrongHost, {certs_->Ca(), "", ""}, "localhost", "host name"},
  };
  for (const auto& c : cases) {
    ztMqttSocket s;
    EXPECT_EQ(Connect(s, c.kind, c.certificates, c.host), -1) << c.name;
    EXPECT_TRUE(s.ErrorText().startsWith("The TLS server")) << c.name << ": " << s.ErrorText().toStdString();
    EXPECT_NE(s.ErrorText().indexOf(c.why, 0, Qt::CaseInsensitive), -1) << c.name << ": " << s.ErrorText().toStdString();
    EXPECT_FALSE(s.IsConnected());
    EXPECT_FALSE(MqttConnect(&s, "c", "", "", true)) << c.name;
  }
}

TEST_F(MqttBrokerTest, ClientCertificateRequired) {
  const struct {
    const char* name;
    QStringList certificates;
  } cases[] = {
      {"no client certificate", {certs_->Ca(), "", ""}},
      {"certificate of another CA", {certs_->Ca(), certs_->ForeignClientCert(), certs_->ForeignClientKey()}},
  };
  for (const auto& c : cases) {
    ztMqttSocket s;
    int r = Connect(s, Kind::TlsClientCert, c.certificates);
    if (r == 0) {
      // The broker may only say no once the handshake is over on our side.
      MqttConnect(&s, "zt-cc", Mosquitto::kUser, Mosquitto::kPassword, true);
      int rc = 0;
      r = WaitConnAck(s, rc);
    }
    EXPECT_EQ(r, -1) << c.name;
  }
  // A key file that does not exist stops before any traffic, with its name.
  ztMqttSocket s;
  EXPECT_FALSE(s.Start("127.0.0.1", broker_->Port(Kind::TlsClientCert), true,
                       ztTlsClientSettings({certs_->Ca(), certs_->ClientCert(), certs_->Dir() + "/none.key"})));
  EXPECT_NE(s.ErrorText().indexOf("none.key"), -1) << s.ErrorText().toStdString();
}

TEST_F(MqttBrokerTest, OversizedMessageEndsTheConnection) {
  ztMqttSocket s;
  ASSERT_EQ(Connect(s, Kind::Plain), 0);
  ASSERT_TRUE(MqttConnect(&s, "zt-big", Mosquitto::kUser, Mosquitto::kPassword, true));
  int rc = 0;
  ASSERT_EQ(WaitConnAck(s, rc), 0);
  // The broker hangs up: either a write or the PUBACK wait finds the link gone.
  const int r = Publish(s, "fw/big", QByteArray(kMaxPacket * 2, 'b'), 3);
  EXPECT_TRUE(r == -1 || r == -3) << r;
  EXPECT_FALSE(s.IsConnected());
}

TEST_F(MqttBrokerTest, BrokerClosingIsALostLink) {
  ztMqttSocket s;
  ASSERT_EQ(Connect(s, Kind::Plain), 0);
  ASSERT_TRUE(MqttConnect(&s, "zt-gone", Mosquitto::kUser, Mosquitto::kPassword, true));
  int rc = 0;
  ASSERT_EQ(WaitConnAck(s, rc), 0);
  // A second CONNECT on the same link is a protocol error: the broker hangs up.
  ASSERT_TRUE(MqttWrite(&s, QByteArray::fromHex("100c00044d5154540402012c0000")));
  EXPECT_EQ(WaitPubAck(s, 1), -1);
}

// A server that accepts TCP and then never answers the TLS handshake: the
// connect gives up at its own time-out, in short steps.
TEST(MqttSocket, ConnectTimeOut) {
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
  ztTest::TestClock clock(0);
  ztMqttSocket s(clock);
  ASSERT_TRUE(s.Start("127.0.0.1", silent.serverPort(), true, ztTlsClientSettings(), 3000));
  int r = 1;
  for (int i = 0; i < 20 && r == 1; ++i) r = s.ConnectStep(5);
  EXPECT_EQ(r, 1);
  clock.now = 3001;
  EXPECT_EQ(s.ConnectStep(5), -1);
  EXPECT_NE(s.ErrorText().indexOf("No connection to 127.0.0.1"), -1) << s.ErrorText().toStdString();

  // A port nobody listens on fails at once with the system's reason.
  const quint16 closed = ztTest::FreePort();
  ztMqttSocket t;
  ASSERT_TRUE(t.Start("127.0.0.1", closed, false));
  r = 1;
  ztTest::WaitUntil([&] { return (r = t.ConnectStep(5)) != 1; }, ztTest::kWaitMs);
  EXPECT_EQ(r, -1);
  EXPECT_FALSE(t.ErrorText().isEmpty());
}
