/*
 * Starts child processes with posix_spawnp and sets up their streams, environment and working
 * folder. Reap polls waitpid until the child ends or time runs out, and StopChild builds on it to
 * escalate from SIGTERM to SIGKILL. MemoryFile and ReadAllFrom provide unnamed in-memory files for
 * a child's input and output. Run joins these: three memory files, one spawn, a bounded wait, a
 * forced stop past the limit, then both outputs read back from offset 0.
 */
#include "support/Spawn.h"

#include <QElapsedTimer>
#include <QFile>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace ztTest {

namespace {

// The pointers point into store, so store must outlive the returned vector. The trailing nullptr
// ends the argv or envp list.
std::vector<char*> Pointers(std::vector<QByteArray>& store) {
  std::vector<char*> p;
  for (QByteArray& s : store) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

}  // namespace

pid_t Spawn(const SpawnOptions& s) {
  const QByteArray prog = QFile::encodeName(s.program);
  std::vector<QByteArray> args{prog};
  for (const QString& a : s.args) args.push_back(a.toLocal8Bit());
  std::vector<QByteArray> env;
  for (const QString& e : s.env) env.push_back(e.toLocal8Bit());
  // Overrides come first. An inherited variable is then kept only if no override starts with its
  // "NAME=". For example, "LANG=C" in env drops the inherited LANG.
  for (char** e = environ; *e; ++e) {
    const QByteArray v(*e);
    const QByteArray name = v.left(v.indexOf('=') + 1);
    bool replaced = false;
    for (const QString& o : s.env) replaced = replaced || o.toLocal8Bit().startsWith(name);
    if (!replaced) env.push_back(v);
  }
  std::vector<char*> argv = Pointers(args), envp = Pointers(env);
  const QByteArray errFile = QFile::encodeName(s.errFile), dir = QFile::encodeName(s.workDir);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // In the child, dup2 clears close-on-exec on the target, so O_CLOEXEC descriptors still arrive
  // as 0, 1 and 2.
  auto stream = [&](int fd, int target, int flags) {
    if (fd >= 0)
      posix_spawn_file_actions_adddup2(&fa, fd, target);
    else
      posix_spawn_file_actions_addopen(&fa, target, "/dev/null", flags, 0);
  };
  stream(s.in, 0, O_RDONLY);
  stream(s.out, 1, O_WRONLY);
  // errFile takes priority over err and is created with mode 0600.
  if (!errFile.isEmpty())
    posix_spawn_file_actions_addopen(&fa, 2, errFile.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  else
    stream(s.err, 2, O_WRONLY);
  // File actions run in the order they were added. A relative errFile is therefore opened in our
  // folder, before the change to workDir.
  if (!dir.isEmpty()) posix_spawn_file_actions_addchdir_np(&fa, dir.constData());

  // The tests ignore SIGPIPE; the child gets the default back, and no
  // blocked signals.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, pipe;
  sigemptyset(&none);
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &pipe);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  // posix_spawnp searches PATH when the program has no '/', and it returns an error number instead
  // of setting errno.
  const int rc = ::posix_spawnp(&pid, prog.constData(), &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// The child is checked at least once, even with ms 0. A waitpid error other than EINTR, such as
// the pid not being our child, counts as ended with exit code -1.
bool Reap(pid_t pid, int ms, int& exitCode) {
  QElapsedTimer t;
  t.start();
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return true;
    }
    if (r < 0 && errno != EINTR) {
      exitCode = -1;
      return true;
    }
    if (t.elapsed() >= ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// After SIGKILL, the wait has no limit, so the pid is always reaped on return.
void StopChild(pid_t pid, int graceMs) {
  if (pid <= 0) return;
  int code;
  ::kill(pid, SIGTERM);
  if (Reap(pid, graceMs, code)) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

int MemoryFile(const QByteArray& data) {
  const int fd = ::memfd_create("zt-child", MFD_CLOEXEC);
  if (fd < 0) return -1;
  for (qint64 done = 0; done < data.size();) {
    const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    done += n;
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

// pread leaves the shared offset alone, so where the child's writes left it does not matter.
// Reading continues until pread returns 0 or fails.
QByteArray ReadAllFrom(int fd, qint64 from) {
  QByteArray out;
  if (fd < 0) return out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, off_t(from + out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, qsizetype(n));
  }
}

RunResult Run(const QString& program, const QStringList& args, const QByteArray& input, int ms,
              const QStringList& env, const QString& workDir) {
  RunResult r;
  SpawnOptions s(program, args, workDir);
  s.env = env;
  // Should a memory file fail, nothing is spawned and the result stays unfinished with empty
  // output.
  s.in = MemoryFile(input);
  s.out = MemoryFile();
  s.err = MemoryFile();
  if (s.in >= 0 && s.out >= 0 && s.err >= 0) {
    const pid_t pid = Spawn(s);
    if (pid > 0) {
      r.finished = Reap(pid, ms, r.exitCode);
      // After a timeout, finished stays false and exitCode keeps its -1. The output collected up
      // to the stop is still read below.
      if (!r.finished) StopChild(pid);
    }
    r.out = ReadAllFrom(s.out);
    r.err = ReadAllFrom(s.err);
  }
  for (int fd : {s.in, s.out, s.err})
    if (fd >= 0) ::close(fd);
  return r;
}

}  // namespace ztTest
