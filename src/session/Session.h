#pragma once
#include "common/SessionSettings.h"
#include "drivers/Driver.h"
#include "session/ControlRules.h"
#include "session/History.h"
#include "session/Screen.h"
#include "session/SessionDriverFactory.h"
#include "session/SessionHost.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>

class QSocketNotifier;
class QTimer;

// Whether a file received by YMODEM opens by itself: log data and pictures
// only, never a connection file.
bool ztOpensAfterReceive(const QString& path);

// One terminal session without its window: the settings, the driver made from
// them, connect and disconnect, the 1 ms data pump, the 500 ms reconnect, the
// screen and history, keys, commands, clicks and transfers. What a window
// shows is kept here as plain state and announced by the signals below; the
// window only draws it and forwards the user's input.
class ztSession : public QObject {
  Q_OBJECT
 public:
  static constexpr int kMaxBytesPerTick = 1024;

  // A new session; it takes over the settings list.
  ztSession(ztSessionHost& host, bool emulated, ztScheduleList* schedule, bool secureTunnel,
            const ztSessionSettings& settings, ztSessionDriverFactory factory = {}, ztClock* clock = nullptr);
  // A session from a connection file (or an emulated logger's configuration
  // file). A TCP link or BLE file asks for its dialog first; Cancelled() tells
  // when the user said no.
  ztSession(ztSessionHost& host, bool emulated, const QString& fileName, ztSessionDriverFactory factory = {},
            ztClock* clock = nullptr);
  ~ztSession() override;

  // Loads the capture file and connects (CloseRequested when cancelled).
  void Start();
  // Starts a connect; a slow one goes on while the event loop turns.
  void Connect();
  void Disconnect();
  // False when nothing was saved (cancelled dialog or a write error).
  bool Save();
  bool SaveAs();
  // The close rule: asks about unsaved changes; false keeps the session.
  bool CanClose();

  void StartYmodemSend(const QString& fileName);
  void StartYmodemReceive(const QString& folder);
  void StartRedirect(int tcpPort);
  // The Abort button of the progress panel.
  void AbortTransfer();

  // While paused the pump reads nothing: a tool that talks to the logger
  // through the driver (Modbus) reads the answers itself.
  void PausePump(bool paused) {
    pumpPaused_ = paused;
    Wake();
  }
  bool PumpPaused() const { return pumpPaused_; }
  // One tick of the data pump, of the reconnect timer, of a connect in progress.
  void PumpStep();
  // The pump timer's event: one tick, and the ticks the timer missed while
  // bytes keep coming (up to kMaxCatchUpTicks: a frame of a shown window
  // takes a few milliseconds under X).
  void PumpTimerFired();
  static constexpr int kMaxCatchUpTicks = 8;
  void ReconnectStep();
  void ConnectStep();
  // After a reboot or power-down text the logger is given 1.5 s before the
  // first reconnect try; the event loop turns meanwhile. One step of that wait.
  void SettleStep();
  static constexpr qint64 kSettleMs = 1500;
  bool Settling() const { return settling_; }

  // Keys, commands and clicks.
  void SendCommandText(const QByteArray& text);
  void SendFunctionKey(int n);
  // A command typed into "Enter command": sent and kept as F0DATA.
  void EnterCommandText(const QByteArray& text);
  void ShowConfigMenu();
  void ShowActualValues();
  void Key(int key, Qt::KeyboardModifiers modifiers, const QString& text);
  void Paste(const QByteArray& text);
  // A click at screen position caret; returns the screen position the caret
  // goes back to, or -1 to leave it.
  int Click(int caret, bool hasSelection);
  // Whether the character at screen position caret belongs to token.
  bool ClickedOn(int caret, const QByteArray& token) const;
  // Bytes to the logger (without flushing unless asked). False when not
  // connected or the write failed.
  bool SendBytes(const QByteArray& bytes, bool flush = false);

  // Screen and history.
  void SetDisplayMode(unsigned mode);
  void RefreshScreen();
  void AddHistoryLine(const QByteArray& line);
  void FlushHistory();
  // Entries wait while the History page is shown.
  void SetHistoryShown(bool shown);
  void SetTerminalActive(bool active);

  // The flags the main window's command rules read.
  void FillState(ztActiveWindowState& state) const;

  ztSessionSettings& Settings() { return settings_; }
  const ztSessionSettings& Settings() const { return settings_; }
  // Null while the driver is being opened on a worker: it belongs to the
  // worker until the open returns.
  ztDriver* Driver() const { return connector_ && connector_->OpenOnWorker() ? nullptr : driver_.get(); }
  ztScreen& Screen() { return screen_; }
  const ztScreen& Screen() const { return screen_; }
  const ztHistory& History() const { return history_; }
  int TransferKind() const { return transferKind_; }
  unsigned DisplayMode() const { return displayMode_; }
  bool Connected() const { return connected_; }
  bool Linked() const { return linked_; }
  bool Ready() const { return ready_; }
  bool SerialPort() const { return serialPort_; }
  bool Emulated() const { return emulated_; }
  bool SecureTunnel() const { return secureTunnel_; }
  bool Cancelled() const { return cancelled_; }
  bool Modified() const { return modified_; }
  void SetModified(bool m) { modified_ = m; }
  const QByteArray& SerialNumber() const { return serialNumber_; }
  // The password kept aside at connect, for a reconnect.
  const QByteArray& Password() const { return password_; }
  const QString& FileName() const { return fileName_; }
  bool Connecting() const { return connector_ != nullptr && !reconnecting_; }
  bool PumpRunning() const;
  // The pump rests on the driver's descriptor while nothing arrives.
  bool PumpResting() const { return resting_; }
  bool ReconnectPending() const;

