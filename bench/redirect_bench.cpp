// Throughput of the redirect to a local TCP port: 64 KB from a TCP client to
// the session's driver and 64 KB from the driver to the client, against the
// same 64 KB sent straight over a loopback TCP connection; and the CPU a
// running redirect costs while nothing flows.
#include "drivers/Driver.h"
#include "drivers/RedirectServer.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTimer>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <ctime>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kBytes = 64 * 1024;

// Takes everything written and hands out a prepared reply, counting both.
class SinkDriver : public ztDriver {
 public:
  SinkDriver() { open_ = true; }
  bool Write(const uint8_t*, int count) override {
    received += count;
    return true;
  }
  using ztDriver::Write;
  int ReadByte(uint8_t& b) override {
    if (pos >= reply.size()) return 0;
    b = uint8_t(reply[pos++]);
    return 1;
  }
  qint64 received = 0;
  QByteArray reply;
  qsizetype pos = 0;
};

int Connect(quint16 port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void SendAll(int fd, const char* p, qint64 n) {
  while (n > 0) {
    ssize_t k = ::send(fd, p, size_t(n), MSG_NOSIGNAL);
    if (k <= 0) return;
    p += k;
    n -= k;
  }
}

qint64 RecvAll(int fd, qint64 n) {
  char buf[16384];
  qint64 got = 0;
  while (got < n) {
    ssize_t k = ::recv(fd, buf, sizeof buf, 0);
    if (k <= 0) break;
    got += k;
  }
  return got;
}

quint16 FreePort() {
  QTcpServer s;
  s.listen(QHostAddress::LocalHost, 0);
  quint16 p = s.serverPort();
  QTcpServer s6;
  return s6.listen(QHostAddress::LocalHostIPv6, p) ? p : FreePort();
}

// A redirect on a free port, stepped every millisecond like the session's
// data pump, with one connected client.
struct RedirectRig {
  SinkDriver drv;
  QTimer pump;
  int client = -1;
  bool ok = false;

  RedirectRig() {
    quint16 port = FreePort();
    if (!drv.StartTransfer(ztTransferRedirect, QString(), port) || drv.TransferStep() != 0) return;
    QObject::connect(&pump, &QTimer::timeout, [this] { drv.TransferStep(); });
    pump.start(1);
    client = Connect(port);
    ok = client >= 0;
  }
  ~RedirectRig() {
    if (client >= 0) ::close(client);
  }
  template <class Done>
  void Turn(Done done) {
    while (!done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
};

void BM_RedirectClientToDriver(benchmark::State& state) {
  RedirectRig rig;
  if (!rig.ok) return state.SkipWithError("redirect did not start");
  QByteArray data(kBytes, 'x');
  for (auto _ : state) {
    qint64 target = rig.drv.received + kBytes;
    std::thread sender([&] { SendAll(rig.client, data.constData(), kBytes); });
    rig.Turn([&] { return rig.drv.received >= target; });
    sender.join();
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_RedirectClientToDriver)->Unit(benchmark::kMillisecond)->UseRealTime();

// Arg: bytes per round. 64 KB ends with a part batch that waits for the
// 50 ms send interval; 63 whole batches of 1029 show the streaming rate.
void BM_RedirectDriverToClient(benchmark::State& state) {
  RedirectRig rig;
  if (!rig.ok) return state.SkipWithError("redirect did not start");
  const int bytes = int(state.range(0));
  for (auto _ : state) {
    rig.drv.reply = QByteArray(bytes, 'y');
    rig.drv.pos = 0;
    std::atomic<bool> done{false};
    std::thread reader([&] {
      RecvAll(rig.client, bytes);
      done = true;
    });
    rig.Turn([&] { return done.load(); });
    reader.join();
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_RedirectDriverToClient)
    ->Arg(kBytes)
    ->Arg(63 * TRedirectServer::kBufferSize)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same bytes over a plain loopback connection, for the ratio.
void BM_DirectTcp(benchmark::State& state) {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(lfd, 1);
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  int client = Connect(ntohs(a.sin_port));
  int server = ::accept(lfd, nullptr, nullptr);
  QByteArray data(kBytes, 'x');
  for (auto _ : state) {
    std::thread sender([&] { SendAll(client, data.constData(), kBytes); });
    RecvAll(server, kBytes);
    sender.join();
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
  ::close(client);
  ::close(server);
  ::close(lfd);
}
BENCHMARK(BM_DirectTcp)->Unit(benchmark::kMillisecond)->UseRealTime();

double CpuSeconds() {
  timespec t;
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// CPU share of the whole process over one second of turning the event loop
// with the 1 ms step timer: arg 0 the timer alone, 1 a redirect without a
// client, 2 a redirect with one idle client.
void BM_IdleCpu(benchmark::State& state) {
  std::unique_ptr<RedirectRig> rig;
  QTimer pumpOnly;
  if (state.range(0) == 0) {
    pumpOnly.start(1);
  } else {
    rig = std::make_unique<RedirectRig>();
    if (!rig->ok) return state.SkipWithError("redirect did not start");
    if (state.range(0) == 1) {
      ::close(rig->client);
      rig->client = -1;
    }
  }
  double share = 0;
  for (auto _ : state) {
    double c0 = CpuSeconds();
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 1000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    share += (CpuSeconds() - c0) * 1000.0 / double(t.elapsed());
  }
  state.counters["cpu_pct"] = share * 100.0 / double(state.iterations());
}
BENCHMARK(BM_IdleCpu)->Arg(0)->Arg(1)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
