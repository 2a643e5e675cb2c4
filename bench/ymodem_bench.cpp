// YMODEM over a socat link to lrzsz, against lrzsz to lrzsz over the same
// kind of link. Our side is stepped as the data pump does: one step per 1 ms tick.
#include "support/ProcessDriver.h"
#include "drivers/YModem.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

namespace {

constexpr int kSize = 1 << 20;

// The generator's seed is fixed at 5, so every iteration writes the same 1 MiB of bytes. Both
// temporary directories go away with the Files object.
struct Files {
  QTemporaryDir src, dst;
  QString name = "mega.bin";
  Files() {
    QByteArray b(kSize, 0);
    QRandomGenerator g(5);
    for (char& c : b) c = char(g.bounded(256));
    QFile f(src.path() + "/" + name);
    if (f.open(QIODevice::WriteOnly)) f.write(b);
  }
  // Arrival is judged by size alone: the received file must be exactly kSize, 1,048,576 bytes.
  bool Arrived() const { return QFileInfo(dst.path() + "/" + name).size() == kSize; }
};

// Steps until the transfer ends; returns its result and the longest step.
int Pump(ztDriver& d, double& longestUs) {
  using clock = std::chrono::steady_clock;
  // After 60 s Pump returns 0. RunOurs requires 1, so a timeout counts as a failed transfer.
  auto until = clock::now() + std::chrono::seconds(60);
  longestUs = 0;
  while (clock::now() < until) {
    auto t0 = clock::now();
    int r = d.TransferStep();
    // Only the step itself is timed; the 1 ms sleep that follows is not counted.
    longestUs = std::max(longestUs, std::chrono::duration<double, std::micro>(clock::now() - t0).count());
    // The first nonzero result from TransferStep ends the transfer and is returned as it is.
    if (r != 0) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 0;
}

void RunOurs(benchmark::State& state, bool receive) {
  double longest = 0;
  for (auto _ : state) {
    // Making the file is left out of the timing. Opening the link and the transfer are timed.
    state.PauseTiming();
    Files f;
    // When receiving, the peer runs sb on the file from src, and our side stores into dst. When
    // sending, rb writes into dst, the driver's third argument.
    QString peer = receive ? "EXEC:sb --ymodem -k " + f.name : QStringLiteral("EXEC:rb --ymodem");
    ztProcessDriver d("socat", {"-", peer}, receive ? f.src.path() : f.dst.path());
    state.ResumeTiming();
    double tick = 0;
    // Any failure at any stage, including a nonzero exit of socat, skips the benchmark and stops
    // iterating.
    if (!d.Open() || !d.StartTransfer(receive ? ztTransferYModemReceive : ztTransferYModemSend,
                                      receive ? f.dst.path() : f.src.path() + "/" + f.name, 0) ||
        Pump(d, tick) != 1 || d.WaitForExit(20000) != 0) {
      state.SkipWithError("transfer failed");
      break;
    }
    state.PauseTiming();
    if (!f.Arrived()) state.SkipWithError("file differs");
    longest = std::max(longest, tick);
    state.ResumeTiming();
  }
  // longest_step_us is the largest step seen across all iterations.
  state.counters["longest_step_us"] = longest;
  state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}

void BM_ReceiveFromSb(benchmark::State& state) { RunOurs(state, true); }
void BM_SendToRb(benchmark::State& state) { RunOurs(state, false); }

void BM_SbToRb(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Files f;
    // Here both ends are lrzsz, joined by socat directly; our code only waits for the process to
    // exit.
    ztProcessDriver link("socat", {"EXEC:sb --ymodem -k " + f.src.path() + "/" + f.name, "EXEC:rb --ymodem"},
                         f.dst.path());
    state.ResumeTiming();
    if (!link.Open() || link.WaitForExit(60000) != 0) {
      state.SkipWithError("lrzsz transfer failed");
      break;
    }
    state.PauseTiming();
    if (!f.Arrived()) state.SkipWithError("file differs");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}

}  // namespace

BENCHMARK(BM_ReceiveFromSb)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SendToRb)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SbToRb)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
