#include "app/ChildFrm.h"

#include "app/EMUPropDlg.h"
#include "common/TextUtil.h"
#include "session/ClickNavigator.h"
#include "ui/UiHost.h"

#include <QClipboard>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMdiArea>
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
#include <QToolTip>
#include <QVBoxLayout>

namespace {
// Sessions made by the program ask the user for a new emulated logger's model.
ztSessionDriverFactory AppFactory(ztSessionDriverFactory given) {
  if (given) return given;
  return [](const ztSessionSettings& s, bool emulated, const QString& file, const QByteArray& psw, bool secure) {
    return ztCreateSessionDriver(s, emulated, file, psw, secure, TEMUPropDlg::Asker());
  };
}

constexpr int kWindowWidth = 860;
constexpr int kWindowHeight = 600;
constexpr int kColumns = 80;

// The largest terminal font up to 19 pixels with which a logger's 80-column
// lines fit the default window without sideways scrolling.
QFont TerminalFont() {
  QFont f(QStringLiteral("Monospace"));
  f.setStyleHint(QFont::TypeWriter);
  f.setFixedPitch(true);
  // Frame, document margins and the vertical scroll bar take about this much.
  const int room = kWindowWidth - 48;
  for (int px = 19; px >= 10; --px) {
    f.setPixelSize(px);
    if (QFontMetrics(f).horizontalAdvance(QString(kColumns, QLatin1Char('M'))) <= room) break;
  }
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

// The History page keeps its line starts (timestamps) in view. The caret goes
// there too: a page shown for the first time scrolls to its caret.
void ScrollToLastLineStart(QPlainTextEdit* memo) {
  QTextCursor c(memo->document()->lastBlock());
  memo->setTextCursor(c);
  ScrollToEnd(memo);
  if (QScrollBar* bar = memo->horizontalScrollBar()) bar->setValue(bar->minimum());
}
}  // namespace

TChildFrm::TChildFrm(ztSessionHost& host, bool emulated, ztScheduleList* schedule, bool secureTunnel,
                     const ztSessionSettings& settings, ztSessionDriverFactory factory, ztClock* clock)
    : session_(std::make_unique<ztSession>(host, emulated, schedule, secureTunnel, settings,
                                           AppFactory(std::move(factory)), clock)) {
  Build();
  Wire();
}

TChildFrm::TChildFrm(ztSessionHost& host, bool emulated, const QString& fileName, ztSessionDriverFactory factory,
                     ztClock* clock)
    : session_(std::make_unique<ztSession>(host, emulated, fileName, AppFactory(std::move(factory)), clock)) {
  Build();
  Wire();
}

TChildFrm::~TChildFrm() {
  // The session goes first: its last words (SUB, capture file) need no widget.
  disconnect(session_.get(), nullptr, this, nullptr);
  session_.reset();
}

void TChildFrm::Wire() {
  ztSession* s = session_.get();
  connect(s, &ztSession::StateChanged, this, [this] { ShowState(); });
  // The screen is drawn with the next frame, not in the tick; the session
  // itself sees every byte in every tick. While bytes keep streaming in, a
  // frame every 33 ms is plenty, and drawing costs half of what 60 a second do.
  paintTimer_ = new QTimer(this);
  paintTimer_->setSingleShot(true);
  connect(paintTimer_, &QTimer::timeout, this, [this] { FlushScreen(); });
  connect(s, &ztSession::ScreenChanged, this, [this] {
    screenDirty_ = true;
    if (paintTimer_->isActive()) return;
    const bool streaming = lastDrawn_.isValid() && lastDrawn_.elapsed() < kStreamingGapMs;
    paintTimer_->start(streaming ? kStreamingFrameMs : kFrameMs);
  });
  connect(s, &ztSession::StatusScreen, this, [this](const QByteArray& t) { ShowStatusScreen(t); });
  connect(s, &ztSession::HistoryFlushed, this, [this](const ztHistory::FlushResult& r) { AppendHistory(r); });
  connect(s, &ztSession::HistoryReloaded, this, [this] {
    historyStale_ = true;
    if (pageControl_->currentIndex() == 1) ShowHistoryPage();
  });
  connect(s, &ztSession::TerminalActivated, this, [this] {
    // Only the active window takes the keyboard: the area brings the window
    // holding it to the front, and a session in the background (its link
    // back after a reboot, a transfer ended) must not push itself there.
    if (pageControl_->currentIndex() == 0 && ActiveInArea()) terminalMemo_->setFocus();
  });
  connect(s, &ztSession::TerminalPageWanted, this, [this] { pageControl_->setCurrentIndex(0); });
  connect(s, &ztSession::CloseRequested, this, [this] { CloseSelf(); });
  ShowState();
}

void TChildFrm::FormCreate() {
  pageControl_->setCurrentIndex(0);
  session_->Start();
  if (session_->Cancelled()) return;
  raise();
}

bool TChildFrm::ActiveInArea() const {
  auto* sub = qobject_cast<QMdiSubWindow*>(parentWidget());
  return !sub || !sub->mdiArea() || sub->mdiArea()->activeSubWindow() == sub;
}

void TChildFrm::CloseSelf() {
  if (auto* sub = qobject_cast<QMdiSubWindow*>(parentWidget()))
    sub->close();
  else
    close();
}

void TChildFrm::ShowState() {
  const ztSession& s = *session_;
  setWindowTitle(s.Caption());
  ShowStatusLine();
  progressPanel_->setVisible(s.ProgressShown());
  progressTitle_->setText(s.ProgressTitle());
  progressBar_->setValue(s.ProgressPosition());
  cancelXfrBtn_->setEnabled(s.AbortEnabled());
  bool enable = s.TerminalEnabled();
  if (terminalMemo_->isEnabled() != enable || !terminalMemo_->property("painted").isValid()) {
    terminalMemo_->setProperty("painted", true);
    // A disabled terminal passes the keyboard on along the focus chain, which
    // runs into the next window; the window itself keeps it instead.
    if (!enable && window()->focusWidget() == terminalMemo_) setFocus(Qt::OtherFocusReason);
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
  }
}

void TChildFrm::ShowStatusScreen(const QByteArray& text) {
  FlushScreen();
  terminalMemo_->setPlainText(ShowText(text));
  shown_ = text;
}

void TChildFrm::TakeKeyboard() {
  if (pageControl_->currentIndex() == 0 && terminalMemo_->isEnabled()) terminalMemo_->setFocus(Qt::OtherFocusReason);
}

void TChildFrm::CancelXfrBtnClick() { session_->AbortTransfer(); }

void TChildFrm::closeEvent(QCloseEvent* event) {
  if (session_->CanClose()) {
    event->accept();
  } else {
    event->ignore();
  }
}

QString TChildFrm::StatusText() const { return session_->StatusLine(); }
QString TChildFrm::ErrorText() const { return session_->ErrorLine(); }

void TChildFrm::ShowStatusLine() {
  // Both texts share the panel: the error keeps its right end, the status
  // what is left of it, each cut short with "..." rather than drawn over the
  // other in a narrow window (ten windows tiled). The tooltips hold them whole.
  const int width = std::max(0, statusPanel_->contentsRect().width() - 4);
  const QFontMetrics fm(statusLab_->font());
  const int gap = fm.averageCharWidth() * 2;
  // When both do not fit, the error keeps at least half of the panel.
  const int statusWhole = fm.horizontalAdvance(session_->StatusLine()) + gap;
  const QString error = fm.elidedText(session_->ErrorLine(), Qt::ElideLeft, std::max(width / 2, width - statusWhole));
  const int errorWidth = error.isEmpty() ? 0 : fm.horizontalAdvance(error) + gap;
  errorLab_->setStyleSheet(session_->ErrorLineIsNotice() ? QString() : QStringLiteral("color: red;"));
  errorLab_->setText(error);
  errorLab_->setToolTip(session_->ErrorLine());
  statusLab_->setText(fm.elidedText(session_->StatusLine(), Qt::ElideRight, std::max(0, width - errorWidth)));
  statusLab_->setToolTip(session_->StatusLine());
}

QString TChildFrm::StatusToolTipAt(const QPoint& pos) const {
  // The error label lies over the whole panel but lets the mouse through:
  // only where its text is drawn does its tooltip belong.
  if (!errorLab_->text().isEmpty()) {
    const QFontMetrics fm(errorLab_->font());
    const int left = errorLab_->geometry().x() + errorLab_->contentsRect().right() -
                     fm.horizontalAdvance(errorLab_->text()) - fm.averageCharWidth();
    if (pos.x() >= left) return session_->ErrorLine();
  }
  return session_->StatusLine();
}

bool TChildFrm::ProgressShown() const { return !progressPanel_->isHidden(); }
int TChildFrm::ProgressPosition() const { return progressBar_->value(); }
QString TChildFrm::ProgressTitleText() const { return progressTitle_->text(); }

void TChildFrm::Build() {
  setWindowTitle(QStringLiteral("Session"));
  resize(kWindowWidth, kWindowHeight);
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
  // The scroll bars change with every frame of a streaming screen and paint
  // their whole area: nothing behind them needs painting first.
  terminalMemo_->verticalScrollBar()->setAttribute(Qt::WA_OpaquePaintEvent);
  terminalMemo_->horizontalScrollBar()->setAttribute(Qt::WA_OpaquePaintEvent);
  historyMemo_ = new QPlainTextEdit(pageControl_);
  historyMemo_->setReadOnly(true);
  historyMemo_->setLineWrapMode(QPlainTextEdit::NoWrap);
  historyMemo_->setFont(TerminalFont());
  historyMemo_->setUndoRedoEnabled(false);
  QPalette hp = historyMemo_->palette();
  hp.setColor(QPalette::Base, hp.color(QPalette::ToolTipBase));
  hp.setColor(QPalette::Text, hp.color(QPalette::ToolTipText));
  historyMemo_->setPalette(hp);
  // The page's range still grows after it was scrolled to its end, once its
  // layout settles (a sideways scroll bar coming takes a line, depending on
  // the font): it keeps following its end unless the user scrolled away.
  // The bar still holds its old value when its range changes.
  QScrollBar* historyBar = historyMemo_->verticalScrollBar();
  connect(historyBar, &QScrollBar::rangeChanged, this, [this, historyBar](int, int max) {
    const bool atEnd = historyBar->value() >= historyEnd_;
    historyEnd_ = max;
    if (atEnd) historyBar->setValue(max);
  });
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
  errorLab_->setStyleSheet(QStringLiteral("color: red;"));
  // Neither text sets a least width on the window: each is cut to fit instead.
  for (QLabel* l : {statusLab_, errorLab_}) l->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  statusPanel_->installEventFilter(this);
  statusLab_->installEventFilter(this);
  stack->addWidget(statusLab_);
  stack->addWidget(errorLab_);
  errorLab_->raise();
  root->addWidget(statusPanel_);

}

void TChildFrm::FlushScreen() {
  paintTimer_->stop();
  if (!screenDirty_) return;
  screenDirty_ = false;
  lastDrawn_.start();
  ShowScreen();
}

void TChildFrm::ShowScreen() {
  // Most refreshes only add text at the end, or drop the top of the screen
  // and add at the end; change just those parts, since laying out the whole
  // screen again costs most of a tick.
  const QByteArray& text = session_->Screen().Text();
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
  c.setPosition(std::min(ztClickNavigator::WidgetPosFromScreen(session_->Screen().Text(), session_->Screen().CursorPos()),
                         terminalMemo_->document()->characterCount() - 1));
  terminalMemo_->setTextCursor(c);
  ScrollToEnd(terminalMemo_);
}

void TChildFrm::ShowHistoryPage() {
  historyStale_ = false;
  QStringList lines;
  const ztHistory& h = session_->History();
  lines.reserve(h.PageLines().size());
  for (const QByteArray& l : h.PageLines()) lines << ztText::FromWin1252(l);
  historyMemo_->setPlainText(lines.join('\n'));
  ScrollToLastLineStart(historyMemo_);
}

void TChildFrm::AppendHistory(const ztHistory::FlushResult& r) {
  // Behind the Terminal page nobody sees the History page: it is brought up
  // to date when it is shown, instead of being edited with every line.
  if (pageControl_->currentIndex() != 1 || historyStale_) {
    historyStale_ = true;
    if (pageControl_->currentIndex() == 1) ShowHistoryPage();
    return;
  }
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
  ScrollToLastLineStart(historyMemo_);
}

void TChildFrm::PageControlChange() {
  session_->SetHistoryShown(pageControl_->currentIndex() == 1);
  if (pageControl_->currentIndex() == 1 && historyStale_) ShowHistoryPage();
  if (pageControl_->currentIndex() == 0 && terminalMemo_->isEnabled()) terminalMemo_->setFocus();
}

// ---- keys, commands and clicks ----

void TChildFrm::EnterCommand() {
  QString text = ztText::FromWin1252(session_->Settings().Value("F0DATA"));
  if (!ztUi().InputText(this, QStringLiteral("Enter command"), QStringLiteral("Data to send"), text)) return;
  session_->EnterCommandText(ztText::ToWin1252(text));
}

void TChildFrm::TerminalKey(int key, Qt::KeyboardModifiers modifiers, const QString& text) {
  session_->Key(key, modifiers, text);
}

void TChildFrm::TerminalPaste(const QByteArray& text) { session_->Paste(text); }

bool TChildFrm::ClickedOn(const QByteArray& token) const {
  const QByteArray& screen = session_->Screen().Text();
  return session_->ClickedOn(ztClickNavigator::ScreenPosFromWidget(screen, terminalMemo_->textCursor().position()),
                             token);
}

void TChildFrm::TerminalMemoClick() {
  QTextCursor cur = terminalMemo_->textCursor();
  const QByteArray screen = session_->Screen().Text();
  int restore = session_->Click(ztClickNavigator::ScreenPosFromWidget(screen, cur.position()), cur.hasSelection());
  if (restore >= 0) {
    QTextCursor c = terminalMemo_->textCursor();
    c.setPosition(std::min<int>(ztClickNavigator::WidgetPosFromScreen(screen, restore),
                                terminalMemo_->document()->characterCount() - 1));
    terminalMemo_->setTextCursor(c);
  }
}

bool TChildFrm::eventFilter(QObject* watched, QEvent* event) {
  if (watched == statusPanel_ && event->type() == QEvent::Resize) ShowStatusLine();
  if ((watched == statusPanel_ || watched == statusLab_) && event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(event);
    const QString tip = StatusToolTipAt(static_cast<QWidget*>(watched)->mapTo(statusPanel_, help->pos()));
    if (tip.isEmpty())
      QToolTip::hideText();
    else
      QToolTip::showText(help->globalPos(), tip, static_cast<QWidget*>(watched));
    return true;
  }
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
  // A click lands on the text as the session has it, not on a frame behind.
  if (watched == terminalMemo_->viewport() && event->type() == QEvent::MouseButtonPress) FlushScreen();
  if (watched == terminalMemo_->viewport() && event->type() == QEvent::MouseButtonRelease) {
    // The caret is placed by the press; the click acts on it once released.
    QTimer::singleShot(0, this, [this] { TerminalMemoClick(); });
  }
  return QWidget::eventFilter(watched, event);
}
