#pragma once
// Memory of this process, for benchmarks that report what a step holds.
#include <QFile>
#include <QList>

#include <sys/resource.h>

namespace ztTest {

// The peak resident set so far, in KiB.
inline long PeakKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// The resident set now, in KiB (0 when /proc cannot tell).
inline long CurrentKiB() {
  QFile f("/proc/self/statm");
  if (!f.open(QIODevice::ReadOnly)) return 0;
  QList<QByteArray> parts = f.readAll().split(' ');
  return parts.size() > 1 ? parts[1].toLong() * 4 : 0;
}

}  // namespace ztTest
