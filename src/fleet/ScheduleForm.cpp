/*
 * Lets the operator schedule a remote connection for a data logger and shows the scheduled
 * connections in a list. FormCreate reads the stored schedules, server entries, tunnel settings
 * and MQTT sequence number; a large settings file is read on a worker thread, and Opened then
 * applies the result. The list is a view over the book's rows through ztScheduleModel. The book's
 * Changed, Ticked and Moved callbacks turn into model resets and row notifications, and a
 * one-second timer ticks the book while it has rows. Schedule builds a request and hands it to a
 * ztScheduleDelivery that a 10 ms timer steps. After a successful delivery the row, the server
 * entry and the sequence number are written in one batch.
 */
#include "fleet/ScheduleForm.h"

#include "fleet/TunnelServerDlg.h"
#include "fleet/TunnelServerSettings.h"

#include "common/IniFile.h"
#include "common/Paths.h"
#include "common/SecretStore.h"
#include "common/TextUtil.h"
#include "drivers/Driver.h"
#include "fleet/ScheduleRequest.h"
#include "fleet/SchedulerHost.h"
#include "ui/PEMDlg.h"
#include "ui/SelectLoggersDlg.h"
#include "ui/UiHost.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDateEdit>
#include <QFileInfo>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QTimeEdit>
#include <QTimer>
#include <QAbstractTableModel>
#include <QTreeView>
#include <QUuid>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Settings section that holds each server kind's saved entry (keyed by the kind's text) and the
// chosen SERVERTYPE.
const char* kSection = "SCHEDULER";

// Row states 0 (later), 1 (within the hour), 2 (overdue or shown); drawn
// once, shared by every row.
QIcon StateImage(int state) {
  static const QColor colours[3] = {QColor(0x9e, 0x9e, 0x9e), QColor(0xf0, 0xa0, 0x00), QColor(0x2e, 0x9d, 0x3a)};
  static QIcon icons[3];
  // Any state outside 0..2 takes the nearest icon; for example, 5 draws as state 2 and -1 as state
  // 0.
  const int s = std::clamp(state, 0, 2);
  // Each icon is painted the first time its state is asked for and kept in the static array, so
  // every later row reuses it.
  if (icons[s].isNull()) {
    QPixmap pm(12, 12);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(colours[s]);
    p.setPen(Qt::NoPen);
    p.drawEllipse(1, 1, 10, 10);
    p.end();
    icons[s] = QIcon(pm);
  }
  return icons[s];
}

}  // namespace

// The book's rows as the list shows them, read when drawn.
class ztScheduleModel : public QAbstractTableModel {
 public:
  ztScheduleModel(const ztScheduleBook& book, QObject* parent) : QAbstractTableModel(parent), book_(book) {}
  // Counts shown_ rather than the book's size: the view may only learn of rows through the reset,
  // remove and insert notifications, so its count must move in step with them.
  int rowCount(const QModelIndex& parent = QModelIndex()) const override { return parent.isValid() ? 0 : shown_; }
  int columnCount(const QModelIndex& parent = QModelIndex()) const override { return parent.isValid() ? 0 : 3; }
  QVariant data(const QModelIndex& index, int role) const override {
    // Guards against a row index the book no longer has while the view still counts it.
    if (!index.isValid() || index.row() >= book_.Rows().size()) return QVariant();
    const auto& r = book_.Rows()[index.row()];
    if (role == Qt::DisplayRole) {
      switch (index.column()) {
        case 0:
          return r.text;
        case 1:
          return QString::fromLatin1(r.sn);
        default:
          return r.remarks;
      }
    }
    // The state icon and the raw state number are given for the first column only.
    if (index.column() != 0) return QVariant();
    if (role == Qt::DecorationRole) return StateImage(r.state);
    if (role == Qt::UserRole) return r.state;
    return QVariant();
  }
  QVariant headerData(int section, Qt::Orientation o, int role) const override {
    static const char* names[] = {"Scheduled at", "Logger S/N", "Remarks"};
    if (o == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < 3) return QString(names[section]);
    return QVariant();
  }
  // Takes the book's row count inside the reset brackets, so the view and shown_ agree again after
  // any bulk change.
  void Reset() {
    beginResetModel();
    shown_ = int(book_.Rows().size());
    endResetModel();
  }
  // The book already moved its row; the view hears it in two steps.
  void Moved(int removedAt, int insertedAt) {
    // A value of -1 means no removal or no insertion. A move is a removal followed by an
    // insertion: for example, Moved(5, 2) drops row 5 and then adds row 2, leaving shown_
    // unchanged.
    if (removedAt >= 0) {
      beginRemoveRows(QModelIndex(), removedAt, removedAt);
      --shown_;
      endRemoveRows();
    }
    if (insertedAt >= 0) {
      beginInsertRows(QModelIndex(), insertedAt, insertedAt);
      ++shown_;
      endInsertRows();
    }
  }
  // Marks the first column of rows 0..count-1 as changed, so the view asks again only for those it
  // shows; a count of 0 or less emits nothing.
  void Retexted(int count) {
    if (count > 0) emit dataChanged(index(0, 0), index(count - 1, 0));
  }

