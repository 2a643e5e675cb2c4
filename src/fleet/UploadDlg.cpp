/*
 * Serves firmware and configuration uploads by FTP, through a TCP data collector, or by MQTT, all
 * in one dialog class whose kind picks the labels, columns, settings section and run type. The
 * constructor builds the widgets, and FormCreate loads the section's settings and station list
 * into the table. Save checks the rows and writes everything in one settings batch. Upload checks
 * the input with ztUpload::CheckStart, reads the file, and starts a ztUploadRun of the matching
 * kind. A 1 ms timer then steps the run and copies its status, progress and done count into the
 * window. It saves the settings once, when the run first connects, and the run ends through
 * FinishRun or StopTransfer.
 */
#include "fleet/UploadDlg.h"

#include "common/DefaultPorts.h"
#include "common/IniFile.h"
#include "common/Paths.h"
#include "common/TextUtil.h"
#include "drivers/Driver.h"
#include "fleet/FtpUpload.h"
#include "fleet/MqttClient.h"
#include "fleet/MqttUpload.h"
#include "fleet/TcpUpload.h"
#include "fleet/UploadRules.h"
#include "session/StationList.h"
#include "ui/FieldCheck.h"
#include "ui/PEMDlg.h"
#include "ui/UiHost.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QSet>
#include <QSignalBlocker>
#include <QPushButton>
#include <QSpinBox>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QTimer>
#include <QToolButton>
#include <QUuid>
#include <QVBoxLayout>

using ztText::FromWin1252;
using ztText::ToWin1252;

namespace {

// Free text with a drop-down of presets.
class PresetDelegate : public QStyledItemDelegate {
 public:
  // The editor is an editable combo box, so any text can be typed; the presets are only
  // suggestions.
  PresetDelegate(QStringList presets, QObject* parent) : QStyledItemDelegate(parent), presets_(std::move(presets)) {}
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const override {
    auto* box = new QComboBox(parent);
    box->setEditable(true);
    box->addItems(presets_);
    return box;
  }
  void setEditorData(QWidget* editor, const QModelIndex& index) const override {
    // setEditText keeps the cell's text even when it is not one of the presets.
    static_cast<QComboBox*>(editor)->setEditText(index.data().toString());
  }
  void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override {
    // currentText is what was typed or picked, so free text reaches the model unchanged.
    model->setData(index, static_cast<QComboBox*>(editor)->currentText());
  }

 private:
  QStringList presets_;
};

// The plain red of a failure, or the normal text colour.
void SetFontRed(QWidget* w, bool red) { w->setStyleSheet(red ? QStringLiteral("color: rgb(255, 0, 0);") : QString()); }

}  // namespace

// The dialog runs modally and is destroyed when this returns; any kind other than FTP or TCP gets
// the MQTT dialog.
void ztRunUploadDialog(QWidget* owner, ztUploadKind kind, bool firmware) {
  std::unique_ptr<TUploadDlg> dlg;
  if (kind == ztUploadKind::FTP) {
    dlg = std::make_unique<TFTPDlg>(owner, firmware);
  } else if (kind == ztUploadKind::TCP) {
    dlg = std::make_unique<TTCPDlg>(owner, firmware);
  } else {
    dlg = std::make_unique<TMQTTDlg>(owner, firmware);
  }
  ztUi().Exec(dlg.get());
}

