/*
 * Ties one logger session together. ztSessionFile holds the settings and the capture file name,
 * ztSessionLink owns the connection and reports through the Link* methods, transfer_ runs YMODEM
 * transfers and redirects, and screen_ and history_ take the received bytes. Each link tick either
 * steps a running transfer or reads bytes into the screen; completed lines go to the history, then
 * the screen recognisers run and RefreshScreen carries out their actions. Keys, commands, clicks
 * and pastes go the other way through CurrentDriver after waking the link, and changes reach the
 * window through StateChanged and host_.UpdateControls.
 */
#include "session/Session.h"

#include "session/ClickNavigator.h"
#include "session/CommandSyntax.h"
#include "session/KeyMap.h"

#include <QDateTime>

namespace {
constexpr uint8_t kCR = 0x0D;
}  // namespace

// Without a clock the steady clock is used.
ztSession::ztSession(ztSessionHost& host, bool emulated, ztScheduleList* schedule, bool secureTunnel,
                     const ztSessionSettings& settings, ztSessionDriverFactory factory, ztClock* clock)
    : host_(host),
      clock_(clock ? clock : &ztSteadyClock()),
      emulated_(emulated),
      secureTunnel_(secureTunnel),
      file_(host, this, [this] { FileRenamed(); }, emulated, secureTunnel),
      link_(std::make_unique<ztSessionLink>(host, static_cast<ztSessionLinkEvents&>(*this), emulated, secureTunnel,
                                            schedule, std::move(factory), clock_)),
      transfer_(host, this, *this, *clock_) {
  // A new session starts from the given settings; the constructor below opens a named file instead
  // and points the history at its capture file.
  file_.New(settings);
}

ztSession::ztSession(ztSessionHost& host, bool emulated, const QString& fileName, ztSessionDriverFactory factory,
                     ztClock* clock)
    : host_(host),
      clock_(clock ? clock : &ztSteadyClock()),
      emulated_(emulated),
      secureTunnel_(false),
      file_(host, this, [this] { FileRenamed(); }, emulated, false),
      link_(std::make_unique<ztSessionLink>(host, static_cast<ztSessionLinkEvents&>(*this), emulated, false, nullptr,
                                            std::move(factory), clock_)),
      transfer_(host, this, *this, *clock_) {
  file_.Open(fileName);
  history_.SetCaptureFile(file_.CaptureFile());
}

ztSession::~ztSession() {
  // The link goes first: the driver is told and closed.
  link_.reset();
  // Lines still queued behind the History page reach the capture file.
  history_.Flush(false, true);
}

// Called by file_ when the file is renamed; giving the history the new capture name closes the old
// file.
void ztSession::FileRenamed() {
  history_.SetCaptureFile(file_.CaptureFile());
  emit StateChanged();
}

void ztSession::SetError(const QString& error) {
  error_ = error;
  errorIsNotice_ = false;
  emit StateChanged();
}

// A cancelled file dialog closes the session before anything connects. The capture file is read
// back only for a named session, and the default display mode clears the screen and runs one
// refresh before Connect.
void ztSession::Start() {
  SetTerminalActive(false);
  if (file_.Cancelled()) {
    emit CloseRequested();
    return;
  }
  if (!file_.FileName().isEmpty() && history_.LoadCapture()) emit HistoryReloaded();
  SetDisplayMode(ztDisplayDefault);
  Connect();
}

// ---- what the link tells ----

void ztSession::LinkConnecting() {
  error_.clear();
  // With the previous byte cleared, an LF received first on the new connection ends a line even if
  // the old connection stopped after a CR.
  screen_.SetPreviousByte(0);
  SetDisplayMode(ztDisplayDefault);
}

void ztSession::LinkDropped() {
  ready_ = false;
  transfer_.Drop();
}

void ztSession::LinkCancelled() {
  file_.Cancel();
  emit CloseRequested();
}

void ztSession::LinkClosing() {
  transfer_.HidePanel();
  SetTerminalActive(false);
  // A running transfer or redirect is broken off before the link goes.
  if (ztDriver* d = CurrentDriver()) transfer_.BreakOff(*d);
}

void ztSession::LinkEstablished() {
  ready_ = true;
  transfer_.Touch();
  SetTerminalActive(true);
  host_.UpdateControls(this);
}

