#include "session/Session.h"

#include "common/Paths.h"
#include "common/TextUtil.h"
#include "session/ClickNavigator.h"
#include "session/CommandSyntax.h"
#include "session/KeyMap.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>

namespace {
constexpr uint8_t kSUB = 0x1A;
constexpr uint8_t kCR = 0x0D;
// A connect step loops this long at most before the event loop gets a turn.
constexpr qint64 kConnectSliceMs = 10;
// Idle ticks in a row before the pump rests on the driver's descriptor, and
// the slow tick it keeps meanwhile.
constexpr int kIdleTicksBeforeRest = 50;
constexpr int kRestTickMs = 250;

QString ShowText(const QByteArray& bytes) {
  QByteArray t = bytes;
  t.replace("\r\n", "\n");
  return ztText::FromWin1252(t);
}
}  // namespace

bool ztOpensAfterReceive(const QString& path) {
  // Only data the operator looks at opens by itself; a received connection
  // file could point the program at any host, so it is never opened.
  static const char* const kAuto[] = {".txt", ".csv", ".jsn", ".json", ".jpg", ".jpeg"};
  QString name = QFileInfo(path).fileName();
  int dot = name.lastIndexOf('.');
  if (dot < 0) return false;
  QString ext = name.mid(dot);
  for (const char* e : kAuto)
    if (ext.compare(QLatin1String(e), Qt::CaseInsensitive) == 0) return true;
  return false;
}

QString ztSession::SideFile(const QString& fileName, const char* ext) {
  if (fileName.isEmpty()) return QString();
  QFileInfo fi(fileName);
  QString base = fi.completeSuffix().isEmpty() ? fileName : fileName.left(fileName.size() - fi.suffix().size() - 1);
  return base + QLatin1String(ext);
}

QString ztSession::CaptionOf(const QString& fileName) {
  QString name = QFileInfo(fileName).fileName();
  if (name.endsWith(QLatin1String(".ZTC"), Qt::CaseSensitive)) name.chop(4);
  return name;
}

ztSession::ztSession(ztSessionHost& host, bool emulated, ztScheduleList* schedule, bool secureTunnel,
                     const ztSessionSettings& settings, ztSessionDriverFactory factory, ztClock* clock)
    : host_(host), factory_(std::move(factory)), clock_(clock ? clock : &ztSteadyClock()) {
  Init();
  settings_ = settings;
  modified_ = true;
  secureTunnel_ = secureTunnel;
  schedule_ = schedule;
  emulated_ = emulated;
  if (secureTunnel_)
    caption_ = QStringLiteral("Secure tunnel [S/N: %1]").arg(QString::fromLatin1(settings_.Value("SN")));
  else
    // The new window is one of the main window's children already.
    caption_ = QStringLiteral("New configuration [%1]").arg(host_.ChildCount() + 1);
}

ztSession::ztSession(ztSessionHost& host, bool emulated, const QString& fileName, ztSessionDriverFactory factory,
                     ztClock* clock)
    : host_(host), factory_(std::move(factory)), clock_(clock ? clock : &ztSteadyClock()) {
  Init();
  emulated_ = emulated;
  fileName_ = fileName;
  // An emulated logger's file is its configuration, which its driver reads.
  if (!emulated_ && QFileInfo::exists(fileName_)) settings_.Load(fileName_);
  if (!emulated_) {
    QByteArray type = settings_.Value("TYPE");
    bool dialog = false, ok = true;
    if (type.compare("TCP", Qt::CaseInsensitive) == 0 && settings_.Has("SN")) {
      // The password is never stored, so it must be typed.
      dialog = true;
      ok = host_.EditTcpSettings(settings_);
    } else if (type.compare("BLE", Qt::CaseInsensitive) == 0) {
      dialog = true;
      ok = host_.EditBleSettings(settings_);
    }
    if (dialog) {
      cancelled_ = !ok;
      modified_ = !cancelled_;
    }
  }
  caption_ = CaptionOf(fileName_);
  history_.SetCaptureFile(SideFile(fileName_, ".cap"));
}