TUploadDlg::TUploadDlg(QWidget* owner, ztUploadKind kind, bool firmware)
    : QDialog(owner), kind_(kind), firmware_(firmware), clock_(&ztSteadyClock()) {
  const bool ftp = kind == ztUploadKind::FTP;
  const bool tcp = kind == ztUploadKind::TCP;
  const QString via = ftp ? "FTP" : tcp ? "TCP" : "MQTT";
  setWindowTitle(firmware ? "Remote FW upgrade by " + via : "Remote configuration update by " + via);

  FileLab = new QLabel(firmware ? "FW file" : "Configuration file", this);
  FileEdit = new QLineEdit(this);
  FileEdit->setReadOnly(true);
  FileEdit->setEnabled(false);
  FileBtn = new QPushButton("...", this);

  const QString verb = ftp ? "upload" : "publish";
  LoggersBox = new QGroupBox(QStringLiteral(" Select data loggers to %1 the %2 file to ")
                                 .arg(verb, firmware ? "FW" : "configuration"),
                             this);
  // FTP has one more column than the others, for Directory.
  LoggerList = new QTableWidget(0, ColumnCount(), LoggersBox);
  QStringList headers = {"Select", kind == ztUploadKind::MQTT ? "Published" : "Transferred", "Logger S/N", "Model", "Edition",
                         "Station Name", "Station Class", "Remarks"};
  if (ftp) headers << "Directory";
  LoggerList->setHorizontalHeaderLabels(headers);
  // Only the on-screen order changes: Directory shows where Remarks was and Remarks moves one to
  // the right, while the items stay at LoggerDirCol. Code that indexes by column is unaffected,
  // and the user cannot move the columns afterwards.
  if (ftp) LoggerList->horizontalHeader()->moveSection(LoggerDirCol, LoggerRemarkCol);
  LoggerList->horizontalHeader()->setSectionsMovable(false);
  LoggerList->verticalHeader()->setVisible(false);
  LoggerList->setSelectionBehavior(QAbstractItemView::SelectRows);
  LoggerList->setSelectionMode(QAbstractItemView::SingleSelection);
  // Every cell reacts to any edit trigger, but the Select and Published items have no
  // ItemIsEditable flag, so only the text cells open an editor.
  LoggerList->setEditTriggers(QAbstractItemView::AllEditTriggers);
  QStringList models = ftp ? QStringList{"QX-2013", "QX-x15", "KTR-x14", "QX-x17"}
                           : QStringList{"KTR-x14", "QX-2013", "QX-x15", "QX-x17"};
  QStringList editions = ftp ? QStringList{"AD", "ADS", "D", "DS"} : QStringList{"D", "AD", "DS", "ADS"};
  LoggerList->setItemDelegateForColumn(LoggerModelCol, new PresetDelegate(models, LoggerList));
  LoggerList->setItemDelegateForColumn(LoggerEditionCol, new PresetDelegate(editions, LoggerList));
  AddInputBtn = new QPushButton("Add", LoggersBox);
  DelInputBtn = new QPushButton("Delete", LoggersBox);
  DelInputBtn->setEnabled(false);
  upBtn = new QToolButton(LoggersBox);
  upBtn->setArrowType(Qt::UpArrow);
  downBtn = new QToolButton(LoggersBox);
  downBtn->setArrowType(Qt::DownArrow);
  auto* side = new QVBoxLayout;
  side->addWidget(AddInputBtn);
  side->addWidget(DelInputBtn);
  side->addWidget(upBtn);
  side->addWidget(downBtn);
  side->addStretch(1);
  auto* listRow = new QHBoxLayout(LoggersBox);
  listRow->addWidget(LoggerList, 1);
  listRow->addLayout(side);

  FTPBox = new QGroupBox(ftp ? " FTP-sever settings " : tcp ? "Data collector settings " : " MQTT settings ", this);
  HostLab = new QLabel(ftp ? "FTP-server address" : tcp ? "TCP server address" : "Broker server address", FTPBox);
  HostEdit = new QLineEdit(FTPBox);
  PortSpin = new QSpinBox(FTPBox);
  // The port range here is 1 to 65000.
  PortSpin->setRange(1, 65000);
  UserEdit = new QLineEdit(FTPBox);
  PswEdit = new QLineEdit(FTPBox);
  PswEdit->setEchoMode(QLineEdit::Password);
  TLSBox = new QCheckBox(tcp ? "Use encryption" : "Use TLS", FTPBox);
  CertBtn = new QPushButton("Certificates", FTPBox);
  if (tcp) {
    // The collector link has its own encryption, for configuration files
    // only; firmware always goes plain.
    CertBtn->hide();
    // For TCP the box is checked and visible only for configuration files; FormCreate then sets it
    // from the stored AES value.
    TLSBox->setChecked(!firmware);
    TLSBox->setVisible(!firmware);
  }
  PassiveBox = new QCheckBox("Passive", FTPBox);
  auto* grid = new QGridLayout(FTPBox);
  grid->addWidget(HostLab, 0, 0);
  grid->addWidget(new QLabel("Port", FTPBox), 0, 1);
  grid->addWidget(HostEdit, 1, 0);
  grid->addWidget(PortSpin, 1, 1);
  grid->addWidget(new QLabel("User", FTPBox), 2, 0);
  grid->addWidget(new QLabel("Password", FTPBox), 2, 1);
  grid->addWidget(UserEdit, 3, 0);
  grid->addWidget(PswEdit, 3, 1);
  grid->addWidget(TLSBox, 4, 0);
  grid->addWidget(CertBtn, 4, 1);
  if (ftp) {
    grid->addWidget(new QLabel("FTP-mode", FTPBox), 5, 0);
    grid->addWidget(PassiveBox, 5, 1);
  } else {
    PassiveBox->hide();
  }

  PublishBtn = new QPushButton(IdleCaption(), this);
  PublishLab = new QLabel(this);
  PublishBar = new QProgressBar(this);
  PublishBar->setValue(0);
  OkBtn = new QPushButton("Save", this);
  CancelBtn = new QPushButton("&Close", this);
  MQTTTimer = new QTimer(this);
  MQTTTimer->setInterval(1);

  auto* fileRow = new QHBoxLayout;
  fileRow->addWidget(FileLab);
  fileRow->addWidget(FileEdit, 1);
  fileRow->addWidget(FileBtn);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(PublishBtn);
  buttons->addStretch(1);
  buttons->addWidget(OkBtn);
  buttons->addWidget(CancelBtn);
  auto* top = new QVBoxLayout(this);
  top->addLayout(fileRow);
  top->addWidget(LoggersBox, 1);
  top->addWidget(PublishLab);
  top->addWidget(PublishBar);
  top->addWidget(FTPBox);
  top->addLayout(buttons);
  resize(980, 620);

  connect(FileBtn, &QPushButton::clicked, this, &TUploadDlg::FileBtnClick);
  connect(AddInputBtn, &QPushButton::clicked, this, &TUploadDlg::AddInputBtnClick);
  connect(DelInputBtn, &QPushButton::clicked, this, &TUploadDlg::DelInputBtnClick);
  connect(upBtn, &QToolButton::clicked, this, &TUploadDlg::upBtnClick);
  connect(downBtn, &QToolButton::clicked, this, &TUploadDlg::downBtnClick);
  connect(LoggerList, &QTableWidget::currentCellChanged, this, &TUploadDlg::LoggerListChange);
  // Only an S/N edit reruns the whole-list check; edits to other columns do not.
  connect(LoggerList, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* it) {
    if (it->column() == LoggerSNCol) CheckEntries();
  });
  // The button passes true so that a successful save closes the window; the timer calls
  // OkBtnClick(false) to save without closing.
  connect(OkBtn, &QPushButton::clicked, this, [this] { OkBtnClick(true); });
  connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
  connect(PublishBtn, &QPushButton::clicked, this, &TUploadDlg::PublishBtnClick);
  connect(MQTTTimer, &QTimer::timeout, this, &TUploadDlg::MQTTTimerTimer);
  connect(TLSBox, &QCheckBox::clicked, this, &TUploadDlg::TLSBoxClick);
  connect(CertBtn, &QPushButton::clicked, this, &TUploadDlg::CertBtnClick);

  // Each MQTT dialog gets a new client id, which is kept for every run in that window.
  if (kind == ztUploadKind::MQTT) clientId_ = QUuid::createUuid().toString(QUuid::WithoutBraces).toLatin1();
  FormCreate();
}

