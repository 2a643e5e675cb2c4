#include "app/COMPropDlg.h"

#include "ui/FieldCheck.h"
#include "ui/UiHost.h"
#include "common/IniFile.h"
#include "common/Paths.h"
#include "common/TextUtil.h"

#include <QComboBox>
#include <QFontMetrics>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTableView>
#include <QVBoxLayout>
#include <algorithm>

// Every "name=value" line whose name comes before the '=' is copied unless IsSecretName says
// otherwise. "BAUDRATE=9600" writes key BAUDRATE with value "9600"; "=x" (eq 0) and lines without
// '=' are skipped.
bool ztSaveConnectionDefaults(const QByteArray& section, const ztSessionSettings& settings, QString* error) {
  ztIniFile ini(ztPaths::SettingsFile());
  // One write for the whole list: a rewrite per key took seconds for long lists.
  ini.BeginBatch();
  for (const QByteArray& line : settings.Lines()) {
    const qsizetype eq = line.indexOf('=');
    if (eq <= 0) continue;
    const QByteArray name = line.left(eq);
    if (ztSessionSettings::IsSecretName(name)) continue;
    // A line the file cannot hold is left out; the rest still go in.
    ini.WriteString(section, name, line.mid(eq + 1));
  }
  // Any PSW, TOKEN or KEY already in the section is removed, so the section holds none of them
  // after the commit.
  for (const char* secret : {"PSW", "TOKEN", "KEY"}) ini.DeleteKey(section, secret);
  // error is written only on failure, so the caller's string must exist by then.
  if (ini.CommitBatch()) return true;
  *error = ini.LastError();
  return false;
}

void ztKeepConnectionDefaults(QWidget* dialog, const QByteArray& section, const ztSessionSettings& settings) {
  QString error;
  // The session goes on with its settings; only the next one's defaults are lost.
  if (!ztSaveConnectionDefaults(section, settings, &error))
    ztUi().Error(dialog, QStringLiteral("The defaults for new connections could not be saved: %1").arg(error));
}

static QComboBox* MakeList(QWidget* parent, const QStringList& items) {
  auto* c = new QComboBox(parent);
  c->addItems(items);
  return c;
}

TCOMPropDlg::TCOMPropDlg(QWidget* owner, ztSessionSettings& settings, const QList<ztSerialPortInfo>& ports)
    : QDialog(owner), settings_(settings), ports_(ports) {
  setWindowTitle(QStringLiteral("COM-port - Properties"));

  deviceComboBox = new QComboBox(this);
  deviceComboBox->setEditable(true);
  deviceComboBox->setInsertPolicy(QComboBox::NoInsert);
  // Wide enough for any port name typed ("COM499"), not only the listed ones:
  // otherwise a list of one-digit ports leaves "COM42" cut.
  {
    // The minimum contents length counts in characters, so the pixel width of "COM499" is turned
    // into a count of 'X' widths, rounded up, plus one. For example, 48 px at 8 px per X gives
    // (48+7)/8+1 = 7; the std::max guards against division by zero.
    const QFontMetrics fm(deviceComboBox->font());
    const int widest = fm.horizontalAdvance(QStringLiteral("COM499"));
    const int x = std::max(1, fm.horizontalAdvance(QLatin1Char('X')));
    deviceComboBox->setMinimumContentsLength((widest + x - 1) / x + 1);
  }
  // The drop-down shows each port's device beside its name.
  portModel_ = new QStandardItemModel(0, 2, this);
  auto* view = new QTableView(deviceComboBox);
  view->horizontalHeader()->hide();
  view->verticalHeader()->hide();
  view->setShowGrid(false);
  view->setSelectionBehavior(QAbstractItemView::SelectRows);
  view->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  view->horizontalHeader()->setStretchLastSection(true);
  deviceComboBox->setModel(portModel_);
  deviceComboBox->setView(view);
  deviceComboBox->setModelColumn(0);
  deviceLab = new QLabel(this);
  deviceLab->setObjectName(QStringLiteral("deviceLab"));

  speedComboBox = MakeList(this, {"300", "600", "1200", "2400", "4800", "9600", "14400", "19200", "38400",
                                  "57600", "115200", "230400"});
  dataComboBox = MakeList(this, {"4", "5", "6", "7", "8"});
  stopComboBox = MakeList(this, {"1", "2"});
  parityComboBox = MakeList(this, {"None", "Odd", "Even", "Mark", "Space"});
  flowComboBox = MakeList(this, {"None", "Software (Xon/Xoff)", "Hardware (Rts/Cts)", "RS485-RTS"});

  OKBtn = new QPushButton(QStringLiteral("OK"), this);
  OKBtn->setDefault(true);
  CancelBtn = new QPushButton(QStringLiteral("Cancel"), this);

  auto* portRow = new QHBoxLayout;
  portRow->addWidget(deviceComboBox, 1);
  portRow->addWidget(deviceLab, 1);
  auto* form = new QFormLayout;
  form->addRow(QStringLiteral("Port"), portRow);
  form->addRow(QStringLiteral("Baud rate"), speedComboBox);
  form->addRow(QStringLiteral("Data bits"), dataComboBox);
  form->addRow(QStringLiteral("Stop bits"), stopComboBox);
  form->addRow(QStringLiteral("Parity"), parityComboBox);
  form->addRow(QStringLiteral("Flow control"), flowComboBox);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(OKBtn);
  buttons->addWidget(CancelBtn);
  auto* top = new QVBoxLayout(this);
  top->addLayout(form);
  top->addLayout(buttons);

  connect(OKBtn, &QPushButton::clicked, this, &TCOMPropDlg::OKBtnClick);
  connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
  // currentTextChanged fires both for typing and for picking from the list, so the label follows
  // either.
  connect(deviceComboBox, &QComboBox::currentTextChanged, this, &TCOMPropDlg::ShowDevice);

  FormCreate();
}

