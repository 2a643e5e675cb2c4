/*
 * Runs a modal Modbus terminal. It shows a table of tags loaded from the session settings, saves
 * the tags back after each edit, reads all tags on Read, and writes one register when a Value cell
 * is edited. Each exchange runs on the GUI thread inside RunExchange, which disables the editing
 * widgets, pauses the session pump, and hands the master an Idle callback. Idle sleeps, lets
 * events through after at least 10 ms have passed so Cancel and closing still respond, and reports
 * cancellation back to the master. loading_ marks changes made by the code itself so the handlers
 * ignore them, and busy_ blocks every edit while an exchange runs.
 */
#include "tools/ModbusForm.h"

#include "common/TextUtil.h"
#include "tools/ModbusMaster.h"
#include "ui/UiHost.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cstdlib>
#include <exception>

namespace {

// How long an exchange may hold the window before it lets events through.
constexpr qint64 kEventSliceMs = 10;

// Shown instead of the master's error text when the master reports that it was cancelled.
const QString kCancelled = QStringLiteral("Cancelled.");

qint64 SteadyMs() { return ztSteadyClock().NowMs(); }

// Page up and down move a register address by 16.
class AddressSpin : public QSpinBox {
 public:
  // QAbstractSpinBox asks for ten steps on Page Up and Page Down; those become 16, and any other
  // step count passes through unchanged.
  void stepBy(int steps) override { QSpinBox::stepBy(std::abs(steps) == 10 ? (steps > 0 ? 16 : -16) : steps); }
};

}  // namespace

int ztOpenModbusTerminal(QWidget* parent, const ztModbusSession& session) {
  // Without settings the dialog is not shown, and Rejected is returned.
  if (!session.settings) return QDialog::Rejected;
  TModbusForm form(parent, session);
  return ztUi().Exec(&form);
}