void ztSession::Init() {
  if (!factory_)
    factory_ = [](const ztSessionSettings& s, bool emulated, const QString& file, const QByteArray& psw, bool secure) {
      return ztCreateSessionDriver(s, emulated, file, psw, secure);
    };
  pumpTimer_ = new QTimer(this);
  pumpTimer_->setTimerType(Qt::PreciseTimer);
  pumpTimer_->setInterval(1);
  connect(pumpTimer_, &QTimer::timeout, this, [this] { PumpTimerFired(); });
  reconnectTimer_ = new QTimer(this);
  reconnectTimer_->setInterval(500);
  connect(reconnectTimer_, &QTimer::timeout, this, [this] { ReconnectStep(); });
  connectTimer_ = new QTimer(this);
  connectTimer_->setInterval(1);
  connect(connectTimer_, &QTimer::timeout, this, [this] { ConnectStep(); });
  restTimer_ = new QTimer(this);
  restTimer_->setInterval(kRestTickMs);
  connect(restTimer_, &QTimer::timeout, this, [this] { PumpStep(); });
  settleTimer_ = new QTimer(this);
  settleTimer_->setSingleShot(true);
  connect(settleTimer_, &QTimer::timeout, this, [this] { SettleStep(); });
}

void ztSession::StartSettling(bool reconnect) {
  settleUntilMs_ = Now() + kSettleMs;
  reconnectAfterSettling_ = reconnect;
  settling_ = true;
  SettleStep();
}

void ztSession::StopSettling() {
  settling_ = false;
  settleTimer_->stop();
}

void ztSession::SettleStep() {
  if (!settling_) return;
  const qint64 left = settleUntilMs_ - Now();
  if (left > 0) {
    settleTimer_->start(int(left));
    return;
  }
  StopSettling();
  if (reconnectAfterSettling_) reconnectTimer_->start();
}

void ztSession::StopResting() {
  resting_ = false;
  idleTicks_ = 0;
  restTimer_->stop();
  if (readyNotifier_) readyNotifier_->setEnabled(false);
}

void ztSession::Wake() {
  if (!resting_) {
    idleTicks_ = 0;
    return;
  }
  StopResting();
  if (driver_) pumpTimer_->start();
}

void ztSession::Rest(int fd) {
  if (!readyNotifier_ || readyNotifier_->socket() != fd) {
    delete readyNotifier_;
    readyNotifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(readyNotifier_, &QSocketNotifier::activated, this, [this] {
      Wake();
      PumpStep();
    });
  }
  resting_ = true;
  pumpTimer_->stop();
  readyNotifier_->setEnabled(true);
  restTimer_->start();
}

void ztSession::CountIdleTick(bool idle) {
  if (!idle) {
    Wake();
    return;
  }
  if (resting_ || ++idleTicks_ < kIdleTicksBeforeRest) return;
  int fd = driver_->ReadyDescriptor();
  if (fd >= 0) Rest(fd);
}

ztSession::~ztSession() {
  StopResting();
  pumpTimer_->stop();
  reconnectTimer_->stop();
  StopSettling();
  connectTimer_->stop();
  CancelConnect();
  if (driver_) {
    driver_->WriteByteAndFlush(kSUB);
    driver_->Close();
  }
  // Lines still queued behind the History page reach the capture file.
  history_.Flush(false, true);
}

bool ztSession::PumpRunning() const { return pumpTimer_->isActive(); }
bool ztSession::ReconnectPending() const { return reconnectTimer_->isActive(); }

void ztSession::SetStatus(const QString& status) {
  status_ = status;
  emit StateChanged();
}

void ztSession::SetError(const QString& error) {
  error_ = error;
  errorIsNotice_ = false;
  emit StateChanged();
}

void ztSession::Start() {
  SetTerminalActive(false);
  if (cancelled_) {
    emit CloseRequested();
    return;
  }
  if (!fileName_.isEmpty() && history_.LoadCapture()) emit HistoryReloaded();
  SetDisplayMode(5);
  Connect();
}

void ztSession::ShowNotConnected(const QByteArray& error) {
  status_ = ShowText(description_) + QStringLiteral(" [NOT CONNECTED]");
  SetError(ShowText(error));
}

