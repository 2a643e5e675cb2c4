// Longest stall of the user-interface thread while the Modbus terminal's
// Read button reads 40 tags, its window shown: from a dead slave (the peer
// serves slave 1, the terminal asks slave 2, so the first tag takes three
// tries of 1 s and the read stops there) and from python3-pymodbus answering
// every request late.
//
//   bench_stall_modbus_bench [runs [filter]]   (runs default 3; prints the
//     longest and the median of the runs' longest; filter picks the
//     scenarios whose name holds it)
#include "support/ModbusPeer.h"
#include "support/StallProbe.h"
#include "tools/ModbusForm.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int kTags = 40;
constexpr int kSlowMs = 100;

struct Scenario {
  const char* name;
  ztTest::ModbusPeer::Link link;
  int slave;
  int delayMs;
};

bool Run(const Scenario& s, int runs) {
  ztTest::ModbusPeer peer;
  QString why;
  if (!peer.Start(s.link, &why, s.delayMs)) {
    std::fprintf(stderr, "%s: peer: %s\n", s.name, qPrintable(why));
    return false;
  }
  QList<QByteArray> lines = {"TOOLS_MBT_TAGS=" + QByteArray::number(kTags),
                             QByteArray("TOOLS_MBT_RTU=") + (peer.Rtu() ? "1" : "0")};
  for (int i = 1; i <= kTags; ++i)  // holding WORDs on the peer's ramp
    lines.append("TOOLS_MBT_TAG" + QByteArray::number(i) + "=T" + QByteArray::number(i) + ";3;" +
                 QByteArray::number(99 + i) + ";0");
  ztSessionSettings settings(lines);
  ztModbusSession session;
  session.settings = &settings;
  session.driver = [&] { return &peer.Driver(); };
  session.linked = [] { return true; };
  session.transferKind = [] { return 0; };
  session.markModified = [] {};
  session.pausePump = [](bool) {};

  std::vector<double> longest;
  double seconds = 0;
  QString error;
  for (int run = 0; run < runs; ++run) {
    TModbusForm form(nullptr, session);
    form.SlaveSpin->setValue(s.slave);
    form.show();
    QCoreApplication::processEvents();
    ztBench::StallProbe probe;
    QElapsedTimer t;
    probe.Start();
    t.start();
    form.ReadBtn->click();
    seconds = t.elapsed() / 1000.0;
    longest.push_back(probe.Stop());
    if (!form.ErrorLab->text().isEmpty()) error = form.ErrorLab->text();
  }
  std::sort(longest.begin(), longest.end());
  std::printf("%-34s %9.1f %9.1f %7.1f  %s\n", s.name, longest.back(), longest[longest.size() / 2], seconds,
              error.isEmpty() ? "all read" : qPrintable(error));
  return true;
}

// The same probe over an idle window for 3 s: what the machine's load alone
// gives, for comparison.
void Baseline() {
  QWidget idle;
  idle.resize(820, 420);
  idle.show();
  ztBench::StallProbe probe;
  probe.Start();
  QEventLoop loop;
  QTimer::singleShot(3000, &loop, &QEventLoop::quit);
  loop.exec();
  std::printf("%-34s %9.1f\n", "idle window (machine baseline)", probe.Stop());
}

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir config;
  if (!std::getenv("ZAVOTERMINAL_CONFIG_DIR")) ::setenv("ZAVOTERMINAL_CONFIG_DIR", qPrintable(config.path()), 1);
  if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::printf("%-34s %9s %9s %7s  %s\n", "scenario", "max ms", "median", "s/run", "result");
  const Scenario scenarios[] = {
      {"dead slave, pty RTU", ztTest::ModbusPeer::SerialRtu, 2, 0},
      {"dead slave, pty ASCII", ztTest::ModbusPeer::SerialAscii, 2, 0},
      {"dead slave, TCP RTU", ztTest::ModbusPeer::TcpRtu, 2, 0},
      {"slow slave (100 ms), pty RTU", ztTest::ModbusPeer::SerialRtu, 1, kSlowMs},
      {"slow slave (100 ms), pty ASCII", ztTest::ModbusPeer::SerialAscii, 1, kSlowMs},
      {"slow slave (100 ms), TCP RTU", ztTest::ModbusPeer::TcpRtu, 1, kSlowMs},
  };
  int rc = 0;
  Baseline();
  const QString filter = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
  for (const Scenario& s : scenarios) {
    if (!QString::fromLatin1(s.name).contains(filter)) continue;
    if (!Run(s, runs)) rc = 1;
  }
  std::printf("(longest wait of a 20 ms ping to the user-interface thread during one Read of %d tags; %d runs)\n",
              kTags, runs);
  return rc;
}
