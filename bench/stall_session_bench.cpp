// Longest stall of the user-interface thread around a session window: a
// serial session in the main window (offscreen) whose logger sends its
// reboot text, then its power-down text. A probe pings the window's thread
// every 20 ms; one line per scenario with the longest wait, and how many runs
// ended connected again (the reboot reconnects after 1.5 s and 500 ms; the
// power-down does not).
//
// Then a serial session on a socat pty whose far end stops the line and never
// reads: XON/XOFF flow control and an XOFF from the logger (or no flow control
// and a far end that leaves the line's buffers full). One line per action:
// a typed key, an F-key with a 200-byte command, a YMODEM send of 20 kB (the
// logger asks for it with "C" and then takes nothing), Disconnect and closing
// the window with output held back, a reconnect while the line stays stopped,
// and typing into a line that nobody reads. Each line gives the longest stall
// and how the action ended. Last, the process's CPU over 10 s with one such
// session idle, and with its stopped line holding output back.
// Plain main: bench_stall_session_bench [runs [filter]]   (filter: part of a scenario's name)
#include "app/ChildFrm.h"
#include "app/MainFrm.h"
#include "app/MainSessionHost.h"
#include "common/IniFile.h"
#include "common/Paths.h"
#include "support/FakeDriver.h"
#include "support/Peer.h"
#include "support/PtyPair.h"
#include "support/StallProbe.h"
#include "ui/UiHost.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <unistd.h>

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

// Message boxes are recorded, not shown: the bench must not wait for a click.
class QuietUi : public ztUiHost {
 public:
  QStringList messages;
  void Information(QWidget*, const QString& t) override { messages << t; }
  void Error(QWidget*, const QString& t) override { messages << t; }
  bool AskYesNo(QWidget*, const QString&) override { return false; }
  int AskYesNoCancel(QWidget*, const QString&) override { return 1; }
};

constexpr int kCom = 97;

