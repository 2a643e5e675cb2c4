// Log data viewer: time from opening a log to a drawn chart, and peak memory,
// for native, CSV and JSON logs of 100k and 1M records, against Python's csv
// and json modules reading the same files (tests/tools/log_read.py).
//
//   bench_logview_bench [records...]          the table (default 100000 1000000)
//   bench_logview_bench --one FILE [PNG]      one measurement in this process
//
// Each measurement runs in a fresh process so that peak memory is its own.
#include "support/ProcessMemory.h"
#include "tools/DataForm.h"
#include "ui/UiHost.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>

#include <cstdio>

namespace {

using ztTest::CurrentKiB;
using ztTest::PeakKiB;

// Messages go to stderr: no modal box may stop a measurement.
class QuietUi : public ztUiHost {
 public:
  void Information(QWidget*, const QString& t) override { std::fprintf(stderr, "%s\n", qPrintable(t)); }
  void Error(QWidget*, const QString& t) override { std::fprintf(stderr, "%s\n", qPrintable(t)); }
};

int One(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  static QuietUi quiet;
  ztSetUi(&quiet);
  const QString file = QString::fromLocal8Bit(argv[2]);
  // Warm the chart and widget machinery first, so the baseline holds them.
  {
    TDataForm warm(TDataForm::NativeLog, QStringLiteral("/nonexistent.txt"));
    warm.resize(1000, 700);
    warm.grab();
  }
  const long base = CurrentKiB();
  QElapsedTimer t;
  t.start();
  TDataForm f(TDataForm::KindOf(file), file);
  f.resize(1000, 700);
  f.show();
  if (!f.WaitLoaded(30 * 60 * 1000)) return 2;
  QImage img = f.grab().toImage();
  const qint64 ms = t.elapsed();
  if (argc > 3) img.save(QString::fromLocal8Bit(argv[3]));
  std::printf("%lld %ld %ld %lld %d\n", static_cast<long long>(ms), base, PeakKiB(),
              static_cast<long long>(f.Data().ValueCount()), int(f.Series().size()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && QByteArray(argv[1]) == "--one") return One(argc, argv);
  QCoreApplication app(argc, argv);
  QList<int> sizes;
  for (int i = 1; i < argc; ++i) sizes << QByteArray(argv[i]).toInt();
  if (sizes.isEmpty()) sizes = {100000, 1000000};
  const QString dir = QDir::temp().filePath(QStringLiteral("zt-logview-bench"));
  QDir().mkpath(dir);
  const QString gen = QStringLiteral(ZT_TEST_PEERS_DIR "/../tools/log_gen.py");
  const QString reader = QStringLiteral(ZT_TEST_PEERS_DIR "/../tools/log_read.py");
  struct Format {
    const char* gen;
    const char* ext;
    const char* kind;
  } formats[] = {{"native", "txt", "native"},
                 {"csv-semicolon", "csv", "csv"},
                 {"json-lines", "json", "json"},
                 {"json-min", "jsn", "json"}};
  std::printf("| format | records | file MB | viewer: to drawn chart | viewer: peak RSS - base MB (x file) | "
              "python: read | python: peak RSS MB (x file) |\n|---|---|---|---|---|---|---|\n");
  for (int n : sizes) {
    for (const Format& fm : formats) {
      const QString file = QDir(dir).filePath(QString("%1-%2.%3").arg(fm.gen).arg(n).arg(fm.ext));
      if (!QFileInfo::exists(file)) {
        QProcess p;
        p.start(QStringLiteral(ZT_PYTHON3), {gen, fm.gen, QString::number(n), file});
        p.waitForFinished(-1);
        if (p.exitCode() != 0) {
          std::fprintf(stderr, "generator failed: %s\n", p.readAllStandardError().constData());
          return 1;
        }
      }
      const double mb = double(QFileInfo(file).size()) / (1024.0 * 1024.0);
      QProcess self;
      self.start(QStringLiteral("/proc/self/exe"), {"--one", file});
      self.waitForFinished(-1);
      QList<QByteArray> v = self.readAllStandardOutput().trimmed().split(' ');
      QProcess py;
      py.start(QStringLiteral(ZT_PYTHON3), {reader, fm.kind, file, "--stats"});
      py.waitForFinished(-1);
      QList<QByteArray> pv = py.readAllStandardOutput().trimmed().split(' ');
      if (v.size() < 5 || pv.size() < 2) {
        std::fprintf(stderr, "measurement failed for %s\n", qPrintable(file));
        continue;
      }
      const double viewerMs = v[0].toDouble();
      const double viewerMb = double(v[2].toLong() - v[1].toLong()) / 1024.0;
      const double pyMb = pv[1].toDouble() / 1024.0;
      std::printf("| %s | %d | %.1f | %.2f s | %.0f (%.2f) | %.2f s | %.0f (%.2f) |\n", fm.gen, n, mb,
                  viewerMs / 1000.0, viewerMb, viewerMb / mb, pv[0].toDouble(), pyMb, pyMb / mb);
      std::fflush(stdout);
    }
  }
  return 0;
}
