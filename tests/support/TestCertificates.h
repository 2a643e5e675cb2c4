#pragma once
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace ztTest {

// A small PKI made by openssl for TLS tests: a test CA, server certificates
// (good, for another host name, expired), a client certificate and a second
// CA that signed none of them. All PEM, EC P-256 keys, in one folder.
class TestCertificates {
 public:
  // Makes everything under dir; false (and Error) when openssl fails.
  bool Make(const QString& dir);
  // Makes everything in a temporary folder that goes with this object (one
  // PKI for a whole test suite).
  bool MakeTemporary();
  QString Error() const { return error_; }

  QString Dir() const { return dir_; }
  QString Ca() const { return dir_ + "/ca.pem"; }
  QString OtherCa() const { return dir_ + "/other-ca.pem"; }
  // SAN 127.0.0.1 and localhost.
  QString ServerCert() const { return dir_ + "/server.pem"; }
  QString ServerKey() const { return dir_ + "/server.key"; }
  // SAN wrong.example only.
  QString WrongHostCert() const { return dir_ + "/wronghost.pem"; }
  QString WrongHostKey() const { return dir_ + "/wronghost.key"; }
  // Valid names, ended in 2021.
  QString ExpiredCert() const { return dir_ + "/expired.pem"; }
  QString ExpiredKey() const { return dir_ + "/expired.key"; }
  QString ClientCert() const { return dir_ + "/client.pem"; }
  QString ClientKey() const { return dir_ + "/client.key"; }
  // A client certificate from the other CA.
  QString ForeignClientCert() const { return dir_ + "/foreign-client.pem"; }
  QString ForeignClientKey() const { return dir_ + "/foreign-client.key"; }

 private:
  bool Run(const QStringList& args);
  bool Key(const QString& path);

  std::unique_ptr<QTemporaryDir> temporary_;
  QString dir_;
  QString error_;
};

}  // namespace ztTest