// A session on a fresh pty pair; the logger's end is held by the bench and
// never read.
struct StoppedLine {
  ztBench::PtyPair pty;
  int logger = -1;
  TChildFrm* w = nullptr;
  ~StoppedLine() {
    if (logger >= 0) ::close(logger);
  }
  void Send(const QByteArray& b) const {
    if (::write(logger, b.constData(), size_t(b.size())) != b.size()) std::fprintf(stderr, "logger write failed\n");
  }
  bool Open(TMainFrm& main, ztMainSessionHost& host, int flow) {
    if (!pty.Start()) return false;
    ztIniFile(ztPaths::SettingsFile()).WriteString("SERIALPORTS", "COM" + QByteArray::number(kCom),
                                                   QFile::encodeName(pty.a));
    logger = ::open(QFile::encodeName(pty.b).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (logger < 0) return false;
    ztSessionSettings s({"TYPE=COM", "COMPORT=" + QByteArray::number(kCom), "BAUDRATE=19200",
                         "FLOWCONTROL=" + QByteArray::number(flow), "F1DATA=" + QByteArray(200, 'F')});
    w = new TChildFrm(host, false, nullptr, false, s);
    main.AddChild(w);
    w->FormCreate();
    return ztTest::WaitUntil([&] { return w->Session().Linked(); }, 5000);
  }
  void Close() {
    if (!w) return;
    w->Session().SetModified(false);
    w->parentWidget()->close();
    w = nullptr;
    Run(50);
  }
};

QString Outcome(TChildFrm* w, QuietUi& ui) {
  QString o = w->Session().Connected() ? QStringLiteral("connected") : QStringLiteral("not connected");
  if (w->Session().TransferKind() != 0) o += QStringLiteral("; transfer still running");
  if (!w->Session().ErrorLine().isEmpty()) o += QStringLiteral("; error line \"%1\"").arg(w->Session().ErrorLine());
  for (const QString& m : ui.messages) o += QStringLiteral("; message \"%1\"").arg(m);
  return o;
}

struct LineScenario {
  const char* name;
  int flow;
  // Runs the action with the probe going; returns how it ended.
  std::function<QString(StoppedLine&, QuietUi&)> act;
};

// Runs ms of the event loop or until done.
void RunUntil(int ms, const std::function<bool()>& done) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms && !done()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

QList<LineScenario> LineScenarios(const QString& file) {
  QList<LineScenario> list;
  list.append({"typed key", 1, [](StoppedLine& l, QuietUi& ui) {
                 l.w->TerminalKey(Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
                 RunUntil(8000, [&] { return !l.w->Session().Connected(); });
                 return Outcome(l.w, ui);
               }});
  list.append({"F1, 200 bytes", 1, [](StoppedLine& l, QuietUi& ui) {
                 l.w->TerminalKey(Qt::Key_F1, Qt::NoModifier, QString());
                 RunUntil(9000, [&] { return !l.w->Session().ErrorLine().isEmpty() || !l.w->Session().Connected(); });
                 return Outcome(l.w, ui);
               }});
  list.append({"YMODEM send 20 kB", 1, [file](StoppedLine& l, QuietUi& ui) {
                 l.w->StartYmodemSend(file);
                 Run(20);
                 l.Send("C");  // the receiver asks for the file
                 RunUntil(45000, [&] { return l.w->Session().TransferKind() == 0 || !l.w->Session().Connected(); });
                 return Outcome(l.w, ui);
               }});
  list.append({"Disconnect, key held", 1, [](StoppedLine& l, QuietUi& ui) {
                 l.w->TerminalKey(Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
                 QTimer::singleShot(20, l.w, [&l] { l.w->Disconnect(); });
                 RunUntil(8000, [&] { return !l.w->Session().Connected(); });
                 Run(100);
                 return Outcome(l.w, ui);
               }});
  list.append({"close, F1 held", 1, [](StoppedLine& l, QuietUi&) {
                 l.w->TerminalKey(Qt::Key_F1, Qt::NoModifier, QString());
                 bool closed = false;
                 QTimer::singleShot(20, [&] {
                   l.Close();
                   closed = true;
                 });
                 RunUntil(9000, [&] { return closed; });
                 Run(100);
                 return closed ? QStringLiteral("closed") : QStringLiteral("still open");
               }});
  list.append({"reconnect, stopped", 1, [](StoppedLine& l, QuietUi& ui) {
                 l.w->Connect();
                 RunUntil(8000, [&] { return l.w->Session().Linked(); });
                 Run(100);
                 return Outcome(l.w, ui);
               }});
  list.append({"keys into an unread line", 0, [](StoppedLine& l, QuietUi& ui) {
                 // No flow control: the far end just never reads, so the
                 // line's buffers fill and the keys stop going out.
                 int typed = 0;
                 QElapsedTimer t;
                 t.start();
                 while (typed < 200000 && l.w->Session().Connected() && t.elapsed() < 30000) {
                   l.w->TerminalKey(Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
                   ++typed;
                   if (typed % 50 == 0) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
                 }
                 RunUntil(8000, [&] { return !l.w->Session().Connected(); });
                 return QStringLiteral("%1 keys typed; ").arg(typed) + Outcome(l.w, ui);
               }});
  return list;
}

// Process CPU in % of one core while the event loop turns for ms.
double CpuWhileRunning(int ms) {
  timespec a{}, b{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &a);
  // The loop sleeps between events, as the application's does (Run spins).
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &b);
  const double cpuMs = double(b.tv_sec - a.tv_sec) * 1e3 + double(b.tv_nsec - a.tv_nsec) / 1e6;
  return 100.0 * cpuMs / ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir config;
  qputenv("ZAVOTERMINAL_CONFIG_DIR", config.path().toLocal8Bit());
  QApplication app(argc, argv);
  const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
  const QString filter = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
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
    if (!QString::fromLatin1(s.name).contains(filter)) continue;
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

  // The stopped line.
  QuietUi ui;
  ztSetUi(&ui);
  QTemporaryDir files;
  const QString file = files.filePath("data20k.bin");
  {
    QFile f(file);
    if (!f.open(QIODevice::WriteOnly) || f.write(ztTest::RandomBytes(20000, 7)) != 20000) {
      std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
      return 1;
    }
  }
  for (const LineScenario& sc : LineScenarios(file)) {
    if (!QString::fromLatin1(sc.name).contains(filter)) continue;
    double worst = 0;
    QString how;
    for (int i = 0; i < runs; ++i) {
      ui.messages.clear();
      StoppedLine line;
      if (!line.Open(main, host, sc.flow)) {
        std::fprintf(stderr, "%s: the session did not link\n", sc.name);
        return 1;
      }
      Run(100);
      if (sc.flow == 1) line.Send("\x13");  // XOFF: the session's output stops
      Run(100);
      ztBench::StallProbe probe;
      probe.Start();
      Run(40);
      how = sc.act(line, ui);
      worst = std::max(worst, probe.Stop());
      line.Close();
    }
    std::printf("%-22s longest stall %8.1f ms (worst of %d runs); last run: %s\n", sc.name, worst, runs,
                qPrintable(how));
    std::fflush(stdout);
  }
  // What one session costs while its line is idle, and while the line holds
  // its output back (XOFF, then F1 three times: 3 x 7 s of held commands).
  for (bool held : {false, true}) {
    const char* name = held ? "CPU, line holding output" : "CPU, idle line";
    if (!QString::fromLatin1(name).contains(filter)) continue;
    for (int i = 0; i < runs; ++i) {
      StoppedLine line;
      if (!line.Open(main, host, 1)) {
        std::fprintf(stderr, "%s: the session did not link\n", name);
        return 1;
      }
      Run(100);
      if (held) {
        line.Send("\x13");
        Run(100);
        for (int k = 0; k < 3; ++k) line.w->TerminalKey(Qt::Key_F1, Qt::NoModifier, QString());
      }
      Run(500);
      const double cpu = CpuWhileRunning(10000);
      std::printf("%-26s %5.1f %% of one core over 10 s (run %d); %s\n", name, cpu, i + 1,
                  qPrintable(Outcome(line.w, ui)));
      std::fflush(stdout);
      line.Close();
    }
  }
  ztSetUi(nullptr);
  return 0;
}