// Returns the number of bytes read into the screen, or 0 while a transfer uses the driver; late
// write failures are checked on every tick first.
int ztSession::LinkTick() {
  NoteLateWriteFailures();
  if (!transfer_.Running()) return ReadIntoScreen();
  transfer_.Step(*CurrentDriver());
  return 0;
}

void ztSession::SetTerminalActive(bool active) {
  // The terminal is enabled only while the link is linked, whatever active says.
  terminalEnabled_ = active && link_->Linked();
  if (active) transfer_.Reset();
  host_.UpdateControls(this);
  emit StateChanged();
  // Told once the window has enabled its terminal: a disabled one cannot
  // take the keyboard.
  if (active && link_->Linked()) emit TerminalActivated();
}

// ---- transfers ----

void ztSession::StartTransfer(int kind, const QString& title, const QString& path, int port) {
  ztDriver* driver = CurrentDriver();
  // The link may have gone while the user picked the file or folder: nothing
  // would step the transfer, so it fails now with the link's reason.
  if (!driver || !link_->Connected()) {
    transfer_.Refuse(title, driver ? driver->LastError : QByteArray("Disconnected"));
    return;
  }
  link_->Wake();
  transfer_.Start(*driver, kind, title, path, port);
}

void ztSession::StartYmodemSend(const QString& fileName) {
  StartTransfer(ztTransferYModemSend, QStringLiteral("Sending file by yModem"), fileName, 0);
}

void ztSession::StartYmodemReceive(const QString& folder) {
  StartTransfer(ztTransferYModemReceive, QStringLiteral("Receiving file by yModem"), folder, 0);
}

void ztSession::StartRedirect(int tcpPort) { StartTransfer(ztTransferRedirect, QString(), QString(), tcpPort); }

void ztSession::AbortTransfer() { transfer_.Abort(CurrentDriver()); }

// A notice with the same text as the current message emits nothing; unlike SetError, the message
// is marked as a notice.
void ztSession::TransferNotice(const QString& notice) {
  if (notice == error_) return;
  error_ = notice;
  errorIsNotice_ = true;
  emit StateChanged();
}

// ---- screen and history ----

int ztSession::ReadIntoScreen() {
  // The modified flag is set only when it is not set already, and the controls are updated then.
  if (CurrentDriver()->ConfigChanged() && !file_.Modified()) {
    file_.SetModified(true);
    host_.UpdateControls(nullptr);  // Save follows the modified flag
  }
  ztDriver* driver = CurrentDriver();
  QList<QByteArray> lines;
  uint8_t b = 0;
  int got = 0;
  // Reads at most kMaxBytesPerTick bytes a tick; a ReadByte result other than 1 ends the reading.
  // A form feed clears screenActionTaken_ so the recognisers can act again on the new screen.
  for (; got < kMaxBytesPerTick; ++got) {
    if (driver->ReadByte(b) != 1) break;
    received_ = true;
    if (screen_.Put(b, &lines)) screenActionTaken_ = false;
  }
  // received_ stays set until RefreshScreen clears it, so the refresh below also follows bytes
  // read on a tick that completed no line.
  if (received_) transfer_.Touch();  // the same tick for every byte of it
  if (!lines.isEmpty()) {
    // Every line of one tick gets the same time.
    bool stamps = displayMode_ & ztDisplayTimestamps;
    QDateTime now = QDateTime::currentDateTime();
    for (const QByteArray& l : lines) history_.Add(l, stamps, now);
    FlushHistory();
  }
  if (received_) RefreshScreen();
  return got;
}

void ztSession::RefreshScreen() {
  // The recognisers work on a copy of the session flags that is written back afterwards; received_
  // is cleared and ScreenChanged emitted before any action is carried out.
  ztScreenFlags f;
  f.ready = ready_;
  f.actionTaken = screenActionTaken_;
  f.serialPort = link_->SerialPort();
  f.passwordCaptured = passwordCaptured_;
  ztScreenActions a = ztRefreshScreen(screen_, f);
  ready_ = f.ready;
  screenActionTaken_ = f.actionTaken;
  received_ = false;
  emit ScreenChanged();

  // CurrentDriver is checked on every pass, so the CRs stop if the driver is gone.
  for (int i = 0; i < a.sendCr && CurrentDriver(); ++i) CurrentDriver()->WriteByteAndFlush(kCR);
  if (a.readyChanged) host_.UpdateControls(this);
  // The logger asks for a transfer: the user names the file, the transfer
  // runs in this session.
  if (a.ymodem == ztScreenActions::YModemSend) {
    QString file = host_.AskYModemSendFile();
    if (!file.isEmpty()) StartYmodemSend(file);
  } else if (a.ymodem == ztScreenActions::YModemReceive) {
    QString folder = host_.AskYModemReceiveFolder();
    if (!folder.isEmpty()) StartYmodemReceive(folder);
  }
  // Reboot and PowerDown both disconnect; Settle is given true only for a reboot.
  switch (a.serial) {
    case ztScreenActions::Reboot:
      link_->Disconnect();
      link_->Settle(true);
      break;
    case ztScreenActions::PowerDown:
      link_->Disconnect();
      link_->Settle(false);
      break;
    case ztScreenActions::ReplayPassword:
      if (CurrentDriver()) CurrentDriver()->WriteString(capturedPassword_);
      break;
    case ztScreenActions::ArmPassword: passwordArmed_ = true; break;
    case ztScreenActions::None: break;
  }
}