// Trimmed, case-insensitive match of the text against the port names; the first match wins, and -1
// means none, including when the list is empty.
int TCOMPropDlg::FindPort(const QString& text) const {
  const QString t = text.trimmed();
  for (int i = 0; i < ports_.size(); ++i) {
    if (ports_[i].name.compare(t, Qt::CaseInsensitive) == 0) return i;
  }
  return -1;
}

namespace {
const char* const kNotAPort = "Not a port name: type COM and the port's number";
}

// The three cases are a listed port, which shows its device; a COM number that is not listed,
// which shows the rule's path with "(not present)" (or only that text when the rule gives no
// path); and anything else, which leaves the label empty. The red mark and style left by a refused
// OK are cleared first.
void TCOMPropDlg::ShowDevice() {
  // The device the port text opens; a port that is not present is taken all
  // the same (the session says so when it opens it). A refusal goes with the
  // text it was about.
  ztField::SetRed(deviceComboBox, false);
  deviceLab->setStyleSheet(QString());
  const QString text = deviceComboBox->currentText().trimmed();
  const int i = FindPort(text);
  const int n = ztComPortNumber(text);
  if (i >= 0) {
    deviceLab->setText(ports_[i].device);
  } else if (n > 0) {
    const QString device = ztSerialDevicePath(n);
    deviceLab->setText(device.isEmpty() ? QStringLiteral("(not present)") : device + QStringLiteral(" (not present)"));
  } else {
    deviceLab->setText(QString());
  }
  // The tooltip repeats the label so that a long device path can be read whole.
  deviceLab->setToolTip(deviceLab->text());
}

static void SelectText(QComboBox* box, const QByteArray& value) {
  // findText gives -1 when nothing matches, so a stored value missing from the list (say "250000")
  // leaves the box with no selection.
  box->setCurrentIndex(box->findText(ztText::FromWin1252(value), Qt::MatchExactly));
}

static void SelectIndex(QComboBox* box, int index) {
  // An out-of-range index such as PARITY=7 also leaves the box with no selection.
  box->setCurrentIndex(index >= 0 && index < box->count() ? index : -1);
}