 private:
  // Held by reference, so the book must outlive the model; the form's destructor deletes the model
  // itself.
  const ztScheduleBook& book_;
  int shown_ = 0;  // rows the view knows of
};

namespace {

// Double click on the serial number opens the logger picker.
class DoubleClickFilter : public QObject {
 public:
  DoubleClickFilter(QObject* parent, std::function<void()> fn) : QObject(parent), fn_(std::move(fn)) {}
  // Returning true swallows the double click, so the line edit does not also handle it; every
  // other event passes through.
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::MouseButtonDblClick) {
      fn_();
      return true;
    }
    return false;
  }

 private:
  std::function<void()> fn_;
};

}  // namespace

TScheduleForm::TScheduleForm(ztSchedulerHost* host, QWidget* parent, ztClock* clock)
    : QWidget(parent), host_(host), clock_(clock ? *clock : ztSteadyClock()), book_(host) {
  setObjectName("ScheduleForm");
  setWindowTitle("Scheduled remote connections");
  setFixedWidth(480);
  setMinimumHeight(480);

  auto* top = new QVBoxLayout(this);
  SchedulePanel = new QWidget(this);
  auto* form = new QFormLayout(SchedulePanel);
  // Captions above their fields: the width is fixed and the captions are long.
  form->setRowWrapPolicy(QFormLayout::WrapAllRows);
  auto* snRow = new QHBoxLayout;
  SNEdit = new QLineEdit;
  SNEdit->setMaxLength(10);
  LoggersBtn = new QPushButton("...");
  snRow->addWidget(SNEdit);
  snRow->addWidget(LoggersBtn);
  form->addRow("Data logger S/N", snRow);
  auto* whenRow = new QHBoxLayout;
  DatePicker = new QDateEdit;
  DatePicker->setCalendarPopup(true);
  // The date is shown in the locale's long format.
  DatePicker->setDisplayFormat(QLocale().dateFormat(QLocale::LongFormat));
  TimePicker = new QTimeEdit;
  TimePicker->setDisplayFormat("hh:mm:ss");
  whenRow->addWidget(DatePicker);
  whenRow->addWidget(TimePicker);
  form->addRow("Schedule a remote connection at", whenRow);
  RemarkEdit = new QLineEdit;
  form->addRow("Schedule remarks", RemarkEdit);
  SchedBtn = new QPushButton("Schedule");
  form->addRow(QString(), SchedBtn);
  // A group box title cannot wrap: the box's caption is a wrapped label.
  auto* box = new QGroupBox;
  auto* boxForm = new QFormLayout(box);
  boxForm->setRowWrapPolicy(QFormLayout::WrapAllRows);
  auto* boxCaption =
      new QLabel("Data collector server properties (server where the data logger transfers its log files to) ");
  boxCaption->setWordWrap(true);
  boxForm->addRow(boxCaption);
  ProtocolBox = new QComboBox;
  // Each item carries its kind code as data. The item's index is also the index into Kinds() and
  // savedServers_, so the two lists must stay in the same order.
  for (const auto& k : ztSchedule::Kinds()) ProtocolBox->addItem(k.text, k.code);
  boxForm->addRow("Type of server", ProtocolBox);
  URLLab = new QLabel;
  URLEdit = new QLineEdit;
  boxForm->addRow(URLLab, URLEdit);
  SyntaxLab = new QLabel;
  boxForm->addRow(SyntaxLab);
  // User and password side by side keep the panel short enough for 768 lines.
  auto* loginRow = new QGridLayout;
  UserEdit = new QLineEdit;
  PswEdit = new QLineEdit;
  PswEdit->setEchoMode(QLineEdit::Password);
  loginRow->addWidget(new QLabel("User"), 0, 0);
  loginRow->addWidget(new QLabel("Password"), 0, 1);
  loginRow->addWidget(UserEdit, 1, 0);
  loginRow->addWidget(PswEdit, 1, 1);
  boxForm->addRow(loginRow);
  CertBtn = new QPushButton("Certificates");
  // Hidden until ProtocolBoxChange picks a kind with the TLS bit set.
  CertBtn->setVisible(false);
  boxForm->addRow(CertBtn);
  PostLab = new QLabel;
  PostLab->setWordWrap(true);
  boxForm->addRow(PostLab);
  form->addRow(box);
  auto* btnRow = new QHBoxLayout;
  TunnelBtn = new QPushButton("Tunnel Server Properties ");
  CloseBtn = new QPushButton("Close");
  btnRow->addWidget(TunnelBtn);
  btnRow->addStretch();
  btnRow->addWidget(CloseBtn);
  form->addRow(btnRow);
  top->addWidget(SchedulePanel);

  // A view of the book's rows: only the rows on screen are asked for.
  ScheduleList = new QTreeView(this);
  // The model reads book_ directly; it is parented to the form, but the destructor deletes it
  // explicitly after the view.
  model_ = new ztScheduleModel(book_, this);
  ScheduleList->setModel(model_);
  ScheduleList->setRootIsDecorated(false);
  ScheduleList->setItemsExpandable(false);
  // Time and S/N as wide as their texts (the countdown is two lines); the
  // remarks take the rest of the fixed width.
  ScheduleList->header()->setStretchLastSection(true);
  ScheduleList->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
  ScheduleList->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  ScheduleList->setWordWrap(true);
  ScheduleList->setContextMenuPolicy(Qt::CustomContextMenu);
  top->addWidget(ScheduleList, 1);

  NewPanel = new QWidget(this);
  auto* newRow = new QHBoxLayout(NewPanel);
  ShowDetailsBtn = new QPushButton("+");
  QFont bold = ShowDetailsBtn->font();
  bold.setBold(true);
  ShowDetailsBtn->setFont(bold);
  newRow->addWidget(ShowDetailsBtn);
  newRow->addStretch();
  top->addWidget(NewPanel);

  PopupMenu = new QMenu(this);
  MnuOpen = PopupMenu->addAction("Open Terminal Window", this, [this] { MnuOpenClick(); });
  PopupMenu->addSeparator();
  MnuDel = PopupMenu->addAction("Delete Schedule", this, [this] { MnuDelClick(); });
  MnuOpen->setEnabled(false);
  MnuDel->setEnabled(false);

  TaskTimer = new QTimer(this);
  // The countdown tick; SchedulerTimer stops and restarts it around each tick of the book.
  TaskTimer->setInterval(1000);
  connect(TaskTimer, &QTimer::timeout, this, [this] { SchedulerTimer(); });
  stepTimer_ = new QTimer(this);
  // Each timeout advances the running delivery by one short step, so the window keeps handling
  // events while a request is sent.
  stepTimer_->setInterval(10);
  connect(stepTimer_, &QTimer::timeout, this, [this] { DeliveryStep(); });

  connect(ScheduleList, &QTreeView::customContextMenuRequested, this,
          [this](const QPoint& p) { PopupMenu->popup(ScheduleList->viewport()->mapToGlobal(p)); });
  connect(ScheduleList, &QTreeView::doubleClicked, this, [this] { MnuOpenClick(); });
  connect(ScheduleList->selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this] { ScheduleListFocusedNodeChanged(); });
  // The filter is parented to the form; a double click on the S/N field opens the same picker as
  // the "..." button.
  SNEdit->installEventFilter(new DoubleClickFilter(this, [this] { LoggersBtnClick(); }));
  connect(SNEdit, &QLineEdit::textChanged, this, [this] { URLEditChange(); });
  connect(URLEdit, &QLineEdit::textChanged, this, [this] { URLEditChange(); });
  connect(ProtocolBox, &QComboBox::currentIndexChanged, this, [this] { ProtocolBoxChange(); });
  connect(SchedBtn, &QPushButton::clicked, this, [this] { SchedBtnClick(); });
  connect(CloseBtn, &QPushButton::clicked, this, [this] { CloseBtnClick(); });
  connect(ShowDetailsBtn, &QPushButton::clicked, this, [this] { ShowDetailsBtnClick(); });
  connect(LoggersBtn, &QPushButton::clicked, this, [this] { LoggersBtnClick(); });
  connect(TunnelBtn, &QPushButton::clicked, this, [this] { TunnelBtnClick(); });
  connect(CertBtn, &QPushButton::clicked, this, [this] { CertBtnClick(); });
  // A bulk change of the book resets the whole model; Refill restores the focused row by its S/N.
  book_.Changed = [this] { Refill(); };
  book_.Ticked = [this](int count) { ShowTicked(count); };
  book_.Moved = [this](int removedAt, int insertedAt) {
    // A removed row takes the focus with it; the others keep theirs.
    const QSignalBlocker block(ScheduleList->selectionModel());
    if (removedAt >= 0 && ScheduleList->currentIndex().row() == removedAt)
      ScheduleList->selectionModel()->clear();
    model_->Moved(removedAt, insertedAt);
    UpdateMenu();
  };

  // Tab follows the form as it is filled: the schedule, then its server.
  QWidget* order[] = {SNEdit,  DatePicker, TimePicker, RemarkEdit, SchedBtn,  ProtocolBox, URLEdit,      UserEdit,
                      PswEdit, CertBtn,    LoggersBtn, TunnelBtn,  CloseBtn,  ScheduleList, ShowDetailsBtn};
  // Chains neighbouring pairs: 15 widgets give 14 setTabOrder calls.
  for (size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);
}