TModbusForm::TModbusForm(QWidget* owner, const ztModbusSession& session) : QDialog(owner), session_(session) {
  setWindowTitle(QStringLiteral("Modbus terminal"));
  setModal(true);
  resize(820, 420);

  auto* mapLab = new QLabel(QStringLiteral("Device memory map"), this);
  TagList = new QTableWidget(0, ColumnCount, this);
  TagList->setHorizontalHeaderLabels({QStringLiteral("Name"), QStringLiteral("Register type"),
                                      QStringLiteral("Address"), QStringLiteral("Data type"),
                                      QStringLiteral("Value"), QStringLiteral("Unit")});
  TagList->setSelectionBehavior(QAbstractItemView::SelectRows);
  TagList->setSelectionMode(QAbstractItemView::SingleSelection);
  TagList->setSortingEnabled(false);
  TagList->horizontalHeader()->setSectionsMovable(false);
  TagList->horizontalHeader()->setStretchLastSection(true);
  TagList->verticalHeader()->setDefaultSectionSize(26);
  TagList->setColumnWidth(TagNameCol, 140);
  TagList->setColumnWidth(TagRegTypeCol, 105);
  TagList->setColumnWidth(TagRegisterCol, 80);
  TagList->setColumnWidth(TagDataTypeCol, 170);
  TagList->setColumnWidth(TagValCol, 120);

  upBtn = new QToolButton(this);
  upBtn->setArrowType(Qt::UpArrow);
  downBtn = new QToolButton(this);
  downBtn->setArrowType(Qt::DownArrow);

  auto* slaveLab = new QLabel(QStringLiteral("Device address"), this);
  SlaveSpin = new QSpinBox(this);
  SlaveSpin->setRange(1, 254);
  SlaveSpin->setValue(1);
  RTUBox = new QCheckBox(QStringLiteral("MODBUS-RTU"), this);
  ReadBtn = new QPushButton(QStringLiteral("Read"), this);
  AddInputBtn = new QPushButton(QStringLiteral("Add"), this);
  DelInputBtn = new QPushButton(QStringLiteral("Delete"), this);
  // Delete stays disabled until UpdateButtons finds a focused row.
  DelInputBtn->setEnabled(false);
  CancelBtn = new QPushButton(QStringLiteral("Cancel"), this);
  CancelBtn->setVisible(false);
  // autoDefault is off so that Enter in a table editor does not press a dialog button.
  ReadBtn->setAutoDefault(false);
  AddInputBtn->setAutoDefault(false);
  DelInputBtn->setAutoDefault(false);
  CancelBtn->setAutoDefault(false);

  ProgressLab = new QLabel(this);
  ErrorLab = new QLabel(this);
  ErrorLab->setStyleSheet(QStringLiteral("color: red; font-weight: bold;"));
  ErrorLab->setWordWrap(true);

  auto* arrows = new QVBoxLayout;
  arrows->addWidget(upBtn);
  arrows->addWidget(downBtn);
  arrows->addStretch();
  auto* table = new QHBoxLayout;
  table->addWidget(TagList, 1);
  table->addLayout(arrows);
  auto* controls = new QHBoxLayout;
  controls->addWidget(slaveLab);
  controls->addWidget(SlaveSpin);
  controls->addWidget(RTUBox);
  controls->addStretch();
  controls->addWidget(AddInputBtn);
  controls->addWidget(DelInputBtn);
  controls->addWidget(ReadBtn);
  controls->addWidget(CancelBtn);
  auto* all = new QVBoxLayout(this);
  all->addWidget(mapLab);
  all->addLayout(table, 1);
  all->addLayout(controls);
  all->addWidget(ProgressLab);
  all->addWidget(ErrorLab);

  connect(AddInputBtn, &QPushButton::clicked, this, [this] { AddInputBtnClick(); });
  connect(DelInputBtn, &QPushButton::clicked, this, [this] { DelInputBtnClick(); });
  connect(upBtn, &QToolButton::clicked, this, [this] { upBtnClick(); });
  connect(downBtn, &QToolButton::clicked, this, [this] { downBtnClick(); });
  connect(ReadBtn, &QPushButton::clicked, this, [this] { ReadBtnClick(); });
  connect(CancelBtn, &QPushButton::clicked, this, [this] { CancelBtnClick(); });
  connect(SlaveSpin, &QSpinBox::valueChanged, this, [this] { SlaveSpinChange(); });
  connect(RTUBox, &QCheckBox::clicked, this, [this] { RTUBoxClick(); });
  // Both signals run TagListChange, which saves; SaveTags reports a change only when the stored
  // tags differ.
  connect(TagList, &QTableWidget::currentCellChanged, this, [this] { TagListChange(); });
  connect(TagList, &QTableWidget::cellClicked, this, [this] { TagListChange(); });
  connect(TagList, &QTableWidget::cellChanged, this, [this](int row, int col) { CellEdited(row, col); });

  // The link or a transfer may change while the window is open.
  stateTimer_ = new QTimer(this);
  connect(stateTimer_, &QTimer::timeout, this, [this] { UpdateButtons(); });
  // Every 250 ms the button states are checked again against the link and transfer state.
  stateTimer_->start(250);

  FormCreate();
}

TModbusForm::~TModbusForm() = default;

void TModbusForm::FormCreate() {
  ErrorLab->clear();
  const ztModbusTags::Stored setup = ztModbusTags::Load(*session_.settings);
  // loading_ stops SlaveSpinChange from writing the values it is being given back to the settings.
  loading_ = true;
  SlaveSpin->setValue(setup.slave);
  RTUBox->setChecked(setup.rtu);
  loading_ = false;
  tags_ = setup.tags;
  Rebuild(0);
}

