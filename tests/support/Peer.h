#pragma once
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <sys/types.h>

// Helpers to run real peer programs on loopback in tests.
namespace ztTest {

// The limit of a wait for something bound to happen: far above any run's
// time, on a machine loaded to twice its cores too. A passing test never
// reaches it; it only bounds how long a failing one takes.
constexpr int kWaitMs = 60000;

// A TCP port that is free on 127.0.0.1 (or ::1) right now.
quint16 FreePort(bool ipv6 = false);

// Debian's python3 (the one that sees python3-pymodbus and python3-pyftpdlib).
QString Python3();
// Full path of a peer script in tests/peers.
QString PeerScript(const QString& name);

// Reproducible test data.
QByteArray RandomBytes(int n, quint32 seed);
bool WriteFile(const QString& path, const QByteArray& data);
QByteArray ReadFile(const QString& path);

// Whether something listens on the loopback port, read from the kernel's
// socket tables: peers that serve one connection only must not be probed.
bool Listening(quint16 port);
bool WaitListening(quint16 port, int ms = kWaitMs);

// Runs fn (with the Qt event loop turning) until it returns true or ms pass.
bool WaitUntil(const std::function<bool()>& fn, int ms);

// A peer program (started by Spawn, support/Spawn.h), stopped by its process
// id when the object goes. Its stdout and stderr go together into a file in
// memory, so the peer never waits for the test to read.
class PeerProcess {
 public:
  PeerProcess() = default;
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool Start(const QString& program, const QStringList& args, const QString& workDir = QString());
  // socat serving one connection on 127.0.0.1:port with the given second
  // address (e.g. "EXEC:sb --ymodem f"); returns once it listens.
  bool ServeOnce(quint16 port, const QString& address, const QString& workDir = QString());
  // Waits until host:port accepts a connection.
  bool WaitForPort(quint16 port, int ms = kWaitMs, const QString& host = QStringLiteral("127.0.0.1"));
  bool WaitForFile(const QString& path, int ms = kWaitMs);
  // Waits for the process to end by itself; returns its exit code, or -1.
  int WaitForExit(int ms);
  void Stop();
  qint64 Pid() const;
  bool Running();
  QByteArray Output();  // stdout and stderr so far
  void Write(const QByteArray& data);

 private:
  void Close();

  pid_t pid_ = -1;
  int exitCode_ = -1;
  int in_ = -1;      // the peer's stdin
  int output_ = -1;  // its stdout and stderr
  QByteArray out_;
};

// Two linked pseudo-terminals made by socat: A and B are symbolic links.
class PtyPair {
 public:
  bool Start();
  QString A() const { return a_; }
  QString B() const { return b_; }
  void Stop() { socat_.Stop(); }

 private:
  QTemporaryDir dir_;
  PeerProcess socat_;
  QString a_, b_;
};

}  // namespace ztTest