void ztSession::WriteLastConnection() {
  // An emulated logger's list is empty; it must not wipe the last real connection.
  if (emulated_) return;
  QString error;
  if (!settings_.Save(ztPaths::LastConnectionFile(), &error, true)) host_.ShowError(error);
}

void ztSession::CancelConnect() {
  connectTimer_->stop();
  if (!connector_) return;
  // A driver still opening on its worker goes with it; one in its handshake
  // comes back and is closed like any other.
  driver_ = connector_->Abandon(std::move(driver_));
  connector_.reset();
  reconnecting_ = false;
}

void ztSession::Connect() {
  reconnectTimer_->stop();
  StopSettling();
  CancelConnect();
  if (connected_ && serialPort_) Disconnect();
  error_.clear();
  description_.clear();
  screen_.SetPreviousByte(0);
  serialNumber_.clear();

  password_ = settings_.Value("PSW");
  settings_.SetValue("PSW", QByteArray());

  SetDisplayMode(5);

  if (driver_) {
    pumpTimer_->stop();
    StopResting();
    delete readyNotifier_;
    readyNotifier_ = nullptr;
    driver_.reset();
  }
  // A new driver starts unconnected whatever the old one was.
  connected_ = linked_ = ready_ = false;
  transferKind_ = ztTransferNone;
  serialPort_ = false;

  ztSessionKind kind = ztSessionKindOf(settings_, emulated_, secureTunnel_);
  if (kind == ztSessionKind::Serial && settings_.Value("TYPE").compare("COM", Qt::CaseInsensitive) != 0) {
    if (!host_.EditComSettings(settings_)) {
      cancelled_ = true;
      emit CloseRequested();
      return;
    }
    WriteLastConnection();
  }

  ztSessionDriver made = factory_(settings_, emulated_, fileName_, password_, secureTunnel_);
  description_ = made.description;
  serialNumber_ = made.serialNumber;
  serialPort_ = made.serialPort;
  driver_ = std::move(made.driver);

  if (!driver_) {
    ShowNotConnected(made.error);
  } else {
    connector_ = std::make_unique<ztDriverConnector>(*driver_, serialNumber_, *clock_, 4000, true, made.slowOpen);
    // A driver that answers at once is connected before Connect returns.
    ConnectStep();
  }
  WriteLastConnection();
  emit StateChanged();
}

void ztSession::ConnectStep() {
  if (!connector_) {
    connectTimer_->stop();
    return;
  }
  QElapsedTimer slice;
  slice.start();
  ztDriverConnector::State st = connector_->Step();
  while (st == ztDriverConnector::State::Handshaking && slice.elapsed() < kConnectSliceMs) st = connector_->Step();
  if (st == ztDriverConnector::State::Opening || st == ztDriverConnector::State::Handshaking) {
    // An open on its worker is looked at now and then; a handshake every tick.
    connectTimer_->setInterval(st == ztDriverConnector::State::Opening ? 10 : 1);
    connectTimer_->start();
    return;
  }
  connectTimer_->stop();
  ConnectFinished(st);
}

void ztSession::ConnectFinished(ztDriverConnector::State st) {
  bool openFailed = connector_->OpenFailed();
  connector_.reset();
  if (reconnecting_) {
    reconnecting_ = false;
    if (st == ztDriverConnector::State::Connected) {
      screen_.Clear();
      pumpTimer_->start();
    } else if (openFailed) {
      reconnectTimer_->start();  // the port is not back yet
    }
    return;
  }
  if (st == ztDriverConnector::State::Connected) {
    if (emulated_) description_ = ztEmulatedDescription(*driver_);
    pumpTimer_->start();
  } else {
    // The connector closes a driver whose open or handshake failed.
    ShowNotConnected(driver_->LastError);
  }
  emit StateChanged();
  // The connect may end long after Connect returned (an open on the worker,
  // a slow login): Connect and Disconnect follow it only if told.
  host_.UpdateControls(nullptr);
}

