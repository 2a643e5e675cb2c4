// Throughput of a plain and an encrypted tunnel link on loopback against the
// test tunnel server (echo), and the cost of one 1 ms tick with idle sessions.
#include "drivers/DriverTCP.h"
#include "support/Peer.h"

#include <QProcess>

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>

namespace {

quint16 FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct Server {
  QProcess proc;
  quint16 port = 0;
  explicit Server(const QStringList& script) {
    port = FreePort();
    const QString peer = ztTest::PeerScript("tunnel_server.py");  // wherever the bench is started from
    proc.start("/usr/bin/python3", QStringList{peer, "--bind", "127.0.0.1", "--port", QString::number(port), "--quiet"} + script);
    proc.waitForStarted(5000);
    QByteArray out;
    while (!out.contains("LISTENING") && proc.waitForReadyRead(5000)) out += proc.readAllStandardOutput();
  }
  ~Server() {
    proc.terminate();
    if (!proc.waitForFinished(3000)) proc.kill();
    proc.waitForFinished(3000);
  }
};

std::unique_ptr<ztDriverTCP> Linked(quint16 port, bool encrypted) {
  auto d = std::make_unique<ztDriverTCP>("127.0.0.1", port, "A1", "op", "pw", encrypted, 2, 0, QByteArray(),
                                         QByteArray(), 0.0);
  if (!ztConnectDriver(*d, "A1")) return nullptr;
  for (int i = 0; i < 5000 && d->LinkState() != 0; ++i) {
    d->Poll();
    usleep(1000);
  }
  return d->LinkState() == 0 ? std::move(d) : nullptr;
}

constexpr int kMB = 1 << 20;

// Reads want bytes, napping briefly when nothing waits so that the CPU time
// is the driver's work rather than spinning.
bool Receive(ztDriverTCP& d, int want, benchmark::State& state) {
  int got = 0;
  uint8_t b;
  while (got < want) {
    int r = d.ReadByte(b);
    if (r == 1) {
      ++got;
    } else if (r == 0) {
      usleep(20);
    } else {
      state.SkipWithError(d.LastError.constData());
      return false;
    }
  }
  return true;
}

// 1 MB from the server to the driver (the server sends pre-framed data).
void BM_Download1MB(benchmark::State& state) {
  const bool encrypted = state.range(0) != 0;
  Server s({"--challenge", "bench", "--password", "pw", "--reply", "ACK+TLE", "--source", QString::number(kMB)});
  auto d = Linked(s.port, encrypted);
  if (!d) {
    state.SkipWithError("no link to the test server");
    return;
  }
  for (auto _ : state) {
    d->WriteByteAndFlush('G');
    if (!Receive(*d, kMB, state)) return;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kMB);
  state.SetLabel(encrypted ? "encrypted" : "plain");
}
BENCHMARK(BM_Download1MB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The figure of the encrypted link against the plain one in one run: 1 MB
// downloads taken in turns over a plain and an encrypted link, each read
// byte by byte as the session's pump reads.
void BM_DownloadRatio(benchmark::State& state) {
  Server plainServer({"--challenge", "bench", "--password", "pw", "--reply", "ACK+TLE", "--source", QString::number(kMB)});
  Server encServer({"--challenge", "bench", "--password", "pw", "--reply", "ACK+TLE", "--source", QString::number(kMB)});
  auto plain = Linked(plainServer.port, false);
  auto enc = Linked(encServer.port, true);
  if (!plain || !enc) return state.SkipWithError("no link to the test server");
  // The server prepares its blocks on the first request: not part of the figure.
  for (ztDriverTCP* d : {plain.get(), enc.get()}) {
    d->WriteByteAndFlush('G');
    if (!Receive(*d, kMB, state)) return;
  }
  double plainS = 0, encS = 0;
  for (auto _ : state) {
    for (ztDriverTCP* d : {plain.get(), enc.get()}) {
      auto t0 = std::chrono::steady_clock::now();
      d->WriteByteAndFlush('G');
      if (!Receive(*d, kMB, state)) return;
      double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      (d == plain.get() ? plainS : encS) += s;
    }
  }
  const double n = double(state.iterations());
  state.counters["plain_MBps"] = n / plainS;
  state.counters["encrypted_MBps"] = n / encS;
  state.counters["ratio"] = plainS / encS;
}
BENCHMARK(BM_DownloadRatio)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// 1 MB from the driver to the server, written as the owner would, in pieces.
void BM_Upload1MB(benchmark::State& state) {
  const bool encrypted = state.range(0) != 0;
  Server s({"--challenge", "bench", "--password", "pw", "--reply", "ACK+TLE", "--sink", QString::number(kMB)});
  auto d = Linked(s.port, encrypted);
  if (!d) {
    state.SkipWithError("no link to the test server");
    return;
  }
  QByteArray piece(1024, 'x');
  for (auto _ : state) {
    for (int sent = 0; sent < kMB; sent += int(piece.size())) d->Write(piece);
    d->Flush();
    if (!Receive(*d, 1, state)) return;  // the server's 'K'
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kMB);
  state.SetLabel(encrypted ? "encrypted" : "plain");
}
BENCHMARK(BM_Upload1MB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// One data-pump tick: a poll of every open session, none with data waiting.
void BM_IdleTick(benchmark::State& state) {
  Server s({"--reply", "ACK+TLE"});
  std::vector<std::unique_ptr<ztDriverTCP>> drivers;
  for (int i = 0; i < state.range(0); ++i) {
    auto d = std::make_unique<ztDriverTCP>("127.0.0.1", s.port, QByteArray(), QByteArray(), QByteArray(), false, 2,
                                           0, QByteArray(), QByteArray(), 0.0);
    if (!ztConnectDriver(*d, QByteArray())) {
      state.SkipWithError("no connection");
      return;
    }
    drivers.push_back(std::move(d));
  }
  for (auto _ : state)
    for (auto& d : drivers) benchmark::DoNotOptimize(d->Poll());
}
BENCHMARK(BM_IdleTick)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
