// The TLS client settings as Qt and libcurl apply them; libcurl is checked
// against openssl s_server on 127.0.0.1.
#include "fleet/TlsClientSettings.h"

#include "support/Peer.h"
#include "support/TestCertificates.h"

#include <gtest/gtest.h>

#include <QSslCertificate>
#include <QSslKey>
#include <QTemporaryDir>

#include <curl/curl.h>

namespace {

class TlsSettingsTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so every test shares one set of generated certificates. If
  // MakeTemporary fails, the assertion stops the setup and prints the generator's error text.
  static void SetUpTestSuite() {
    certs_ = new ztTest::TestCertificates;
    ASSERT_TRUE(certs_->MakeTemporary()) << certs_->Error().toStdString();
  }
  static void TearDownTestSuite() {
    delete certs_;
  }

  // openssl s_server answering HTTPS with its status page.
  static bool StartServer(ztTest::PeerProcess& p, quint16 port, const QString& cert, const QString& key,
                          bool requireClientCert = false) {
    QStringList args = {"s_server", "-accept", QStringLiteral("127.0.0.1:%1").arg(port), "-cert", cert, "-key", key,
                        "-www", "-quiet"};
    // -Verify 1 makes the server demand a client certificate issued by the test CA.
    // -verify_return_error turns a failed client check into a failed handshake rather than a
    // warning.
    if (requireClientCert) args << "-Verify" << "1" << "-CAfile" << certs_->Ca() << "-verify_return_error";
    // Waiting until the port listens keeps Fetch from racing the server's start and failing with a
    // connection error instead of the result under test.
    return p.Start("openssl", args) && ztTest::WaitListening(port);
  }

  // One GET through libcurl with the settings; the curl result code.
  static CURLcode Fetch(const QString& host, quint16 port, const QStringList& certificates, QString* error = nullptr) {
    CURL* curl = curl_easy_init();
    const QByteArray url = QStringLiteral("https://%1:%2/").arg(host).arg(port).toUtf8();
    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    // "*" exempts every host from proxies, so a proxy set in the environment cannot intercept the
    // loopback request.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
    // Discards the body and reports every byte as taken (s * n), so curl does not end the transfer
    // with a write error. The unary + turns the captureless lambda into a plain function pointer,
    // which the variadic setopt call needs.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    QString why;
    // The result stays CURLE_FAILED_INIT when ApplyToCurl refuses the settings and no request is
    // made. The last test relies on this to tell a bad key file apart from a TLS failure.
    CURLcode rc = CURLE_FAILED_INIT;
    if (ztTlsClientSettings(certificates).ApplyToCurl(curl, why)) rc = curl_easy_perform(curl);
    if (error) *error = why;
    curl_easy_cleanup(curl);
    return rc;
  }

  static ztTest::TestCertificates* certs_;
};

ztTest::TestCertificates* TlsSettingsTest::certs_ = nullptr;

}  // namespace

// Each list holds up to three positions: root CA, client certificate, client key. An empty root
// position falls back to the system roots. A client identity is set only when both the certificate
// and the key are present.
TEST_F(TlsSettingsTest, QtConfigurationFromTheList) {
  const QString ca = certs_->Ca(), crt = certs_->ClientCert(), key = certs_->ClientKey();
  const struct {
    const char* name;
    QStringList list;
    bool ownRoot;
    bool clientCert;
  } cases[] = {
      {"empty list: system roots", {}, false, false},
      {"root only", {ca}, true, false},
      {"root and client", {ca, crt, key}, true, true},
      {"client without root", {"", crt, key}, false, true},
      {"two entries: no client certificate", {ca, crt}, true, false},
      {"key without certificate", {ca, "", key}, true, false},
  };
  for (const auto& c : cases) {
    QSslConfiguration config;
    QString error;
    ASSERT_TRUE(ztTlsClientSettings(c.list).ForQt(config, error)) << c.name << error.toStdString();
    // These three values are the same for every accepted list, whatever it contains.
    EXPECT_EQ(config.protocol(), QSsl::TlsV1_2OrLater) << c.name;
    EXPECT_EQ(config.peerVerifyMode(), QSslSocket::VerifyPeer) << c.name;
    EXPECT_EQ(config.peerVerifyDepth(), 5) << c.name;
    if (c.ownRoot) {
      EXPECT_EQ(config.caCertificates(), QSslCertificate::fromPath(ca)) << c.name;
    } else {
      EXPECT_EQ(config.caCertificates(), QSslConfiguration::systemCaCertificates()) << c.name;
    }
    EXPECT_EQ(!config.localCertificate().isNull(), c.clientCert) << c.name;
    EXPECT_EQ(!config.privateKey().isNull(), c.clientCert) << c.name;
  }

  // why is a fragment the error text must contain. For a missing file, that fragment is the file
  // name.
  const struct {
    const char* name;
    QStringList list;
    const char* why;
  } bad[] = {
      {"missing root file", {certs_->Dir() + "/none.pem"}, "none.pem"},
      {"root file that is no certificate", {certs_->ServerKey()}, "no PEM certificate"},
      {"missing key", {ca, crt, certs_->Dir() + "/nokey.pem"}, "nokey.pem"},
      {"key file that is a certificate", {ca, crt, ca}, "no usable PEM key"},
  };
  for (const auto& c : bad) {
    QSslConfiguration config;
    QString error;
    EXPECT_FALSE(ztTlsClientSettings(c.list).ForQt(config, error)) << c.name;
    EXPECT_NE(error.indexOf(c.why), -1) << c.name << ": " << error.toStdString();
  }
}

