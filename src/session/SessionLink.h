#pragma once
#include "common/SessionSettings.h"
#include "drivers/Driver.h"
#include "session/SessionDriverFactory.h"
#include "session/SessionHost.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>

class QSocketNotifier;
class QTimer;

// A driver's text as the window shows it: CR LF as one line end, 8-bit text
// as Windows-1252.
QString ztDriverText(const QByteArray& bytes);

// What a link tells the session it serves, at the moment it happens: the
// screen, the error line and transfers are the session's.
class ztSessionLinkEvents {
 public:
  virtual ~ztSessionLinkEvents() = default;
  // A connect begins; the old driver is still there.
  virtual void LinkConnecting() = 0;
  // The driver was dropped or closed: nothing is ready, no transfer runs.
  virtual void LinkDropped() = 0;
  // The connection dialog was cancelled: the session cannot go on.
  virtual void LinkCancelled() = 0;
  // The settings a connect uses become the last connection.
  virtual void KeepLastConnection() = 0;
  // The error line changes (cleared with an empty text).
  virtual void LinkError(const QString& error) = 0;
  // The status line or the link's flags changed.
  virtual void LinkChanged() = 0;
  // A reconnect after a reboot is through: the screen starts empty.
  virtual void LinkRestored() = 0;
  // A disconnect begins, the driver (if any) still open: the terminal and any
  // transfer are given up.
  virtual void LinkClosing() = 0;
  // The logger's link is up: the terminal opens.
  virtual void LinkEstablished() = 0;
  // A pending tunnel shows its status text in place of the screen.
  virtual void LinkStatusScreen(const QByteArray& text) = 0;
  // The link was lost while a transfer ran; the link is closed by now and
  // the transfer given up.
  virtual void LinkLostDuringTransfer(const QByteArray& error) = 0;
  // A transfer runs: the pump steps it instead of filling the screen.
  virtual bool LinkTransferring() const = 0;
  // One tick's work on the link: a transfer step or bytes to the screen.
  // Returns the bytes put on the screen.
  virtual int LinkTick() = 0;
};

// The connection's life: the driver made from the settings, connect (a slow
// one goes on while the event loop turns), disconnect, the 500 ms reconnect
// after a reboot, the 1 ms data pump and its rest on the driver's descriptor,
// and the status line that follows all of it.
class ztSessionLink : public QObject {
 public:
  static constexpr int kMaxBytesPerTick = 1024;
  static constexpr int kMaxCatchUpTicks = 8;
  static constexpr qint64 kSettleMs = 1500;

  ztSessionLink(ztSessionHost& host, ztSessionLinkEvents& events, bool emulated, bool secureTunnel,
                ztScheduleList* schedule, ztSessionDriverFactory factory, ztClock* clock);
  // Tells the logger the session ends and closes the driver.
  ~ztSessionLink() override;

  // Makes a new driver from settings (their password is taken out and kept)
  // and starts connecting it; fileName is an emulated logger's configuration.
  void Connect(ztSessionSettings& settings, const QString& fileName);
  void ConnectStep();
  void Disconnect();
  void ReconnectStep();

  // One tick of the data pump.
  void PumpStep();
  // The pump timer's event: one tick, and the ticks the timer missed while
  // bytes keep coming (up to kMaxCatchUpTicks).
  void PumpTimerFired();
  void Pause(bool paused) {
    pumpPaused_ = paused;
    Wake();
  }
  bool Paused() const { return pumpPaused_; }
  // Back to ticking (bytes arrived, something was written, a transfer starts).
  void Wake();

  // After a reboot or power-down text the logger is given kSettleMs before
  // the first reconnect try (none after a power-down).
  void Settle(bool reconnect);
  void SettleStep();
  bool Settling() const { return settling_; }

  // Null while the driver is being opened on a worker.
  ztDriver* Driver() const { return connector_ && connector_->OpenOnWorker() ? nullptr : driver_.get(); }
  // The driver whatever its state, for the session's own use.
  ztDriver* Current() const { return driver_.get(); }
  bool Connected() const { return connected_; }
  bool Linked() const { return linked_; }
  bool SerialPort() const { return serialPort_; }
  bool Connecting() const { return connector_ != nullptr && !reconnecting_; }
  bool PumpRunning() const;
  bool PumpResting() const { return resting_; }
  bool ReconnectPending() const;
  const QByteArray& SerialNumber() const { return serialNumber_; }
  const QByteArray& Password() const { return password_; }
  const QString& Status() const { return status_; }

 private:
  // Gives up a connect in progress (the driver may go with its worker).
  void CancelConnect();
  void ConnectFinished(ztDriverConnector::State state);
  void ShowNotConnected(const QByteArray& error);
  QString StatusText(const char* state) const;
  // Idle ticks: after a run of them the pump waits for the driver's
  // descriptor instead of waking every millisecond.
  void CountIdleTick(bool idle);
  // held: the driver holds output back, and the descriptor's writability
  // (the line taking bytes again) ends the rest too.
  void Rest(int fd, bool held);
  void StopResting();
  void StopSettling();
  qint64 Now() { return clock_->NowMs(); }

  ztSessionHost& host_;
  ztSessionLinkEvents& events_;
  ztSessionDriverFactory factory_;
  ztClock* clock_;
  const bool emulated_;
  const bool secureTunnel_;
  ztScheduleList* const schedule_;

  QTimer* pumpTimer_ = nullptr;
  QTimer* reconnectTimer_ = nullptr;
  QTimer* connectTimer_ = nullptr;
  QTimer* settleTimer_ = nullptr;
  qint64 settleUntilMs_ = 0;
  bool settling_ = false;
  bool reconnectAfterSettling_ = false;
  std::unique_ptr<ztDriverConnector> connector_;
  bool reconnecting_ = false;
  std::unique_ptr<ztDriver> driver_;

  bool inPump_ = false;
  int tickBytes_ = 0;        // bytes the last tick put on the screen
  qint64 tickClockMs_ = -1;  // when the last tick made by the timer was due
  bool resting_ = false;
  int idleTicks_ = 0;
  QSocketNotifier* readyNotifier_ = nullptr;
  QSocketNotifier* writableNotifier_ = nullptr;  // only while output is held
  QTimer* restTimer_ = nullptr;  // a slow tick while resting, for what no descriptor tells
  bool pumpPaused_ = false;
  int disconnects_ = 0;  // lets a pump tick notice a disconnect it caused

  QByteArray description_;
  QByteArray serialNumber_;
  QByteArray password_;
  bool connected_ = false;
  bool linked_ = false;
  bool serialPort_ = false;
  QString status_ = QStringLiteral("-");
};