// Stops any run still going when the window is destroyed without done().
TUploadDlg::~TUploadDlg() { StopTransfer(); }

void TUploadDlg::done(int result) {
  // Closing the window, by "Save" too, ends a run.
  StopTransfer();
  QDialog::done(result);
}

QByteArray TUploadDlg::Section() const {
  return kind_ == ztUploadKind::FTP ? "FTP" : kind_ == ztUploadKind::TCP ? "TCP" : "MQTT";
}
// For example the TCP kind keeps its station list in section "TCP_STATIONS".
QByteArray TUploadDlg::StationSection() const { return Section() + "_STATIONS"; }
// 9 columns for FTP, the 8 shared ones plus Directory.
int TUploadDlg::ColumnCount() const { return kind_ == ztUploadKind::FTP ? 9 : 8; }
QString TUploadDlg::IdleCaption() const { return kind_ == ztUploadKind::MQTT ? "Publish" : "Upload"; }
bool TUploadDlg::Running() const { return running_; }

// A missing item reads as empty text, so rows with fewer cells still read safely as "".
QString TUploadDlg::Cell(int row, int col) const {
  const QTableWidgetItem* it = LoggerList->item(row, col);
  return it ? it->text() : QString();
}

bool TUploadDlg::Checked(int row, int col) const {
  const QTableWidgetItem* it = LoggerList->item(row, col);
  return it && it->checkState() == Qt::Checked;
}

void TUploadDlg::SetChecked(int row, int col, bool on) {
  if (QTableWidgetItem* it = LoggerList->item(row, col)) it->setCheckState(on ? Qt::Checked : Qt::Unchecked);
}

void TUploadDlg::AddRow(const QStringList& cells) {
  const int row = LoggerList->rowCount();
  LoggerList->insertRow(row);
  FillRow(row, cells);
}

void TUploadDlg::FillRow(int row, const QStringList& cells) {
  auto* sel = new QTableWidgetItem;
  // Without ItemIsEditable the Select cell changes only through its check box.
  sel->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsSelectable);
  sel->setCheckState(Qt::Unchecked);
  LoggerList->setItem(row, LoggerSelCol, sel);
  auto* pub = new QTableWidgetItem;
  // Without ItemIsUserCheckable the Published mark is set only by code, through MarkDone, and
  // cleared by FileBtnClick.
  pub->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);  // read-only mark
  pub->setCheckState(Qt::Unchecked);
  LoggerList->setItem(row, LoggerPubCol, pub);
  for (int c = LoggerSNCol; c < ColumnCount(); ++c) {
    // cells begins at the S/N, so cells[0] goes to LoggerSNCol, cells[1] to Model and so on;
    // missing entries become empty cells.
    LoggerList->setItem(row, c, new QTableWidgetItem(cells.value(c - LoggerSNCol)));
  }
}