TScheduleForm::~TScheduleForm() {
  // The callbacks are cleared first, so saving and tearing down cannot call back into a form that
  // is being destroyed.
  book_.Changed = nullptr;
  book_.Ticked = nullptr;
  book_.Moved = nullptr;
  FormDestroy();
  // The view reads the book's rows until it goes: it goes before the book.
  disconnect(ScheduleList->selectionModel(), nullptr, this, nullptr);
  delete ScheduleList;
  delete model_;
}

// The window ignores close requests, so it stays in place and keeps its timers running.
void TScheduleForm::closeEvent(QCloseEvent* e) { e->ignore(); }

// Reloads from the stored tunnel settings, for example after the tunnel dialog reports a change.
void TScheduleForm::ReadTunnelSettings() { SetTunnel(ztTunnelServerSettings::Load()); }

void TScheduleForm::SetTunnel(const ztTunnelServerSettings& t) {
  // A token that is missing or does not open gives the installation's default.
  tunnelHost_ = t.host;
  tunnelPort_ = t.port;
  tunnelToken_ = t.token;
  tunnelProblem_ = t.tokenProblem;
}

void TScheduleForm::FormCreate() {
  // If an earlier read is still running, this waits for it and applies its result before a new
  // read starts.
  FinishLoading();  // one reader at a time
  const QUuid id = QUuid::createUuid();
  // A null UUID leaves the MQTT client identifier empty.
  clientId_ = id.isNull() ? QByteArray() : id.toString(QUuid::WithoutBraces).toLatin1();
  // Starts with the schedule panel hidden and the "+" panel shown.
  CloseBtnClick();
  const QString path = ztPaths::SettingsFile();
  // The time, path and zone are copied into the lambda, so the worker never touches the form's
  // members.
  const QDateTime now = Now();
  const QTimeZone zone = book_.Zone();
  // Plain data in and out: nothing of the window is touched.
  auto read = [path, now, zone] {
    auto s = std::make_unique<Stored>();
    const ztIniFile ini(path);
    s->tunnel = ztTunnelServerSettings::Load(ini);
    // The sequence number defaults to 1 when nothing is stored.
    s->seqNr = ini.ReadInteger("MQTT", "SEQNR", 1);
    for (const auto& k : ztSchedule::Kinds())
      s->servers << QString::fromUtf8(ini.ReadString(kSection, k.text, QByteArray()));
    // SERVERTYPE defaults to 256, the same default as Settings::code; KindIndexOf turns it into a
    // combo box index.
    s->kind = ztSchedule::KindIndexOf(ini.ReadInteger(kSection, "SERVERTYPE", 256));
    ztSecretStore secrets;
    s->book = ztScheduleBook::Read(ini, secrets, now, zone);
    return s;
  };
  // A file smaller than WorkerFromBytes is read at once on this thread.
  if (QFileInfo(path).size() < WorkerFromBytes) {
    Opened(std::move(*read()));
    return;
  }
  // Schedule stays disabled while reading, so no request is built with a sequence number or server
  // entries that are not loaded yet.
  loading_ = true;
  SchedBtn->setEnabled(false);
  loader_ = std::thread([this, read] {
    // The result goes through loaded_. The queued call runs FinishLoading on the form's thread; if
    // FinishLoading has already run by then, loading_ is false and the call does nothing.
    loaded_ = read();
    QMetaObject::invokeMethod(this, [this] { FinishLoading(); }, Qt::QueuedConnection);
  });
}

