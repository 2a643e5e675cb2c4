// The serial driver over a socat pseudo-terminal pair: 1 MB received and sent
// through the driver, the same megabyte read by head(1) (cat's read loop,
// ending after N bytes) for comparison, and the CPU an idle open port costs
// when polled every millisecond as the session's data pump does.
#include "support/PtyPair.h"
#include "common/IniFile.h"
#include "common/Paths.h"
#include "drivers/DriverCOM.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr int kMega = 1 << 20;
constexpr int kCom = 60;

pid_t Spawn(const std::vector<std::string>& args, int outFd = -1) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (outFd >= 0) posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// A socat pair whose A end is pinned to COM60.
struct Pair : ztBench::PtyPair {
  bool Start() {
    if (!PtyPair::Start()) return false;
    ztIniFile ini(ztPaths::SettingsFile());
    return ini.WriteString("SERIALPORTS", "COM" + QByteArray::number(kCom), QFile::encodeName(a));
  }
};

void WriteAll(int fd, const char* data, int size) {
  int done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size_t(size - done));
    if (n > 0) done += int(n);
    else if (n < 0 && errno != EINTR && errno != EAGAIN) return;
  }
}

void BM_DriverReceive1MB(benchmark::State& state) {
  Pair pair;
  if (!pair.Start()) return state.SkipWithError("socat");
  ztDriverCOM drv("COM60", 4000000, 0, 8, 1, 0);
  if (!drv.Open()) return state.SkipWithError(drv.LastError.constData());
  int peer = ::open(QFile::encodeName(pair.b).constData(), O_RDWR | O_NOCTTY);
  QByteArray data(kMega, 'x');
  for (auto _ : state) {
    std::thread writer([&] { WriteAll(peer, data.constData(), kMega); });
    int got = 0;
    uint8_t b;
    while (got < kMega) {
      int r = drv.ReadByte(b);
      if (r == 1) ++got;
      else usleep(50);
    }
    writer.join();
  }
  ::close(peer);
  state.SetBytesProcessed(state.iterations() * kMega);
}
BENCHMARK(BM_DriverReceive1MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_DriverSend1MB(benchmark::State& state) {
  Pair pair;
  if (!pair.Start()) return state.SkipWithError("socat");
  ztDriverCOM drv("COM60", 4000000, 0, 8, 1, 0);
  if (!drv.Open()) return state.SkipWithError(drv.LastError.constData());
  int peer = ::open(QFile::encodeName(pair.b).constData(), O_RDWR | O_NOCTTY);
  QByteArray data(kMega, 'y');
  for (auto _ : state) {
    std::atomic<int> got{0};
    std::thread reader([&] {
      char buf[65536];
      while (got < kMega) {
        ssize_t n = ::read(peer, buf, sizeof buf);
        if (n > 0) got += int(n);
      }
    });
    // In 1 KB pieces, as typed text and YMODEM blocks go.
    for (int off = 0; off < kMega; off += 1024)
      if (!drv.Write(reinterpret_cast<const uint8_t*>(data.constData()) + off, 1024)) state.SkipWithError("write");
    reader.join();
  }
  ::close(peer);
  state.SetBytesProcessed(state.iterations() * kMega);
}
BENCHMARK(BM_DriverSend1MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// Reads want bytes from fd (blocking) on its own thread.
struct Drainer {
  std::atomic<int> got{0};
  std::thread t;
  Drainer(int fd, int want) {
    t = std::thread([this, fd, want] {
      char buf[65536];
      while (got < want) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) got += int(n);
        else if (n < 0 && errno != EINTR && errno != EAGAIN) break;
      }
    });
  }
  ~Drainer() { t.join(); }
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The driver's 1 MB in 1 KB writes against head -c writing the same megabyte
// into the same pty end, in one run; reported as rates and their ratio.
void BM_SendAgainstHead(benchmark::State& state) {
  Pair pair;
  if (!pair.Start()) return state.SkipWithError("socat");
  int peer = ::open(QFile::encodeName(pair.b).constData(), O_RDWR | O_NOCTTY);
  QByteArray data(kMega, 'y');
  double driverS = 0, headS = 0;
  for (auto _ : state) {
    {
      ztDriverCOM drv("COM60", 4000000, 0, 8, 1, 0);
      if (!drv.Open()) return state.SkipWithError(drv.LastError.constData());
      Drainer reader(peer, kMega);
      auto t0 = std::chrono::steady_clock::now();
      for (int off = 0; off < kMega; off += 1024)
        if (!drv.Write(reinterpret_cast<const uint8_t*>(data.constData()) + off, 1024)) state.SkipWithError("write");
      while (reader.got < kMega) std::this_thread::yield();
      driverS += Seconds(t0);
    }
    {
      // The driver left the line raw; head writes into it as it is.
      int a = ::open(QFile::encodeName(pair.a).constData(), O_RDWR | O_NOCTTY);
      int zero = ::open("/dev/zero", O_RDONLY);
      Drainer reader(peer, kMega);
      auto t0 = std::chrono::steady_clock::now();
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_adddup2(&fa, zero, 0);
      posix_spawn_file_actions_adddup2(&fa, a, 1);
      std::string count = std::to_string(kMega);
      char* argv[] = {const_cast<char*>("head"), const_cast<char*>("-c"), count.data(), nullptr};
      pid_t pid = -1;
      if (posix_spawnp(&pid, "head", &fa, nullptr, argv, environ) == 0) ::waitpid(pid, nullptr, 0);
      posix_spawn_file_actions_destroy(&fa);
      while (reader.got < kMega) std::this_thread::yield();
      headS += Seconds(t0);
      ::close(zero);
      ::close(a);
    }
  }
  ::close(peer);
  const double n = double(state.iterations());
  state.counters["driver_MBps"] = n / driverS;
  state.counters["head_MBps"] = n / headS;
  state.counters["ratio"] = headS / driverS;
}
BENCHMARK(BM_SendAgainstHead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// The same megabyte read from the A end by head -c (a plain read loop).
void BM_HeadReceive1MB(benchmark::State& state) {
  Pair pair;
  if (!pair.Start()) return state.SkipWithError("socat");
  int peer = ::open(QFile::encodeName(pair.b).constData(), O_RDWR | O_NOCTTY);
  int devnull = ::open("/dev/null", O_WRONLY);
  QByteArray data(kMega, 'x');
  double headCpuMs = 0;
  for (auto _ : state) {
    pid_t head = Spawn({"head", "-c", std::to_string(kMega), pair.a.toStdString()}, devnull);
    WriteAll(peer, data.constData(), kMega);
    struct rusage ru {};
    ::wait4(head, nullptr, 0, &ru);
    headCpuMs += (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
  }
  // The reader's own CPU per megabyte (the CPU column is the writer's here).
  state.counters["reader_cpu_ms"] = headCpuMs / double(state.iterations());
  ::close(devnull);
  ::close(peer);
  state.SetBytesProcessed(state.iterations() * kMega);
}
BENCHMARK(BM_HeadReceive1MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// One tick of an idle session: a poll, then the 1 ms timer's wait. CPU time
// over real time is the share of a core an idle open port costs.
void BM_IdlePoll1ms(benchmark::State& state) {
  Pair pair;
  if (!pair.Start()) return state.SkipWithError("socat");
  ztDriverCOM drv("COM60", 19200, 0, 8, 1, 0);
  if (!drv.Open()) return state.SkipWithError(drv.LastError.constData());
  for (auto _ : state) {
    uint8_t b;
    benchmark::DoNotOptimize(drv.ReadByte(b));
    usleep(1000);
  }
}
BENCHMARK(BM_IdlePoll1ms)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(2000);

// The 1 ms wait alone, to subtract from the tick above.
void BM_IdleWaitOnly1ms(benchmark::State& state) {
  for (auto _ : state) usleep(1000);
}
BENCHMARK(BM_IdleWaitOnly1ms)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(2000);

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir config;
  ::setenv("ZAVOTERMINAL_CONFIG_DIR", config.path().toLocal8Bit().constData(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