TEST_F(TlsSettingsTest, CurlVerifiesServerAndHostName) {
  // The empty client slots keep the list at three positions with no client identity.
  const QStringList trusted = {certs_->Ca(), "", ""};
  const struct {
    const char* name;
    QString cert, key;
    QStringList list;
    QString host;
    bool ok;
  } cases[] = {
      {"good server by address", certs_->ServerCert(), certs_->ServerKey(), trusted, "127.0.0.1", true},
      {"good server by name", certs_->ServerCert(), certs_->ServerKey(), trusted, "localhost", true},
      {"other CA", certs_->ServerCert(), certs_->ServerKey(), {certs_->OtherCa()}, "127.0.0.1", false},
      {"system roots", certs_->ServerCert(), certs_->ServerKey(), {}, "127.0.0.1", false},
      {"expired", certs_->ExpiredCert(), certs_->ExpiredKey(), trusted, "127.0.0.1", false},
      {"wrong host name", certs_->WrongHostCert(), certs_->WrongHostKey(), trusted, "127.0.0.1", false},
  };
  // Every case gets its own server on a fresh free port.
  for (const auto& c : cases) {
    ztTest::PeerProcess server;
    const quint16 port = ztTest::FreePort();
    ASSERT_TRUE(StartServer(server, port, c.cert, c.key)) << c.name;
    const CURLcode rc = Fetch(c.host, port, c.list);
    if (c.ok) {
      EXPECT_EQ(rc, CURLE_OK) << c.name << ": " << curl_easy_strerror(rc);
    } else {
      // Each failing case must fail in certificate or host-name verification, not at the
      // connection. "system roots" fails because the test CA is not among them.
      EXPECT_EQ(rc, CURLE_PEER_FAILED_VERIFICATION) << c.name << ": " << curl_easy_strerror(rc);
    }
  }
}

// The server requires a client certificate from the test CA.
TEST_F(TlsSettingsTest, CurlPresentsTheClientCertificate) {
  ztTest::PeerProcess server;
  const quint16 port = ztTest::FreePort();
  ASSERT_TRUE(StartServer(server, port, certs_->ServerCert(), certs_->ServerKey(), true));
  EXPECT_EQ(Fetch("127.0.0.1", port, {certs_->Ca(), certs_->ClientCert(), certs_->ClientKey()}), CURLE_OK);
  // Without a client certificate, or with one from another CA, the handshake is refused. The exact
  // curl code may vary, so only "not OK" is checked.
  EXPECT_NE(Fetch("127.0.0.1", port, {certs_->Ca(), "", ""}), CURLE_OK);
  EXPECT_NE(Fetch("127.0.0.1", port, {certs_->Ca(), certs_->ForeignClientCert(), certs_->ForeignClientKey()}),
            CURLE_OK);
  QString error;
  // A missing key file stops ApplyToCurl before any request. The error names the file.
  EXPECT_EQ(Fetch("127.0.0.1", port, {certs_->Ca(), certs_->ClientCert(), certs_->Dir() + "/gone.key"}, &error),
            CURLE_FAILED_INIT);
  EXPECT_NE(error.indexOf("gone.key"), -1) << error.toStdString();
}