void TModbusForm::Rebuild(int focusRow) {
  // Every row and its cell widgets are created anew, and loading_ makes the handlers ignore the
  // signals fired while they are filled. Each lambda captures its row by value; after a reorder, a
  // new Rebuild gives every widget its new row, and the size check guards against rows that no
  // longer exist.
  loading_ = true;
  TagList->clearContents();
  TagList->setRowCount(int(tags_.size()));
  for (int row = 0; row < tags_.size(); ++row) {
    const ztModbusTag& t = tags_[row];
    TagList->setItem(row, TagNameCol, new QTableWidgetItem(ztText::FromWin1252(t.name)));
    TagList->setItem(row, TagValCol, new QTableWidgetItem);
    TagList->setItem(row, TagUnitCol, new QTableWidgetItem(ztText::FromWin1252(t.unit)));
    ShowValue(row);

    auto* regType = new QComboBox;
    for (int i = 0; i < ztModbusTags::kRegTypes; ++i) regType->addItem(ztModbusTags::RegTypeName(i));
    regType->setCurrentIndex(t.regType);
    connect(regType, &QComboBox::currentIndexChanged, this, [this, row](int index) {
      if (loading_ || row >= tags_.size()) return;
      tags_[row].regType = index;
      // A cell widget can take input without making its row current, so the row is made current
      // before the save.
      TagList->setCurrentCell(row, TagRegTypeCol);
      TagListChange();
    });
    TagList->setCellWidget(row, TagRegTypeCol, regType);
    KeepWheelForList(regType);

    auto* address = new AddressSpin;
    address->setRange(0, 65535);
    address->setValue(t.address);
    connect(address, &QSpinBox::valueChanged, this, [this, row](int value) {
      if (loading_ || row >= tags_.size()) return;
      tags_[row].address = value;
      TagListChange();
    });
    TagList->setCellWidget(row, TagRegisterCol, address);
    KeepWheelForList(address);

    auto* dataType = new QComboBox;
    dataType->setMaxVisibleItems(ztModbusTags::kDataTypes);
    for (int i = 0; i < ztModbusTags::kDataTypes; ++i) dataType->addItem(ztModbusTags::DataTypeName(i));
    dataType->setCurrentIndex(t.dataType);
    connect(dataType, &QComboBox::currentIndexChanged, this, [this, row](int index) {
      if (loading_ || row >= tags_.size()) return;
      tags_[row].dataType = index;
      TagList->setCurrentCell(row, TagDataTypeCol);
      TagListChange();
    });
    TagList->setCellWidget(row, TagDataTypeCol, dataType);
    KeepWheelForList(dataType);
  }
  // The clamp turns -1 (nothing left after a delete) or an index past the end into a valid row. An
  // empty list gets no current cell.
  if (!tags_.isEmpty()) TagList->setCurrentCell(std::clamp(focusRow, 0, int(tags_.size()) - 1), TagNameCol);
  loading_ = false;
  UpdateButtons();
}

void TModbusForm::KeepWheelForList(QWidget* editor) {
  // A wheel neither focuses an editor nor, unfocused, changes its value.
  editor->setFocusPolicy(Qt::StrongFocus);
  editor->installEventFilter(this);
}

bool TModbusForm::eventFilter(QObject* watched, QEvent* e) {
  auto* editor = qobject_cast<QWidget*>(watched);
  // Events other than wheel events, and objects that are not widgets, get the dialog's normal
  // handling.
  if (e->type() != QEvent::Wheel || !editor) return QDialog::eventFilter(watched, e);
  // A spin box the user has clicked into steps with the wheel; a closed
  // drop-down never does (an open one scrolls its own list).
  if (qobject_cast<QAbstractSpinBox*>(editor) && editor->hasFocus()) return false;
  auto* wheel = static_cast<QWheelEvent*>(e);
  QWidget* viewport = TagList->viewport();
  // The wheel position is in the editor's coordinates, so it is mapped to the viewport when the
  // editor is inside it; otherwise the global position is mapped.
  const QPointF at = viewport->isAncestorOf(editor) ? editor->mapTo(viewport, wheel->position())
                                                    : viewport->mapFromGlobal(wheel->globalPosition());
  QWheelEvent scroll(at, wheel->globalPosition(), wheel->pixelDelta(), wheel->angleDelta(), wheel->buttons(),
                     wheel->modifiers(), wheel->phase(), wheel->inverted(), wheel->source());
  // A copy of the wheel event is sent to the viewport so the table scrolls; returning true stops
  // the editor from ever seeing the original.
  QCoreApplication::sendEvent(viewport, &scroll);
  return true;
}

void TModbusForm::ShowValue(int row) {
  QTableWidgetItem* it = TagList->item(row, TagValCol);
  if (!it || row >= tags_.size()) return;
  // The earlier flag is restored rather than cleared, because Rebuild calls this while loading_ is
  // already true.
  const bool was = loading_;
  loading_ = true;
  const ztModbusTag& t = tags_[row];
  it->setText(t.hasValue ? ztModbusTags::FormatValue(t.dataType, t.value) : QString());
  loading_ = was;
}

