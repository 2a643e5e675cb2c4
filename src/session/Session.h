#pragma once
#include "common/SessionSettings.h"
#include "drivers/Driver.h"
#include "session/ControlRules.h"
#include "session/History.h"
#include "session/Screen.h"
#include "session/SessionDriverFactory.h"
#include "session/SessionFile.h"
#include "session/SessionHost.h"
#include "session/SessionLink.h"
#include "session/SessionTransfer.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>

// One terminal session without its window: the screen and history, keys,
// commands and clicks, over a link (the driver, connect, the data pump,
// reconnect), a file (settings, save, caption) and the transfer in progress.
// What a window shows is kept here as plain state and announced by the
// signals below; the window only draws it and forwards the user's input.
class ztSession : public QObject, private ztSessionLinkEvents, private ztSessionTransferEvents {
  Q_OBJECT
 public:
  static constexpr int kMaxBytesPerTick = ztSessionLink::kMaxBytesPerTick;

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
  void Connect() { link_->Connect(file_.Settings(), file_.FileName()); }
  void Disconnect() { link_->Disconnect(); }
  // False when nothing was saved (cancelled dialog or a write error).
  bool Save() { return file_.Save(link_->Current()); }
  bool SaveAs() { return file_.SaveAs(link_->Current()); }
  // The close rule: asks about unsaved changes; false keeps the session.
  bool CanClose() { return file_.CanClose(link_->Current()); }
  // The close question asked ahead of closing; see ztSessionFile.
  bool AskBeforeClose() { return file_.AskBeforeClose(link_->Current()); }
  void AskAgainBeforeClose() { file_.AskAgain(); }

  void StartYmodemSend(const QString& fileName);
  void StartYmodemReceive(const QString& folder);
  void StartRedirect(int tcpPort);
  // The Abort button of the progress panel.
  void AbortTransfer();

  // While paused the pump reads nothing: a tool that talks to the logger
  // through the driver (Modbus) reads the answers itself.
  void PausePump(bool paused) { link_->Pause(paused); }
  bool PumpPaused() const { return link_->Paused(); }
  // One tick of the data pump, of the reconnect timer, of a connect in progress.
  void PumpStep() { link_->PumpStep(); }
  // The pump timer's event: one tick, and the ticks the timer missed while
  // bytes keep coming (up to kMaxCatchUpTicks: a frame of a shown window
  // takes a few milliseconds under X).
  void PumpTimerFired() { link_->PumpTimerFired(); }
  static constexpr int kMaxCatchUpTicks = ztSessionLink::kMaxCatchUpTicks;
  void ReconnectStep() { link_->ReconnectStep(); }
  void ConnectStep() { link_->ConnectStep(); }
  // After a reboot or power-down text the logger is given 1.5 s before the
  // first reconnect try; the event loop turns meanwhile. One step of that wait.
  void SettleStep() { link_->SettleStep(); }
  static constexpr qint64 kSettleMs = ztSessionLink::kSettleMs;
  bool Settling() const { return link_->Settling(); }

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

  ztSessionSettings& Settings() { return file_.Settings(); }
  const ztSessionSettings& Settings() const { return file_.Settings(); }
  // Null while the driver is being opened on a worker: it belongs to the
  // worker until the open returns.
  ztDriver* Driver() const { return link_->Driver(); }
  ztScreen& Screen() { return screen_; }
  const ztScreen& Screen() const { return screen_; }
  const ztHistory& History() const { return history_; }
  int TransferKind() const { return transfer_.Kind(); }
  unsigned DisplayMode() const { return displayMode_; }
  bool Connected() const { return link_->Connected(); }
  bool Linked() const { return link_->Linked(); }
  bool Ready() const { return ready_; }
  bool SerialPort() const { return link_->SerialPort(); }
  bool Emulated() const { return emulated_; }
  bool SecureTunnel() const { return secureTunnel_; }
  bool Cancelled() const { return file_.Cancelled(); }
  bool Modified() const { return file_.Modified(); }
  void SetModified(bool m) { file_.SetModified(m); }
  const QByteArray& SerialNumber() const { return link_->SerialNumber(); }
  // The password kept aside at connect, for a reconnect.
  const QByteArray& Password() const { return link_->Password(); }
  const QString& FileName() const { return file_.FileName(); }
  bool Connecting() const { return link_->Connecting(); }
  bool PumpRunning() const { return link_->PumpRunning(); }
  // The pump rests on the driver's descriptor while nothing arrives.
  bool PumpResting() const { return link_->PumpResting(); }
  bool ReconnectPending() const { return link_->ReconnectPending(); }

