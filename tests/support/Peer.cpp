#include "support/Peer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <csignal>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace ztTest {

quint16 FreePort(bool ipv6) {
  // Below the kernel's range for automatic ports: a port taken from that
  // range may be handed to another test's connection or passive FTP data
  // socket before the peer binds it.
  int low = 32768;
  const QList<QByteArray> range = ReadFile("/proc/sys/net/ipv4/ip_local_port_range").simplified().split(' ');
  if (!range.isEmpty() && range[0].toInt() > 2048) low = range[0].toInt();
  const QHostAddress host = ipv6 ? QHostAddress::LocalHostIPv6 : QHostAddress::LocalHost;
  for (int i = 0; i < 200; ++i) {
    const auto port = quint16(QRandomGenerator::global()->bounded(1024, low));
    QTcpServer s;
    if (s.listen(host, port)) return port;
  }
  QTcpServer s;
  if (!s.listen(host, 0)) return 0;
  return s.serverPort();
}

QString Python3() { return QStringLiteral(ZT_PYTHON3); }

QString PeerScript(const QString& name) { return QStringLiteral(ZT_TEST_PEERS_DIR) + "/" + name; }

QByteArray RandomBytes(int n, quint32 seed) {
  QRandomGenerator rng(seed);
  QByteArray b(n, Qt::Uninitialized);
  for (char& c : b) c = char(rng.bounded(256));
  return b;
}

bool WriteFile(const QString& path, const QByteArray& data) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

QByteArray ReadFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool Listening(quint16 port) {
  QByteArray hex = QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    for (const QByteArray& line : ReadFile(table).split('\n')) {
      QList<QByteArray> f = line.simplified().split(' ');
      if (f.size() > 3 && f[1].endsWith(":" + hex) && f[3] == "0A") return true;
    }
  }
  return false;
}

bool WaitListening(quint16 port, int ms) { return WaitUntil([&] { return Listening(port); }, ms); }

bool WaitUntil(const std::function<bool()>& fn, int ms) {
  QElapsedTimer t;
  t.start();
  while (!fn()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(1);
  }
  return true;
}

PeerProcess::~PeerProcess() { Stop(); }

bool PeerProcess::Start(const QString& program, const QStringList& args, const QString& workDir) {
  proc_ = std::make_unique<QProcess>();
  proc_->setProcessChannelMode(QProcess::MergedChannels);
  if (!workDir.isEmpty()) proc_->setWorkingDirectory(workDir);
  proc_->start(program, args);
  return proc_->waitForStarted(kWaitMs);
}

bool PeerProcess::ServeOnce(quint16 port, const QString& address, const QString& workDir) {
  return Start(QStringLiteral("socat"), {QStringLiteral("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr").arg(port), address},
               workDir) &&
         WaitListening(port);
}

bool PeerProcess::WaitForPort(quint16 port, int ms, const QString& host) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QTcpSocket s;
    s.connectToHost(host, port);
    if (s.waitForConnected(200)) {
      s.disconnectFromHost();
      return true;
    }
    if (!Running()) return false;
    QThread::msleep(20);
  }
  return false;
}

bool PeerProcess::WaitForFile(const QString& path, int ms) {
  return WaitUntil([&] { return QFileInfo::exists(path); }, ms);
}

int PeerProcess::WaitForExit(int ms) {
  if (!proc_) return -1;
  if (proc_->state() != QProcess::NotRunning && !proc_->waitForFinished(ms)) return -1;
  return proc_->exitStatus() == QProcess::NormalExit ? proc_->exitCode() : -1;
}

void PeerProcess::Stop() {
  if (!proc_) return;
  if (proc_->state() != QProcess::NotRunning) {
    ::kill(pid_t(proc_->processId()), SIGTERM);
    if (!proc_->waitForFinished(3000)) {
      proc_->kill();
      proc_->waitForFinished(3000);
    }
  }
  Output();
}

qint64 PeerProcess::Pid() const { return proc_ ? proc_->processId() : 0; }

bool PeerProcess::Running() const { return proc_ && proc_->state() != QProcess::NotRunning; }

QByteArray PeerProcess::Output() {
  if (proc_) out_ += proc_->readAll();
  return out_;
}

void PeerProcess::Write(const QByteArray& data) {
  if (proc_) {
    proc_->write(data);
    proc_->waitForBytesWritten(2000);
  }
}

bool PtyPair::Start() {
  if (!dir_.isValid()) return false;
  a_ = dir_.path() + "/ptyA";
  b_ = dir_.path() + "/ptyB";
  if (!socat_.Start(QStringLiteral("socat"),
                    {QStringLiteral("pty,raw,echo=0,link=") + a_, QStringLiteral("pty,raw,echo=0,link=") + b_}))
    return false;
  if (!socat_.WaitForFile(a_, kWaitMs) || !socat_.WaitForFile(b_, kWaitMs)) return false;
  // socat makes the links before it sets each pty raw: until then the far end
  // would still turn LF into CR LF or echo. socat keeps both slaves open, so a
  // look through one more descriptor disturbs nothing.
  const auto raw = [](const QString& link) {
    const int fd = ::open(QFile::encodeName(link).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    termios t{};
    const bool ok = ::tcgetattr(fd, &t) == 0 && !(t.c_oflag & OPOST) && !(t.c_iflag & (ICRNL | IXON)) &&
                    !(t.c_lflag & (ICANON | ISIG | ECHO));
    ::close(fd);
    return ok;
  };
  return WaitUntil([&] { return raw(a_) && raw(b_); }, kWaitMs);
}

}  // namespace ztTest