void TScheduleForm::FinishLoading() {
  if (!loading_) return;
  // The join ensures the worker has finished writing loaded_ before it is moved out.
  loader_.join();
  loading_ = false;
  // Re-enabled only when no delivery is running.
  SchedBtn->setEnabled(!delivery_);
  std::unique_ptr<Stored> s = std::move(loaded_);
  Opened(std::move(*s));
}

void TScheduleForm::Opened(Stored s) {
  SetTunnel(s.tunnel);
  seqNr_ = s.seqNr;
  savedServers_ = s.servers;
  book_.Adopt(std::move(s.book));
  // Said once: what is stored but cannot be used now.
  QStringList problems;
  if (!book_.LockedText().isEmpty()) problems << book_.LockedText();
  if (!tunnelProblem_.isEmpty()) problems << tunnelProblem_;
  // Every problem is reported once, in a single dialog, separated by blank lines.
  if (!problems.isEmpty()) ztUi().Error(this, problems.join("\r\n\r\n"));
  // The pickers start at the next full hour in the book's zone.
  const QDateTime next = ztSchedule::NextFullHour(Now(), book_.Zone());
  DatePicker->setDate(next.date());
  TimePicker->setTime(next.time());
  {
    // Signals are blocked so the stored kind is set quietly; ProtocolBoxChange then runs exactly
    // once below, even when the index did not change.
    const QSignalBlocker block(ProtocolBox);
    ProtocolBox->setCurrentIndex(s.kind);
  }
  ProtocolBoxChange();
  // The tick timer runs only when the adopted book has rows.
  StartTaskTimer();
}