void ztSession::Disconnect() {
  reconnectTimer_->stop();
  StopSettling();
  pumpTimer_->stop();
  StopResting();
  CancelConnect();
  progressShown_ = false;
  SetTerminalActive(false);
  status_ = ShowText(description_) + QStringLiteral(" [NOT CONNECTED]");
  serialNumber_.clear();
  if (driver_) {
    // A running transfer or redirect is broken off before the link goes.
    if (transferKind_ != ztTransferNone) driver_->AbortTransfer();
    driver_->StopTransfer();
    driver_->WriteString(QByteArray(1, char(kSUB)));
    driver_->Flush();
    driver_->Close();
  }
  ready_ = linked_ = connected_ = false;
  transferKind_ = ztTransferNone;
  transferTimeoutMs_ = kIdleTimeoutMs;
  ++disconnects_;
  emit StateChanged();
  host_.UpdateControls(nullptr);
}

void ztSession::ReconnectStep() {
  reconnectTimer_->stop();
  if (!driver_ || connector_) return;
  // The same owner pattern without a new session: the logger rebooted.
  reconnecting_ = true;
  connector_ = std::make_unique<ztDriverConnector>(*driver_, QByteArray(), *clock_, 4000, false, false);
  ConnectStep();
}

void ztSession::SetTerminalActive(bool active) {
  terminalEnabled_ = active && linked_;
  if (active) {
    progressShown_ = false;
    transferKind_ = ztTransferNone;
    transferTimeoutMs_ = kIdleTimeoutMs;
  }
  host_.UpdateControls(this);
  emit StateChanged();
  // Told once the window has enabled its terminal: a disabled one cannot
  // take the keyboard.
  if (active && linked_) emit TerminalActivated();
}

void ztSession::ShowProgress(const QString& title, bool show) {
  transferTitle_ = title;
  progressTitle_ = title + QStringLiteral(", Please wait...");
  progressShown_ = show;
  abortEnabled_ = show;
  progress_ = 0;
  SetTerminalActive(!show);
}

void ztSession::StartTransferKind(int kind, const QString& title, const QString& path, int port) {
  if (!driver_) return;
  Wake();
  ShowProgress(title, true);
  if (kind == ztTransferRedirect) progressTitle_ = QStringLiteral("Redirecting to TCP");
  transferKind_ = kind;
  // A start that fails shows up at the first step, with the driver's reason.
  driver_->StartTransfer(kind, path, port);
  lastProgressMs_ = Now();
  transferTimeoutMs_ = kTransferTimeoutMs;
  progress_ = 0;
  transferDone_ = 0;
  emit StateChanged();
  host_.UpdateControls(this);
}

void ztSession::StartYmodemSend(const QString& fileName) {
  StartTransferKind(ztTransferYModemSend, QStringLiteral("Sending file by yModem"), fileName, 0);
}

void ztSession::StartYmodemReceive(const QString& folder) {
  StartTransferKind(ztTransferYModemReceive, QStringLiteral("Receiving file by yModem"), folder, 0);
}

void ztSession::StartRedirect(int tcpPort) {
  StartTransferKind(ztTransferRedirect, QString(), QString(), tcpPort);
}

void ztSession::AbortTransfer() {
  if (driver_) {
    driver_->AbortTransfer();
    // A redirect still waiting for its client is not "active"; stop its listeners too.
    driver_->StopTransfer();
  }
  SetTerminalActive(true);
}

bool ztSession::Save() {
  if (fileName_.isEmpty()) return SaveAs();
  QString error;
  if (emulated_) {
    if (!driver_ || !ztSaveEmulatedConfiguration(*driver_, fileName_, &error)) {
      host_.ShowError(error.isEmpty() ? QStringLiteral("Nothing to save") : error);
      return false;
    }
  } else {
    if (!settings_.Save(fileName_, &error)) {
      host_.ShowError(error);
      return false;
    }
    WriteLastConnection();
    host_.SaveWorkingPath();
  }
  modified_ = false;
  return true;
}

