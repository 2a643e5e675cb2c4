#pragma once
// What the session benchmarks share: a program started and stopped by its
// process id, a socat pseudo-terminal pair, the process's CPU time and a
// turn of the event loop.
#include <QEventLoop>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <QTimer>

#include <csignal>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace ztBench {

inline pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid = -1;
  return pid;
}

inline void Stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// Two linked pseudo-terminals, A and B, made by socat.
struct PtyPair {
  QTemporaryDir dir;
  pid_t socat = -1;
  QString a, b;
  bool Start() {
    a = dir.path() + "/A";
    b = dir.path() + "/B";
    socat = Spawn({"socat", "pty,raw,echo=0,link=" + a.toStdString(), "pty,raw,echo=0,link=" + b.toStdString()});
    for (int i = 0; i < 500 && !(QFile::exists(a) && QFile::exists(b)); ++i) usleep(10000);
    return QFile::exists(a) && QFile::exists(b);
  }
  ~PtyPair() { Stop(socat); }
};

inline double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

inline void RunEventLoop(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

}  // namespace ztBench
