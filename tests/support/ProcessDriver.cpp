/*
 * Implements the driver interface over a child process, with one pipe to its stdin and one from
 * its stdout. Open spawns the program. Fill refills a 16 KiB buffer with one non-blocking read,
 * and ReadByte and Poll both rely on it. Both report 1 for data, 0 for nothing yet, and -1 once
 * the output has ended or the driver is closed. Close shuts both pipes and reaps without force.
 * The destructor then forces the end: SIGTERM, about 3 s of polling, then SIGKILL.
 */
#include "support/ProcessDriver.h"

#include "support/Spawn.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

ztProcessDriver::ztProcessDriver(QString program, QStringList args, QString workDir, QString stderrFile)
    : program_(std::move(program)), args_(std::move(args)), workDir_(std::move(workDir)),
      stderrFile_(std::move(stderrFile)) {}

ztProcessDriver::~ztProcessDriver() {
  // Closing the pipes first lets a child that reads stdin see its end. Reap(true) then stops it
  // only if it is still running.
  if (open_) ztProcessDriver::Close();
  Reap(true);
}

bool ztProcessDriver::Open() {
  if (open_) return true;
  // A write after the child ended must fail, not end this process.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    LastError = "pipe failed";
    return false;
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    LastError = "pipe failed";
    return false;
  }
  ztTest::SpawnOptions how{program_, args_, workDir_};
  how.in = in[0];
  how.out = out[1];
  // With no stderrFile, the child's stderr goes to /dev/null, since err stays -1.
  how.errFile = stderrFile_;
  const pid_t pid = ztTest::Spawn(how);
  if (pid < 0) {
    LastError = "spawn failed";
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    return false;
  }
  ::close(in[0]);
  ::close(out[1]);
  toChild_ = in[1];
  fromChild_ = out[0];
  ::fcntl(fromChild_, F_SETFL, ::fcntl(fromChild_, F_GETFL) | O_NONBLOCK);
  pid_ = pid;
  exitCode_ = -1;
  ended_ = false;
  // The read buffer starts empty, so no bytes from an earlier child are served.
  have_ = pos_ = 0;
  open_ = true;
  return true;
}

bool ztProcessDriver::Fill() {
  // Buffered bytes are served first. Zero bytes read, or an error other than EAGAIN or EINTR,
  // marks the output as ended for good.
  if (pos_ < have_) return true;
  if (ended_ || fromChild_ < 0) return false;
  ssize_t n = ::read(fromChild_, buf_, sizeof buf_);
  if (n > 0) {
    have_ = int(n);
    pos_ = 0;
    return true;
  }
  if (n == 0 || (errno != EAGAIN && errno != EINTR)) ended_ = true;
  return false;
}

int ztProcessDriver::ReadByte(uint8_t& byte) {
  if (!open_) return -1;
  if (!Fill()) return ended_ ? -1 : 0;
  byte = buf_[pos_++];
  return 1;
}

bool ztProcessDriver::Write(const uint8_t* data, int count) {
  if (!open_ || toChild_ < 0) return false;
  while (count > 0) {
    // The pipe stays blocking, so this waits until the child takes the data. A child that has
    // ended gives an error, which returns false.
    ssize_t n = ::write(toChild_, data, size_t(count));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    count -= int(n);
  }
  return true;
}

int ztProcessDriver::Poll() {
  if (!open_) return -1;
  // Fill keeps the byte in the buffer, so polling consumes nothing.
  if (Fill()) return 1;
  return ended_ ? -1 : 0;
}

void ztProcessDriver::Close() {
  if (toChild_ >= 0) ::close(toChild_);
  if (fromChild_ >= 0) ::close(fromChild_);
  toChild_ = fromChild_ = -1;
  Reap(false);
  ztDriver::Close();
}

// Without force, this only checks whether the child has ended and leaves pid_ set while it runs.
// With force, it sends SIGTERM, polls 300 times 10 ms apart, then sends SIGKILL and waits without
// limit. An end by signal gives exit code -1.
void ztProcessDriver::Reap(bool force) {
  if (pid_ <= 0) return;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0 && force) {
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 300 && r == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      r = ::waitpid(pid_, &status, WNOHANG);
    }
    if (r == 0) {
      ::kill(pid_, SIGKILL);
      r = ::waitpid(pid_, &status, 0);
    }
  }
  if (r == pid_) {
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
  }
}

int ztProcessDriver::WaitForExit(int ms) {
  // With ms 0 or less, the loop body never runs, so a running child gives -1 without being
  // checked.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
    Reap(false);
    if (pid_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pid_ > 0 ? -1 : exitCode_;
}