void ztSession::SetDisplayMode(unsigned mode) {
  // Only the timestamp bit toggles timestamps and leaves the screen as it is; the day is reset so
  // the next stamped entry starts with a date line. Other modes keep the current timestamp bit.
  // Example: displayMode_ 5 (text and stamps) with SetDisplayMode(2) gives 6, hex with stamps, and
  // the screen is cleared.
  if (mode == ztDisplayTimestamps) {
    displayMode_ ^= ztDisplayTimestamps;
    history_.ResetDay();
    return;
  }
  displayMode_ = mode | (displayMode_ & ztDisplayTimestamps);
  screen_.SetMode(displayMode_);
  screen_.Clear();
  RefreshScreen();
}

void ztSession::AddHistoryLine(const QByteArray& line) {
  history_.Add(line, displayMode_ & ztDisplayTimestamps, QDateTime::currentDateTime());
  FlushHistory();
}

void ztSession::FlushHistory() {
  // While the History page is shown the entries stay queued.
  ztHistory::FlushResult r = history_.Flush(historyShown_);
  if (!r.captureError.isEmpty() && !captureFailed_) {
    // Said once, in the window's error line: a full disk must not bring a
    // message box for every line.
    captureFailed_ = true;
    SetError(QStringLiteral("Cannot write the capture file %1: %2").arg(history_.CaptureFile(), r.captureError));
  } else if (r.captureError.isEmpty() && r.flushed && captureFailed_ && !history_.CaptureFile().isEmpty()) {
    captureFailed_ = false;
  }
  if (r.flushed) emit HistoryFlushed(r);
}

void ztSession::SetHistoryShown(bool shown) {
  historyShown_ = shown;
  FlushHistory();
}

// ---- what the main window sees ----

void ztSession::FillState(ztActiveWindowState& st) const {
  st.modified = file_.Modified();
  st.secureTunnel = secureTunnel_;
  st.emulated = emulated_;
  st.connected = link_->Connected() || link_->Connecting();  // Disconnect gives up a connect in progress
  st.serialPort = link_->SerialPort();
  st.linked = link_->Linked();
  st.ready = ready_;
  st.terminalEnabled = terminalEnabled_;
  st.transferKind = transfer_.Kind();
  st.displayMode = int(displayMode_);
  st.settings = file_.Settings();
}

// ---- keys, commands and clicks ----

bool ztSession::SendBytes(const QByteArray& bytes, bool flush) {
  // Returns false when there is no driver or no connection; with flush, success means
  // WriteAndFlush returned 1.
  ztDriver* driver = CurrentDriver();
  if (!driver || !link_->Connected()) return false;
  link_->Wake();
  if (flush) return driver->WriteAndFlush(bytes) == 1;
  return driver->Write(bytes);
}

void ztSession::WriteFailed() {
  // Only serial sessions end on a failed write.
  if (link_->SerialPort()) link_->Disconnect();
}

void ztSession::WriteMustArrive(ztDriver& driver) {
  // A serial line may take the bytes only later; if it never does, the
  // session ends as for a write that failed at once.
  if (link_->SerialPort()) driver.EndLinkIfLastWriteFails();
}

void ztSession::NoteLateWriteFailures() {
  // Bytes the line held back until their time ran out are gone: say so.
  const int n = CurrentDriver()->LateWriteFailures();
  // An error is shown only when the count is higher than on the previous tick.
  if (n > lateWriteFailures_) SetError(ztDriverText(CurrentDriver()->LastError));
  lateWriteFailures_ = n;
}