void TUploadDlg::FormCreate() {
  LoggerList->setRowCount(0);
  ztIniFile ini(ztPaths::SettingsFile());
  const QByteArray sec = Section();
  const bool tcp = kind_ == ztUploadKind::TCP;
  // The default port depends on the kind and is used when TCPPORT is missing.
  const int defPort = kind_ == ztUploadKind::FTP ? ztPorts::kFtp : tcp ? ztPorts::kLoggerTcp : ztPorts::kMqtt;
  HostEdit->setText(FromWin1252(ini.ReadString(sec, "SERVER", "")));
  PortSpin->setValue(ini.ReadInteger(sec, "TCPPORT", defPort));
  if (kind_ == ztUploadKind::FTP) PassiveBox->setChecked(ini.ReadInteger(sec, "PASSIVE", 0) != 0);
  if (!tcp) {
    TLSBox->setChecked(ini.ReadInteger(sec, "TLS", 0) != 0);
  } else {
    // For TCP, configuration uploads are encrypted by default (a missing AES counts as 1), and
    // firmware is never encrypted.
    TLSBox->setChecked(!firmware_ && ini.ReadInteger(sec, "AES", 1) != 0);
  }
  UserEdit->setText(FromWin1252(ini.ReadString(sec, "USR", "")));
  if (!tcp) {
    // Certificate files are kept only for FTP and MQTT; the collector link uses none.
    certificates_ = {FromWin1252(ini.ReadString(sec, "ROOTCRT", "")),
                     FromWin1252(ini.ReadString(sec, "CLIENTCRT", "")),
                     FromWin1252(ini.ReadString(sec, "CLIENTKEY", ""))};
  }
  // The MQTT sequence number starts at 1 when none is stored; runs advance it and Save writes it
  // back.
  if (kind_ == ztUploadKind::MQTT) seqNr_ = ini.ReadInteger(sec, "SEQNR", 1);
  const QByteArray cfgFile = ini.ReadString("PROPERTIES", "CFGFILE", "");
  // A missing CFGPATH falls back to the folder of CFGFILE, for example "C:/cfg" for
  // "C:/cfg/a.cfg".
  cfgPath_ = FromWin1252(ini.ReadString("PROPERTIES", "CFGPATH", QFileInfo(FromWin1252(cfgFile)).path().toLatin1()));
  // With neither key present the path is cleared, so the file picker starts in the home folder.
  if (cfgFile.isEmpty() && !ini.ValueExists("PROPERTIES", "CFGPATH")) cfgPath_.clear();
  fwFile_ = FromWin1252(ini.ReadString("PROPERTIES", "FWFILE", ""));

  QList<QByteArray> lines = ini.ReadSectionValues(StationSection());
  if (lines.isEmpty()) {
    // A missing station list gets one sample row; the FTP sample has one more field, for
    // Directory.
    lines << (kind_ == ztUploadKind::FTP ? "99999=1;;;\"Your station name\";\"Your station class\";;"
                                         : "99999=1;;;\"Your station name\";\"Your station class\";");
  }
  QList<QStringList> rows;
  rows.reserve(lines.size());
  for (const QByteArray& line : lines) {
    const qsizetype eq = line.indexOf('=');
    // Lines with no "=", or with "=" first and so no S/N, are skipped.
    if (eq <= 0) continue;
    const QList<QByteArray> f = ztStationList::Read(line.mid(eq + 1));
    QStringList cells = {FromWin1252(line.left(eq))};
    const int last = kind_ == ztUploadKind::FTP ? ztStationList::kPath : ztStationList::kRemarks;
    // The station fields from kModel up to kRemarks, or kPath for FTP, fill Model through Remarks,
    // or Directory, in order.
    for (int i = ztStationList::kModel; i <= last; ++i) cells << FromWin1252(f.value(i));
    // The Directory cell sits at the end of the row, after Remarks.
    rows.append(cells);
  }
  {
    // Every S/N cell put in would run the whole-list check, which made
    // opening a long list quadratic; the list is checked once below.
    const QSignalBlocker quiet(LoggerList);
    LoggerList->setRowCount(int(rows.size()));
    for (int r = 0; r < rows.size(); ++r) FillRow(r, rows[r]);
  }
  PublishLab->clear();
  // These three bring the certificate button, the move and delete buttons and the red rows up to
  // date for the new contents.
  TLSBoxClick();
  LoggerListChange();
  CheckEntries();
}

void TUploadDlg::TLSBoxClick() {
  if (kind_ == ztUploadKind::TCP) return;  // no certificates for the collector link
  if (kind_ == ztUploadKind::MQTT) {
    // For example ticking TLS while the port is kMqtt switches it to kMqttTls, and unticking
    // switches it back; any other port is left alone.
    if (TLSBox->isChecked() && PortSpin->value() == ztPorts::kMqtt) PortSpin->setValue(ztPorts::kMqttTls);
    if (!TLSBox->isChecked() && PortSpin->value() == ztPorts::kMqttTls) PortSpin->setValue(ztPorts::kMqtt);
  }
  CertBtn->setEnabled(TLSBox->isChecked());
}

