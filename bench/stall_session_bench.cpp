// Longest stall of the user-interface thread around a session window: a
// serial session in the main window (offscreen) whose logger sends its
// reboot text, then its power-down text. A probe pings the window's thread
// every 20 ms; one line per scenario with the longest wait, and how many runs
// ended connected again (the reboot reconnects after 1.5 s and 500 ms; the
// power-down does not).
// Plain main: bench_stall_session_bench [runs]
#include "app/ChildFrm.h"
#include "app/MainFrm.h"
#include "app/MainSessionHost.h"
#include "support/FakeDriver.h"
#include "support/Peer.h"
#include "support/StallProbe.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace {

// Turns the event loop for ms.
void Run(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// One session linked to a fake logger; the text arrives; the loop turns for
// 2.5 s (the 1.5 s pause and the first reconnect after it).
double Scenario(TMainFrm& main, ztMainSessionHost& host, const QByteArray& text, bool* connected) {
  ztFakeDriver* fake = nullptr;
  auto factory = [&](const ztSessionSettings&, bool, const QString&, const QByteArray&, bool) {
    ztSessionDriver d;
    d.description = "COM1,9600";
    auto f = std::make_unique<ztFakeDriver>();
    fake = f.get();
    d.driver = std::move(f);
    d.serialPort = true;
    return d;
  };
  auto* w = new TChildFrm(host, false, nullptr, false, ztSessionSettings({"TYPE=COM", "COMPORT=1"}), factory);
  main.AddChild(w);
  w->FormCreate();
  if (!ztTest::WaitUntil([&] { return w->Session().Linked(); }, 5000)) {
    std::fprintf(stderr, "the session did not link\n");
    return -1;
  }
  Run(100);
  ztBench::StallProbe probe;
  probe.Start();
  Run(100);
  fake->Feed(text);
  Run(2500);
  const double longest = probe.Stop();
  *connected = w->Session().Connected();
  w->Session().SetModified(false);
  w->parentWidget()->close();
  Run(50);
  return longest;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir config;
  qputenv("ZAVOTERMINAL_CONFIG_DIR", config.path().toLocal8Bit());
  QApplication app(argc, argv);
  const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
  TMainFrm main;
  // No start-up step: it would offer a new serial session in a modal dialog.
  for (QTimer* t : main.findChildren<QTimer*>(Qt::FindDirectChildrenOnly)) t->stop();
  main.show();
  ztMainSessionHost host(main);
  struct {
    const char* name;
    QByteArray text;
  } scenarios[] = {{"reboot text", "Rebooting...\r\n"},
                   {"power-down text", "*** Stopped (power may be removed) ***\r\n"}};
  for (const auto& s : scenarios) {
    double worst = 0;
    int reconnected = 0;
    for (int i = 0; i < runs; ++i) {
      bool connected = false;
      worst = std::max(worst, Scenario(main, host, s.text, &connected));
      reconnected += connected;
    }
    std::printf("%-16s longest stall %7.1f ms (worst of %d runs; connected again after 2.5 s: %d)\n", s.name,
                worst, runs, reconnected);
  }
  return 0;
}