void TScheduleForm::FormDestroy() {
  // A list not read yet is still as stored.
  if (loading_) {
    loader_.join();
    loading_ = false;
    loaded_.reset();
    return;
  }
  SaveSchedules(nullptr);
}

bool TScheduleForm::SaveSchedules(QString* error) {
  // Applies a pending load first, so a book that is still empty cannot be written over the stored
  // list.
  FinishLoading();
  // The file holds the list already: rewriting it (20 MB at 100,000 rows)
  // would only hold the window.
  const QDateTime now = Now();
  if (!book_.Unsaved(now)) return true;
  ztIniFile ini(ztPaths::SettingsFile());
  ztSecretStore secrets;
  return book_.Save(ini, secrets, now, error);
}

void TScheduleForm::StartTaskTimer() {
  // Stops the tick when the book is empty, for example after its last row is deleted.
  if (book_.Rows().isEmpty())
    TaskTimer->stop();
  else
    TaskTimer->start();
}

void TScheduleForm::Refill() {
  // A reset loses the current index, so the focused row is remembered by its S/N.
  const int focused = FocusedRow();
  const QByteArray focusedSn = focused >= 0 ? book_.Rows()[focused].sn : QByteArray();
  // The row keeps the focus by its S/N wherever it went.
  const QSignalBlocker block(ScheduleList->selectionModel());
  model_->Reset();
  // IndexOf gives -1 when that S/N is gone, and then nothing is focused.
  const int now = focusedSn.isEmpty() ? -1 : book_.IndexOf(focusedSn);
  if (now >= 0) ScheduleList->setCurrentIndex(model_->index(now, 0));
  UpdateMenu();
}

void TScheduleForm::ShowTicked(int count) {
  // Only the leading rows changed; the view asks again for those on screen.
  model_->Retexted(count);
  UpdateMenu();
}

