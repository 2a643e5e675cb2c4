#include "app/ChildFrm.h"

#include "app/ClickNavigator.h"
#include "app/CommandSyntax.h"
#include "app/KeyMap.h"
#include "ui/UiHost.h"
#include "common/Paths.h"
#include "common/TextUtil.h"

#include <QClipboard>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMimeData>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMdiSubWindow>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedLayout>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>

namespace {
constexpr uint8_t kSUB = 0x1A;
constexpr uint8_t kCR = 0x0D;
constexpr int kMaxBytesPerTick = 1024;

QString SideFile(const QString& fileName, const char* ext) {
  if (fileName.isEmpty()) return QString();
  QFileInfo fi(fileName);
  QString base = fi.completeSuffix().isEmpty() ? fileName : fileName.left(fileName.size() - fi.suffix().size() - 1);
  return base + QLatin1String(ext);
}

QFont TerminalFont() {
  QFont f(QStringLiteral("Monospace"));
  f.setStyleHint(QFont::TypeWriter);
  f.setFixedPitch(true);
  f.setPixelSize(19);
  return f;
}

QString ShowText(const QByteArray& bytes) {
  QByteArray t = bytes;
  t.replace("\r\n", "\n");
  return ztText::FromWin1252(t);
}

void ScrollToEnd(QPlainTextEdit* memo) {
  if (QScrollBar* bar = memo->verticalScrollBar()) bar->setValue(bar->maximum());
}
}  // namespace

TChildFrm::TChildFrm(ztSessionHost& host, bool emulated, ztScheduleList* schedule, bool secureTunnel,
                     const ztSessionSettings& settings, ztSessionDriverFactory factory, ztClock* clock)
    : host_(host), factory_(std::move(factory)), clock_(clock ? clock : &ztSteadyClock()) {
  Init();
  settings_ = settings;
  modified_ = true;
  secureTunnel_ = secureTunnel;
  schedule_ = schedule;
  emulated_ = emulated;
  if (secureTunnel_)
    setWindowTitle(QStringLiteral("Secure tunnel [S/N: %1]").arg(QString::fromLatin1(settings_.Value("SN"))));
  else
    // The new window is one of the main window's children already.
    setWindowTitle(QStringLiteral("New configuration [%1]").arg(host_.ChildCount() + 1));
}

TChildFrm::TChildFrm(ztSessionHost& host, bool emulated, const QString& fileName, ztSessionDriverFactory factory,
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
  setWindowTitle(CaptionOf(fileName_));
  history_.SetCaptureFile(SideFile(fileName_, ".cap"));
}

void TChildFrm::Init() {
  if (!factory_) factory_ = ztCreateSessionDriver;
  Build();
}