  // What the window shows.
  const QString& Caption() const { return caption_; }
  const QString& StatusLine() const { return status_; }
  const QString& ErrorLine() const { return error_; }
  // The error line holds a note, not a failure (shown without the red).
  bool ErrorLineIsNotice() const { return errorIsNotice_; }
  bool TerminalEnabled() const { return terminalEnabled_; }
  bool ProgressShown() const { return progressShown_; }
  int ProgressPosition() const { return progress_; }
  bool AbortEnabled() const { return abortEnabled_; }
  const QString& ProgressTitle() const { return progressTitle_; }

  bool ScreenActionTaken = false;
  // Factory password capture: armed by the password screen, filled by typed keys.
  bool PasswordArmed = false;
  bool PasswordCaptured = false;
  QByteArray CapturedPassword;

  // The caption a file name gives: without folder, and without ".ZTC" when
  // the extension is exactly that.
  static QString CaptionOf(const QString& fileName);
  // fileName with its extension replaced by ext (".cap", ".jpg").
  static QString SideFile(const QString& fileName, const char* ext);

 signals:
  // Caption, status, error, progress or the terminal's enabled state changed.
  void StateChanged();
  // The screen text or its cursor changed.
  void ScreenChanged();
  // A pending tunnel link shows its status text in place of the screen.
  void StatusScreen(const QByteArray& text);
  // Entries went to the History page (removedFront lines dropped at its top).
  void HistoryFlushed(const ztHistory::FlushResult& result);
  // The History page was loaded anew (capture file).
  void HistoryReloaded();
  // The terminal became active: it may take the keyboard focus.
  void TerminalActivated();
  // The Terminal page should be shown.
  void TerminalPageWanted();
  // The session cannot go on (cancelled dialog): its window closes.
  void CloseRequested();

 private:
  void Init();
  void ShowNotConnected(const QByteArray& error);
  void SetStatus(const QString& status);
  void SetError(const QString& error);
  void WriteLastConnection();
  void StartTransferKind(int kind, const QString& title, const QString& path, int port);
  void ShowProgress(const QString& title, bool show);
  void StepTransfer();
  int ReadIntoScreen();
  // Gives up a connect in progress (the driver may go with its worker).
  void CancelConnect();
  void ConnectFinished(ztDriverConnector::State state);
  // A failed write on a serial session ends it.
  void WriteFailed();
  // Idle ticks: after a run of them the pump waits for the driver's
  // descriptor instead of waking every millisecond.
  void CountIdleTick(bool idle);
  void Rest(int fd);
  void StartSettling(bool reconnect);
  void StopSettling();
  // Back to ticking (bytes arrived, something was written, a transfer starts).
  void Wake();
  void StopResting();
  qint64 Now() { return clock_->NowMs(); }

  ztSessionHost& host_;
  ztSessionDriverFactory factory_;
  ztClock* clock_;
  QTimer* pumpTimer_ = nullptr;
  QTimer* reconnectTimer_ = nullptr;
  QTimer* connectTimer_ = nullptr;
  QTimer* settleTimer_ = nullptr;
  qint64 settleUntilMs_ = 0;
  bool settling_ = false;
  bool reconnectAfterSettling_ = false;
  std::unique_ptr<ztDriverConnector> connector_;
  bool reconnecting_ = false;

  ztScreen screen_;
  ztHistory history_;
  bool historyShown_ = false;
  bool received_ = false;
  bool inPump_ = false;
  int tickBytes_ = 0;          // bytes the last tick put on the screen
  qint64 tickClockMs_ = -1;    // when the last tick made by the timer was due
  bool resting_ = false;
  int idleTicks_ = 0;
  QSocketNotifier* readyNotifier_ = nullptr;
  QTimer* restTimer_ = nullptr;  // a slow tick while resting, for what no descriptor tells
  bool pumpPaused_ = false;
  bool captureFailed_ = false;
  QByteArray description_;
  static constexpr qint64 kIdleTimeoutMs = 365LL * 24 * 3600 * 1000;
  static constexpr qint64 kTransferTimeoutMs = 30000;
  qint64 transferTimeoutMs_ = kIdleTimeoutMs;
  qint64 lastProgressMs_ = 0;
  bool secureTunnel_ = false;
  QByteArray serialNumber_;
  bool connected_ = false;
  bool linked_ = false;
  std::unique_ptr<ztDriver> driver_;
  bool emulated_ = false;
  bool serialPort_ = false;
  bool ready_ = false;
  bool cancelled_ = false;
  bool modified_ = false;
  QByteArray password_;
  ztSessionSettings settings_;
  QString fileName_;
  int transferKind_ = ztTransferNone;
  unsigned displayMode_ = 5;
  QString transferTitle_;  // "Sending file by yModem", for the failure texts
  ztScheduleList* schedule_ = nullptr;
  int disconnects_ = 0;  // lets a pump tick notice a disconnect it caused

  // What the window shows.
  QString caption_;
  QString status_ = QStringLiteral("-");
  QString error_;
  bool errorIsNotice_ = false;
  bool terminalEnabled_ = false;
  bool progressShown_ = false;
  int progress_ = 0;
  qint64 transferDone_ = 0;  // the engine's byte count at the last step
  bool abortEnabled_ = false;
  QString progressTitle_;
};
