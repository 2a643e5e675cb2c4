#pragma once
// YMODEM transfers through tests/peers/noisy_relay.py: ours against lrzsz,
// and lrzsz against itself on the same seeds as the yardstick.
#include <QByteArray>
#include <QString>
#include <QStringList>

namespace ztTest {

// The damage and the speed of the line.
struct NoisyLine {
  int seed = 1;
  double flipEvery = 2000;   // bytes per flipped bit on average (0: none)
  double dropEvery = 20000;  // bytes per dropped byte on average (0: none)
  qint64 stallAt = -1;       // data bytes before the one stall (-1: none)
  int stallMs = 2000;
  double bytesPerSecond = 0;  // each way (0: unlimited)
  int delayMs = 0;            // added each way
};

struct TransferRun {
  bool finished = false;  // the transfer reported success
  bool intact = false;    // the file arrived byte for byte
  bool cutFile = false;   // our receiver left a file that is not the one sent
  QByteArray error;       // why it did not finish
  double seconds = 0;
  QString log;            // the relay's and lrzsz's messages
};

// receive: sb sends the file to us (ours) or to rb (lrzsz alone); otherwise we
// (or sb) send it to rb. outDir receives the file.
TransferRun RunOurs(const NoisyLine& line, bool receive, const QString& file, const QString& outDir, int limitMs);
TransferRun RunLrzsz(const NoisyLine& line, bool receive, const QString& file, const QString& outDir, int limitMs);

}  // namespace ztTest
