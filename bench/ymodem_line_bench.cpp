// YMODEM on noisy and on slow lines, ours against lrzsz talking to itself on
// the same line (tests/peers/noisy_relay.py).
//
//   bench_ymodem_line_bench [noisy|slow|all] [seeds] [KB]
//
// noisy: success rate over seeded runs each way (one flipped bit per 2000
// bytes, one dropped byte per 20 kB, one 2 s stall), file of KB kilobytes
// (default 32) over `seeds` seeds (default 20).
// slow: time of 256 KB each way through 11,520 bytes/s with 20 ms added each
// way, as a ratio to lrzsz alone.
#include "support/NoisyLine.h"
#include "support/Peer.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <cstdio>
#include <future>
#include <vector>

using namespace ztTest;

namespace {

struct Pair {
  TransferRun ours, lrzsz;
};

Pair RunBoth(const NoisyLine& line, bool receive, const QString& file, const QString& work, int limitMs) {
  QString tag = QStringLiteral("%1-%2").arg(receive ? "recv" : "send").arg(line.seed);
  QString a = work + "/ours-" + tag, b = work + "/lrzsz-" + tag;
  QDir().mkpath(a);
  QDir().mkpath(b);
  auto lrzsz = std::async(std::launch::async, [&] { return RunLrzsz(line, receive, file, b, limitMs); });
  TransferRun ours = RunOurs(line, receive, file, a, limitMs);
  return {ours, lrzsz.get()};
}

void Noisy(int seeds, int kb) {
  QTemporaryDir work;
  QString file = work.path() + "/noisy.bin";
  WriteFile(file, RandomBytes(kb * 1024, 118));
  for (bool receive : {true, false}) {
    if (qEnvironmentVariableIsSet("ZT_BENCH_RECEIVE_ONLY") && !receive) break;
    std::vector<std::future<Pair>> runs;
    for (int seed = 1; seed <= seeds; ++seed) {
      if (qEnvironmentVariableIsSet("ZT_BENCH_SEED") && seed != qEnvironmentVariableIntValue("ZT_BENCH_SEED")) {
        runs.push_back(std::async(std::launch::deferred, [] { return Pair{}; }));
        continue;
      }
      NoisyLine line;
      line.seed = seed;
      line.stallAt = 4000 + (seed * 997) % (kb * 1024);
      runs.push_back(std::async(std::launch::async, RunBoth, line, receive, file, work.path(), 300000));
    }
    int ours = 0, lrzsz = 0, wrong = 0, cut = 0;
    double oursTime = 0, lrzszTime = 0;
    for (int i = 0; i < seeds; ++i) {
      Pair p = runs[size_t(i)].get();
      bool o = p.ours.finished && p.ours.intact, l = p.lrzsz.finished && p.lrzsz.intact;
      ours += o;
      lrzsz += l;
      wrong += p.ours.finished && !p.ours.intact;
      cut += p.ours.cutFile;
      if (!o && qEnvironmentVariableIsSet("ZT_BENCH_LOGS")) std::fprintf(stderr, "seed %d:\n%s\n", i + 1, qPrintable(p.ours.log));
      if (o) oursTime += p.ours.seconds;
      if (l) lrzszTime += p.lrzsz.seconds;
      std::printf("  seed %2d %s: ours %s %.1f s%s%s | lrzsz %s %.1f s\n", i + 1, receive ? "sb->us" : "us->rb",
                  o ? "ok  " : "FAIL", p.ours.seconds, o ? "" : " ", o ? "" : p.ours.error.constData(),
                  l ? "ok  " : "FAIL", p.lrzsz.seconds);
    }
    std::printf("%s, %d KB, %d seeds: ours %d/%d (mean %.1f s), lrzsz alone %d/%d (mean %.1f s); wrong files reported "
                "as received %d, cut files %d\n",
                receive ? "receive from sb" : "send to rb", kb, seeds, ours, seeds, ours ? oursTime / ours : 0.0,
                lrzsz, seeds, lrzsz ? lrzszTime / lrzsz : 0.0, wrong, cut);
    std::fflush(stdout);
  }
}

void Slow() {
  QTemporaryDir work;
  QString file = work.path() + "/slow.bin";
  WriteFile(file, RandomBytes(256 * 1024, 119));
  NoisyLine line;
  line.flipEvery = 0;
  line.dropEvery = 0;
  line.bytesPerSecond = 11520;
  line.delayMs = 20;
  for (bool receive : {true, false}) {
    // One after the other, so neither takes CPU from the other.
    QString tag = receive ? "recv" : "send";
    QDir().mkpath(work.path() + "/o" + tag);
    QDir().mkpath(work.path() + "/l" + tag);
    TransferRun ours = RunOurs(line, receive, file, work.path() + "/o" + tag, 300000);
    TransferRun lrzsz = RunLrzsz(line, receive, file, work.path() + "/l" + tag, 300000);
    std::printf("%s 256 KB at 11520 B/s, 20 ms each way: ours %s %.2f s, lrzsz alone %s %.2f s, ratio %.3f\n",
                receive ? "receive from sb" : "send to rb", ours.finished && ours.intact ? "ok" : "FAIL", ours.seconds,
                lrzsz.finished && lrzsz.intact ? "ok" : "FAIL", lrzsz.seconds,
                lrzsz.seconds > 0 ? ours.seconds / lrzsz.seconds : 0.0);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QString what = argc > 1 ? argv[1] : "all";
  int seeds = argc > 2 ? atoi(argv[2]) : 20;
  int kb = argc > 3 ? atoi(argv[3]) : 32;
  if (what == "noisy" || what == "all") Noisy(seeds, kb);
  if (what == "slow" || what == "all") Slow();
  return 0;
}