bool ztSession::SaveAs() {
  QString name = host_.AskSaveFileName(emulated_, fileName_);
  if (name.isEmpty()) return false;
  if (!emulated_ && !fileName_.isEmpty()) {
    for (const char* ext : {".cap", ".jpg"}) {
      QString from = SideFile(fileName_, ext), to = SideFile(name, ext);
      if (QFileInfo(from).absoluteFilePath() == QFileInfo(to).absoluteFilePath()) continue;
      if (!QFileInfo::exists(from)) continue;
      QFile::remove(to);
      QFile::copy(from, to);
    }
  }
  fileName_ = name;
  history_.SetCaptureFile(SideFile(fileName_, ".cap"));
  caption_ = CaptionOf(fileName_);
  emit StateChanged();
  return Save();
}

bool ztSession::CanClose() {
  if (cancelled_ || secureTunnel_ || !modified_) return true;
  ztSessionHost::Answer a =
      host_.Ask(this, QStringLiteral("Configuration not saved yet, do you want to save it?"));
  if (a == ztSessionHost::Cancel) return false;
  if (a == ztSessionHost::No) return true;
  // The session stays open when Save As was cancelled or the save failed,
  // so nothing is lost.
  return Save();
}

bool ztSession::SendBytes(const QByteArray& bytes, bool flush) {
  if (!driver_ || !connected_) return false;
  Wake();
  if (flush) return driver_->WriteAndFlush(bytes) == 1;
  return driver_->Write(bytes);
}

// ---- data pump ----

void ztSession::PumpTimerFired() {
  // A 1 ms timer fires less often than every millisecond (its own cost, the
  // event loop's, painting). While bytes keep coming the missed ticks are
  // made up, each a whole tick of at most 1024 bytes, so the screen keeps up
  // with 1024 bytes a millisecond. After a longer gap (idle, a dialog) only a
  // few are made up.
  const qint64 now = Now();
  if (tickClockMs_ < 0 || now - tickClockMs_ > kMaxCatchUpTicks || now < tickClockMs_) tickClockMs_ = now - 1;
  const int generation = disconnects_;
  do {
    PumpStep();
    ++tickClockMs_;
  } while (tickBytes_ == kMaxBytesPerTick && tickClockMs_ < now && generation == disconnects_ && driver_ &&
           !pumpPaused_ && !resting_ && pumpTimer_->isActive());
}

void ztSession::PumpStep() {
  // A modal question asked from inside a tick must not start another tick.
  // The timer keeps running between ticks: stopping and starting it again
  // each time costs about a tick's length.
  tickBytes_ = 0;
  if (inPump_ || pumpPaused_) return;
  if (!driver_) {
    pumpTimer_->stop();
    return;
  }
  inPump_ = true;
  const int generation = disconnects_;
  int r = driver_->Poll();
  int s = 0;
  if (!connected_) {
    if (r == -1) {
      // The link failed at once: say so rather than leave the old status.
      ShowNotConnected(driver_->LastError);
      driver_->Close();
      pumpTimer_->stop();
      inPump_ = false;
      host_.UpdateControls(nullptr);
      return;
    }
    connected_ = true;
    status_ = ShowText(description_) + QStringLiteral(" [CONNECTED]");
    SetError(QString());
    driver_->WriteString(QByteArray(1, char(kCR)));
    host_.UpdateControls(nullptr);
  } else if (r == -1) {
    QByteArray error = driver_->LastError;
    Disconnect();
    SetError(ShowText(error));
    inPump_ = false;
    return;
  }

  if (!linked_) {
    s = driver_->LinkState();
    if (s == 0) {
      if (!serialNumber_.isEmpty()) {
        host_.Beep();
        SetStatus(QStringLiteral("%1 [LINK ESTABLISHED to SN: %2]").arg(ShowText(description_), ShowText(serialNumber_)));
        if (schedule_) schedule_->DeleteRowOf(serialNumber_);
      }
      linked_ = true;
      ready_ = true;
      lastProgressMs_ = Now();
      SetTerminalActive(true);
      host_.UpdateControls(this);
    }
  }

  int got = 0;
  if (linked_ || transferKind_ != ztTransferNone) {
    if (transferKind_ != ztTransferNone)
      StepTransfer();
    else
      tickBytes_ = got = ReadIntoScreen();
  } else if (s == 1) {
    emit StatusScreen(driver_->StatusText);
  }
  inPump_ = false;
  if (generation == disconnects_ && driver_)
    CountIdleTick(r == 0 && got == 0 && linked_ && transferKind_ == ztTransferNone && !pumpPaused_);
  // A disconnect during the tick (link lost, reboot text) has stopped the pump.
  if (generation == disconnects_ && driver_ && !resting_ && !pumpTimer_->isActive()) pumpTimer_->start();
}

