// YMODEM through a seeded noisy line (bit flips, dropped bytes, a stall) with
// lrzsz on the other end, against lrzsz talking to itself on the same seeds.
#include "support/NoisyLine.h"
#include "support/Peer.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <future>
#include <vector>

using namespace ztTest;

namespace {

struct Outcome {
  TransferRun ours, lrzsz;
};

// Every seed of one direction, each run on its own thread (they mostly wait).
std::vector<Outcome> RunSeeds(bool receive, const QString& file, const QList<int>& seeds, QTemporaryDir& work) {
  std::vector<std::future<Outcome>> runs;
  for (int seed : seeds) {
    runs.push_back(std::async(std::launch::async, [=, &work] {
      NoisyLine line;
      line.seed = seed;
      line.stallAt = 6000 + seed * 1500;
      QString ours = work.path() + QStringLiteral("/ours-%1-%2").arg(receive).arg(seed);
      QString lrzsz = work.path() + QStringLiteral("/lrzsz-%1-%2").arg(receive).arg(seed);
      QDir().mkpath(ours);
      QDir().mkpath(lrzsz);
      return Outcome{RunOurs(line, receive, file, ours, 150000), RunLrzsz(line, receive, file, lrzsz, 150000)};
    }));
  }
  std::vector<Outcome> out;
  for (auto& r : runs) out.push_back(r.get());
  return out;
}

}  // namespace

void CheckDirection(bool receive) {
  QTemporaryDir work;
  ASSERT_TRUE(work.isValid());
  const QString file = work.path() + "/noisy.bin";
  ASSERT_TRUE(WriteFile(file, RandomBytes(16 * 1024, 27)));
  const QList<int> seeds{1, 2, 3, 4};
  int ours = 0, lrzsz = 0;
  for (const Outcome& o : RunSeeds(receive, file, seeds, work)) {
    SCOPED_TRACE(o.ours.log.toStdString());
    // A reported success is the whole file; a failure says why and leaves no cut file.
    if (o.ours.finished) {
      EXPECT_TRUE(o.ours.intact);
    } else {
      EXPECT_FALSE(o.ours.error.isEmpty());
      ADD_FAILURE() << "not completed: " << o.ours.error.constData() << " after " << o.ours.seconds << " s";
    }
    EXPECT_FALSE(o.ours.cutFile);
    ours += o.ours.finished && o.ours.intact;
    lrzsz += o.lrzsz.finished && o.lrzsz.intact;
  }
  EXPECT_GE(ours, lrzsz);
}

TEST(YModemNoisyLine, ReceivingFromSb) { CheckDirection(true); }
TEST(YModemNoisyLine, SendingToRb) { CheckDirection(false); }
