// The session window's data pump: bytes per second to the screen from an
// in-memory peer and from a writer on a socat pseudo-terminal (against the
// design ceiling of 1024 bytes per 1 ms tick, 1 024 000 B/s), the CPU one
// idle session costs, keystroke-to-screen latency in ticks through a pty echo
// peer, and memory after one million received lines.
#include "app/ChildFrm.h"
#include "support/PtyPair.h"
#include "support/SessionHosts.h"
#include "common/IniFile.h"
#include "common/Paths.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

using ztBench::CpuSeconds;
using ztBench::RunEventLoop;
using ztBench::Spawn;
using ztBench::Stop;
using Pair = ztBench::PtyPair;

using NullHost = ztTest::RecordingHost;

// A peer that always has the next byte of a repeated line, or none when idle.
class MemDriver : public ztDriver {
 public:
  QByteArray line = "12:00:00 T1=21.5 C RH=45 %\r\n";
  qint64 left = 0;  // bytes still to deliver; -1 endless
  qint64 delivered = 0;
  int polls = 0;
  bool Open() override { return open_ = true; }
  int Poll() override {
    ++polls;
    return open_ ? (left != 0 ? 1 : 0) : -1;
  }
  int ReadByte(uint8_t& b) override {
    if (!open_) return -1;
    if (left == 0) return 0;
    b = uint8_t(line[int(delivered % line.size())]);
    ++delivered;
    if (left > 0) --left;
    return 1;
  }
  bool Write(const uint8_t*, int) override { return open_; }
  using ztDriver::Write;
};

class PtyDriver : public ztDriver {
 public:
  explicit PtyDriver(QString path) : path_(std::move(path)) {}
  ~PtyDriver() override {
    if (fd_ >= 0) ::close(fd_);
  }
  qint64 received = 0;
  int polls = 0;
  bool Open() override {
    fd_ = ::open(QFile::encodeName(path_).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) return false;
    termios t{};
    if (::tcgetattr(fd_, &t) == 0) {
      ::cfmakeraw(&t);
      ::tcsetattr(fd_, TCSANOW, &t);
    }
    return open_ = true;
  }
  int Poll() override {
    ++polls;
    if (!open_) return -1;
    if (pos_ == buf_.size()) Fill();
    return pos_ < buf_.size() ? 1 : 0;
  }
  int ReadByte(uint8_t& b) override {
    if (!open_) return -1;
    if (pos_ == buf_.size()) Fill();
    if (pos_ == buf_.size()) return 0;
    b = uint8_t(buf_[pos_++]);
    ++received;
    return 1;
  }
  bool Write(const uint8_t* d, int n) override { return open_ && ::write(fd_, d, size_t(n)) == n; }
  using ztDriver::Write;

 private:
  void Fill() {
    buf_.resize(4096);
    ssize_t n = ::read(fd_, buf_.data(), size_t(buf_.size()));
    buf_.resize(n > 0 ? n : 0);
    pos_ = 0;
  }
  QString path_;
  int fd_ = -1;
  QByteArray buf_;
  qsizetype pos_ = 0;
};

template <class D>
ztSessionDriverFactory Inject(D*& out, std::function<std::unique_ptr<D>()> make) {
  return [&out, make](const ztSessionSettings& s, bool e, const QString& f, const QByteArray& p, bool t) {
    ztSessionDriver d = ztCreateSessionDriver(s, e, f, p, t);
    auto x = make();
    out = x.get();
    d.driver = std::move(x);
    return d;
  };
}

const ztSessionSettings kCom({"TYPE=COM", "COMPORT=1", "BAUDRATE=115200"});

long RssKb() {
  QFile f("/proc/self/status");
  if (!f.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& l : f.readAll().split('\n'))
    if (l.startsWith("VmRSS:")) return l.mid(6).trimmed().split(' ').first().toLong();
  return 0;
}