void ztSession::StepTransfer() {
  if (Now() - lastProgressMs_ > transferTimeoutMs_) {
    driver_->AbortTransfer();
    driver_->StopTransfer();  // a redirect that never got a client is not "active"
    host_.ShowMessage(QStringLiteral("%1 failed, timeout occured!").arg(transferTitle_));
    SetTerminalActive(true);
    return;
  }
  int t = driver_->TransferStep();
  if (const ztTransferEngine* e = driver_->Engine(); e && !e->Notice().isEmpty() && e->Notice() != error_) {
    error_ = e->Notice();
    errorIsNotice_ = true;
    emit StateChanged();
  }
  if (t == -1) {
    driver_->StopTransfer();
    host_.ShowMessage(QStringLiteral("%1 failed, %2!").arg(transferTitle_, ShowText(driver_->LastError)));
    SetTerminalActive(true);
  } else if (t == 1) {
    if (transferKind_ == ztTransferYModemReceive && ztOpensAfterReceive(driver_->TransferPath))
      host_.OpenFile(driver_->TransferPath);
    transferKind_ = ztTransferNone;
    SetTerminalActive(true);
  } else {
    // Bytes count as progress: without a size in the header the per mille stays 0.
    const qint64 done = driver_->Engine() ? driver_->Engine()->Done() : 0;
    if (done != transferDone_) {
      transferDone_ = done;
      lastProgressMs_ = Now();
    }
    int p = driver_->TransferProgress();
    if (p != progress_) {
      progress_ = p;
      abortEnabled_ = p < 1000;
      lastProgressMs_ = Now();
      emit StateChanged();
    }
  }
}

int ztSession::ReadIntoScreen() {
  if (driver_->ConfigChanged() && !modified_) {
    modified_ = true;
    host_.UpdateControls(nullptr);  // Save follows the modified flag
  }
  QList<QByteArray> lines;
  uint8_t b = 0;
  int got = 0;
  for (; got < kMaxBytesPerTick; ++got) {
    if (driver_->ReadByte(b) != 1) break;
    received_ = true;
    if (screen_.Put(b, &lines)) ScreenActionTaken = false;
  }
  if (received_) lastProgressMs_ = Now();  // the same tick for every byte of it
  if (!lines.isEmpty()) {
    bool stamps = displayMode_ & ztDisplayTimestamps;
    QDateTime now = QDateTime::currentDateTime();
    for (const QByteArray& l : lines) history_.Add(l, stamps, now);
    FlushHistory();
  }
  if (received_) RefreshScreen();
  return got;
}

void ztSession::RefreshScreen() {
  ztScreenFlags f;
  f.ready = ready_;
  f.actionTaken = ScreenActionTaken;
  f.serialPort = serialPort_;
  f.passwordCaptured = PasswordCaptured;
  ztScreenActions a = ztRefreshScreen(screen_, f);
  ready_ = f.ready;
  ScreenActionTaken = f.actionTaken;
  received_ = false;
  emit ScreenChanged();

  for (int i = 0; i < a.sendCr && driver_; ++i) driver_->WriteByteAndFlush(kCR);
  if (a.readyChanged) host_.UpdateControls(this);
  // The logger asks for a transfer: the user names the file, the transfer
  // runs in this session.
  if (a.ymodem == 2) {
    QString file = host_.AskYModemSendFile();
    if (!file.isEmpty()) StartYmodemSend(file);
  } else if (a.ymodem == 1) {
    QString folder = host_.AskYModemReceiveFolder();
    if (!folder.isEmpty()) StartYmodemReceive(folder);
  }
  switch (a.serial) {
    case ztScreenActions::Reboot:
      Disconnect();
      StartSettling(true);
      break;
    case ztScreenActions::PowerDown:
      Disconnect();
      StartSettling(false);
      break;
    case ztScreenActions::ReplayPassword:
      if (driver_) driver_->WriteString(CapturedPassword);
      break;
    case ztScreenActions::ArmPassword: PasswordArmed = true; break;
    case ztScreenActions::None: break;
  }
}

