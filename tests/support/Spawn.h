#pragma once
#include "support/Peer.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <sys/types.h>
#include <utility>

// Child processes for the tests, all started by posix_spawn: no code of ours
// runs between the clone and the exec. QProcess clones with our memory shared
// and runs ThreadSanitizer's fork hooks in it, which leaves the sanitizer
// ignoring this process's synchronisation for the rest of the run.
namespace ztTest {

struct SpawnOptions {
  SpawnOptions(QString program_, QStringList args_ = QStringList(), QString workDir_ = QString())
      : program(std::move(program_)), args(std::move(args_)), workDir(std::move(workDir_)) {}
  QString program;   // looked up on PATH unless it holds a '/'
  QStringList args;
  QString workDir;   // empty: ours
  QStringList env;   // NAME=value, over our environment
  int in = -1;       // descriptors that become 0, 1 and 2 (-1: /dev/null)
  int out = -1;
  int err = -1;
  QString errFile;   // if set, stderr goes to this file, created or emptied
};

// The child's process id, or -1 if it did not start.
pid_t Spawn(const SpawnOptions& how);

// Whether pid has ended (it is then reaped, exitCode -1 if a signal ended
// it), waiting up to ms for that.
bool Reap(pid_t pid, int ms, int& exitCode);

// Ends pid by its process id: SIGTERM, up to graceMs to end, then SIGKILL.
void StopChild(pid_t pid, int graceMs = 3000);

// A descriptor of an unnamed file in memory (close-on-exec), holding data.
int MemoryFile(const QByteArray& data = QByteArray());
// Everything in a file descriptor from its start.
QByteArray ReadAllFrom(int fd, qint64 from = 0);

struct RunResult {
  bool finished = false;  // started, and ended within the limit
  int exitCode = -1;      // -1 also when a signal ended it
  QByteArray out, err;
};
// Runs a program to its end with input on its stdin; stopped by its process
// id past ms.
RunResult Run(const QString& program, const QStringList& args, const QByteArray& input = QByteArray(),
              int ms = kWaitMs, const QStringList& env = QStringList(), const QString& workDir = QString());

}  // namespace ztTest