bool TModbusForm::CanExchange() const {
  // The driver callback is required and must return a driver. The link and transfer callbacks are
  // optional, and a missing one counts as allowing the exchange.
  return session_.driver && session_.driver() && (!session_.linked || session_.linked()) &&
         (!session_.transferKind || session_.transferKind() == 0);
}

void TModbusForm::UpdateButtons() {
  const int row = TagList->currentRow();
  const bool focused = row >= 0 && row < tags_.size();
  upBtn->setEnabled(!busy_ && focused && row > 0);
  // Down is disabled on the last row and Up on the first; Read also needs at least one tag and a
  // usable link.
  downBtn->setEnabled(!busy_ && focused && row < tags_.size() - 1);
  DelInputBtn->setEnabled(!busy_ && focused);
  AddInputBtn->setEnabled(!busy_);
  ReadBtn->setEnabled(!busy_ && !tags_.isEmpty() && CanExchange());
}

void TModbusForm::TagListChange() {
  if (loading_ || busy_) return;
  UpdateButtons();
  SaveTags();
}

void TModbusForm::SaveTags() {
  // Only a real change marks the session modified, not a mere click.
  if (ztModbusTags::SaveTags(*session_.settings, tags_) && session_.markModified) session_.markModified();
}

void TModbusForm::AddInputBtnClick() {
  if (busy_) return;
  // The new tag goes at the end and becomes the focused row.
  tags_.append(ztModbusTags::NewTag(tags_));
  Rebuild(int(tags_.size()) - 1);
  SaveTags();
}

void TModbusForm::DelInputBtnClick() {
  const int row = TagList->currentRow();
  if (busy_ || row < 0 || row >= tags_.size()) return;
  tags_.removeAt(row);
  // Focus stays at the same index or moves up to the new last row. An empty list gives -1, which
  // Rebuild skips.
  Rebuild(row < tags_.size() ? row : int(tags_.size()) - 1);
  SaveTags();
}

void TModbusForm::upBtnClick() {
  const int row = TagList->currentRow();
  if (busy_ || row <= 0 || row >= tags_.size()) return;
  // The swap, the rebuild and the focus all follow the moved tag.
  tags_.swapItemsAt(row - 1, row);
  Rebuild(row - 1);
  SaveTags();
}

void TModbusForm::downBtnClick() {
  const int row = TagList->currentRow();
  if (busy_ || row < 0 || row + 1 >= tags_.size()) return;
  tags_.swapItemsAt(row, row + 1);
  Rebuild(row + 1);
  SaveTags();
}

void TModbusForm::SlaveSpinChange() {
  if (loading_) return;
  // markModified is called only when the stored slave address actually changed.
  if (ztModbusTags::SaveSlave(*session_.settings, SlaveSpin->value()) && session_.markModified)
    session_.markModified();
}

void TModbusForm::RTUBoxClick() {
  if (loading_) return;
  if (ztModbusTags::SaveRtu(*session_.settings, RTUBox->isChecked()) && session_.markModified)
    session_.markModified();
}

void TModbusForm::CellEdited(int row, int col) {
  if (loading_ || busy_ || row < 0 || row >= tags_.size()) return;
  QTableWidgetItem* it = TagList->item(row, col);
  if (!it) return;
  if (col == TagNameCol || col == TagUnitCol) {
    QByteArray& stored = col == TagNameCol ? tags_[row].name : tags_[row].unit;
    const QString why = ztModbusTags::RefusedText(
        col == TagNameCol ? QStringLiteral("The tag name") : QStringLiteral("The unit"), it->text());
    // setBackground and setText emit cellChanged again, and loading_ makes this method ignore
    // those calls.
    loading_ = true;
    it->setBackground(why.isEmpty() ? QBrush() : QBrush(Qt::red));
    // A refused text goes back to what is stored, so nothing is rewritten.
    if (!why.isEmpty()) it->setText(ztText::FromWin1252(stored));
    loading_ = false;
    ErrorLab->setText(why);
    if (!why.isEmpty()) return;
    // The stored text is converted to Windows-1252, the encoding FromWin1252 reads back.
    stored = ztText::ToWin1252(it->text());
  } else if (col == TagValCol) {
    // The write runs once the editor has closed, not inside its commit.
    const QString text = it->text();
    // The row and the text are captured by value, and ApplyValueEdit checks the row again because
    // the list can change before it runs.
    QMetaObject::invokeMethod(this, [this, row, text] { ApplyValueEdit(row, text); }, Qt::QueuedConnection);
    return;
  } else {
    return;
  }
  TagListChange();
}