void TUploadDlg::CertBtnClick() {
  // Whatever certificates_ holds after this dialog is used by the next run and written by Save.
  TPEMDlg dlg(this, certificates_);
  ztUi().Exec(&dlg);
}

void TUploadDlg::LoggerListChange() {
  const int row = LoggerList->currentRow();
  const int n = LoggerList->rowCount();
  // Up needs a row above the current one, down a row below it, and delete any current row.
  upBtn->setEnabled(row > 0);
  downBtn->setEnabled(row >= 0 && row < n - 1);
  DelInputBtn->setEnabled(row >= 0);
}

void TUploadDlg::AddInputBtnClick() {
  AddRow({});
  // The new, empty row becomes current at its S/N cell, ready for typing.
  LoggerList->setCurrentCell(LoggerList->rowCount() - 1, LoggerSNCol);
  LoggerListChange();
}

void TUploadDlg::DelInputBtnClick() {
  const int row = LoggerList->currentRow();
  if (row < 0) return;
  const int n = LoggerList->rowCount();
  int focus = -1;
  // For example, deleting the last of 5 rows (index 4) focuses row 3, deleting row 1 focuses the
  // row that moves up into 1, and deleting a lone row leaves no focus.
  if (n > 1) focus = row == n - 1 ? row - 1 : row;
  LoggerList->removeRow(row);
  if (focus >= 0) LoggerList->setCurrentCell(focus, LoggerSNCol);
  LoggerListChange();
  CheckEntries();
}

void TUploadDlg::SwapRows(int a, int b) {
  // The callers check the list once the rows have moved.
  const QSignalBlocker quiet(LoggerList);
  for (int c = 0; c < ColumnCount(); ++c) {
    // takeItem hands the items over without deleting them, so each is put back in the other row.
    QTableWidgetItem* x = LoggerList->takeItem(a, c);
    QTableWidgetItem* y = LoggerList->takeItem(b, c);
    LoggerList->setItem(a, c, y);
    LoggerList->setItem(b, c, x);
  }
}

void TUploadDlg::upBtnClick() {
  const int row = LoggerList->currentRow();
  if (row <= 0) return;
  SwapRows(row, row - 1);
  // The current cell follows the moved row and stays in the same column.
  LoggerList->setCurrentCell(row - 1, LoggerList->currentColumn());
  LoggerListChange();
  CheckEntries();
}

void TUploadDlg::downBtnClick() {
  const int row = LoggerList->currentRow();
  if (row < 0 || row >= LoggerList->rowCount() - 1) return;
  SwapRows(row, row + 1);
  LoggerList->setCurrentCell(row + 1, LoggerList->currentColumn());
  LoggerListChange();
  CheckEntries();
}

void TUploadDlg::FileBtnClick() {
  QString file;
  if (firmware_) {
    file = ztUi().OpenFileName(this, "Select firmware file", fwFile_.isEmpty() ? ztPaths::HomeDir() : fwFile_,
                               "Firmware files (*.bin)");
  } else {
    file = ztUi().OpenFileName(this, "Select configuration file", cfgPath_.isEmpty() ? ztPaths::HomeDir() : cfgPath_,
                               "Config files (*.cfg)");
  }
  // Picking the same file again (case ignored) keeps the Transferred marks; a new file clears them
  // all, because they belonged to the old one.
  if (file.isEmpty() || file.compare(FileEdit->text(), Qt::CaseInsensitive) == 0) return;
  FileEdit->setText(file);
  for (int r = 0; r < LoggerList->rowCount(); ++r) SetChecked(r, LoggerPubCol, false);
}

