// Milliseconds per tag when the Modbus terminal reads 100 tags from
// python3-pymodbus, against the time the bytes take on the line at its baud
// rate (8N1: ten bits a byte). One master reads all tags, as the terminal
// does, so equal-sized tags alternate between one and two registers.
#include "support/ModbusPeer.h"
#include "tools/ModbusMaster.h"
#include "tools/ModbusTags.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int kTags = 100;
constexpr int kRuns = 5;

struct Figure {
  double msPerTag = 0;
  double wireMsPerTag = 0;
};

bool Measure(ztTest::ModbusPeer::Link link, int gapMs, Figure& out) {
  ztTest::ModbusPeer peer;
  QString why;
  if (!peer.Start(link, &why)) {
    std::fprintf(stderr, "peer: %s\n", qPrintable(why));
    return false;
  }
  std::vector<double> perTag;
  long wireBytes = 0;
  for (int run = 0; run < kRuns; ++run) {
    QList<ztModbusTag> tags;
    for (int i = 0; i < kTags; ++i) {
      ztModbusTag t;
      t.address = 100 + (i % 80);  // the peer's ramp
      t.dataType = ztModbusWord;
      tags.append(t);
    }
    ModBusClass m(peer.Driver(), peer.Rtu());
    if (gapMs >= 0) m.FrameGapMs = gapMs;
    QElapsedTimer timer;
    timer.start();
    const int failed = ztModbusTags::ReadAllTags(m, 1, tags);
    const qint64 ns = timer.nsecsElapsed();
    if (failed >= 0) {
      std::fprintf(stderr, "tag %d failed: %s\n", failed, qPrintable(m.ErrorText()));
      return false;
    }
    perTag.push_back(double(ns) / 1e6 / kTags);
    // Requests of 8 bytes; answers of 7 and 9 bytes in turn (1 and 2
    // registers). ASCII sends each byte as two characters plus ":", LRC, CR LF.
    wireBytes = 0;
    for (int i = 0; i < kTags; ++i) {
      const int regs = (i % 2) ? 2 : 1;
      const int req = 8, resp = 5 + 2 * regs;
      wireBytes += peer.Rtu() ? req + resp : (1 + 2 * (req - 1) + 2) + (1 + 2 * (resp - 1) + 2);
    }
  }
  std::sort(perTag.begin(), perTag.end());
  out.msPerTag = perTag[perTag.size() / 2];
  out.wireMsPerTag = double(wireBytes) * 10.0 / ztTest::ModbusPeer::kBaud * 1000.0 / kTags;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir config;
  if (!std::getenv("ZAVOTERMINAL_CONFIG_DIR")) ::setenv("ZAVOTERMINAL_CONFIG_DIR", qPrintable(config.path()), 1);
  QCoreApplication app(argc, argv);
  std::printf("%-14s %10s %14s %8s %16s\n", "link", "ms/tag", "wire ms/tag", "ratio", "ms/tag, no gap");
  const struct {
    const char* name;
    ztTest::ModbusPeer::Link link;
  } links[] = {{"pty RTU", ztTest::ModbusPeer::SerialRtu},
               {"pty ASCII", ztTest::ModbusPeer::SerialAscii},
               {"TCP RTU", ztTest::ModbusPeer::TcpRtu}};
  int rc = 0;
  for (const auto& l : links) {
    Figure f, noGap;
    if (!Measure(l.link, -1, f) || !Measure(l.link, 0, noGap)) {
      rc = 1;
      continue;
    }
    std::printf("%-14s %10.2f %14.2f %8.2f %16.2f\n", l.name, f.msPerTag, f.wireMsPerTag, f.msPerTag / f.wireMsPerTag,
                noGap.msPerTag);
  }
  std::printf("(median of %d runs of %d tags; wire time at %d baud, 10 bits a byte)\n", kRuns, kTags,
              ztTest::ModbusPeer::kBaud);
  return rc;
}
