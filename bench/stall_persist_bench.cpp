// Longest stall of the user-interface thread while settings are saved and
// loaded: the upload window's OK with 2,000 stations (the station list and
// server settings it writes), and start-up with 100,000 schedules (the
// scheduler's list read from the settings file on a worker, and written back;
// then the scheduler window opened on it, one tick of its countdown, and what
// a delivery does: one schedule put in and the list saved). Each
// scenario prints one line; one that runs past the limit is reported as such
// and ends the program.
//
//   build/bench/bench_stall_persist_bench [stations] [schedules] [limit s]
#include "common/IniFile.h"
#include "common/Paths.h"
#include "common/SecretStore.h"
#include "fleet/ScheduleBook.h"
#include "fleet/ScheduleForm.h"
#include "fleet/UploadDlg.h"
#include "ui/UiHost.h"

#include "support/StallScenario.h"

#include <QApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QFile>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>
#include <unistd.h>

namespace {

class QuietUi : public ztUiHost {
 public:
  void Information(QWidget*, const QString& t) override { std::fprintf(stderr, "%s\n", qPrintable(t)); }
  void Error(QWidget*, const QString& t) override { std::fprintf(stderr, "%s\n", qPrintable(t)); }
};

// Runs step on the UI thread under the probe; the event loop turns a little
// before and after, so the probe's pings are answered.
void Scenario(const char* name, int limitS, const std::function<void()>& step) {
  const ztBench::StallFigures f = ztBench::RunStallStep(name, 45, limitS, 60, step);
  std::printf("%-45s longest stall %8.1f ms (step %lld ms)\n", name, f.longestMs, static_cast<long long>(f.stepMs));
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
  const int stations = argc > 1 ? atoi(argv[1]) : 2000;
  const int schedules = argc > 2 ? atoi(argv[2]) : 100000;
  const int limitS = argc > 3 ? atoi(argv[3]) : 120;

  {
    ztIniFile ini(ztPaths::SettingsFile());
    ini.BeginBatch();
    for (int i = 0; i < stations; ++i)
      ini.WriteString("FTP_STATIONS", QByteArray::number(100000 + i),
                      QByteArray::number(i + 1) + ";\"ZL-4\";\"2\";\"Station " + QByteArray::number(i) +
                          "\";\"river\";\"\";\"/data\"");
    ini.CommitBatch();
  }
  {
    TFTPDlg dlg(nullptr, false);
    const QString name = QString("upload OK with %1 stations").arg(stations);
    Scenario(qPrintable(name), limitS, [&] { dlg.OkBtnClick(false); });
  }
  QFile::remove(ztPaths::SettingsFile());

  // What a real file holds: sealed TOKEN and KEY in every record.
  ztSecretStore secrets;
  QByteArray token, key;
  secrets.Protect("TOKEN", "kPortal", token);
  secrets.Protect("KEY", "00112233445566778899AABBCCDDEEFF", key);
  const QDateTime now = QDateTime::currentDateTime();
  {
    QByteArray text = "[SCHEDULES]\r\n";
    for (int i = 0; i < schedules; ++i) {
      const QByteArray time = now.addSecs(3600 + i).toString("yyyyMMddhhmmss").toLatin1();
      text += QByteArray::number(10000000 + i) + "=SERVER=127.0.0.1&TCPPORT=37&TIME=" + time +
              "&SID=0000ABCD&TOKEN=" + token + "&KEY=" + key + "&REMARKS=\"pump " + QByteArray::number(i) + "\"\r\n";
    }
    QFile f(ztPaths::SettingsFile());
    if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size()) return 1;
  }
  // Start-up reads the list on a worker, as the window does, while the
  // event loop turns.
  auto waitFor = [](const std::function<bool()>& done) {
    while (!done()) {
      QEventLoop loop;
      QTimer::singleShot(5, &loop, &QEventLoop::quit);
      loop.exec();
    }
  };
  ztScheduleBook book;
  Scenario(qPrintable(QString("start-up with %1 schedules: load").arg(schedules)), limitS, [&] {
    ztScheduleBook::Loaded loaded;
    std::atomic<bool> read{false};
    std::thread worker([&] {
      ztSecretStore own;
      loaded = ztScheduleBook::Read(ztIniFile(ztPaths::SettingsFile()), own, now, book.Zone());
      read = true;
    });
    waitFor([&] { return read.load(); });
    worker.join();
    book.Adopt(std::move(loaded));
  });
  if (book.Rows().size() != schedules) std::fprintf(stderr, "loaded %d rows\n", int(book.Rows().size()));
  // The whole window as the program opens it at start-up, and one second of its countdown.
  // Never destroyed: the save of its list is measured below.
  auto* form = new TScheduleForm(nullptr);
  Scenario(qPrintable(QString("scheduler window, %1 schedules: open").arg(schedules)), limitS,
           [&] {
             form->FormCreate();
             waitFor([&] { return !form->Loading(); });
           });
  Scenario(qPrintable(QString("scheduler window, %1 schedules: one tick").arg(schedules)), limitS,
           [&] { form->SchedulerTimer(); });
  Scenario(qPrintable(QString("scheduler window, %1 schedules: delivered").arg(schedules)), limitS, [&] {
    // What a delivery does with the list: the new row put in, the list saved.
    form->Book().Put(now.addSecs(7200), "99999999", "new", "SERVER=t&TCPPORT=37&TIME=x&SID=1&TOKEN=t&KEY=k&REMARKS=\"\"");
    if (!form->SaveSchedules(nullptr)) std::fprintf(stderr, "save failed\n");
  });
  Scenario(qPrintable(QString("start-up with %1 schedules: save").arg(schedules)), limitS, [&] {
    ztIniFile ini(ztPaths::SettingsFile());
    if (!book.Save(ini, secrets, now)) std::fprintf(stderr, "save failed\n");
  });
  std::fflush(stdout);
  ::_exit(0);
}
