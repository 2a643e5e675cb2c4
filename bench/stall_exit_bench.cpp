// File > Exit with a long list of scheduled connections: the main window
// (offscreen) opened on a settings file of many schedules, whose scheduler
// window reads them at start-up, then closed as Exit closes it and deleted as
// the program ends. Once with every TOKEN and KEY sealed, once with them in
// clear as an older file holds them. Each line gives the longest stall of the
// window's thread while it closes (what the user sees held), how long the
// close took, and how long the program went on after the window was gone.
//
//   build/bench/bench_stall_exit_bench [schedules] [limit s]
#include "app/MainFrm.h"
#include "common/Paths.h"
#include "common/SecretStore.h"
#include "fleet/ScheduleForm.h"
#include "ui/UiHost.h"

#include "support/StallScenario.h"

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <unistd.h>

namespace {

class QuietUi : public ztUiHost {
 public:
  void Information(QWidget*, const QString& t) override { std::fprintf(stderr, "%s\n", qPrintable(t)); }
  void Error(QWidget*, const QString& t) override { std::fprintf(stderr, "%s\n", qPrintable(t)); }
};

bool WriteSchedules(int count, const QByteArray& token, const QByteArray& key) {
  const QDateTime now = QDateTime::currentDateTime();
  QByteArray text = "[PROPERTIES]\r\nREDIRECTPORT=23\r\n\r\n[SCHEDULES]\r\n";
  for (int i = 0; i < count; ++i) {
    const QByteArray time = now.addSecs(3600 + i).toString("yyyyMMddhhmmss").toLatin1();
    text += QByteArray::number(10000000 + i) + "=SERVER=127.0.0.1&TCPPORT=37&TIME=" + time +
            "&SID=0000ABCD&TOKEN=" + token + "&KEY=" + key + "&REMARKS=\"pump " + QByteArray::number(i) + "\"\r\n";
  }
  QFile f(ztPaths::SettingsFile());
  return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
}

void Exit(const char* kind, int schedules, int limitS) {
  auto* w = new TMainFrm;
  w->show();
  w->RunStartup();
  TScheduleForm* f = w->Scheduler(false);
  if (!f) {
    std::fprintf(stderr, "no scheduler opened\n");
    return;
  }
  while (f->Loading()) ztBench::Turn(5);
  if (f->Book().Rows().size() != schedules) std::fprintf(stderr, "loaded %d rows\n", int(f->Book().Rows().size()));
  const QString name = QString("Exit, %1 schedules %2").arg(schedules).arg(kind);
  const ztBench::StallFigures held = ztBench::RunStallStep(qPrintable(name), 40, limitS, 60, [&] {
    if (!w->close()) std::fprintf(stderr, "the window did not close\n");
  });
  QElapsedTimer t;
  t.start();
  delete w;
  const qint64 after = t.elapsed();
  std::printf("%-40s longest stall %8.1f ms (close %lld ms), then %lld ms after the window is gone\n",
              qPrintable(name), held.longestMs, static_cast<long long>(held.stepMs), static_cast<long long>(after));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir dir;
  qputenv("ZAVOTERMINAL_CONFIG_DIR", QFile::encodeName(dir.path()));
  QApplication app(argc, argv);
  static QuietUi quiet;
  ztSetUi(&quiet);
  const int schedules = argc > 1 ? atoi(argv[1]) : 100000;
  const int limitS = argc > 2 ? atoi(argv[2]) : 120;

  ztSecretStore secrets;
  QByteArray token, key;
  secrets.Protect("TOKEN", "kPortal", token);
  secrets.Protect("KEY", "00112233445566778899AABBCCDDEEFF", key);
  if (!WriteSchedules(schedules, token, key)) return 1;
  Exit("sealed", schedules, limitS);
  if (!WriteSchedules(schedules, "kPortal", "00112233445566778899AABBCCDDEEFF")) return 1;
  Exit("in clear", schedules, limitS);
  ::_exit(0);
}