// Command text is converted to bytes in the command syntax; empty text, no driver or an empty
// conversion sends nothing. Unlike SendBytes, this does not check that the link is connected.
void ztSession::SendCommandText(const QByteArray& text) {
  ztDriver* driver = CurrentDriver();
  if (text.isEmpty() || !driver) return;
  link_->Wake();
  QByteArray bytes = ztCommandSyntax::ToBytes(text);
  if (!bytes.isEmpty()) driver->Write(bytes);
}

void ztSession::SendFunctionKey(int n) {
  // Numbers 0..8 are accepted; F0DATA holds the last command text entered through
  // EnterCommandText.
  if (n < 0 || n > 8) return;
  SendCommandText(file_.Settings().Value("F" + QByteArray::number(n) + "DATA"));
}

void ztSession::EnterCommandText(const QByteArray& text) {
  SendCommandText(text);
  // The entered text is kept as F0DATA, which marks the file modified.
  file_.Settings().SetValue("F0DATA", text);
  file_.SetModified(true);
  host_.UpdateControls(nullptr);
}

void ztSession::ShowConfigMenu() {
  ztDriver* driver = CurrentDriver();
  // The logger sequence is sent only in the ready state and flushed at once, and then the terminal
  // page is shown.
  if (!driver || !ready_) return;
  link_->Wake();
  driver->WriteString(ztKeys::kConfigMenu);
  driver->Flush();
  emit TerminalPageWanted();
}

void ztSession::ShowActualValues() {
  ztDriver* driver = CurrentDriver();
  if (!driver || !ready_) return;
  link_->Wake();
  // The line break goes on the screen first so the values start on a new line.
  screen_.AppendRaw("\r\n");
  driver->WriteString(ztKeys::kActualValues);
  driver->Flush();
  emit TerminalPageWanted();
}

// For typed bytes, a failed write ends a serial session and skips the password capture. While
// capture is armed, each typed byte is added to the password up to and including CR; bytes after
// that CR in the same press are not captured.
void ztSession::Key(int key, Qt::KeyboardModifiers modifiers, const QString& text) {
  ztDriver* driver = CurrentDriver();
  if (!link_->Connected() || !driver) return;
  link_->Wake();
  ztKeys::KeyResult k = ztKeys::MapKey(key, modifiers, text);
  switch (k.kind) {
    case ztKeys::KeyKind::None:
      break;
    case ztKeys::KeyKind::Cursor:
      driver->WriteString(k.bytes);
      break;
    case ztKeys::KeyKind::FunctionKey:
      SendFunctionKey(k.functionKey);
      break;
    case ztKeys::KeyKind::Typed:
      if (!driver->Write(k.bytes)) {
        WriteFailed();
        return;
      }
      WriteMustArrive(*driver);
      if (passwordArmed_) {
        for (char c : k.bytes) {
          capturedPassword_ += c;
          if (c == '\r') {
            passwordArmed_ = false;
            passwordCaptured_ = true;
            break;
          }
        }
      }
      break;
  }
}

// A paste needs only a linked link, not a connected one as keys do.
void ztSession::Paste(const QByteArray& text) {
  ztDriver* driver = CurrentDriver();
  if (!driver || !link_->Linked() || text.isEmpty()) return;
  link_->Wake();
  driver->WriteString(text);
}

bool ztSession::ClickedOn(int caret, const QByteArray& token) const {
  return ztClickNavigator::ClickedOn(screen_.Text(), caret, token);
}

// Returns the screen write position for the caller to restore the caret, or -1. Each write is
// flushed; the first one that fails stops the rest, and on a serial session it ends the link.
int ztSession::Click(int caret, bool hasSelection) {
  ztDriver* driver = CurrentDriver();
  if (!driver || !link_->Connected()) return -1;
  link_->Wake();
  ztClickNavigator::Input in;
  in.screen = screen_.Text();
  in.caret = caret;
  in.hasSelection = hasSelection;
  in.cursorPos = screen_.CursorPos();
  in.screenActionTaken = screenActionTaken_;
  ztClickNavigator::Result r = ztClickNavigator::Click(in);
  screenActionTaken_ = r.screenActionTaken;
  bool ok = true;
  for (const QByteArray& w : r.writes) {
    if (driver->WriteAndFlush(w) != 1) {
      ok = false;
      break;
    }
    WriteMustArrive(*driver);
  }
  int restore = r.restoreCaret ? in.cursorPos : -1;
  if (!ok) WriteFailed();
  return restore;
}
