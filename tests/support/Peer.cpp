/*
 * Supplies test helpers for loopback peers: picking a free port, making reproducible data and
 * files, reading the kernel's socket tables, and polling a condition while Qt events run.
 * PeerProcess starts a program through Spawn, with its stdin fed from a pipe and its stdout and
 * stderr going together into one memory file. Output keeps everything read so far in out_ and
 * reads on from out_.size(). Stop ends the child by its pid and then collects what is left, so
 * output survives the process. PtyPair runs socat through a PeerProcess and waits until both
 * pseudo-terminal links exist and are raw.
 */
#include "support/Peer.h"

#include "support/Spawn.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace ztTest {

quint16 FreePort(bool ipv6) {
  // Below the kernel's range for automatic ports: a port taken from that
  // range may be handed to another test's connection or passive FTP data
  // socket before the peer binds it.
  int low = 32768;
  // The first field is the low end of the automatic range. For "32768 60999", candidates come from
  // [1024, 32768). A missing or odd file leaves 32768, because its first field does not exceed
  // 2048.
  const QList<QByteArray> range = ReadFile("/proc/sys/net/ipv4/ip_local_port_range").simplified().split(' ');
  if (!range.isEmpty() && range[0].toInt() > 2048) low = range[0].toInt();
  const QHostAddress host = ipv6 ? QHostAddress::LocalHostIPv6 : QHostAddress::LocalHost;
  for (int i = 0; i < 200; ++i) {
    const auto port = quint16(QRandomGenerator::global()->bounded(1024, low));
    // The server closes when it leaves scope, so the port is known to be free only at this moment.
    QTcpServer s;
    if (s.listen(host, port)) return port;
  }
  // After 200 taken ports, the kernel picks one from its automatic range. The function returns 0
  // only when even that bind fails.
  QTcpServer s;
  if (!s.listen(host, 0)) return 0;
  return s.serverPort();
}

QString Python3() { return QStringLiteral(ZT_PYTHON3); }

QString PeerScript(const QString& name) { return QStringLiteral(ZT_TEST_PEERS_DIR) + "/" + name; }

// The same seed always gives the same bytes, each drawn from 0 to 255.
QByteArray RandomBytes(int n, quint32 seed) {
  QRandomGenerator rng(seed);
  QByteArray b(n, Qt::Uninitialized);
  for (char& c : b) c = char(rng.bounded(256));
  return b;
}

bool WriteFile(const QString& path, const QByteArray& data) {
  QFile f(path);
  // A short write also counts as failure, not only a failed open.
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

QByteArray ReadFile(const QString& path) {
  QFile f(path);
  // An unreadable file gives an empty array, the same as an empty file.
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool Listening(quint16 port) {
  // The port becomes four upper-case hex digits matching the kernel's format. For example, 8080
  // becomes "1F90" and 21 becomes "0015".
  QByteArray hex = QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    for (const QByteArray& line : ReadFile(table).split('\n')) {
      QList<QByteArray> f = line.simplified().split(' ');
      // Field 1 is the local address:port and field 3 is the socket state, where "0A" marks a
      // listening socket. The header line never ends with ":" plus hex. Any local address matches,
      // not only loopback.
      if (f.size() > 3 && f[1].endsWith(":" + hex) && f[3] == "0A") return true;
    }
  }
  return false;
}

bool WaitListening(quint16 port, int ms) { return WaitUntil([&] { return Listening(port); }, ms); }

// fn runs before the time is checked, so a condition that is already true succeeds even with ms 0.
// Each round turns events for up to 5 ms and then sleeps 1 ms.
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

PeerProcess::~PeerProcess() {
  Stop();
  Close();
}

// Stop and Close come first, so a reused object keeps neither an earlier child nor its
// descriptors. It also starts with empty output and exit code -1.
bool PeerProcess::Start(const QString& program, const QStringList& args, const QString& workDir) {
  Stop();
  Close();
  out_.clear();
  exitCode_ = -1;
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return false;
  output_ = MemoryFile();
  SpawnOptions s{program, args, workDir};
  s.in = in[0];
  s.out = s.err = output_;
  // If the memory file failed, nothing is spawned and pid_ stays -1.
  pid_ = output_ >= 0 ? Spawn(s) : -1;
  ::close(in[0]);
  // The parent keeps only the write end. Once in_ is closed, no writer is left and the child reads
  // end of input.
  in_ = in[1];
  return pid_ > 0;
}

void PeerProcess::Close() {
  if (in_ >= 0) ::close(in_);
  if (output_ >= 0) ::close(output_);
  in_ = output_ = -1;
}

bool PeerProcess::ServeOnce(quint16 port, const QString& address, const QString& workDir) {
  // Without fork, socat serves a single connection. The wait therefore reads the kernel tables
  // instead of connecting, since a probe connection would use that connection up.
  return Start(QStringLiteral("socat"), {QStringLiteral("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr").arg(port), address},
               workDir) &&
         WaitListening(port);
}

// Each attempt waits up to 200 ms for the connection. The loop gives up at once when the peer has
// ended, instead of waiting out ms.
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
  // Once the child is reaped, later calls return the stored code. While it still runs, the result
  // is -1.
  if (pid_ > 0 && Reap(pid_, ms, exitCode_)) pid_ = -1;
  return pid_ > 0 ? -1 : exitCode_;
}

void PeerProcess::Stop() {
  if (pid_ > 0) {
    StopChild(pid_);
    pid_ = -1;
  }
  // This last read keeps the child's final output in out_, since output_ stays open until Close.
  Output();
}

qint64 PeerProcess::Pid() const { return pid_ > 0 ? pid_ : 0; }

bool PeerProcess::Running() {
  // A zero wait makes this a single non-blocking check that may reap the child.
  if (pid_ > 0 && Reap(pid_, 0, exitCode_)) pid_ = -1;
  return pid_ > 0;
}

QByteArray PeerProcess::Output() {
  // Reading starts at the offset equal to what is already held, so nothing is read twice. For
  // example, with 100 bytes held and 150 in the file, 50 are appended. Because pread is used, the
  // file's shared offset does not matter.
  out_ += ReadAllFrom(output_, out_.size());
  return out_;
}

// Partial writes continue from where they stopped, and EINTR retries. Any other error or a
// zero-byte write ends the loop silently.
void PeerProcess::Write(const QByteArray& data) {
  for (qsizetype done = 0; in_ >= 0 && done < data.size();) {
    const ssize_t n = ::write(in_, data.constData() + done, size_t(data.size() - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += n;
  }
}

bool PtyPair::Start() {
  if (!dir_.isValid()) return false;
  // Both links sit inside the temporary folder, so they vanish with it.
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
    // O_NOCTTY keeps the pty from becoming this process's controlling terminal. O_NONBLOCK keeps
    // the open from waiting.
    const int fd = ::open(QFile::encodeName(link).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    termios t{};
    // Raw here means no output processing, no CR-to-LF or XON/XOFF on input, and no canonical
    // mode, signals or echo.
    const bool ok = ::tcgetattr(fd, &t) == 0 && !(t.c_oflag & OPOST) && !(t.c_iflag & (ICRNL | IXON)) &&
                    !(t.c_lflag & (ICANON | ISIG | ECHO));
    ::close(fd);
    return ok;
  };
  return WaitUntil([&] { return raw(a_) && raw(b_); }, kWaitMs);
}

}  // namespace ztTest