void ztSession::SetDisplayMode(unsigned mode) {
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
  st.modified = modified_;
  st.secureTunnel = secureTunnel_;
  st.emulated = emulated_;
  st.connected = connected_ || Connecting();  // Disconnect gives up a connect in progress
  st.serialPort = serialPort_;
  st.linked = linked_;
  st.ready = ready_;
  st.terminalEnabled = terminalEnabled_;
  st.transferKind = transferKind_;
  st.displayMode = int(displayMode_);
  st.settings = settings_;
}

// ---- keys, commands and clicks ----

void ztSession::WriteFailed() {
  if (serialPort_) Disconnect();
}

void ztSession::SendCommandText(const QByteArray& text) {
  if (text.isEmpty() || !driver_) return;
  Wake();
  QByteArray bytes = ztCommandSyntax::ToBytes(text);
  if (!bytes.isEmpty()) driver_->Write(bytes);
}

void ztSession::SendFunctionKey(int n) {
  if (n < 0 || n > 8) return;
  SendCommandText(settings_.Value("F" + QByteArray::number(n) + "DATA"));
}

void ztSession::EnterCommandText(const QByteArray& text) {
  SendCommandText(text);
  settings_.SetValue("F0DATA", text);
  modified_ = true;
  host_.UpdateControls(nullptr);
}

void ztSession::ShowConfigMenu() {
  if (!driver_ || !ready_) return;
  Wake();
  driver_->WriteString(ztKeys::kConfigMenu);
  driver_->Flush();
  emit TerminalPageWanted();
}

void ztSession::ShowActualValues() {
  if (!driver_ || !ready_) return;
  Wake();
  screen_.AppendRaw("\r\n");
  driver_->WriteString(ztKeys::kActualValues);
  driver_->Flush();
  emit TerminalPageWanted();
}

void ztSession::Key(int key, Qt::KeyboardModifiers modifiers, const QString& text) {
  if (!connected_ || !driver_) return;
  Wake();
  ztKeys::KeyResult k = ztKeys::MapKey(key, modifiers, text);
  switch (k.kind) {
    case ztKeys::KeyKind::None:
      break;
    case ztKeys::KeyKind::Cursor:
      driver_->WriteString(k.bytes);
      break;
    case ztKeys::KeyKind::FunctionKey:
      SendFunctionKey(k.functionKey);
      break;
    case ztKeys::KeyKind::Typed:
      if (!driver_->Write(k.bytes)) {
        WriteFailed();
        return;
      }
      if (PasswordArmed) {
        for (char c : k.bytes) {
          CapturedPassword += c;
          if (c == '\r') {
            PasswordArmed = false;
            PasswordCaptured = true;
            break;
          }
        }
      }
      break;
  }
}

void ztSession::Paste(const QByteArray& text) {
  if (!driver_ || !linked_ || text.isEmpty()) return;
  Wake();
  driver_->WriteString(text);
}

bool ztSession::ClickedOn(int caret, const QByteArray& token) const {
  return ztClickNavigator::ClickedOn(screen_.Text(), caret, token);
}

int ztSession::Click(int caret, bool hasSelection) {
  if (!driver_ || !connected_) return -1;
  Wake();
  ztClickNavigator::Input in;
  in.screen = screen_.Text();
  in.caret = caret;
  in.hasSelection = hasSelection;
  in.cursorPos = screen_.CursorPos();
  in.screenActionTaken = ScreenActionTaken;
  ztClickNavigator::Result r = ztClickNavigator::Click(in);
  ScreenActionTaken = r.screenActionTaken;
  bool ok = true;
  for (const QByteArray& w : r.writes) {
    if (driver_->WriteAndFlush(w) != 1) {
      ok = false;
      break;
    }
  }
  int restore = r.restoreCaret ? in.cursorPos : -1;
  if (!ok) WriteFailed();
  return restore;
}
