// Payload export: time and memory to export a native log's records in each
// mode with the XML example format, streamed to a file.
//
//   bench_payload_bench [records...]            the table (default 100000 1000000)
//   bench_payload_bench --one FILE MODE OUT     one export in this process
//
// Each export runs in a fresh process; "export MB" is the peak RSS during the
// export minus the RSS once the log was read, so it shows what the export
// itself holds (flat when it streams).
#include "support/ProcessMemory.h"
#include "tools/LogReaders.h"
#include "tools/PayloadFormat.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <cstdio>

namespace {

using ztTest::CurrentKiB;
using ztTest::PeakKiB;

int One(char** argv) {
  QFile in(QString::fromLocal8Bit(argv[2]));
  if (!in.open(QIODevice::ReadOnly)) return 2;
  ztLogData d;
  ztLineSource lines(&in);
  ReadNativeLog(lines, d);
  const long loaded = CurrentKiB();
  const long peakBefore = PeakKiB();
  ztPayloadFormat f = ztPayloadFormat::Example();
  f.mode = QByteArray(argv[3]).toInt();
  QFile out(QString::fromLocal8Bit(argv[4]));
  if (!out.open(QIODevice::WriteOnly)) return 2;
  QElapsedTimer t;
  t.start();
  ztPayloadBuilder b(f, d);
  b.Build([&](QByteArrayView piece) { return out.write(piece.data(), piece.size()) == piece.size(); });
  out.close();
  const qint64 ms = t.elapsed();
  std::printf("%lld %ld %ld %ld %lld\n", static_cast<long long>(ms), loaded, peakBefore, PeakKiB(),
              static_cast<long long>(out.size()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 4 && QByteArray(argv[1]) == "--one") return One(argv);
  QCoreApplication app(argc, argv);
  QList<int> sizes;
  for (int i = 1; i < argc; ++i) sizes << QByteArray(argv[i]).toInt();
  if (sizes.isEmpty()) sizes = {100000, 1000000};
  const QString dir = QDir::temp().filePath(QStringLiteral("zt-logview-bench"));
  QDir().mkpath(dir);
  std::printf("| mode | records | export MB | time | RSS after reading the log MB | export's own peak MB |\n"
              "|---|---|---|---|---|---|\n");
  for (int n : sizes) {
    const QString log = QDir(dir).filePath(QString("native-%1.txt").arg(n));
    if (!QFileInfo::exists(log)) {
      QProcess p;
      p.start(QStringLiteral(ZT_PYTHON3), {QStringLiteral(ZT_TEST_PEERS_DIR "/../tools/log_gen.py"), "native",
                                            QString::number(n), log});
      p.waitForFinished(-1);
    }
    for (int mode : {0, 1, 2}) {
      const QString out = QDir(dir).filePath(QString("export-%1.xml").arg(mode));
      QProcess self;
      self.start(QStringLiteral("/proc/self/exe"), {"--one", log, QString::number(mode), out});
      self.waitForFinished(-1);
      QList<QByteArray> v = self.readAllStandardOutput().trimmed().split(' ');
      if (v.size() < 5) continue;
      const char* names[] = {"all records", "single record", "single field"};
      const double own = double(std::max(0L, v[3].toLong() - std::max(v[1].toLong(), v[2].toLong()))) / 1024.0;
      std::printf("| %s | %d | %.0f | %.2f s | %.0f | %.1f |\n", names[mode], n, v[4].toDouble() / 1048576.0,
                  v[0].toDouble() / 1000.0, v[1].toDouble() / 1024.0, own);
      std::fflush(stdout);
      QFile::remove(out);
    }
  }
  return 0;
}