// fromButton is false when the timer saves after a run first connects; errors are then still
// shown, but the window stays open.
void TUploadDlg::OkBtnClick(bool fromButton) {
  // An open cell editor is committed first, so text still being typed is saved too.
  ztField::CommitEditor(LoggerList);
  // A row the settings file cannot hold would vanish from the saved list.
  const int bad = CheckEntries();
  if (bad >= 0) {
    LoggerList->setCurrentCell(bad, LoggerSNCol);
    return;
  }
  ztIniFile ini(ztPaths::SettingsFile());
  // One write for all: a killed program leaves the old list or the new one.
  ini.BeginBatch();
  // Every change goes in, or none: one refused (the file was not read, a
  // value cannot be stored) would otherwise be dropped unseen.
  bool kept = true;
  auto keep = [&kept](bool done) { kept = kept && done; };
  const QByteArray sec = Section();
  keep(ini.WriteString(sec, "SERVER", ToWin1252(HostEdit->text())));
  keep(ini.WriteInteger(sec, "TCPPORT", PortSpin->value()));
  if (kind_ == ztUploadKind::FTP) keep(ini.WriteInteger(sec, "PASSIVE", PassiveBox->isChecked() ? 1 : 0));
  const bool tcp = kind_ == ztUploadKind::TCP;
  if (!tcp) {
    keep(ini.WriteInteger(sec, "TLS", TLSBox->isChecked() ? 1 : 0));
  } else if (!firmware_) {
    keep(ini.WriteInteger(sec, "AES", TLSBox->isChecked() ? 1 : 0));
  }
  keep(ini.WriteString(sec, "USR", ToWin1252(UserEdit->text())));
  if (!tcp) {
    keep(ini.WriteString(sec, "ROOTCRT", ToWin1252(ztCertificateEntry(certificates_, 0))));
    keep(ini.WriteString(sec, "CLIENTCRT", ToWin1252(ztCertificateEntry(certificates_, 1))));
    keep(ini.WriteString(sec, "CLIENTKEY", ToWin1252(ztCertificateEntry(certificates_, 2))));
  }
  if (kind_ == ztUploadKind::MQTT) keep(ini.WriteInteger(sec, "SEQNR", seqNr_));
  if (firmware_) {
    keep(ini.WriteString("PROPERTIES", "FWFILE", ToWin1252(FileEdit->text())));
  } else if (!FileEdit->text().isEmpty()) {
    keep(ini.WriteString("PROPERTIES", "CFGPATH", ToWin1252(QFileInfo(FileEdit->text()).path())));
  }
  keep(ini.EraseSection(StationSection()));
  const int last = kind_ == ztUploadKind::FTP ? LoggerDirCol : LoggerRemarkCol;
  // The loop stops at the first refused write, because the batch will be cancelled anyway.
  for (int r = 0; kept && r < LoggerList->rowCount(); ++r) {
    // Key names lose blanks around them in the settings file; a row kept
    // with them would not be written at all.
    const QString sn = Cell(r, LoggerSNCol).trimmed();
    // Rows with a blank S/N are left out of the saved list without a message.
    if (sn.isEmpty()) continue;
    QList<QByteArray> fields;
    for (int c = LoggerModelCol; c <= last; ++c) fields << ToWin1252(Cell(r, c));
    // Each station is written under its trimmed S/N, and its 1-based position in the table goes
    // with its fields.
    keep(ini.WriteString(StationSection(), ToWin1252(sn), ztStationList::Write(r + 1, fields)));
  }
  if (!kept) ini.CancelBatch();
  // Both a refused write and a failed commit end here with the file's last error, and the window
  // stays open.
  if (!kept || !ini.CommitBatch()) {
    // The window stays open with all that was typed, so nothing is lost.
    ztUi().Error(this, QStringLiteral("The settings and the station list could not be saved: %1").arg(ini.LastError()));
    return;
  }
  if (fromButton) accept();
}

// Returns the first problem row, or -1 when every S/N passes; the TCP flag lets the TCP kind apply
// its own rules.
int TUploadDlg::CheckEntries() {
  ++entryChecks_;
  QList<ztUpload::Row> rows;
  for (int r = 0; r < LoggerList->rowCount(); ++r) rows.append({false, Cell(r, LoggerSNCol), QString()});
  const QList<ztUpload::RowProblem> problems = ztUpload::StationProblems(rows, kind_ == ztUploadKind::TCP);
  QSet<int> bad;
  for (const ztUpload::RowProblem& p : problems) bad.insert(p.row);
  {
    // Colouring a cell would report it changed again.
    const QSignalBlocker quiet(LoggerList);
    for (int r = 0; r < LoggerList->rowCount(); ++r) {
      QTableWidgetItem* it = LoggerList->item(r, LoggerSNCol);
      const QBrush brush = bad.contains(r) ? QBrush(QColor(255, 0, 0)) : QBrush();
      // The brush is set only when it differs, so unchanged rows are not touched.
      if (it && it->background() != brush) it->setBackground(brush);
    }
  }
  if (!problems.isEmpty()) {
    entryText_ = problems.first().message;
    // Only the first problem is shown, but every bad row is coloured red.
    SetStatus(entryText_, true);
    return problems.first().row;
  }
  // The reason goes once the row is mended, a run's own text stays.
  if (!entryText_.isEmpty() && PublishLab->text() == entryText_) SetStatus(QString(), false);
  entryText_.clear();
  return -1;
}

void TUploadDlg::SetStatus(const QString& text, bool red) {
  PublishLab->setText(text);
  SetFontRed(PublishLab, red);
}

// While running, the file, logger list and server fields are locked, and the Upload button becomes
// Abort.
void TUploadDlg::SetRunning(bool running) {
  running_ = running;
  FileBtn->setEnabled(!running);
  LoggersBox->setEnabled(!running);
  FTPBox->setEnabled(!running);
  PublishBtn->setText(running ? "Abort" : IdleCaption());
  // The bar is reset only when a run ends; a new run sets its own maximum.
  if (!running) PublishBar->setValue(0);
}

