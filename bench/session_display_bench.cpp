// The data pump of a named serial session, its window shown on a real X
// display and its capture file on disk: `yes` floods the far end of a socat
// pty pair, the session reads it through the serial driver. Prints, per run,
// the share of the design ceiling (1024 bytes per 1 ms tick, 1 024 000 B/s),
// the process CPU in % of one core, and what repainting costs.
//
//   build/bench/bench_session_display_bench [:display] [runs] [seconds] [shown|hidden]
//
// With DISPLAY set that display is used; otherwise Xvfb is started on the
// display given (default :99) and stopped at the end. Plain main: the figures
// in bench/README.md were made with it.
#include "app/ChildFrm.h"
#include "common/IniFile.h"
#include "common/Paths.h"
#include "support/PtyPair.h"
#include "support/SessionHosts.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using ztBench::CpuSeconds;
using ztBench::RunEventLoop;
using ztBench::Spawn;
using ztBench::Stop;
using Pair = ztBench::PtyPair;

constexpr double kCeiling = 1024000.0;

// Times the delivery of paint work: the window's update requests (paint and
// hand-over to the display) and the Terminal page's own paint events.
class TimingApp : public QApplication {
 public:
  using QApplication::QApplication;
  QWidget* window = nullptr;
  QWidget* terminal = nullptr;
  qint64 updateNs = 0, paintNs = 0;
  int updates = 0, paints = 0;
  void Reset() {
    updateNs = paintNs = 0;
    updates = paints = 0;
  }
  bool notify(QObject* receiver, QEvent* e) override {
    const bool update = receiver == window && e->type() == QEvent::UpdateRequest;
    const bool paint = receiver == terminal && e->type() == QEvent::Paint;
    if (!update && !paint) return QApplication::notify(receiver, e);
    QElapsedTimer t;
    t.start();
    bool r = QApplication::notify(receiver, e);
    if (update) {
      updateNs += t.nsecsElapsed();
      ++updates;
    } else {
      paintNs += t.nsecsElapsed();
      ++paints;
    }
    return r;
  }
};

struct Scenario {
  const char* name;
  bool shown;
};

void Run(TimingApp& app, const Scenario& sc, int runs, int seconds) {
  Pair pair;
  if (!pair.Start()) {
    std::printf("%s: socat did not start\n", sc.name);
    return;
  }
  ztIniFile(ztPaths::SettingsFile()).WriteString("SERIALPORTS", "COM252", QFile::encodeName(pair.a));
  // The session's folder is on disk (not a memory file system), like a user's.
  QTemporaryDir folder(QDir::tempPath() + "/zt-display-bench-XXXXXX");
  const QString file = folder.path() + "/bench.ztc";
  QFile f(file);
  f.open(QIODevice::WriteOnly);
  f.write("TYPE=COM\r\nCOMPORT=252\r\nBAUDRATE=115200\r\n");
  f.close();

  ztTest::RecordingHost host;
  TChildFrm w(host, false, file);
  app.window = &w;
  app.terminal = w.TerminalMemo()->viewport();
  if (sc.shown) w.show();
  w.FormCreate();
  RunEventLoop(500);
  const std::string line = "12:00:00 T1=21.5 C RH=45 %";
  pid_t writer = Spawn({"sh", "-c", "exec yes '" + line + "' > '" + pair.b.toStdString() + "'"});
  RunEventLoop(1500);
  for (int i = 0; i < runs; ++i) {
    const qint64 capBefore = QFileInfo(folder.path() + "/bench.cap").size();
    // Bytes through the pump, counted by the whole lines that reached the
    // history (each line and its LF; a rare date line counts as one too).
    qint64 bytes0 = 0;
    int counted = 0;
    QMetaObject::Connection c = QObject::connect(&w.Session(), &ztSession::HistoryFlushed,
                                                 [&](const ztHistory::FlushResult& r) { counted += r.appended.size(); });
    app.Reset();
    const double cpu0 = CpuSeconds();
    QElapsedTimer t;
    t.start();
    RunEventLoop(seconds * 1000);
    const double s = t.nsecsElapsed() / 1e9;
    const double cpu = 100.0 * (CpuSeconds() - cpu0) / s;
    QObject::disconnect(c);
    bytes0 = qint64(counted) * qint64(line.size() + 1);
    const double share = 100.0 * bytes0 / s / kCeiling;
    std::printf(
        "%s run %d: %.1f %% of ceiling (%.0f B/s), CPU %.1f %% of one core, %.1f repaints/s at %.2f ms "
        "(Terminal page paint %.2f ms), capture file +%lld bytes\n",
        sc.name, i + 1, share, bytes0 / s, cpu, app.updates / s, app.updates ? app.updateNs / 1e6 / app.updates : 0.0,
        app.paints ? app.paintNs / 1e6 / app.paints : 0.0,
        (long long)(QFileInfo(folder.path() + "/bench.cap").size() - capBefore));
    std::fflush(stdout);
  }
  Stop(writer);
  app.window = app.terminal = nullptr;
}

bool WaitForDisplay(const QString& display, int ms) {
  const QString socket = "/tmp/.X11-unix/X" + display.mid(1);
  QElapsedTimer t;
  t.start();
  while (!QFile::exists(socket) && t.elapsed() < ms) usleep(20000);
  return QFile::exists(socket);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  QString display = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(":99");
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 5;
  const QByteArray only = argc > 4 ? QByteArray(argv[4]) : QByteArray();
  pid_t xvfb = -1;
  if (qEnvironmentVariableIsEmpty("DISPLAY")) {
    xvfb = Spawn({"Xvfb", display.toStdString(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
    const bool up = xvfb > 0 && WaitForDisplay(display, 10000);
    // Another server on that display makes ours exit at once.
    usleep(200000);
    const pid_t ended = xvfb > 0 ? ::waitpid(xvfb, nullptr, WNOHANG) : -1;
    if (!up || ended != 0) {
      std::fprintf(stderr, "Xvfb did not start on %s\n", qPrintable(display));
      if (ended == 0) Stop(xvfb);
      return 1;
    }
    ::setenv("DISPLAY", display.toLocal8Bit().constData(), 1);
  }
  QTemporaryDir config;
  ::setenv("ZAVOTERMINAL_CONFIG_DIR", config.path().toLocal8Bit().constData(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  int rc = 0;
  {
    TimingApp app(argc, argv);
    std::printf("display %s, %d runs of %d s, %s\n", qgetenv("DISPLAY").constData(), runs, seconds,
                qPrintable(QGuiApplication::platformName()));
    for (const Scenario& sc : {Scenario{"named session, shown, capture on disk", true},
                               Scenario{"named session, hidden, capture on disk", false}})
      if (only.isEmpty() || QByteArray(sc.name).contains(only)) Run(app, sc, runs, seconds);
  }
  Stop(xvfb);
  return rc;
}
