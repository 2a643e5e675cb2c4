// The upload windows' confirmation before a run of 1,000 loggers: the list
// is made by the start checks as the window makes it and shown in the
// question box the window asks through. Prints the box's height, whether
// its buttons are on the screen, and the longest stall of the user-interface
// thread while the checks run and the box is built and shown.
//   QT_QPA_PLATFORM=xcb DISPLAY=:N build/bench/bench_stall_uploaddlg_bench
// (an X display of 1024x768), or with the offscreen platform.
#include "fleet/UploadRules.h"

#include "support/StallProbe.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QScreen>

#include <cstdio>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const int loggers = argc > 1 ? std::atoi(argv[1]) : 1000;

  ztUpload::StartInput in;
  in.firmware = false;
  in.file = "/home/operator/configurations/site-north.cfg";
  in.fileExists = true;
  in.host = "collector.example";
  in.user = "fleet";
  in.password = "pw";
  for (int i = 0; i < loggers; ++i) in.rows.append({true, QString::number(300000 + i), "QX-x15"});

  auto settle = [&app](int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) app.processEvents(QEventLoop::AllEvents, 20);
  };
  {
    // The first window of the process loads fonts and meets the window
    // manager; that cost is not the confirmation's.
    QMessageBox warm(QMessageBox::Question, "zavoTerminal", "warm-up", QMessageBox::Yes | QMessageBox::No);
    warm.show();
    settle(300);
  }
  settle(100);

  ztBench::StallProbe probe;
  probe.Start();
  const ztUpload::StartCheck check = ztUpload::CheckStart(in);
  // The question of the FTP and TCP windows, as the window asks it.
  const QString text = QStringLiteral("Really want to upload %1\r\nTransferring a wrong file might cause data loggers "
                                      "to mal function!\r\n\nSelected data loggers:\r\n%2")
                           .arg(in.file, check.confirmList);
  QMessageBox box(QMessageBox::Question, "zavoTerminal", text, QMessageBox::Yes | QMessageBox::No);
  box.show();
  settle(300);
  const double stall = probe.Stop();

  const QRect screen = box.screen()->availableGeometry();
  const QRect frame = box.frameGeometry();
  const QAbstractButton* yes = box.button(QMessageBox::Yes);
  const QRect yesOnScreen(yes->mapToGlobal(QPoint(0, 0)), yes->size());
  std::printf("%d-logger confirmation: box %d px tall (screen %dx%d), Yes %s, longest stall %.0f ms\n", loggers,
              frame.height(), screen.width(), screen.height(),
              screen.contains(yesOnScreen) ? "on the screen" : "off the screen", stall);
  return 0;
}