void TScheduleForm::UpdateMenu() {
  const int now = FocusedRow();
  MnuDel->setEnabled(now >= 0);
  // Delete works on any focused row; Open needs state 1 or 2 (within the hour, or overdue or
  // shown).
  MnuOpen->setEnabled(now >= 0 && book_.Rows()[now].state > 0);
}

int TScheduleForm::FocusedRow() const {
  const QModelIndex i = ScheduleList->currentIndex();
  // A current index beyond the book's rows counts as no focus (-1).
  return i.isValid() && i.row() < book_.Rows().size() ? i.row() : -1;
}

void TScheduleForm::SchedulerTimer() {
  // Stopping the timer during Tick keeps timeouts from piling up behind a long tick;
  // StartTaskTimer restarts it only if rows remain.
  TaskTimer->stop();
  book_.Tick(Now());
  StartTaskTimer();
}

// Passes -1 when no row is focused.
void TScheduleForm::MnuOpenClick() { book_.OpenTunnelSession(FocusedRow()); }

void TScheduleForm::ScheduleListFocusedNodeChanged() {
  const int i = FocusedRow();
  UpdateMenu();
  // The fields are filled only while the schedule panel is shown; ShowDetailsBtnClick clears them
  // when the panel opens.
  if (i >= 0 && SchedulePanel->isVisible()) {
    const auto& r = book_.Rows()[i];
    DatePicker->setDate(r.time.date());
    TimePicker->setTime(r.time.time());
    SNEdit->setText(QString::fromLatin1(r.sn));
    RemarkEdit->setText(r.remarks);
  }
}

void TScheduleForm::MnuDelClick() {
  // Ticks are paused while the question is open, because a tick can move rows.
  TaskTimer->stop();
  const int i = FocusedRow();
  if (i >= 0) {
    // The S/N is copied before the dialog, and the deletion goes by S/N rather than by index.
    const QByteArray sn = book_.Rows()[i].sn;
    if (ztUi().AskYesNo(this, QString("Really want to delete the schedule for data logger with S/N: %1?")
                                  .arg(QString::fromLatin1(sn))))
      book_.DeleteRowOf(sn);
  }
  StartTaskTimer();
}

void TScheduleForm::CloseBtnClick() {
  SchedulePanel->setVisible(false);
  NewPanel->setVisible(true);
  setWindowTitle("Scheduled remote connections");
}

void TScheduleForm::ShowDetailsBtnClick() {
  const QDateTime next = ztSchedule::NextFullHour(Now(), book_.Zone());
  DatePicker->setDate(next.date());
  TimePicker->setTime(next.time());
  SNEdit->clear();
  RemarkEdit->clear();
  SchedulePanel->setVisible(true);
  NewPanel->setVisible(false);
  setWindowTitle("Schedule a remote connection through a secure encrypted tunnel");
}

void TScheduleForm::ProtocolBoxChange() {
  const int i = ProtocolBox->currentIndex();
  if (i < 0) return;
  const int code = ProtocolBox->itemData(i).toInt();
  // A kind with no saved entry yields an empty string, which leaves the user, the address and the
  // certificates empty.
  const auto saved = ztSchedule::SplitSaved(savedServers_.value(i).toUtf8());
  UserEdit->setText(saved.user);
  URLEdit->setText(saved.address);
  certificates_ = saved.certificates;
  URLLab->setText(ztSchedule::AddressCaption(code));
  SyntaxLab->setText(ztSchedule::SyntaxCaption(code));
  // The certificate button is shown only for kinds with the kTls bit set.
  CertBtn->setVisible((code & ztSchedule::kTls) != 0);
  URLEditChange();
}

void TScheduleForm::URLEditChange() {
  const int i = ProtocolBox->currentIndex();
  if (i < 0) return;
  // The preview follows each edit of the S/N or the address.
  PostLab->setText(ztSchedule::Preview(ProtocolBox->itemData(i).toInt(), SNEdit->text(), URLEdit->text()));
}

void TScheduleForm::LoggersBtnClick() {
  // Falls back to code 256 when no kind is selected.
  const int code = ProtocolBox->currentIndex() >= 0 ? ProtocolBox->currentData().toInt() : 256;
  QString description;
  QString sn = SNEdit->text();
  TSelectLoggersDlg dlg(this, &description, ztSchedule::StationSection(code), sn);
  ztUi().Exec(&dlg);
  // An empty S/N or description from the picker leaves the field unchanged.
  if (!sn.isEmpty()) SNEdit->setText(sn);
  if (!description.isEmpty()) RemarkEdit->setText(description);
}