void TUploadDlg::PublishBtnClick() {
  const bool tcp = kind_ == ztUploadKind::TCP;
  const bool mqtt = kind_ == ztUploadKind::MQTT;
  if (running_) {
    // The question must not race the run: the timer waits while it is asked.
    MQTTTimer->stop();
    const bool yes = ztUi().AskYesNo(this, mqtt ? "Really want to abort publishing?" : "Really want to abort transferring?");
    if (!running_) return;  // the run ended in the meantime
    if (!yes) {
      MQTTTimer->start();
      return;
    }
    const int index = run_->RunIndex();
    // Before any logger has started, the message names none.
    const QString sn = index >= 0 ? runSerials_.value(index) : QStringLiteral("(none started)");
    SetStatus(QString(mqtt ? "Publishing aborted by user at logger: %1!" : "Transfer aborted by user at logger: %1!")
                  .arg(sn),
              false);
    StopTransfer();
    return;
  }

  // 1. Marks of an earlier attempt go.
  ztField::CommitEditor(LoggerList);
  ztField::SetRed(FileEdit, false);
  SetFontRed(LoggersBox, false);
  ztField::SetRed(HostEdit, false);
  ztField::SetRed(UserEdit, false);
  ztField::SetRed(PswEdit, false);
  SetStatus(QString(), false);

  ztUpload::StartInput in;
  in.firmware = firmware_;
  in.file = FileEdit->text();
  // The file counts only when it names an existing regular file; an empty name does not.
  in.fileExists = !in.file.isEmpty() && QFileInfo(in.file).isFile();
  for (int r = 0; r < LoggerList->rowCount(); ++r) {
    in.rows.append({Checked(r, LoggerSelCol), Cell(r, LoggerSNCol), Cell(r, LoggerModelCol)});
  }
  in.host = HostEdit->text();
  in.user = UserEdit->text();
  in.password = PswEdit->text();
  in.tcp = tcp;
  const ztUpload::StartCheck check = ztUpload::CheckStart(in);
  using P = ztUpload::StartProblem;
  switch (check.problem) {
    case P::None:
      break;
    case P::NoFile:
    case P::BadFileName:
      ztField::SetRed(FileEdit, true);
      // A missing file may come without a message; then only the red field shows it.
      if (!check.message.isEmpty()) ztUi().Error(this, check.message);
      return;
    case P::ModelMismatch:
    case P::BadSerial:
    case P::DuplicateSerial:
      ztUi().Error(this, check.message);
      LoggerList->setCurrentCell(check.row, LoggerSNCol);
      return;
    case P::NoLoggers:
      SetFontRed(LoggersBox, true);
      return;
    case P::NoHost:
      ztField::SetRed(HostEdit, true);
      return;
    case P::NoUser:
      ztField::SetRed(UserEdit, true);
      return;
    case P::NoPassword:
      ztField::SetRed(PswEdit, true);
      return;
    case P::BadHost:
    case P::BadUser:
    case P::BadPassword: {
      // The field that is marked follows the problem; the message comes from the check.
      QWidget* field = check.problem == P::BadHost ? static_cast<QWidget*>(HostEdit)
                       : check.problem == P::BadUser ? static_cast<QWidget*>(UserEdit)
                                                     : static_cast<QWidget*>(PswEdit);
      ztField::SetRed(field, true);
      ztUi().Error(this, check.message);
      return;
    }
  }
  // The run starts only after the user confirms the list of loggers.
  if (!ztUi().AskYesNo(this, ztUpload::ConfirmationQuestion(mqtt, in.file, check.confirmList))) return;
  fileData_.clear();
  QFile f(in.file);
  if (f.open(QIODevice::ReadOnly)) fileData_ = f.readAll();
  // An unreadable file and an empty file both end here, with no run started.
  if (fileData_.isEmpty()) {
    SetStatus(QStringLiteral("Failed to load file: %1").arg(in.file), true);
    return;
  }
  // runRows_ holds the table rows of the run in run order and runSerials_ their serial numbers;
  // marked_ counts rows already marked Transferred.
  runRows_ = check.runRows;
  runSerials_ = check.runSerials;
  marked_ = 0;
  connected_ = false;
  // StartRun shows the run's failure text itself.
  if (!StartRun()) return;
  // The connection is made step by step by the timer; the window stays usable
  // and "Abort" already ends it.
  SetRunning(true);
  // A maximum of 0 would turn the bar into a busy indicator, so it is at least 1.
  PublishBar->setMaximum(std::max(1, run_->ProgressMax()));
  PublishBar->setValue(0);
  MQTTTimer->start();
}

void TUploadDlg::MarkDone(int count) {
  // Marks only the newly done rows: for example, with marked_ 2 and count 4, runRows_[2] and
  // runRows_[3] are marked.
  for (; marked_ < count && marked_ < runRows_.size(); ++marked_) SetChecked(runRows_[marked_], LoggerPubCol, true);
}

void TUploadDlg::FinishRun(bool completed, const QString& text) {
  if (completed) {
    // The run's loggers are done: their Select marks go, the last one's too.
    for (int r : runRows_) SetChecked(r, LoggerSelCol, false);
    SetStatus(text, false);
  } else {
    SetStatus(text, true);
  }
  StopTransfer();
}