void TModbusForm::ApplyValueEdit(int row, const QString& text) {
  if (row < 0 || row >= tags_.size()) return;
  const bool accepted = TagValColPropertiesValidate(row, text);
  QTableWidgetItem* it = TagList->item(row, TagValCol);
  if (!it) return;
  loading_ = true;
  // A red background marks a refused value until the next edit of the cell.
  it->setBackground(accepted ? QBrush() : QBrush(Qt::red));
  loading_ = false;
  // A refused edit leaves the value it had; an accepted one shows what the
  // register got (or the typed number when nothing was written).
  if (!accepted || tags_[row].hasValue) ShowValue(row);
}

bool TModbusForm::TagValColPropertiesValidate(int row, const QString& text) {
  ErrorLab->clear();
  ErrorLab->repaint();
  // While busy, an edit is refused. A row that no longer exists is accepted and nothing is done.
  if (busy_ || row < 0 || row >= tags_.size()) return !busy_;
  ztModbusTag& tag = tags_[row];
  auto keep = [&](bool has, double v) {
    tag.hasValue = has;
    tag.value = v;
    SaveTags();
    return true;
  };
  const bool empty = text.trimmed().isEmpty();
  double typed = 0;
  const bool number = ztModbusTags::ParseValue(text, typed);
  // Nothing is written when no exchange is possible, the register type is not 0, or the data type
  // is out of range; the typed number is only stored. Any other text that is not a number falls
  // through to the error below.
  if (!CanExchange() || tag.regType != 0 || tag.dataType < 0 || tag.dataType >= ztModbusTags::kDataTypes) {
    // Nothing is written here, so an empty cell is a value the file can
    // keep; any other text that is not a number is not.
    if (empty) return keep(false, 0);
    if (number) return keep(true, typed);
  }
  if (!number) {
    // On the write path an empty cell is refused, because there is nothing to write.
    ErrorLab->setText(empty ? QStringLiteral("Type the value to write as a number!")
                            : QStringLiteral("\"%1\" is not a number!").arg(text.trimmed()));
    return false;
  }
  double sent = 0;
  QString why;
  // ValueToWrite gives the value that will be sent, or a reason to show instead. The sent value,
  // not the typed one, is stored after a successful write.
  if (!ztModbusTags::ValueToWrite(tag.dataType, typed, sent, why)) {
    ErrorLab->setText(why);
    return false;
  }
  const QString name = ztText::FromWin1252(tag.name);
  if (!ztUi().AskYesNo(this, QStringLiteral("Do you want to write value %1 to %2 register?")
                                 .arg(ztModbusTags::FormatValue(tag.dataType, sent), name)))
    return keep(true, typed);

  // Events run during the exchange, so the tag is copied first and tags_ is indexed by row again
  // afterwards, once the row has been checked.
  const ztModbusTag target = tag;
  const uint8_t slave = uint8_t(SlaveSpin->value());
  bool written = false;
  QString error;
  try {
    RunExchange([&](ModBusClass& m) {
      ProgressLab->setText(QStringLiteral("Writing %1...").arg(name));
      written = ztModbusTags::WriteTag(m, slave, target, sent);
      if (!written) error = m.Cancelled() ? kCancelled : m.ErrorText();
    });
  } catch (const std::exception& e) {
    ztUi().Error(this, QString::fromLocal8Bit(e.what()));
    // After an exception, an error box is shown and the typed number is kept as the value.
    return keep(true, typed);
  }
  if (row >= tags_.size()) return false;
  if (!written) {
    ErrorLab->setText(error);
    return false;
  }
  tags_[row].hasValue = true;
  tags_[row].value = sent;
  SaveTags();
  return true;
}

