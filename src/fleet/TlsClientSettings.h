#pragma once
#include <QSslConfiguration>
#include <QString>
#include <QStringList>

// The TLS client settings of every TLS connection the fleet tools make,
// built from a certificate list (entry 0 root certificate file, 1 client
// certificate file, 2 its private key file; PEM; empty = none):
// - TLS 1.2 or newer;
// - the server certificate always verified, chain depth at most 5, against
//   the root certificate file when given, else the system's trusted roots;
// - the server's host name always checked against its certificate;
// - the client certificate and key presented when the list has all three
//   entries and entry 1 is not empty.
// One builder applies them to Qt sockets (MQTT) and to libcurl (FTP, HTTP).
class ztTlsClientSettings {
 public:
  static constexpr int kVerifyDepth = 5;

  ztTlsClientSettings() = default;
  explicit ztTlsClientSettings(const QStringList& certificates);

  const QString& RootFile() const { return root_; }
  const QString& ClientCertFile() const { return clientCert_; }
  const QString& ClientKeyFile() const { return clientKey_; }
  bool HasClientCertificate() const { return !clientCert_.isEmpty(); }

  // The configuration for a QSslSocket. False with a clear text when a
  // certificate or key file cannot be read.
  bool ForQt(QSslConfiguration& config, QString& error) const;
  // Sets the TLS options of a libcurl easy handle (CURL*). False with a clear
  // text when a file cannot be read or libcurl is not built on OpenSSL (the
  // chain depth needs it).
  bool ApplyToCurl(void* curl, QString& error) const;

 private:
  QString root_, clientCert_, clientKey_;
};
