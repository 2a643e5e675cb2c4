/*
 * Builds a small certificate set with the openssl command line in one folder. The set holds two
 * self-signed CAs and certificates for a server, a wrong host name, a client, a client of the
 * other CA, and a server whose validity has passed. Every openssl call runs through Run with that
 * folder as its working folder, so the relative names in the calls and the config resolve there.
 * The first failing step stops the chain and leaves error_ holding that command line and its
 * output.
 */
#include "support/TestCertificates.h"

#include "support/Peer.h"
#include "support/Spawn.h"

#include <QDir>

namespace ztTest {

namespace {

// Sections v3_ca, server, wronghost and client are picked with -extensions. ca and testca serve
// "openssl ca", which needs the index.txt database and the serial file, and whose policy requires
// only a commonName.
const char kConfig[] =
    "[ req ]\n"
    "distinguished_name = dn\n"
    "prompt = no\n"
    "[ dn ]\n"
    "CN = zt-test\n"
    "[ v3_ca ]\n"
    "basicConstraints = critical,CA:TRUE\n"
    "keyUsage = critical,keyCertSign,cRLSign\n"
    "subjectKeyIdentifier = hash\n"
    "[ server ]\n"
    "basicConstraints = CA:FALSE\n"
    "extendedKeyUsage = serverAuth\n"
    "subjectAltName = IP:127.0.0.1,DNS:localhost\n"
    "[ wronghost ]\n"
    "basicConstraints = CA:FALSE\n"
    "extendedKeyUsage = serverAuth\n"
    "subjectAltName = DNS:wrong.example\n"
    "[ client ]\n"
    "basicConstraints = CA:FALSE\n"
    "extendedKeyUsage = clientAuth\n"
    "[ ca ]\n"
    "default_ca = testca\n"
    "[ testca ]\n"
    "database = index.txt\n"
    "new_certs_dir = .\n"
    "serial = serial\n"
    "default_md = sha256\n"
    "policy = anything\n"
    "unique_subject = no\n"
    "[ anything ]\n"
    "commonName = supplied\n";

}  // namespace

bool TestCertificates::Run(const QStringList& args) {
  const RunResult r = ztTest::Run(QStringLiteral("openssl"), args, QByteArray(), kWaitMs, QStringList(), dir_);
  if (!r.finished || r.exitCode != 0) {
    // Both stdout and stderr go into the message, since openssl may report on either.
    error_ = "openssl " + args.join(' ') + ": " + QString::fromLocal8Bit(r.out + r.err);
    return false;
  }
  return true;
}

bool TestCertificates::Key(const QString& path) {
  // Each key is an EC key on curve P-256.
  return Run({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path});
}

bool TestCertificates::MakeTemporary() {
  // The folder lives as long as this object. A second call replaces it, which removes the earlier
  // folder.
  temporary_ = std::make_unique<QTemporaryDir>();
  if (!temporary_->isValid()) {
    error_ = "no temporary folder";
    return false;
  }
  return Make(temporary_->path() + "/pki");
}

bool TestCertificates::Make(const QString& dir) {
  dir_ = dir;
  QDir().mkpath(dir);
  if (!WriteFile(dir + "/openssl.cnf", kConfig) || !WriteFile(dir + "/index.txt", "") ||
      !WriteFile(dir + "/serial", "1000\n")) {
    error_ = "cannot write in " + dir;
    return false;
  }
  auto makeCa = [&](const QString& name, const QString& cn) {
    // Each CA is a self-signed certificate valid for 30 days, with CA extensions and its own key.
    return Key(name + ".key") && Run({"req", "-config", "openssl.cnf", "-x509", "-new", "-key", name + ".key", "-subj",
                                      "/CN=" + cn, "-days", "30", "-extensions", "v3_ca", "-out", name + ".pem"});
  };
  auto makeSigned = [&](const QString& name, const QString& cn, const QString& ca, const QString& ext) {
    // Each certificate takes three calls: a new key, a request with the given CN, and signing by
    // the named CA with that config section's extensions. -CAcreateserial lets x509 create a
    // serial file when none exists yet.
    return Key(name + ".key") &&
           Run({"req", "-config", "openssl.cnf", "-new", "-key", name + ".key", "-subj", "/CN=" + cn, "-out",
                name + ".csr"}) &&
           Run({"x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key", "-CAcreateserial",
                "-days", "30", "-sha256", "-extfile", "openssl.cnf", "-extensions", ext, "-out", name + ".pem"});
  };
  // Every CA is made before any certificate it signs. && stops at the first failure.
  // foreign-client has the same CN as client but chains to the other CA.
  return makeCa("ca", "zt test CA") && makeCa("other-ca", "zt other CA") &&
         makeSigned("server", "127.0.0.1", "ca", "server") &&
         makeSigned("wronghost", "wrong.example", "ca", "wronghost") &&
         makeSigned("client", "zt-client", "ca", "client") &&
         makeSigned("foreign-client", "zt-client", "other-ca", "client") &&
         // A certificate whose time is over: only "openssl ca" takes explicit dates.
         Key("expired.key") &&
         Run({"req", "-config", "openssl.cnf", "-new", "-key", "expired.key", "-subj", "/CN=127.0.0.1", "-out",
              "expired.csr"}) &&
         Run({"ca", "-batch", "-config", "openssl.cnf", "-cert", "ca.pem", "-keyfile", "ca.key", "-in", "expired.csr",
              "-startdate", "20200101000000Z", "-enddate", "20210101000000Z", "-extfile", "openssl.cnf",
              "-extensions", "server", "-notext", "-out", "expired.pem"});
}

}  // namespace ztTest
