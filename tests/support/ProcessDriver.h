#pragma once
#include "drivers/Driver.h"

#include <QString>
#include <QStringList>

#include <sys/types.h>

// A driver whose link is a child process's stdin and stdout (for example
// lrzsz sb or rb). Open starts the program; Close ends it by its process id.
// Reads never wait; the end of the child's output is a lost link.
class ztProcessDriver : public ztDriver {
 public:
  ztProcessDriver(QString program, QStringList args, QString workDir = QString(), QString stderrFile = QString());
  ~ztProcessDriver() override;

  bool Open() override;
  int ReadByte(uint8_t& byte) override;
  bool Write(const uint8_t* data, int count) override;
  using ztDriver::Write;
  int Poll() override;
  void Close() override;

  // Waits for the child to end by itself: its exit code, or -1 (still
  // running after ms, or ended by a signal).
  int WaitForExit(int ms);
  pid_t Pid() const { return pid_; }

 private:
  bool Fill();
  void Reap(bool force);

  QString program_;
  QStringList args_;
  QString workDir_;
  QString stderrFile_;
  pid_t pid_ = -1;
  int exitCode_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  bool ended_ = false;
  uint8_t buf_[16384];
  int have_ = 0;
  int pos_ = 0;
};