void TCOMPropDlg::FormCreate() {
  // Alphabetical ignoring case, as the box always listed them (COM10 before COM2).
  std::stable_sort(ports_.begin(), ports_.end(), [](const ztSerialPortInfo& a, const ztSerialPortInfo& b) {
    return a.name.compare(b.name, Qt::CaseInsensitive) < 0;
  });
  // Existing rows are cleared first, so filling the model again does not duplicate ports.
  portModel_->removeRows(0, portModel_->rowCount());
  for (const ztSerialPortInfo& p : ports_) {
    auto* name = new QStandardItem(p.name);
    auto* device = new QStandardItem(p.device);
    name->setToolTip(p.device);
    device->setToolTip(p.device);
    portModel_->appendRow({name, device});
  }
  // The drop-down is as wide as its longest row, so device paths are whole.
  auto* view = qobject_cast<QTableView*>(deviceComboBox->view());
  view->resizeColumnsToContents();
  // Columns plus scroll bar plus both frames plus 8 px of slack.
  view->setMinimumWidth(view->horizontalHeader()->length() + view->verticalScrollBar()->sizeHint().width() +
                        2 * view->frameWidth() + 8);

  // COMPORT holds only the number, and "COM" is put in front here. With no stored port, the first
  // listed port is chosen, or none when the list is empty.
  const QByteArray port = settings_.Value("COMPORT");
  if (port.isEmpty()) {
    deviceComboBox->setCurrentIndex(ports_.isEmpty() ? -1 : 0);
  } else {
    const QString name = QStringLiteral("COM") + ztText::FromWin1252(port);
    const int i = FindPort(name);
    // An unlisted port gives index -1, which empties the field; only a valid COM name is written
    // back into it.
    deviceComboBox->setCurrentIndex(i);
    // A port that is not plugged in now keeps its name.
    if (i < 0 && ztComPortNumber(name) > 0) deviceComboBox->setEditText(name);
  }
  // Called directly because currentTextChanged fires only when the text changes, for example not
  // when it stays empty.
  ShowDevice();

  const QByteArray baud = settings_.Value("BAUDRATE");
  const QByteArray data = settings_.Value("DATABITS");
  const QByteArray stop = settings_.Value("STOPBITS");
  // When nothing is stored, the defaults are 19200 baud, 8 data bits and 1 stop bit.
  SelectText(speedComboBox, baud.isEmpty() ? QByteArray("19200") : baud);
  SelectText(dataComboBox, data.isEmpty() ? QByteArray("8") : data);
  SelectText(stopComboBox, stop.isEmpty() ? QByteArray("1") : stop);
  // PARITY and FLOWCONTROL are stored as positions in their lists, not as text.
  SelectIndex(parityComboBox, settings_.IntValue("PARITY", 0));
  SelectIndex(flowComboBox, settings_.IntValue("FLOWCONTROL", 0));
}

static QByteArray NumberOf(const QComboBox* box, int def) {
  // The current text is converted to a number, with def given to ToInt as the fallback, for
  // example when no entry is selected and the text is empty.
  return QByteArray::number(ztText::ToInt(ztText::ToWin1252(box->currentText()), def));
}

void TCOMPropDlg::OKBtnClick() {
  ztField::SetRed(deviceComboBox, false);
  // Only "COMn": other text (a typed path) would have become some other port.
  const int port = ztComPortNumber(deviceComboBox->currentText().trimmed());
  // A refusal marks the field red and puts the message in the label; ShowDevice clears both on the
  // next text change.
  if (port <= 0) {
    ztField::SetRed(deviceComboBox, true);
    deviceLab->setText(QString::fromLatin1(kNotAPort));
    deviceLab->setToolTip(deviceLab->text());
    deviceLab->setStyleSheet(QStringLiteral("color: red;"));
    return;
  }
  settings_.SetValue("TYPE", "COM");
  // The bare number is stored, matching FormCreate, which puts "COM" in front when reading it
  // back.
  settings_.SetValue("COMPORT", QByteArray::number(port));
  settings_.SetValue("BAUDRATE", NumberOf(speedComboBox, 19200));
  settings_.SetValue("DATABITS", NumberOf(dataComboBox, 8));
  settings_.SetValue("STOPBITS", NumberOf(stopComboBox, 1));
  // qMax turns "no selection" (-1) into 0, the first entry "None".
  settings_.SetValue("PARITY", QByteArray::number(qMax(0, parityComboBox->currentIndex())));
  settings_.SetValue("FLOWCONTROL", QByteArray::number(qMax(0, flowComboBox->currentIndex())));
  // The defaults are saved under TYPE_COM before accepting; a failed save is only reported.
  ztKeepConnectionDefaults(this, "TYPE_COM", settings_);
  accept();
}
