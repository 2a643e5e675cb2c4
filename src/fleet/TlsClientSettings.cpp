/*
 * Turns a certificate list into TLS client settings and applies them either to a Qt SSL
 * configuration or to a libcurl easy handle. The constructor trims the entries and keeps a client
 * certificate and key only when the list has at least three entries and entry 1 is not empty.
 * ForQt loads and parses the PEM files itself, so a bad file is reported before any connection is
 * tried. ApplyToCurl only checks that each file exists and can be read, because libcurl parses the
 * files when it connects. Both paths set TLS 1.2 as the lowest version, require peer verification
 * and cap the chain depth at kVerifyDepth; libcurl gets the cap through an OpenSSL context
 * callback.
 */
#include "fleet/TlsClientSettings.h"

#include <QFile>
#include <QFileInfo>
#include <QSslCertificate>
#include <QSslKey>

#include <curl/curl.h>
#include <openssl/ssl.h>

namespace {

// Reads the whole file into data. On failure it fills error with a text naming the kind of file
// (what) and its path, and data is left as it was.
bool ReadPem(const QString& what, const QString& path, QByteArray& data, QString& error) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    error = QStringLiteral("The %1 file \"%2\" cannot be read").arg(what, path);
    return false;
  }
  data = f.readAll();
  return true;
}

// Fails only when the file cannot be read or holds no PEM certificate. Every certificate in the
// file is returned, so a client file can carry its whole chain.
bool LoadCertificates(const QString& what, const QString& path, QList<QSslCertificate>& certs, QString& error) {
  QByteArray data;
  if (!ReadPem(what, path, data, error)) return false;
  certs = QSslCertificate::fromData(data, QSsl::Pem);
  if (certs.isEmpty()) {
    error = QStringLiteral("The %1 file \"%2\" holds no PEM certificate").arg(what, path);
    return false;
  }
  return true;
}

// QSslKey must be told the algorithm, so each of the four kinds is tried in turn and the first
// non-null key is kept. A readable file that none of them accepts gets its own message, different
// from an unreadable one.
bool LoadKey(const QString& path, QSslKey& key, QString& error) {
  QByteArray data;
  if (!ReadPem(QStringLiteral("private key"), path, data, error)) return false;
  for (QSsl::KeyAlgorithm alg : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa, QSsl::Dh}) {
    key = QSslKey(data, alg, QSsl::Pem, QSsl::PrivateKey);
    if (!key.isNull()) return true;
  }
  error = QStringLiteral("The private key file \"%1\" holds no usable PEM key").arg(path);
  return false;
}

// Checks only that the path is an existing regular file that can be read, not what it holds.
bool Readable(const QString& what, const QString& path, QString& error) {
  QFileInfo fi(path);
  if (fi.isFile() && fi.isReadable()) return true;
  error = QStringLiteral("The %1 file \"%2\" cannot be read").arg(what, path);
  return false;
}

// libcurl hands over OpenSSL's context before the handshake: the chain depth
// has no libcurl option of its own.
CURLcode LimitDepth(CURL*, void* sslCtx, void*) {
  SSL_CTX_set_verify_depth(static_cast<SSL_CTX*>(sslCtx), ztTlsClientSettings::kVerifyDepth);
  // Returning CURLE_OK lets the handshake go on with the capped depth.
  return CURLE_OK;
}

}  // namespace

ztTlsClientSettings::ztTlsClientSettings(const QStringList& certificates) {
  // value(0) gives an empty string for an empty list, so a default or empty list means the
  // system's trusted roots.
  root_ = certificates.value(0).trimmed();
  // The client certificate counts only with a full list, like its key.
  if (certificates.size() >= 3 && !certificates[1].trimmed().isEmpty()) {
    clientCert_ = certificates[1].trimmed();
    // With three entries, an empty entry 2 stays empty, and both ForQt and ApplyToCurl then take
    // the key from the certificate file.
    clientKey_ = certificates[2].trimmed();
  }
}

bool ztTlsClientSettings::ForQt(QSslConfiguration& config, QString& error) const {
  // config is overwritten at once, so after a false return it holds a partly built configuration
  // and should not be used.
  config = QSslConfiguration::defaultConfiguration();
  config.setProtocol(QSsl::TlsV1_2OrLater);
  config.setPeerVerifyMode(QSslSocket::VerifyPeer);
  config.setPeerVerifyDepth(kVerifyDepth);
  if (!root_.isEmpty()) {
    QList<QSslCertificate> roots;
    if (!LoadCertificates(QStringLiteral("root certificate"), root_, roots, error)) return false;
    config.setCaCertificates(roots);
  } else {
    config.setCaCertificates(QSslConfiguration::systemCaCertificates());
  }
  // Both the chain and the key are loaded before either is set, so a failure sets no client
  // identity at all.
  if (HasClientCertificate()) {
    QList<QSslCertificate> chain;
    if (!LoadCertificates(QStringLiteral("client certificate"), clientCert_, chain, error)) return false;
    QSslKey key;
    if (clientKey_.isEmpty()) {
      // A PEM file may hold the key beside the certificate.
      if (!LoadKey(clientCert_, key, error)) return false;
    } else if (!LoadKey(clientKey_, key, error)) {
      return false;
    }
    config.setLocalCertificateChain(chain);
    config.setPrivateKey(key);
  }
  return true;
}

bool ztTlsClientSettings::ApplyToCurl(void* handle, QString& error) const {
  CURL* curl = static_cast<CURL*>(handle);
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // The depth cap works only through OpenSSL's SSL_CTX, so a libcurl with another TLS backend is
  // refused before any option is set.
  if (!info || !info->ssl_version || !QByteArray(info->ssl_version).contains("OpenSSL")) {
    error = QStringLiteral("libcurl is not built with OpenSSL");
    return false;
  }
  // The files are checked up front so that the error names the file that cannot be read instead of
  // failing later at connect time.
  if (!root_.isEmpty() && !Readable(QStringLiteral("root certificate"), root_, error)) return false;
  if (HasClientCertificate()) {
    if (!Readable(QStringLiteral("client certificate"), clientCert_, error)) return false;
    if (!clientKey_.isEmpty() && !Readable(QStringLiteral("private key"), clientKey_, error)) return false;
  }
  // The && chain stops at the first refused option. VERIFYHOST 2 makes libcurl check the server's
  // host name against its certificate.
  bool ok = curl_easy_setopt(curl, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2)) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &LimitDepth) == CURLE_OK;
  if (ok && !root_.isEmpty()) {
    // Only the given root: the system's store must not widen it.
    ok = curl_easy_setopt(curl, CURLOPT_CAINFO, QFile::encodeName(root_).constData()) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr) == CURLE_OK;
  }
  if (ok && HasClientCertificate()) {
    // An empty key entry means the key sits in the certificate file, as in ForQt.
    const QString keyFile = clientKey_.isEmpty() ? clientCert_ : clientKey_;
    ok = curl_easy_setopt(curl, CURLOPT_SSLCERT, QFile::encodeName(clientCert_).constData()) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_SSLCERTTYPE, "PEM") == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_SSLKEY, QFile::encodeName(keyFile).constData()) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_SSLKEYTYPE, "PEM") == CURLE_OK;
  }
  // On false, the options set before the refused one stay on the handle.
  if (!ok) error = QStringLiteral("libcurl refused the TLS settings");
  return ok;
}
