#pragma once
#include "common/DefaultPorts.h"
#include "fleet/UploadRun.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

class ztClock;
class ztDriverConnector;
class ztDriverTCP;

// One TCP upload run through a data collector that speaks the tunnel link
// protocol, stepped by the dialog's transfer timer. First a probe: a link
// request (command 2) for the first logger, which the collector must accept
// within 4 s. Then per logger a new link whose login announces the upload
// (command 8 firmware, 7 configuration) with the file's size and name, the
// file in 1400-byte pieces (one per tick), and the collector's "ACK" line
// before the next logger. Connecting is stepped too, the name lookup and
// connect on a worker thread, so no tick holds the window.
// No widgets: the dialog turns states, counts and texts into its controls.
class ztTcpUpload : public ztUploadRun {
 public:
  struct Settings {
    QByteArray host;
    int port = ztPorts::kLoggerTcp;
    QByteArray user, password;
    bool encryption = false;  // configuration mode only
    bool firmware = true;
    QByteArray fileName;  // the login NAME: the file's name without folder
    qint64 limitMs = 4000;
  };
  enum class State { Idle, Probing, WaitingAccept, Transferring, Completed, Failed };
  // What a logger's link is doing, for the status line and the cursor.
  enum class Phase { None, Connecting, Sending, WaitingAck };

  static constexpr int kPieceSize = 1400;
  // A piece is held back while this much of the earlier ones still waits
  // for the socket, so a slow collector does not pile the file up in memory.
  static constexpr int kMaxQueued = 64 * 1024;

  ztTcpUpload();
  explicit ztTcpUpload(ztClock& clock);
  ~ztTcpUpload() override;
  ztTcpUpload(const ztTcpUpload&) = delete;
  ztTcpUpload& operator=(const ztTcpUpload&) = delete;

  // Begins the probe; serialNumbers are the run's loggers as typed (blanks
  // around them are dropped for the links). False (FailText) when nothing
  // can start.
  bool Start(const Settings& settings, const QStringList& serialNumbers, const QByteArray& data);
  // One step of the run; the state afterwards.
  State Tick();
  // Closes the link in progress; the state stays as it was.
  void Stop() override;

  State GetState() const { return state_; }
  Phase GetPhase() const { return phase_; }
  // The status line: the probe's last status text while probing, the
  // failure text after a failure.
  QString StatusLine() const { return statusLine_; }
  QString FailText() const override { return failText_; }
  // The message box that follows a failure, when there is one.
  QString MessageText() const override { return messageText_; }
  // The collector accepted the probe (the run may have ended since).
  bool Accepted() const { return accepted_; }
  // Loggers whose file was acknowledged, from the first.
  int DoneCount() const override { return done_; }
  // The logger in progress, -1 before the first.
  int RunIndex() const override { return runIndex_; }
  int Progress() const override { return progress_; }
  int ProgressMax() const override { return progressMax_; }
  // Waiting for the collector (the hourglass).
  bool Waiting() const override;

  // The window's view: the probe's status while probing, what a logger's
  // link is doing while transferring, the failure (shown before its
  // message box).
  Outcome Step() override { return OutcomeOf(Tick()); }
  bool Connected() const override { return accepted_; }
  QString StatusText() const override;

  // The link of the probe or of the logger in progress (tests).
  ztDriverTCP* Driver() const { return driver_.get(); }

 private:
  void NewDriver(const QByteArray& serialNumber, int command, int size);
  void DropDriver();
  void Fail(const QString& text, const QString& message = QString());
  void ServerAbort(const QString& message);
  void TickProbe();
  void TickAccept();
  void TickLogger();

  ztClock& clock_;
  Settings settings_;
  QStringList serials_;
  QByteArray data_;
  std::unique_ptr<ztDriverTCP> driver_;
  std::unique_ptr<ztDriverConnector> connector_;
  State state_ = State::Idle;
  Phase phase_ = Phase::None;
  QString statusLine_;
  QString failText_;
  QString messageText_;
  qint64 waitStart_ = 0;
  bool accepted_ = false;
  bool nextLogger_ = true;
  int runIndex_ = -1;
  int done_ = 0;
  qsizetype written_ = 0;
  int progress_ = 0;
  int progressMax_ = 0;
};