void TChildFrm::Build() {
  setWindowTitle(QStringLiteral("Session"));
  resize(860, 600);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

  progressPanel_ = new QFrame(this);
  progressPanel_->setFixedHeight(33);
  auto* pl = new QHBoxLayout(progressPanel_);
  pl->setContentsMargins(4, 2, 4, 2);
  progressTitle_ = new QLabel(progressPanel_);
  progressTitle_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  QFont bold = progressTitle_->font();
  bold.setBold(true);
  progressTitle_->setFont(bold);
  progressBar_ = new QProgressBar(progressPanel_);
  progressBar_->setRange(0, 1000);
  progressBar_->setTextVisible(false);
  cancelXfrBtn_ = new QPushButton(QStringLiteral("Abort"), progressPanel_);
  connect(cancelXfrBtn_, &QPushButton::clicked, this, [this] { CancelXfrBtnClick(); });
  pl->addWidget(progressTitle_, 1);
  pl->addWidget(progressBar_, 2);
  pl->addWidget(cancelXfrBtn_);
  progressPanel_->hide();
  root->addWidget(progressPanel_);

  pageControl_ = new QTabWidget(this);
  pageControl_->setTabPosition(QTabWidget::South);
  pageControl_->setStyleSheet(QStringLiteral("QTabBar::tab { min-width: 128px; min-height: 32px; font-weight: bold; }"));
  terminalMemo_ = new QPlainTextEdit(pageControl_);
  terminalMemo_->setReadOnly(true);
  terminalMemo_->setLineWrapMode(QPlainTextEdit::NoWrap);
  terminalMemo_->setFont(TerminalFont());
  terminalMemo_->setUndoRedoEnabled(false);
  terminalMemo_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  terminalMemo_->installEventFilter(this);
  terminalMemo_->viewport()->installEventFilter(this);
  historyMemo_ = new QPlainTextEdit(pageControl_);
  historyMemo_->setReadOnly(true);
  historyMemo_->setLineWrapMode(QPlainTextEdit::NoWrap);
  historyMemo_->setFont(TerminalFont());
  historyMemo_->setUndoRedoEnabled(false);
  QPalette hp = historyMemo_->palette();
  hp.setColor(QPalette::Base, hp.color(QPalette::ToolTipBase));
  hp.setColor(QPalette::Text, hp.color(QPalette::ToolTipText));
  historyMemo_->setPalette(hp);
  pageControl_->addTab(terminalMemo_, QStringLiteral("Terminal"));
  pageControl_->addTab(historyMemo_, QStringLiteral("History"));
  connect(pageControl_, &QTabWidget::currentChanged, this, [this] { PageControlChange(); });
  root->addWidget(pageControl_, 1);

  // The error text lies over the whole status panel, right-aligned.
  statusPanel_ = new QFrame(this);
  statusPanel_->setFixedHeight(25);
  auto* stack = new QStackedLayout(statusPanel_);
  stack->setStackingMode(QStackedLayout::StackAll);
  statusLab_ = new QLabel(QStringLiteral("-"), statusPanel_);
  statusLab_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  errorLab_ = new QLabel(statusPanel_);
  errorLab_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  errorLab_->setAttribute(Qt::WA_TransparentForMouseEvents);
  stack->addWidget(statusLab_);
  stack->addWidget(errorLab_);
  errorLab_->raise();
  root->addWidget(statusPanel_);

  processDataTimer_ = new QTimer(this);
  processDataTimer_->setInterval(1);
  connect(processDataTimer_, &QTimer::timeout, this, [this] { ProcessDataTimerTimer(); });
  reconnectTimer_ = new QTimer(this);
  reconnectTimer_->setInterval(500);
  connect(reconnectTimer_, &QTimer::timeout, this, [this] { ReconnectTimerTimer(); });
}

TChildFrm::~TChildFrm() {
  processDataTimer_->stop();
  reconnectTimer_->stop();
  if (driver_) {
    driver_->WriteByteAndFlush(kSUB);
    driver_->Close();
  }
  // Lines still queued behind the History page reach the capture file.
  history_.Flush(false, true);
}

QString TChildFrm::CaptionOf(const QString& fileName) {
  QString name = QFileInfo(fileName).fileName();
  if (name.endsWith(QLatin1String(".ZTC"), Qt::CaseSensitive)) name.chop(4);
  return name;
}

void TChildFrm::FormCreate() {
  pageControl_->setCurrentIndex(0);
  SetTerminalActive(false);
  if (cancelled_) {
    CloseSelf();
    return;
  }
  if (!fileName_.isEmpty() && history_.LoadCapture()) ShowHistoryPage();
  SetDisplayMode(5);
  Connect();
  if (cancelled_) return;
  raise();
}

void TChildFrm::CloseSelf() {
  if (auto* sub = qobject_cast<QMdiSubWindow*>(parentWidget()))
    sub->close();
  else
    close();
}

void TChildFrm::ShowNotConnected(const QByteArray& error) {
  statusLab_->setText(ShowText(description_) + QStringLiteral(" [NOT CONNECTED]"));
  errorLab_->setStyleSheet(QStringLiteral("color: red;"));
  errorLab_->setText(ShowText(error));
}