void TModbusForm::ReadBtnClick() {
  if (busy_) return;
  ErrorLab->clear();
  ErrorLab->repaint();
  if (!CanExchange() || tags_.isEmpty()) return;
  const uint8_t slave = uint8_t(SlaveSpin->value());
  // The reads go into a copy, and results reach tags_ only after the exchange. failed is the index
  // of the first tag that could not be read, or -1.
  QList<ztModbusTag> tags = tags_;
  int failed = -1;
  QString error;
  try {
    RunExchange([&](ModBusClass& m) {
      failed = ztModbusTags::ReadAllTags(m, slave, tags, [&](int i) {
        ProgressLab->setText(QStringLiteral("Reading %1 (%2 of %3)...")
                                 .arg(ztText::FromWin1252(tags[i].name))
                                 .arg(i + 1)
                                 .arg(tags.size()));
      });
      if (failed >= 0)
        error = m.Cancelled() ? kCancelled
                              : QStringLiteral("Unable to read %1 register!").arg(ztText::FromWin1252(tags[failed].name));
    });
  } catch (const std::exception& e) {
    ztUi().Error(this, QString::fromLocal8Bit(e.what()));
  }
  // Rows read before a failure show their new values; the rest keep theirs.
  const int done = failed < 0 ? int(tags.size()) : failed;
  for (int i = 0; i < done && i < tags_.size(); ++i) {
    tags_[i].hasValue = tags[i].hasValue;
    tags_[i].value = tags[i].value;
    ShowValue(i);
  }
  // An empty error clears the message left by an earlier exchange.
  ErrorLab->setText(error);
  SaveTags();
}

void TModbusForm::CancelBtnClick() { cancel_ = true; }

bool TModbusForm::RunExchange(const std::function<void(ModBusClass&)>& body) {
  ztDriver* driver = session_.driver ? session_.driver() : nullptr;
  if (!driver) return false;
  // A new master is built for each exchange, using RTU framing when the box is checked.
  ModBusClass master(*driver, RTUBox->isChecked());
  master.ResponseTimeout = ResponseTimeout;
  // The master calls Idle between its steps; a false result tells it to stop.
  master.Idle = [this](int ms) { return Idle(ms); };

  busy_ = true;
  cancel_ = false;
  lastEvents_ = SteadyMs();
  TagList->setEnabled(false);
  SlaveSpin->setEnabled(false);
  RTUBox->setEnabled(false);
  CancelBtn->setVisible(true);
  CancelBtn->setEnabled(true);
  UpdateButtons();
  QApplication::setOverrideCursor(Qt::BusyCursor);
  if (session_.pausePump) session_.pausePump(true);
  // Restore's destructor runs on a normal return and also when body throws, so the widgets, the
  // cursor and the pump come back in either case.
  struct Restore {
    TModbusForm* f;
    ~Restore() {
      if (f->session_.pausePump) f->session_.pausePump(false);
      QApplication::restoreOverrideCursor();
      f->busy_ = false;
      f->TagList->setEnabled(true);
      f->SlaveSpin->setEnabled(true);
      f->RTUBox->setEnabled(true);
      f->CancelBtn->setVisible(false);
      f->ProgressLab->clear();
      f->UpdateButtons();
    }
  } restore{this};
  body(master);
  return true;
}

bool TModbusForm::Idle(int ms) {
  if (ms > 0) QThread::msleep(ulong(ms));
  const qint64 now = SteadyMs();
  if (now - lastEvents_ >= kEventSliceMs) {
    // Lets the window repaint and the Cancel button work; the rest of it is
    // disabled meanwhile, and the session's pump is paused.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    lastEvents_ = SteadyMs();
  }
  // Returns false once Cancel, Escape or a close request has set cancel_.
  return !cancel_;
}

void TModbusForm::reject() {
  // Closing in the middle of an exchange cancels it first.
  if (busy_) {
    // While busy, Escape and the dialog's rejection only request a cancel; the dialog stays open
    // until RunExchange finishes.
    cancel_ = true;
    return;
  }
  QDialog::reject();
}

void TModbusForm::closeEvent(QCloseEvent* e) {
  if (busy_) {
    cancel_ = true;
    // Ignoring the event keeps the window open until the cancelled exchange has ended.
    e->ignore();
    return;
  }
  QDialog::closeEvent(e);
}