  // What the window shows.
  const QString& Caption() const { return file_.Caption(); }
  const QString& StatusLine() const { return link_->Status(); }
  const QString& ErrorLine() const { return error_; }
  // The error line holds a note, not a failure (shown without the red).
  bool ErrorLineIsNotice() const { return errorIsNotice_; }
  bool TerminalEnabled() const { return terminalEnabled_; }
  bool ProgressShown() const { return transfer_.Shown(); }
  int ProgressPosition() const { return transfer_.Position(); }
  bool AbortEnabled() const { return transfer_.AbortEnabled(); }
  const QString& ProgressTitle() const { return transfer_.Title(); }

  // The logger's screen asked for an action (a YMODEM command, the bootloader
  // warning) that must not run again until the screen is cleared.
  bool ScreenActionTaken() const { return screenActionTaken_; }
  // Factory password capture: armed by the password screen, filled by typed keys.
  bool PasswordArmed() const { return passwordArmed_; }
  // Takes password as the captured one, as if typed at the password screen.
  void SetCapturedPassword(const QByteArray& password) {
    passwordArmed_ = false;
    passwordCaptured_ = true;
    capturedPassword_ = password;
  }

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
  // What the link tells.
  void LinkConnecting() override;
  void LinkDropped() override;
  void LinkCancelled() override;
  void KeepLastConnection() override { file_.WriteLastConnection(); }
  void LinkError(const QString& error) override { SetError(error); }
  void LinkChanged() override { emit StateChanged(); }
  void LinkRestored() override { screen_.Clear(); }
  void LinkClosing() override;
  void LinkEstablished() override;
  void LinkStatusScreen(const QByteArray& text) override { emit StatusScreen(text); }
  bool LinkTransferring() const override { return transfer_.Running(); }
  void LinkLostDuringTransfer(const QByteArray& error) override { transfer_.Lost(error); }
  int LinkTick() override;
  // What the transfer tells.
  void TransferTerminal(bool active) override { SetTerminalActive(active); }
  void TransferNotice(const QString& notice) override;
  void TransferChanged() override { emit StateChanged(); }

  // Save As gave the file a new name: the capture file follows it.
  void FileRenamed();
  void SetError(const QString& error);
  void StartTransfer(int kind, const QString& title, const QString& path, int port);
  int ReadIntoScreen();
  // A failed write on a serial session ends it.
  void WriteFailed();
  // The same for the last write, should the line fail it later.
  void WriteMustArrive(ztDriver& driver);
  // Tells of writes the driver took and the line never did.
  void NoteLateWriteFailures();
  ztDriver* CurrentDriver() const { return link_->Current(); }

  ztSessionHost& host_;
  ztClock* clock_;
  const bool emulated_;
  const bool secureTunnel_;
  ztSessionFile file_;
  std::unique_ptr<ztSessionLink> link_;
  ztSessionTransfer transfer_;

  ztScreen screen_;
  ztHistory history_;
  bool historyShown_ = false;
  bool received_ = false;
  bool captureFailed_ = false;
  bool ready_ = false;
  unsigned displayMode_ = ztDisplayDefault;
  bool screenActionTaken_ = false;
  bool passwordArmed_ = false;
  bool passwordCaptured_ = false;
  QByteArray capturedPassword_;
  int lateWriteFailures_ = 0;  // of the driver, as last seen

  // What the window shows.
  QString error_;
  bool errorIsNotice_ = false;
  bool terminalEnabled_ = false;
};
