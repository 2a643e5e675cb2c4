// Redirect throughput through a serial session on a pty, against socat
// relaying the same pty to TCP. The "logger" is the other end of a socat pty
// pair; the client is a plain loopback socket. Both ways, 1 MB each, as a
// ratio of our rate to socat's.
//
//   bench_redirect_pty_bench [MB] [runs]
//
// Our session is stepped like the data pump: a 1 ms timer that polls the
// driver and takes a redirect step.
#include "common/IniFile.h"
#include "common/Paths.h"
#include "drivers/DriverCOM.h"
#include "support/Peer.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int Connect(quint16 port) {
  for (int i = 0; i < 200; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// Writes all of data to fd (blocking or not), waiting for room as needed.
void WriteAll(int fd, const QByteArray& data) {
  qint64 done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.constData() + done, size_t(std::min<qint64>(data.size() - done, 4096)));
    if (n > 0) {
      done += n;
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 100);
  }
}

// Reads until n bytes came or nothing comes for 10 s; returns the count. A
// pty in raw mode may read 0 bytes when nothing is there: not an end.
qint64 ReadCount(int fd, qint64 n) {
  char buf[65536];
  qint64 got = 0;
  auto last = Clock::now();
  while (got < n && Clock::now() - last < std::chrono::seconds(10)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) < 0) break;
    ssize_t k = ::read(fd, buf, sizeof buf);
    if (k > 0) {
      got += k;
      last = Clock::now();
    } else if (k == 0 || errno == EIO) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    } else if (errno != EAGAIN && errno != EINTR) {
      break;
    }
  }
  return got;
}

// Seconds for n bytes from writer fd `from` to reader fd `to`; the event
// loop turns meanwhile (our session needs it, socat does not care).
double Move(int from, int to, qint64 n, bool& whole) {
  QByteArray data(int(n), 'z');
  for (int i = 0; i < data.size(); ++i) data[i] = char('A' + i % 50);
  std::atomic<bool> done{false};
  qint64 got = 0;
  auto t0 = Clock::now();
  std::thread reader([&] {
    got = ReadCount(to, n);
    done = true;
  });
  std::thread writer([&] { WriteAll(from, data); });
  // As an application idles: sleeping in the event loop until a timer or a
  // descriptor wakes it.
  QTimer wake;  // so the loop sees the end of a run without our pump too
  wake.start(10);
  while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  writer.join();
  reader.join();
  whole = got == n;
  return s;
}

struct Rates {
  double toLogger = 0, toClient = 0;  // bytes per second
  bool ok = true;
};

// Whatever the logger got before (the end of a transfer, SUB CR) is not part of a run.
void Drain(int fd) {
  char buf[4096];
  for (int quiet = 0; quiet < 20;) {
    if (::read(fd, buf, sizeof buf) > 0) {
      quiet = 0;
    } else {
      ++quiet;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

Rates Measure(int client, int logger, qint64 n, const char* who) {
  Drain(logger);
  Rates r;
  bool whole = false;
  r.toLogger = n / Move(client, logger, n, whole);
  if (!whole) std::fprintf(stderr, "%s: client->logger incomplete\n", who);
  r.ok = r.ok && whole;
  // A whole number of the relay's 1029-byte batches: a part batch at the end
  // waits out the 50 ms send interval by design, which is latency, not rate.
  const qint64 batches = n / 1029 * 1029;
  r.toClient = batches / Move(logger, client, batches, whole);
  if (!whole) std::fprintf(stderr, "%s: logger->client incomplete\n", who);
  r.ok = r.ok && whole;
  return r;
}

// Our serial session on the pty with a redirect, stepped like the data pump.
Rates Ours(const QString& device, int logger, qint64 n) {
  Rates r;
  r.ok = false;
  ztIniFile ini(ztPaths::SettingsFile());
  ini.WriteString("SERIALPORTS", "COM61", QFile::encodeName(device));
  ztSerialSettings settings;
  settings.baudRate = 4000000;
  ztDriverCOM drv(QStringLiteral("COM61"), settings);
  if (!ztConnectDriver(drv, "")) {
    std::fprintf(stderr, "serial driver: %s\n", drv.LastError.constData());
    return r;
  }
  quint16 port = ztTest::FreePort(false);
  if (!drv.StartTransfer(ztTransferRedirect, QString(), port) || drv.TransferStep() != 0) {
    std::fprintf(stderr, "redirect: %s\n", drv.LastError.constData());
    return r;
  }
  QTimer pump;
  QObject::connect(&pump, &QTimer::timeout, [&] {
    drv.Poll();
    drv.TransferStep();
  });
  pump.start(1);
  int client = Connect(port);
  if (client < 0) return r;
  r = Measure(client, logger, n, "ours");
  ::close(client);
  pump.stop();
  drv.AbortTransfer();
  drv.Close();
  return r;
}

// socat relaying the same pty to a TCP port.
Rates Socat(const QString& device, int logger, qint64 n) {
  Rates r;
  r.ok = false;
  quint16 port = ztTest::FreePort(false);
  ztTest::PeerProcess socat;
  QString opts = qEnvironmentVariable("SOCAT_TTY_OPTS", "rawer");
  if (!socat.Start("socat", {QStringLiteral("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr").arg(port), "FILE:" + device + "," + opts}))
    return r;
  if (!ztTest::WaitListening(port)) {
    std::fprintf(stderr, "socat not listening: %s\n", socat.Output().constData());
    return r;
  }
  int client = Connect(port);
  if (client < 0) return r;
  r = Measure(client, logger, n, "socat");
  ::close(client);
  socat.Stop();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir config;
  if (qEnvironmentVariableIsEmpty("ZAVOTERMINAL_CONFIG_DIR")) qputenv("ZAVOTERMINAL_CONFIG_DIR", config.path().toUtf8());
  QCoreApplication app(argc, argv);
  const qint64 n = qint64(argc > 1 ? atof(argv[1]) : 1.0) * 1024 * 1024;
  const int runs = argc > 2 ? atoi(argv[2]) : 3;
  ztTest::PtyPair pty;
  if (!pty.Start()) {
    std::fprintf(stderr, "socat pty pair did not start\n");
    return 1;
  }
  int logger = ::open(QFile::encodeName(pty.B()).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (logger < 0) return 1;
  std::vector<double> toLogger, toClient;
  for (int i = 0; i < runs; ++i) {
    Rates o = Ours(pty.A(), logger, n);
    Rates s = Socat(pty.A(), logger, n);
    if (!o.ok || !s.ok) {
      std::fprintf(stderr, "run %d: a transfer did not complete (ours %d, socat %d)\n", i + 1, o.ok, s.ok);
      continue;
    }
    std::printf("run %d: client->logger ours %.2f MB/s socat %.2f MB/s ratio %.2f; logger->client ours %.2f MB/s "
                "socat %.2f MB/s ratio %.2f\n",
                i + 1, o.toLogger / 1e6, s.toLogger / 1e6, o.toLogger / s.toLogger, o.toClient / 1e6,
                s.toClient / 1e6, o.toClient / s.toClient);
    std::fflush(stdout);
    toLogger.push_back(o.toLogger / s.toLogger);
    toClient.push_back(o.toClient / s.toClient);
  }
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("median ratio ours/socat: client->logger %.2f, logger->client %.2f (%zu runs of %lld bytes)\n",
              median(toLogger), median(toClient), toLogger.size(), (long long)n);
  ::close(logger);
  return 0;
}