void TChildFrm::WriteLastConnection() {
  // An emulated logger's list is empty; it must not wipe the last real connection.
  if (emulated_) return;
  QString error;
  if (!settings_.Save(ztPaths::LastConnectionFile(), &error, true)) host_.ShowError(error);
}

void TChildFrm::Connect() {
  reconnectTimer_->stop();
  if (connected_ && serialPort_) Disconnect();
  errorLab_->clear();
  description_.clear();
  screen_.SetPreviousByte(0);
  serialNumber_.clear();

  password_ = settings_.Value("PSW");
  settings_.SetValue("PSW", QByteArray());

  SetDisplayMode(5);

  if (driver_) {
    processDataTimer_->stop();
    driver_.reset();
  }
  // A new driver starts unconnected whatever the old one was.
  connected_ = linked_ = ready_ = false;
  transferKind_ = 0;
  serialPort_ = false;

  ztSessionKind kind = ztSessionKindOf(settings_, emulated_, secureTunnel_);
  if (kind == ztSessionKind::Serial && settings_.Value("TYPE").compare("COM", Qt::CaseInsensitive) != 0) {
    if (!host_.EditComSettings(settings_)) {
      cancelled_ = true;
      CloseSelf();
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
  } else if (!ztConnectDriver(*driver_, serialNumber_, *clock_)) {
    // The owner pattern closes a driver whose open or handshake failed.
    ShowNotConnected(driver_->LastError);
  } else {
    if (emulated_) description_ = ztEmulatedDescription(*driver_);
    processDataTimer_->start();
  }
  WriteLastConnection();
}

void TChildFrm::Disconnect() {
  reconnectTimer_->stop();
  processDataTimer_->stop();
  progressPanel_->hide();
  SetTerminalActive(false);
  statusLab_->setText(ShowText(description_) + QStringLiteral(" [NOT CONNECTED]"));
  serialNumber_.clear();
  if (driver_) {
    // A running transfer or redirect is broken off before the link goes.
    if (transferKind_ != 0) driver_->AbortTransfer();
    driver_->StopTransfer();
    driver_->WriteString(QByteArray(1, char(kSUB)));
    driver_->Flush();
    driver_->Close();
  }
  ready_ = linked_ = connected_ = false;
  transferKind_ = 0;
  transferTimeoutMs_ = kIdleTimeoutMs;
  ++disconnects_;
  host_.UpdateControls(nullptr);
}

void TChildFrm::ReconnectTimerTimer() {
  reconnectTimer_->stop();
  if (!driver_) return;
  if (!driver_->Open()) {
    reconnectTimer_->start();
    return;
  }
  qint64 start = clock_->NowMs();
  int r = driver_->Handshake();
  while (r == 1 && clock_->NowMs() - start < 4000) {
    driver_->Poll();
    r = driver_->Handshake();
  }
  if (r != 0) {
    driver_->Close();
    return;
  }
  screen_.Clear();
  processDataTimer_->start();
}

void TChildFrm::SetTerminalActive(bool active) {
  bool enable = active && linked_;
  terminalMemo_->setEnabled(enable);
  QPalette p = terminalMemo_->palette();
  const QPalette& app = palette();
  if (enable) {
    p.setColor(QPalette::Base, app.color(QPalette::WindowText));
    p.setColor(QPalette::Text, app.color(QPalette::Window));
  } else {
    p.setColor(QPalette::Base, app.color(QPalette::Button));
    p.setColor(QPalette::Text, app.color(QPalette::WindowText));
  }
  terminalMemo_->setPalette(p);
  terminalMemo_->viewport()->setPalette(p);
  if (active) {
    progressPanel_->hide();
    transferKind_ = 0;
    transferTimeoutMs_ = kIdleTimeoutMs;
    if (pageControl_->currentIndex() == 0 && linked_) terminalMemo_->setFocus();
  }
  host_.UpdateControls(this);
  repaint();
}

void TChildFrm::ShowProgress(const QString& title, bool show) {
  progressTitle_Text_ = title;
  progressTitle_->setText(title + QStringLiteral(", Please wait..."));
  progressPanel_->setVisible(show);
  cancelXfrBtn_->setEnabled(show);
  progressBar_->setValue(0);
  SetTerminalActive(!show);
}

void TChildFrm::StartTransferKind(int kind, const QString& title, const QString& path, int port) {
  if (!driver_) return;
  ShowProgress(title, true);
  if (kind == ztTransferRedirect) progressTitle_->setText(QStringLiteral("Redirecting to TCP"));
  transferKind_ = kind;
  // A start that fails shows up at the first step, with the driver's reason.
  driver_->StartTransfer(kind, path, port);
  lastProgressMs_ = Now();
  transferTimeoutMs_ = kTransferTimeoutMs;
  progressBar_->setValue(0);
  host_.UpdateControls(this);
}

void TChildFrm::StartYmodemSend(const QString& fileName) {
  StartTransferKind(ztTransferYModemSend, QStringLiteral("Sending file by yModem"), fileName, 0);
}

void TChildFrm::StartYmodemReceive(const QString& folder) {
  StartTransferKind(ztTransferYModemReceive, QStringLiteral("Receiving file by yModem"), folder, 0);
}

void TChildFrm::StartRedirect(int tcpPort) { StartTransferKind(ztTransferRedirect, QString(), QString(), tcpPort); }

void TChildFrm::CancelXfrBtnClick() {
  if (driver_) {
    driver_->AbortTransfer();
    // A redirect still waiting for its client is not "active"; stop its listeners too.
    driver_->StopTransfer();
  }
  SetTerminalActive(true);
}

bool TChildFrm::Save() {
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

bool TChildFrm::SaveAs() {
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
  setWindowTitle(CaptionOf(fileName_));
  return Save();
}

bool TChildFrm::FormClose() {
  if (cancelled_ || secureTunnel_ || !modified_) return true;
  ztSessionHost::Answer a = host_.Ask(QStringLiteral("Configuration not saved yet, do you want to save it?"));
  if (a == ztSessionHost::Cancel) return false;
  if (a == ztSessionHost::No) return true;
  if (fileName_.isEmpty()) {
    SaveAs();  // a cancelled Save As still closes
    return true;
  }
  // A named session keeps its window when the save failed, so nothing is lost.
  return Save();
}

void TChildFrm::closeEvent(QCloseEvent* event) {
  if (FormClose()) {
    event->accept();
  } else {
    event->ignore();
  }
}

bool TChildFrm::SendBytes(const QByteArray& bytes, bool flush) {
  if (!driver_ || !connected_) return false;
  if (flush) return driver_->WriteAndFlush(bytes) == 1;
  return driver_->Write(bytes);
}

QString TChildFrm::StatusText() const { return statusLab_->text(); }
QString TChildFrm::ErrorText() const { return errorLab_->text(); }
bool TChildFrm::ProgressShown() const { return !progressPanel_->isHidden(); }
int TChildFrm::ProgressPosition() const { return progressBar_->value(); }
QString TChildFrm::ProgressTitleText() const { return progressTitle_->text(); }
bool TChildFrm::PumpRunning() const { return processDataTimer_->isActive(); }
bool TChildFrm::ReconnectPending() const { return reconnectTimer_->isActive(); }

// ---- data pump ----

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

void TChildFrm::ProcessDataTimerTimer() {
  processDataTimer_->stop();
  if (!driver_) return;
  const int generation = disconnects_;
  int r = driver_->Poll();
  if (!connected_) {
    if (r == -1) {
      // The link failed at once: say so rather than leave the old status.
      ShowNotConnected(driver_->LastError);
      driver_->Close();
      return;
    }
    connected_ = true;
    statusLab_->setText(ShowText(description_) + QStringLiteral(" [CONNECTED]"));
    errorLab_->clear();
    driver_->WriteString(QByteArray(1, char(kCR)));
    host_.UpdateControls(nullptr);
  } else if (r == -1) {
    QByteArray error = driver_->LastError;
    Disconnect();
    errorLab_->setStyleSheet(QStringLiteral("color: red;"));
    errorLab_->setText(ShowText(error));
    return;
  }

  int s = 0;
  if (!linked_) {
    s = driver_->LinkState();
    if (s == 0) {
      if (!serialNumber_.isEmpty()) {
        host_.Beep();
        statusLab_->setText(QStringLiteral("%1 [LINK ESTABLISHED to SN: %2]")
                                .arg(ShowText(description_), ShowText(serialNumber_)));
        if (schedule_) schedule_->DeleteRowOf(serialNumber_);
      }
      linked_ = true;
      ready_ = true;
      lastProgressMs_ = Now();
      SetTerminalActive(true);
      host_.UpdateControls(this);
    }
  }

  if (linked_ || transferKind_ != 0) {
    if (transferKind_ != 0) {
      if (Now() - lastProgressMs_ > transferTimeoutMs_) {
        driver_->AbortTransfer();
        driver_->StopTransfer();  // a redirect that never got a client is not "active"
        host_.ShowMessage(QStringLiteral("%1 failed, timeout occured!").arg(progressTitle_Text_));
        SetTerminalActive(true);
      } else {
        int t = driver_->TransferStep();
        if (t == -1) {
          driver_->StopTransfer();
          host_.ShowMessage(QStringLiteral("%1 failed, %2!").arg(progressTitle_Text_, ShowText(driver_->LastError)));
          SetTerminalActive(true);
        } else if (t == 1) {
          if (transferKind_ == ztTransferYModemReceive && ztOpensAfterReceive(driver_->TransferPath))
            host_.OpenFile(driver_->TransferPath);
          transferKind_ = 0;
          SetTerminalActive(true);
        } else {
          int p = driver_->TransferProgress();
          if (p != progressBar_->value()) {
            progressBar_->setValue(p);
            cancelXfrBtn_->setEnabled(p < progressBar_->maximum());
            lastProgressMs_ = Now();
          }
        }
      }
    } else {
      if (driver_->ConfigChanged() && !modified_) {
        modified_ = true;
        host_.UpdateControls(nullptr);  // Save follows the modified flag
      }
      QList<QByteArray> lines;
      uint8_t b = 0;
      for (int i = 0; i < kMaxBytesPerTick; ++i) {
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
    }
  } else if (s == 1) {
    terminalMemo_->setPlainText(ShowText(driver_->StatusText));
    shown_ = driver_->StatusText;
  }
  // A disconnect during the tick (link lost, reboot text) ends the pump.
  if (generation == disconnects_ && driver_) processDataTimer_->start();
}

void TChildFrm::ShowScreen() {
  // Most refreshes only add text at the end, or drop the top of the screen
  // and add at the end; change just those parts, since laying out the whole
  // screen again costs most of a tick.
  const QByteArray& text = screen_.Text();
  bool done = false;
  for (qsizetype drop = 0; drop <= shown_.size() && !done; drop += ztScreen::kDropChars) {
    qsizetype keep = shown_.size() - drop;
    if (text.size() < keep || QByteArrayView(text).first(keep) != QByteArrayView(shown_).sliced(drop)) continue;
    if (keep > 0 && text.size() > keep && shown_.endsWith('\r')) break;  // never split a CR LF
    QTextCursor c(terminalMemo_->document());
    if (drop > 0) {
      c.setPosition(0);
      c.setPosition(ztClickNavigator::WidgetPosFromScreen(shown_, int(drop)), QTextCursor::KeepAnchor);
      c.removeSelectedText();
    }
    if (keep == 0) {
      terminalMemo_->setPlainText(ShowText(text));
    } else if (text.size() > keep) {
      c.setPosition(terminalMemo_->document()->characterCount() - 1);
      c.insertText(ShowText(text.mid(keep)));
    }
    done = true;
  }
  if (!done) terminalMemo_->setPlainText(ShowText(text));
  shown_ = text;
  QTextCursor c = terminalMemo_->textCursor();
  c.setPosition(std::min(ztClickNavigator::WidgetPosFromScreen(screen_.Text(), screen_.CursorPos()),
                         terminalMemo_->document()->characterCount() - 1));
  terminalMemo_->setTextCursor(c);
}

void TChildFrm::RefreshScreen() {
  ztScreenFlags f;
  f.ready = ready_;
  f.actionTaken = ScreenActionTaken;
  f.serialPort = serialPort_;
  f.passwordCaptured = PasswordCaptured;
  ztScreenActions a = ztRefreshScreen(screen_, f);
  ready_ = f.ready;
  ScreenActionTaken = f.actionTaken;
  ShowScreen();
  received_ = false;

  for (int i = 0; i < a.sendCr && driver_; ++i) driver_->WriteByteAndFlush(kCR);
  if (a.readyChanged) host_.UpdateControls(this);
  if (a.ymodem == 2)
    host_.YModemSendCommand(this);
  else if (a.ymodem == 1)
    host_.YModemReceiveCommand(this);
  switch (a.serial) {
    case ztScreenActions::Reboot:
      Disconnect();
      host_.Wait(1500);
      reconnectTimer_->start();
      break;
    case ztScreenActions::PowerDown:
      Disconnect();
      host_.Wait(1500);
      break;
    case ztScreenActions::ReplayPassword:
      if (driver_) driver_->WriteString(CapturedPassword);
      break;
    case ztScreenActions::ArmPassword: PasswordArmed = true; break;
    case ztScreenActions::None: break;
  }
  ScrollToEnd(terminalMemo_);
}

void TChildFrm::SetDisplayMode(unsigned mode) {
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

void TChildFrm::AddHistoryLine(const QByteArray& line) {
  history_.Add(line, displayMode_ & ztDisplayTimestamps, QDateTime::currentDateTime());
  FlushHistory();
}

void TChildFrm::ShowHistoryPage() {
  QStringList lines;
  lines.reserve(history_.PageLines().size());
  for (const QByteArray& l : history_.PageLines()) lines << ztText::FromWin1252(l);
  historyMemo_->setPlainText(lines.join('\n'));
  ScrollToEnd(historyMemo_);
}

void TChildFrm::FlushHistory() {
  ztHistory::FlushResult r = history_.Flush(pageControl_->currentIndex() == 1);
  if (!r.flushed) return;
  if (r.removedFront > 0) {
    // Drop the oldest lines in place; rebuilding the whole page costs more.
    QTextDocument* doc = historyMemo_->document();
    QTextBlock keep = doc->findBlockByNumber(r.removedFront);
    QTextCursor c(doc);
    c.setPosition(0);
    c.setPosition(keep.isValid() ? keep.position() : doc->characterCount() - 1, QTextCursor::KeepAnchor);
    c.removeSelectedText();
  }
  QStringList lines;
  for (const QByteArray& l : r.appended) lines << ztText::FromWin1252(l);
  historyMemo_->appendPlainText(lines.join('\n'));
  ScrollToEnd(historyMemo_);
}

void TChildFrm::PageControlChange() {
  FlushHistory();
  if (pageControl_->currentIndex() == 0 && terminalMemo_->isEnabled()) terminalMemo_->setFocus();
}

// ---- what the main window sees ----

void TChildFrm::FillState(ztActiveWindowState& st) {
  st.modified = modified_;
  st.secureTunnel = secureTunnel_;
  st.emulated = emulated_;
  st.connected = connected_;
  st.serialPort = serialPort_;
  st.linked = linked_;
  st.ready = ready_;
  st.terminalEnabled = terminalMemo_->isEnabled();
  st.transferKind = transferKind_;
  st.displayMode = int(displayMode_);
  st.settings = settings_;
}

// ---- keys, commands and clicks ----

void TChildFrm::WriteFailed() {
  if (serialPort_) Disconnect();
}

void TChildFrm::SendCommandText(const QByteArray& text) {
  if (text.isEmpty() || !driver_) return;
  QByteArray bytes = ztCommandSyntax::ToBytes(text);
  if (!bytes.isEmpty()) driver_->Write(bytes);
}

void TChildFrm::SendFunctionKey(int n) {
  if (n < 0 || n > 8) return;
  SendCommandText(settings_.Value("F" + QByteArray::number(n) + "DATA"));
}

void TChildFrm::EnterCommand() {
  QString text = ztText::FromWin1252(settings_.Value("F0DATA"));
  if (!ztUi().InputText(this, QStringLiteral("Enter command"), QStringLiteral("Data to send"), text)) return;
  QByteArray bytes = ztText::ToWin1252(text);
  SendCommandText(bytes);
  settings_.SetValue("F0DATA", bytes);
  modified_ = true;
  host_.UpdateControls(nullptr);
}

void TChildFrm::ShowConfigMenu() {
  if (!driver_ || !ready_) return;
  driver_->WriteString(ztKeys::kConfigMenu);
  driver_->Flush();
  pageControl_->setCurrentIndex(0);
}

void TChildFrm::ShowActualValues() {
  if (!driver_ || !ready_) return;
  screen_.AppendRaw("\r\n");
  driver_->WriteString(ztKeys::kActualValues);
  driver_->Flush();
  pageControl_->setCurrentIndex(0);
}

void TChildFrm::TerminalKey(int key, Qt::KeyboardModifiers modifiers, const QString& text) {
  if (!connected_ || !driver_) return;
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

void TChildFrm::TerminalPaste(const QByteArray& text) {
  if (!driver_ || !linked_ || text.isEmpty()) return;
  driver_->WriteString(text);
}

bool TChildFrm::ClickedOn(const QByteArray& token) const {
  int caret = ztClickNavigator::ScreenPosFromWidget(screen_.Text(), terminalMemo_->textCursor().position());
  return ztClickNavigator::ClickedOn(screen_.Text(), caret, token);
}

void TChildFrm::TerminalMemoClick() {
  if (!driver_ || !connected_) return;
  QTextCursor cur = terminalMemo_->textCursor();
  ztClickNavigator::Input in;
  in.screen = screen_.Text();
  in.caret = ztClickNavigator::ScreenPosFromWidget(in.screen, cur.position());
  in.hasSelection = cur.hasSelection();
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
  if (r.restoreCaret) {
    QTextCursor c = terminalMemo_->textCursor();
    c.setPosition(std::min<int>(ztClickNavigator::WidgetPosFromScreen(in.screen, in.cursorPos),
                                terminalMemo_->document()->characterCount() - 1));
    terminalMemo_->setTextCursor(c);
  }
  if (!ok) WriteFailed();
}

bool TChildFrm::eventFilter(QObject* watched, QEvent* event) {
  if (watched == terminalMemo_ && event->type() == QEvent::KeyPress) {
    auto* k = static_cast<QKeyEvent*>(event);
    if (k->matches(QKeySequence::Paste)) {
      if (const QMimeData* m = QGuiApplication::clipboard()->mimeData(); m && m->hasText())
        TerminalPaste(ztText::ToWin1252(m->text()));
      return true;
    }
    TerminalKey(k->key(), k->modifiers(), k->text());
    return true;  // the memo never shows typed text itself
  }
  if (watched == terminalMemo_->viewport() && event->type() == QEvent::MouseButtonRelease) {
    // The caret is placed by the press; the click acts on it once released.
    QTimer::singleShot(0, this, [this] { TerminalMemoClick(); });
  }
  return QWidget::eventFilter(watched, event);
}