bool TUploadDlg::StartRun() {
  // The run gets only the file's name, without its folder.
  const QString fileName = QFileInfo(FileEdit->text()).fileName();
  bool started = false;
  switch (kind_) {
    case ztUploadKind::FTP: {
      ztFtpUpload::Settings s;
      s.address = HostEdit->text();
      s.port = PortSpin->value();
      s.passive = PassiveBox->isChecked();
      s.tls = TLSBox->isChecked();
      s.certificates = certificates_;
      s.user = UserEdit->text();
      s.password = PswEdit->text();
      s.firmware = firmware_;
      s.localName = fileName;
      QList<ztFtpUpload::Logger> loggers;
      // Each FTP logger goes with its own Directory cell.
      for (int r : runRows_) loggers.append({Cell(r, LoggerSNCol), Cell(r, LoggerDirCol)});
      auto run = std::make_unique<ztFtpUpload>(*clock_);
      started = run->Start(s, loggers, fileData_);
      // run_ is replaced even when Start fails, so its failure text can be read below.
      run_ = std::move(run);
      break;
    }
    case ztUploadKind::MQTT: {
      ztMqttUpload::Settings s;
      s.host = HostEdit->text();
      s.port = quint16(PortSpin->value());
      s.tls = TLSBox->isChecked();
      s.certificates = certificates_;
      s.clientId = clientId_;
      s.user = ToWin1252(UserEdit->text());
      s.password = ToWin1252(PswEdit->text());
      s.firmware = firmware_;
      auto run = std::make_unique<ztMqttUpload>(*clock_);
      started = run->Start(s, runSerials_, fileData_, seqNr_);
      run_ = std::move(run);
      break;
    }
    case ztUploadKind::TCP: {
      ztTcpUpload::Settings s;
      s.host = ToWin1252(HostEdit->text());
      s.port = PortSpin->value();
      s.user = ToWin1252(UserEdit->text());
      s.password = ToWin1252(PswEdit->text());
      // Encryption is asked for only with a configuration file and a ticked box.
      s.encryption = !firmware_ && TLSBox->isChecked();
      s.firmware = firmware_;
      s.fileName = ToWin1252(fileName);
      auto run = std::make_unique<ztTcpUpload>(*clock_);
      started = run->Start(s, runSerials_, fileData_);
      run_ = std::move(run);
      break;
    }
  }
  if (!started) SetStatus(run_->FailText(), true);
  return started;
}

void TUploadDlg::ShowBusy(bool busy) {
  // The cursor changes only when the busy state changes.
  if (busy == busy_) return;
  busy_ = busy;
  if (busy) {
    setCursor(Qt::BusyCursor);
  } else {
    unsetCursor();
  }
}

void TUploadDlg::MQTTTimerTimer() {
  // The timer is stopped for the whole step, so neither the save below nor a modal error box can
  // be re-entered by another tick.
  MQTTTimer->stop();
  if (!running_) return;
  const bool mqtt = kind_ == ztUploadKind::MQTT;
  const ztUploadRun::Outcome outcome = run_->Step();
  const bool failed = outcome == ztUploadRun::Outcome::Failed;
  // The first tick after the run connects saves the settings without closing the window;
  // connected_ makes sure this happens once per run.
  if (run_->Connected() && !connected_) {
    connected_ = true;
    OkBtnClick(false);
    SetStatus(mqtt ? "Publishing..." : "Transferring...", false);
    PublishBar->setMaximum(std::max(1, run_->ProgressMax()));
  }
  // A failure's line goes up red before its message box, even when the same
  // text is already there.
  const QString line = run_->StatusText();
  if (!line.isEmpty() && (failed || PublishLab->text() != line)) SetStatus(line, failed);
  // A negative SeqNr leaves seqNr_ unchanged; a new value is written by the next Save.
  if (run_->SeqNr() >= 0) seqNr_ = run_->SeqNr();
  MarkDone(run_->DoneCount());
  // The value is clamped to the maximum set earlier, even if the run reports more.
  PublishBar->setValue(std::min(run_->Progress(), PublishBar->maximum()));
  ShowBusy(run_->Waiting());
  if (outcome == ztUploadRun::Outcome::Completed)
    return FinishRun(true, mqtt ? "Publishing completed!" : "Transfer completed!");
  if (failed) {
    // The run's message box, when it has one, comes before FinishRun shows the failure text in
    // red.
    if (!run_->MessageText().isEmpty()) ztUi().Error(this, run_->MessageText());
    return FinishRun(false, run_->FailText());
  }
  // The timer restarts only while the run is neither completed nor failed.
  MQTTTimer->start();
}

// Can be called when no run is active: Stop on the run and SetRunning are the only steps that
// change state, and the cursor is reset in every case.
void TUploadDlg::StopTransfer() {
  MQTTTimer->stop();
  if (run_) run_->Stop();
  if (running_) SetRunning(false);
  ShowBusy(false);
}
