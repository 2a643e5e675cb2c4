/*
 * Builds a private mosquitto setup in a fresh /tmp folder, starts the broker on it and runs
 * subscriber pipelines against it. Start stops any earlier broker and creates the password file.
 * It writes one listener block per requested kind on a free loopback port, copying the
 * certificates for each TLS one. It then launches the broker and waits until every port listens.
 * StartSubscriber spawns mosquitto_sub piped into cmp and returns once the broker's log shows the
 * subscription.
 */
#include "support/Mosquitto.h"

#include "support/Spawn.h"

#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace ztTest {

namespace {

// Fails when the tool does not finish or exits non-zero; the error then carries both of its output
// streams.
bool RunTool(const QString& program, const QStringList& args, QString& error) {
  const RunResult r = Run(program, args);
  if (!r.finished || r.exitCode != 0) {
    error = program + ": " + QString::fromLocal8Bit(r.out + r.err);
    return false;
  }
  return true;
}

}  // namespace

bool Mosquitto::Start(const TestCertificates* certs, const QList<Kind>& kinds,
                      int maxPacketSize) {
  // A folder of its own below /tmp, so that the broker's user can reach it.
  Stop();
  tmp_ = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/zt-mosquitto-XXXXXX"));
  if (!tmp_->isValid()) {
    error_ = "no temporary folder";
    return false;
  }
  dir_ = tmp_->path();

  // -c creates the file and -b takes the password from the command line.
  if (!RunTool("mosquitto_passwd", {"-b", "-c", dir_ + "/passwd", kUser, kPassword}, error_)) return false;
  QByteArray conf =
      "per_listener_settings false\n"
      "allow_anonymous false\n"
      "persistence false\n"
      "log_dest stdout\n"
      "log_type all\n"
      "password_file " + QFile::encodeName(dir_) + "/passwd\n";
  if (maxPacketSize > 0) conf += "max_packet_size " + QByteArray::number(maxPacketSize) + "\n";
  listeners_.clear();
  // Each kind gets its own listener, so asking for the same kind twice makes two listeners.
  for (Kind kind : kinds) {
    Listener l{kind, FreePort()};
    listeners_.append(l);
    conf += "\nlistener " + QByteArray::number(l.port) + " 127.0.0.1\n";
    if (kind == Kind::Plain) continue;
    if (!certs) {
      error_ = "TLS listener without certificates";
      return false;
    }
    QString cert = certs->ServerCert(), key = certs->ServerKey();
    // Tls and TlsClientCert keep the server pair; only the expired and wrong-host kinds swap it.
    if (kind == Kind::TlsExpired) cert = certs->ExpiredCert(), key = certs->ExpiredKey();
    if (kind == Kind::TlsWrongHost) cert = certs->WrongHostCert(), key = certs->WrongHostKey();
    // Files are named after the port, e.g. l40123.pem, l40123-ca.pem and l40123.key, so listeners
    // never overwrite each other's copies.
    const QString name = QStringLiteral("l%1").arg(l.port);
    if (!QFile::copy(certs->Ca(), dir_ + "/" + name + "-ca.pem") ||
        !QFile::copy(cert, dir_ + "/" + name + ".pem") || !QFile::copy(key, dir_ + "/" + name + ".key")) {
      error_ = "cannot copy the certificates";
      return false;
    }
    const QByteArray base = QFile::encodeName(dir_ + "/" + name);
    conf += "cafile " + base + "-ca.pem\ncertfile " + base + ".pem\nkeyfile " + base + ".key\ntls_version tlsv1.2\n";
    if (kind == Kind::TlsClientCert) conf += "require_certificate true\n";
  }
  if (!WriteFile(dir_ + "/mosquitto.conf", conf)) {
    error_ = "cannot write the configuration";
    return false;
  }
  // Only as root does the broker run as the mosquitto user, which then must own the folder.
  if (::geteuid() == 0 && !RunTool("chown", {"-R", "mosquitto:", dir_}, error_)) return false;

  // Line-buffered, so that the test sees each log line as it happens.
  if (!proc_.Start("stdbuf", {"-oL", "mosquitto", "-c", dir_ + "/mosquitto.conf"})) {
    error_ = "mosquitto does not start";
    return false;
  }
  for (const Listener& l : listeners_) {
    if (!WaitListening(l.port, kWaitMs)) {
      error_ = "mosquitto does not listen: " + QString::fromLocal8Bit(proc_.Output());
      // This is the only failure that stops the broker, since every earlier one happens before it
      // is started.
      Stop();
      return false;
    }
  }
  return true;
}

// Returns the first listener of that kind, or 0 when none was asked for.
quint16 Mosquitto::Port(Kind kind) const {
  for (const Listener& l : listeners_) {
    if (l.kind == kind) return l.port;
  }
  return 0;
}

bool Mosquitto::StartSubscriber(Subscriber& sub, const QString& topic, const QString& expectedFile) {
  sub.Stop();
  // Unique per process and per call, e.g. sub-4242-3, so the log mark below matches this
  // subscriber only.
  const QString clientId = QStringLiteral("sub-%1-%2").arg(::getpid()).arg(++subscribers_);
  // Only log lines written after this point count, so an older subscription cannot satisfy the
  // wait.
  const qsizetype logFrom = Log().size();
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return false;
  SpawnOptions cmp{"cmp", {"-", expectedFile}};
  cmp.in = pipe[0];
  // -C 1 takes one message and -N adds no newline, so cmp sees exactly the payload. -W 30 ends the
  // wait after 30 seconds.
  SpawnOptions subscribe{"mosquitto_sub",
                      {"-h", "127.0.0.1", "-p", QString::number(Port(Kind::Plain)), "-u", kUser, "-P", kPassword,
                       "-i", clientId, "-t", topic, "-q", "1", "-C", "1", "-N", "-W", "30"}};
  subscribe.out = pipe[1];
  sub.cmp_ = Spawn(cmp);
  sub.sub_ = Spawn(subscribe);
  ::close(pipe[0]);
  ::close(pipe[1]);
  if (sub.cmp_ <= 0 || sub.sub_ <= 0) return false;
  const QByteArray mark = "Received SUBSCRIBE from " + clientId.toUtf8() + "\n";
  return WaitUntil([&] { return Log().indexOf(mark, logFrom) >= 0; }, kWaitMs);
}

int Mosquitto::Subscriber::WaitForExit(int ms) {
  int code = -1;
  // Only cmp is waited for, since its exit code carries the verdict. The result is -1 if cmp never
  // started or did not exit in time.
  if (cmp_ <= 0 || !WaitUntil([&] { return Reap(cmp_, 0, code); }, ms)) return -1;
  // Marks cmp as reaped so that Stop does not signal it again.
  cmp_ = -1;
  return code;
}

void Mosquitto::Subscriber::Stop() {
  for (pid_t* p : {&sub_, &cmp_}) {
    if (*p > 0) StopChild(*p, 0);
    *p = -1;
  }
}

}  // namespace ztTest