void TScheduleForm::TunnelBtnClick() {
  // The RunTunnelServerDlg hook is used when it is set; the settings are reloaded only when the
  // dialog reports a change.
  bool changed = RunTunnelServerDlg ? RunTunnelServerDlg(this) : ztRunTunnelServerDialog(this);
  if (changed) ReadTunnelSettings();
}

void TScheduleForm::CertBtnClick() {
  TPEMDlg dlg(this, certificates_);
  ztUi().Exec(&dlg);
}

void TScheduleForm::SetRed(QWidget* w, bool red) {
  // An empty style sheet removes the red mark.
  w->setStyleSheet(red ? "background-color: red;" : QString());
}

void TScheduleForm::SchedBtnClick() {
  if (delivery_) return;  // one request at a time
  // Clears the marks left by the previous attempt before checking again.
  for (QWidget* w : {static_cast<QWidget*>(ProtocolBox), static_cast<QWidget*>(URLEdit),
                     static_cast<QWidget*>(UserEdit), static_cast<QWidget*>(PswEdit), static_cast<QWidget*>(SNEdit)})
    SetRed(w, false);
  ztSchedule::Entry e;
  e.when = ztSchedule::Wall(DatePicker->date(), TimePicker->time());
  e.serialNumber = SNEdit->text();
  e.address = URLEdit->text();
  e.kindIndex = ProtocolBox->currentIndex();
  e.remarks = RemarkEdit->text();
  // The time is checked before the confirmation, so a past time is refused without asking.
  if (ztSchedule::CheckTime(e, Now(), book_.Zone()) != ztSchedule::Refusal::None) {
    ztUi().Information(this, "You can only schedule connections in future time!");
    return;
  }
  if (!ztUi().AskYesNo(this, "Really want to schedule a remote connection?")) return;
  // Only the first refused field is marked, and no request is sent.
  switch (ztSchedule::CheckFields(e)) {
    case ztSchedule::Refusal::SerialNumber:
      SetRed(SNEdit, true);
      return;
    case ztSchedule::Refusal::Address:
      SetRed(URLEdit, true);
      return;
    case ztSchedule::Refusal::Kind:
      SetRed(ProtocolBox, true);
      StartTaskTimer();
      return;
    case ztSchedule::Refusal::Remarks:
      ztUi().Information(this, "The remarks must not hold a double quotation mark.");
      return;
    default:
      break;
  }
  // A request whose token and key could not be stored would leave the logger
  // calling a session this program cannot open after a restart.
  QString why;
  ztSecretStore secrets;
  if (!ztScheduleBook::CanSeal(secrets, &why)) {
    ztUi().Error(this, QStringLiteral("The connection cannot be scheduled: its access token and key cannot be "
                                      "stored protected: %1.")
                           .arg(why));
    return;
  }
  // kindIndex has passed CheckFields here, so it indexes Kinds().
  const int code = ztSchedule::Kinds()[e.kindIndex].code;
  // The request carries what allows an offline search for the password.
  if (!(code & ztSchedule::kTls) && !(code & ztSchedule::kTcp) &&
      !ztUi().AskYesNo(this,
                       "This server kind does not use TLS: the request travels unencrypted and could help "
                       "someone who reads it guess the server password.\r\nSend it anyway?"))
    return;

  ztSchedule::RequestInput in;
  in.when = e.when;
  in.zone = book_.Zone();
  in.serialNumber = e.serialNumber;
  in.password = PswEdit->text();
  in.tunnelHost = tunnelHost_.toUtf8();
  in.tunnelPort = tunnelPort_;
  in.seqNr = seqNr_;
  // The assembled request supplies the text to send, the sid, chl and password kept for the
  // record, and the next sequence number.
  const ztSchedule::Request request = ztSchedule::AssembleRequest(in);

  // pending_ keeps what Delivered needs, because the fields can be edited while the delivery runs.
  pending_ = Pending();
  pending_.when = e.when;
  pending_.sn = request.sn;
  pending_.sid = request.sid;
  pending_.chl = request.chl;
  pending_.password = request.password;
  // The remarks are trimmed and kept as Windows-1252 bytes; Delivered converts them back for the
  // list.
  pending_.remarks = ztText::ToWin1252(e.remarks.trimmed());
  pending_.user = UserEdit->text();
  pending_.address = URLEdit->text();
  pending_.kindIndex = e.kindIndex;

  // DeliveryLimits supplies the transport limits; the fields below fill in this request.
  ztScheduleDelivery::Settings s = DeliveryLimits;
  s.code = code;
  s.address = URLEdit->text();
  s.user = UserEdit->text();
  s.password = PswEdit->text();
  s.serialNumber = pending_.sn;
  s.certificates = certificates_;
  s.request = request.text;
  s.mqttClientId = clientId_;
  // seqNr_ is not changed yet; DeliveryStep adopts this value only if the broker accepted the
  // connection.
  pendingNextSeq_ = request.nextSeqNr;
  s.mqttPacketId = pendingNextSeq_;
  delivery_ = ztScheduleDelivery::Make(s, clock_);
  SchedBtn->setEnabled(false);
  setCursor(Qt::BusyCursor);
  // The first step runs at once. If it already ends the delivery, delivery_ is null and the step
  // timer is never started.
  DeliveryStep();
  if (delivery_) stepTimer_->start();
}