// One tick with 1024 bytes waiting: the work the pump does per tick at full load.
void BM_PumpTickFull(benchmark::State& state) {
  NullHost host;
  MemDriver* drv = nullptr;
  TChildFrm w(host, false, nullptr, false, kCom, Inject<MemDriver>(drv, [] { return std::make_unique<MemDriver>(); }));
  w.FormCreate();
  drv->left = -1;
  w.Session().PumpStep();
  // The events a tick posts (layout, scroll bars) are handled as the real
  // event loop would between two ticks.
  for (auto _ : state) {
    w.Session().PumpStep();
    QCoreApplication::processEvents();
  }
  state.SetBytesProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_PumpTickFull)->Unit(benchmark::kMicrosecond);

// Real 1 ms timer, a writer flooding the other end of a pty pair.
void BM_PtyToScreen(benchmark::State& state) {
  Pair pair;
  if (!pair.Start()) {
    state.SkipWithError("socat did not start");
    return;
  }
  pid_t writer = Spawn({"sh", "-c", "exec yes '12:00:00 T1=21.5 C RH=45 %' > '" + pair.b.toStdString() + "'"});
  NullHost host;
  PtyDriver* drv = nullptr;
  QString a = pair.a;
  TChildFrm w(host, false, nullptr, false, kCom,
              Inject<PtyDriver>(drv, [a] { return std::make_unique<PtyDriver>(a); }));
  w.show();  // a shown window repaints: run under Xvfb for the figure users get
  w.FormCreate();
  RunEventLoop(200);
  for (auto _ : state) {
    qint64 before = drv->received;
    int polls = drv->polls;
    QElapsedTimer t;
    t.start();
    RunEventLoop(2000);
    double s = t.nsecsElapsed() / 1e9;
    state.counters["bytes_per_s"] = (drv->received - before) / s;
    state.counters["ticks_per_s"] = (drv->polls - polls) / s;
    state.counters["of_ceiling_pct"] = 100.0 * (drv->received - before) / s / 1024000.0;
  }
  Stop(writer);
}
BENCHMARK(BM_PtyToScreen)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// One linked session, nothing arriving, its 1 ms pump running.
void BM_IdleSessionCpu(benchmark::State& state) {
  NullHost host;
  MemDriver* drv = nullptr;
  TChildFrm w(host, false, nullptr, false, kCom, Inject<MemDriver>(drv, [] { return std::make_unique<MemDriver>(); }));
  w.FormCreate();
  RunEventLoop(100);
  for (auto _ : state) {
    double cpu = CpuSeconds();
    int polls = drv->polls;
    QElapsedTimer t;
    t.start();
    RunEventLoop(3000);
    double s = t.nsecsElapsed() / 1e9;
    state.counters["cpu_pct"] = 100.0 * (CpuSeconds() - cpu) / s;
    state.counters["ticks_per_s"] = (drv->polls - polls) / s;
  }
}
BENCHMARK(BM_IdleSessionCpu)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// A linked serial session on the real serial driver over a pty, shown, with
// nothing arriving: the pump rests on the tty's descriptor.
void BM_IdleSerialSessionCpu(benchmark::State& state) {
  Pair pair;
  if (!pair.Start()) {
    state.SkipWithError("socat did not start");
    return;
  }
  QTemporaryDir config;
  qputenv("ZAVOTERMINAL_CONFIG_DIR", QFile::encodeName(config.path()));
  ztIniFile(ztPaths::SettingsFile()).WriteString("SERIALPORTS", "COM252", QFile::encodeName(pair.a));
  NullHost host;
  TChildFrm w(host, false, nullptr, false, ztSessionSettings({"TYPE=COM", "COMPORT=252", "BAUDRATE=115200"}));
  w.show();
  w.FormCreate();
  RunEventLoop(500);
  for (auto _ : state) {
    double cpu = CpuSeconds();
    QElapsedTimer t;
    t.start();
    RunEventLoop(3000);
    double s = t.nsecsElapsed() / 1e9;
    state.counters["cpu_pct"] = 100.0 * (CpuSeconds() - cpu) / s;
    state.counters["resting"] = w.Session().PumpResting() ? 1 : 0;
  }
}
BENCHMARK(BM_IdleSerialSessionCpu)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The practical ceiling: how often a bare 1 ms timer fires on this machine.
void BM_BareTimerTicks(benchmark::State& state) {
  int ticks = 0;
  QTimer timer;
  timer.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start(1);
  for (auto _ : state) {
    int before = ticks;
    QElapsedTimer t;
    t.start();
    RunEventLoop(2000);
    state.counters["ticks_per_s"] = (ticks - before) / (t.nsecsElapsed() / 1e9);
  }
}
BENCHMARK(BM_BareTimerTicks)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// A key goes to a logger script that echoes it; pump ticks until it shows.
void BM_KeystrokeToScreen(benchmark::State& state) {
  Pair pair;
  if (!pair.Start()) {
    state.SkipWithError("socat did not start");
    return;
  }
  QString script = QFileInfo(QStringLiteral(__FILE__)).absolutePath() + "/../tests/peers/session_logger_peer.py";
  QTemporaryDir logDir;
  pid_t peer = Spawn({"/usr/bin/python3", script.toStdString(), pair.b.toStdString(),
                      (logDir.path() + "/peer.log").toStdString()});
  NullHost host;
  PtyDriver* drv = nullptr;
  QString a = pair.a;
  TChildFrm w(host, false, nullptr, false, kCom,
              Inject<PtyDriver>(drv, [a] { return std::make_unique<PtyDriver>(a); }));
  w.FormCreate();
  RunEventLoop(1000);  // the running screen and its CR
  double ticks = 0, us = 0;
  int n = 0;
  for (auto _ : state) {
    char key = char('a' + n % 26);
    int polls = drv->polls;
    QElapsedTimer t;
    t.start();
    w.Session().SendBytes(QByteArray(1, key), true);
    while (!w.Session().Screen().Text().endsWith(key) && t.elapsed() < 2000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    ticks += drv->polls - polls;
    us += t.nsecsElapsed() / 1e3;
    ++n;
  }
  state.counters["ticks"] = ticks / n;
  state.counters["us"] = us / n;
  Stop(peer);
}
BENCHMARK(BM_KeystrokeToScreen)->Unit(benchmark::kMicrosecond)->Iterations(200)->UseRealTime();

// One million lines through a named session (history page and capture file).
void BM_MillionLinesMemory(benchmark::State& state) {
  QTemporaryDir dir;
  QString file = dir.path() + "/m.ztc";
  QFile f(file);
  f.open(QIODevice::WriteOnly);
  f.write("TYPE=COM\r\n");
  f.close();
  NullHost host;
  MemDriver* drv = nullptr;
  TChildFrm w(host, false, file, Inject<MemDriver>(drv, [] { return std::make_unique<MemDriver>(); }));
  w.FormCreate();
  w.Session().PumpStep();
  long before = RssKb();
  for (auto _ : state) {
    for (int quarter = 1; quarter <= 4; ++quarter) {
      drv->left = 250000LL * drv->line.size();
      while (drv->left > 0) {
        w.Session().PumpStep();
        QCoreApplication::processEvents();
      }
      if (quarter == 1) state.counters["rss_250k_kb"] = double(RssKb());
    }
  }
  state.counters["rss_before_kb"] = double(before);
  state.counters["rss_after_kb"] = double(RssKb());
  state.counters["history_lines"] = double(w.Session().History().PageLines().size());
  state.counters["capture_kb"] = QFileInfo(dir.path() + "/m.cap").size() / 1024.0;
}
BENCHMARK(BM_MillionLinesMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  QTemporaryDir config;
  ::setenv("ZAVOTERMINAL_CONFIG_DIR", config.path().toLocal8Bit().constData(), 1);
  // Offscreen unless a platform is asked for (QT_QPA_PLATFORM=xcb with a DISPLAY).
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
