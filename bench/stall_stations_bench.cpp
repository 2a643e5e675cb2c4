// Longest stall of the user-interface thread while a window with a long
// station list opens: the FTP, MQTT and TCP upload windows and the logger
// selection dialog, each on a settings file holding 1,000, 4,000 and 10,000
// stations in its section. The window is made, shown and left 300 ms to
// paint under the 20 ms ping of support/StallProbe.h. One line per scenario;
// one that runs past the limit is reported as such and ends the program.
//
//   build/bench/bench_stall_stations_bench [limit s] [stations ...]
//   (offscreen unless QT_QPA_PLATFORM says otherwise, e.g. xcb on an Xvfb display)
#include "common/IniFile.h"
#include "common/Paths.h"
#include "fleet/UploadDlg.h"
#include "ui/SelectLoggersDlg.h"
#include "ui/UiHost.h"

#include "support/StallScenario.h"

#include <QApplication>
#include <QFile>
#include <QTableWidget>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>
#include <memory>

namespace {

class QuietUi : public ztUiHost {
 public:
  void Information(QWidget*, const QString& t) override { std::fprintf(stderr, "%s\n", qPrintable(t)); }
  void Error(QWidget*, const QString& t) override { std::fprintf(stderr, "%s\n", qPrintable(t)); }
};

using ztBench::Turn;

// Opens the window made by make under the probe; prints the longest stall
// and how long making and showing it took.
void Scenario(const QString& name, int limitS, const std::function<QWidget*()>& make) {
  std::unique_ptr<QWidget> w;
  // Painting the list counts too.
  const ztBench::StallFigures f = ztBench::RunStallStep(qPrintable(name), 42, limitS, 300, [&] {
    w.reset(make());
    w->show();
  });
  std::printf("%-42s longest stall %8.1f ms (made and shown in %lld ms)\n", qPrintable(name), f.longestMs,
              static_cast<long long>(f.stepMs));
  std::fflush(stdout);
  w.reset();
  Turn(60);
}

void WriteStations(const QByteArray& section, int count) {
  QFile::remove(ztPaths::SettingsFile());
  ztIniFile ini(ztPaths::SettingsFile());
  ini.BeginBatch();
  for (int i = 0; i < count; ++i)
    ini.WriteString(section, QByteArray::number(300000 + i),
                    QByteArray::number(i + 1) + ";\"QX-x15\";\"D\";\"Station " + QByteArray::number(i) +
                        "\";\"river\";\"mast " + QByteArray::number(i) + "\";\"/data\"");
  if (!ini.CommitBatch()) std::fprintf(stderr, "%s\n", qPrintable(ini.LastError()));
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir dir;
  qputenv("ZAVOTERMINAL_CONFIG_DIR", QFile::encodeName(dir.path()));
  QApplication app(argc, argv);
  static QuietUi quiet;
  ztSetUi(&quiet);
  const int limitS = argc > 1 ? atoi(argv[1]) : 120;
  QList<int> counts;
  for (int i = 2; i < argc; ++i) counts.append(atoi(argv[i]));
  if (counts.isEmpty()) counts = {1000, 4000, 10000};

  // The first window of the process loads fonts and styles; not the list's cost.
  Scenario("warm-up (default list)", limitS, [] { return new TFTPDlg(nullptr, false); });

  struct Window {
    const char* name;
    QByteArray section;
    std::function<QWidget*()> make;
  };
  static QString serial;
  const Window windows[] = {
      {"FTP upload window", "FTP_STATIONS", [] { return new TFTPDlg(nullptr, false); }},
      {"MQTT upload window", "MQTT_STATIONS", [] { return new TMQTTDlg(nullptr, false); }},
      {"TCP upload window", "TCP_STATIONS", [] { return new TTCPDlg(nullptr, false); }},
      {"selection dialog", "TCP_STATIONS",
       [] { return new TSelectLoggersDlg(nullptr, nullptr, "TCP_STATIONS", serial); }},
  };
  for (const Window& w : windows) {
    for (int n : counts) {
      WriteStations(w.section, n);
      Scenario(QStringLiteral("%1, %2 stations").arg(w.name).arg(n), limitS, w.make);
    }
  }
  return 0;
}