void TScheduleForm::DeliveryStep() {
  if (!delivery_) return;
  // While the delivery is still running, the step timer calls this again in 10 ms.
  if (delivery_->Step() == ztScheduleDelivery::State::Running) return;
  stepTimer_->stop();
  unsetCursor();
  SchedBtn->setEnabled(true);
  // delivery_ is emptied before any dialog, so Schedule can be used again straight away.
  std::unique_ptr<ztScheduleDelivery> done = std::move(delivery_);
  // The sequence number moves on after an accepted connection even if the publication then failed,
  // as Accepted requires.
  if (done->Accepted()) seqNr_ = pendingNextSeq_;
  if (done->GetState() == ztScheduleDelivery::State::Failed) {
    ztUi().Error(this, done->FailText());
    StartTaskTimer();
    return;
  }
  Delivered();
}

void TScheduleForm::Delivered() {
  const Pending& p = pending_;
  // The record's key is derived from the S/N, password, sid and chl kept when the request was
  // built.
  const QByteArray recordKey = ztSchedule::RecordKey(p.sn, p.password, p.sid, p.chl);
  const QByteArray record = ztSchedule::RecordText(tunnelHost_.toUtf8(), tunnelPort_, ztSchedule::Stamp(p.when),
                                                   p.sid, tunnelToken_, recordKey, p.remarks);
  book_.Put(p.when, p.sn, ztText::FromWin1252(p.remarks), record);
  const auto& kind = ztSchedule::Kinds()[p.kindIndex];
  const QByteArray saved = ztSchedule::JoinSaved(p.user, p.address, certificates_);
  // The in-memory server entry is updated even if the write below fails.
  savedServers_[p.kindIndex] = QString::fromUtf8(saved);
  ztIniFile ini(ztPaths::SettingsFile());
  ztSecretStore secrets;
  QString error;
  // All the writes go into one batch. The && chain stops at the first failure, and CommitBatch
  // runs only when every earlier write succeeded.
  ini.BeginBatch();
  const bool stored = book_.Save(ini, secrets, Now(), &error) && ini.WriteInteger(kSection, "SERVERTYPE", kind.code) &&
                      ini.WriteString(kSection, kind.text, saved) && ini.WriteInteger("MQTT", "SEQNR", seqNr_) &&
                      ini.CommitBatch();
  // The book is marked saved only after the commit; otherwise it stays unsaved, so a later
  // SaveSchedules writes it again.
  if (stored) book_.MarkSaved();
  StartTaskTimer();
  if (!stored) {
    ini.CancelBatch();
    // Uses the book's error message if there is one, and otherwise the settings file's last error.
    if (error.isEmpty()) error = ini.LastError();
    ztUi().Error(this, QStringLiteral("The request was delivered, but the scheduled connection could not be "
                                      "saved: %1\r\nIt is kept only while the program runs.")
                           .arg(error));
    return;
  }
  ztUi().Information(this, "A remote connection has been scheduled!");
}
