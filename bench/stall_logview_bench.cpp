// Longest stall of the user-interface thread while the log data viewer opens
// what is no log (a FIFO, /dev/zero), a CSV of one 50 MB line and a 3 MB
// native log, and while the payload encoder loads a FIFO as its format file.
//
//   bench_stall_logview_bench [seconds]      every scenario, each in a child
//                                            process ended after the time-out
//                                            (default 10 s)
//   bench_stall_logview_bench --one NAME     one scenario in this process
//
// A scenario that does not end within the time-out hangs the window: it is
// reported as "> N s (hangs)". The child runs under a 3 GB address-space
// limit, so a reader that fills the memory ends there rather than taking
// the machine with it.
#include "support/StallProbe.h"
#include "tools/CPFeditDlg.h"
#include "tools/DataForm.h"
#include "ui/UiHost.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

#include <sys/resource.h>
#include <sys/stat.h>

namespace {

// Messages go to stderr and every file question is answered with one path:
// no modal box may stop a measurement.
class QuietUi : public ztUiHost {
 public:
  QString file;
  void Information(QWidget*, const QString& t) override { std::fprintf(stderr, "%s\n", qPrintable(t)); }
  void Error(QWidget*, const QString& t) override { std::fprintf(stderr, "%s\n", qPrintable(t)); }
  QString OpenFileName(QWidget*, const QString&, const QString&, const QString&) override { return file; }
};

struct Scenario {
  const char* name;
  const char* title;
};
const Scenario kScenarios[] = {
    {"fifo-log", "FIFO named log.txt opened as a log"},
    {"dev-zero", "/dev/zero opened as a native log"},
    {"csv-line", "CSV of one 50 MB line, chart and Data page"},
    {"native-3mb", "native log of 3 MB (about 60,000 records)"},
    {"fifo-cpf", "FIFO as the encoder's format file (Load)"},
};

// Opens a viewer, waits until it loaded and its Data page is filled.
void OpenLog(int kind, const QString& path) {
  TDataForm f(kind, path);
  f.resize(1000, 700);
  f.show();
  f.WaitLoaded(60 * 60 * 1000);
  f.ShowDataPage();
  f.Memo();
}

int One(int argc, char** argv) {
  // The guard against a reader that fills the memory.
  struct rlimit lim {};
  lim.rlim_cur = lim.rlim_max = rlim_t(3) << 30;
  setrlimit(RLIMIT_AS, &lim);
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);  // the viewer closes before the figures are out
  static QuietUi quiet;
  ztSetUi(&quiet);
  const QByteArray name = argv[2];
  QTemporaryDir dir;
  // Warm the chart and widget machinery outside the measurement.
  {
    TDataForm warm(TDataForm::NativeLog, dir.filePath(QStringLiteral("none.txt")));
    warm.resize(1000, 700);
    warm.grab();
  }
  QString path;
  if (name == "fifo-log" || name == "fifo-cpf") {
    path = dir.filePath(name == "fifo-log" ? QStringLiteral("log.txt") : QStringLiteral("format.cpf"));
    if (::mkfifo(QFile::encodeName(path).constData(), 0600) != 0) return 3;
  } else if (name == "csv-line") {
    path = dir.filePath(QStringLiteral("line.csv"));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return 3;
    QByteArray chunk(1 << 20, 'x');
    for (int i = 0; i < 50; ++i) f.write(chunk);
    f.write("\r\n");
  } else if (name == "native-3mb") {
    path = dir.filePath(QStringLiteral("log.txt"));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return 3;
    f.write("I;ZAVO LX4 V2.14;North 1234\r\nL;T;Temperature;C;H;Humidity;%\r\n");
    for (int i = 0; f.size() < 3 * 1024 * 1024; ++i) {
      f.write(QString::asprintf("D;2412%02d%02d%02d%02d;T;%d.%d;H;%d\r\n", 1 + i / 86400 % 28, i / 3600 % 24,
                                i / 60 % 60, i % 60, i % 40, i % 10, 30 + i % 50)
                  .toLatin1());
    }
  } else if (name == "dev-zero") {
    path = QStringLiteral("/dev/zero");
  } else {
    return 3;
  }
  ztBench::StallProbe probe;
  QElapsedTimer t;
  // Let the probe's first ping through before the scenario starts.
  QTimer::singleShot(50, &app, [&] {
    t.start();
    if (name == "fifo-cpf") {
      quiet.file = path;
      TCPFeditDlg dlg(nullptr, nullptr);
      dlg.show();
      dlg.LoadBtnClick();
    } else {
      OpenLog(name == "dev-zero" ? int(TDataForm::NativeLog) : TDataForm::KindOf(path), path);
    }
    const qint64 ms = t.elapsed();
    // A last ping after the scenario: a stall at its end is counted too.
    QTimer::singleShot(60, &app, [&, ms] {
      std::printf("%.0f %lld\n", probe.Stop(), static_cast<long long>(ms));
      std::fflush(stdout);
      app.quit();
    });
  });
  probe.Start();
  return app.exec();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && QByteArray(argv[1]) == "--one") return One(argc, argv);
  QCoreApplication app(argc, argv);
  const int limit = argc > 1 ? QByteArray(argv[1]).toInt() : 10;
  std::printf("%-45s %s\n", "scenario", "longest stall");
  for (const Scenario& s : kScenarios) {
    QProcess child;
    QElapsedTimer took;
    took.start();
    child.setProcessChannelMode(QProcess::SeparateChannels);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--one"), QString::fromLatin1(s.name)});
    const bool ended = child.waitForFinished(limit * 1000);
    QString figure;
    if (!ended) {
      child.kill();
      child.waitForFinished(5000);
      figure = QStringLiteral("> %1 s (hangs)").arg(limit);
    } else if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
      figure = QStringLiteral("failed after %1 s (exit %2%3)")
                   .arg(took.elapsed() / 1000.0, 0, 'f', 1)
                   .arg(child.exitCode())
                   .arg(child.exitStatus() == QProcess::CrashExit ? ", crashed: out of memory or killed" : "");
    } else {
      const QList<QByteArray> f = child.readAllStandardOutput().trimmed().split(' ');
      figure = QStringLiteral("%1 ms (scenario %2 ms)").arg(QString::fromLatin1(f.value(0)),
                                                             QString::fromLatin1(f.value(1)));
    }
    std::printf("%-45s %s\n", s.title, qPrintable(figure));
    std::fflush(stdout);
  }
  return 0;
}
