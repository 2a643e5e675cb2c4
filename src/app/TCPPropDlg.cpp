/*
 * Dialog that edits the TCP settings of one session. The constructor builds the widgets and
 * layouts, wires the buttons, installs the default logger picker and then calls FormCreate to load
 * the current values. LinkCBClick switches the whole link group on or off from the checkbox.
 * OKBtnClick checks the fields, marks the first bad one red and returns with the dialog still
 * open. Only when every field passes does it write all values, record the connection defaults and
 * accept. Cancel rejects without touching the settings.
 */
#include "app/TCPPropDlg.h"

#include "app/COMPropDlg.h"
#include "common/DefaultPorts.h"
#include "ui/FieldCheck.h"
#include "ui/SelectLoggersDlg.h"
#include "common/TextUtil.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

using ztText::FromWin1252;
using ztText::ToWin1252;

TTCPPropDlg::TTCPPropDlg(QWidget* owner, ztSessionSettings& settings) : QDialog(owner), settings_(settings) {
  setWindowTitle(QStringLiteral("TCP-socket - Properties"));

  HostLab = new QLabel(QStringLiteral("TCP-server address"), this);
  HostEdit = new QLineEdit(QStringLiteral("127.0.0.1"), this);
  TCPSpin = new QSpinBox(this);
  // Covers every TCP port number, 0 included.
  TCPSpin->setRange(0, 65535);
  // Only a starting value: FormCreate overwrites it from the settings.
  TCPSpin->setValue(ztPorts::kLoggerTcp);

  LinkBox = new QGroupBox(this);
  LinkCB = new QCheckBox(QStringLiteral("Link to remote logger "), LinkBox);
  SNLab = new QLabel(QStringLiteral("Logger S/N or Name ."), LinkBox);
  SNEdit = new QLineEdit(LinkBox);
  LoggersBtn = new QPushButton(QStringLiteral("Select from list"), LinkBox);
  CredLab = new QLabel(QStringLiteral("Server credentials"), LinkBox);
  UsrLab = new QLabel(QStringLiteral("User name"), LinkBox);
  UsrEdit = new QLineEdit(LinkBox);
  PswLab = new QLabel(QStringLiteral("Password"), LinkBox);
  PswEdit = new QLineEdit(LinkBox);
  PswEdit->setEchoMode(QLineEdit::Password);
  AESBox = new QCheckBox(QStringLiteral("Use data encryption"), LinkBox);

  OKBtn = new QPushButton(QStringLiteral("OK"), this);
  OKBtn->setDefault(true);
  CancelBtn = new QPushButton(QStringLiteral("Cancel"), this);

  auto* hostForm = new QFormLayout;
  hostForm->addRow(HostLab, HostEdit);
  hostForm->addRow(QStringLiteral("TCP-port"), TCPSpin);

  auto* snRow = new QHBoxLayout;
  snRow->addWidget(SNEdit, 1);
  snRow->addWidget(LoggersBtn);
  auto* linkForm = new QFormLayout;
  linkForm->addRow(SNLab, snRow);
  linkForm->addRow(CredLab);
  linkForm->addRow(UsrLab, UsrEdit);
  linkForm->addRow(PswLab, PswEdit);
  linkForm->addRow(AESBox);
  auto* linkTop = new QVBoxLayout(LinkBox);
  linkTop->addWidget(LinkCB);
  linkTop->addLayout(linkForm);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(OKBtn);
  buttons->addWidget(CancelBtn);
  auto* top = new QVBoxLayout(this);
  top->addLayout(hostForm);
  top->addWidget(LinkBox);
  top->addLayout(buttons);

  connect(OKBtn, &QPushButton::clicked, this, &TTCPPropDlg::OKBtnClick);
  connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
  connect(LinkCB, &QCheckBox::clicked, this, &TTCPPropDlg::LinkCBClick);
  connect(LoggersBtn, &QPushButton::clicked, this, &TTCPPropDlg::LoggersBtnClick);

  // SetLoggerPicker can replace this, so LoggersBtnClick runs whatever picker is set at that time.
  picker_ = [](QWidget* owner, QString& sn) {
    TSelectLoggersDlg dlg(owner, nullptr, "TCP_STATIONS", sn);
    dlg.exec();
  };

  // Runs last, after every widget and the picker exist, because it fills the widgets and calls
  // LinkCBClick.
  FormCreate();
}

void TTCPPropDlg::FormCreate() {
  const QByteArray server = settings_.Value("SERVER");
  // A missing or empty SERVER falls back to the loopback address shown at construction.
  HostEdit->setText(server.isEmpty() ? QStringLiteral("127.0.0.1") : FromWin1252(server));
  // kLoggerTcp is passed as the fallback for the port.
  TCPSpin->setValue(settings_.IntValue("TCPPORT", ztPorts::kLoggerTcp));
  LinkCB->setChecked(settings_.Has("SN"));
  SNEdit->setText(FromWin1252(settings_.Value("SN")));
  UsrEdit->setText(FromWin1252(settings_.Value("USR")));
  // When AES is absent the fallback 128 turns encryption on. Any stored value other than 128, such
  // as 0, leaves the box unchecked.
  AESBox->setChecked(settings_.IntValue("AES", 128) == 128);
  // The password field stays empty unless a PSW entry is stored.
  if (settings_.Has("PSW")) PswEdit->setText(FromWin1252(settings_.Value("PSW")));
  // setChecked does not emit clicked, so the enabled state has to be applied here by hand.
  LinkCBClick();
}

void TTCPPropDlg::LinkCBClick() {
  // LinkCB itself is not in the list, so it stays usable and can always switch the group back on.
  const bool on = LinkCB->isChecked();
  for (QWidget* w : {static_cast<QWidget*>(SNLab), static_cast<QWidget*>(SNEdit),
                     static_cast<QWidget*>(LoggersBtn), static_cast<QWidget*>(CredLab),
                     static_cast<QWidget*>(UsrLab), static_cast<QWidget*>(UsrEdit),
                     static_cast<QWidget*>(PswLab), static_cast<QWidget*>(PswEdit),
                     static_cast<QWidget*>(AESBox)}) {
    w->setEnabled(on);
  }
}

void TTCPPropDlg::LoggersBtnClick() {
  // The current text is the preset. The picker writes its choice back into sn.
  QString sn = SNEdit->text();
  if (picker_) picker_(this, sn);
  // An empty choice keeps whatever the field already held.
  if (!sn.isEmpty()) SNEdit->setText(sn);
}

void TTCPPropDlg::OKBtnClick() {
  // Old red marks are cleared first, so after a failed check only the field that failed is marked.
  for (QLineEdit* e : {HostEdit, SNEdit, UsrEdit, PswEdit}) ztField::SetRed(e, false);
  // Each failed check returns before anything is written, so the settings stay as they were and
  // the dialog stays open.
  if (HostEdit->text().isEmpty() || ztField::HasLineBreak(HostEdit->text())) {
    ztField::SetRed(HostEdit, true);
    return;
  }
  // The serial number is required only when the link is checked. With the link off the field is
  // not checked here.
  if (LinkCB->isChecked() && (SNEdit->text().isEmpty() || ztField::HasLineBreak(SNEdit->text()))) {
    ztField::SetRed(SNEdit, true);
    return;
  }
  // A line break would add a line of its own to the connection file.
  for (QLineEdit* e : {UsrEdit, PswEdit}) {
    if (ztField::HasLineBreak(e->text())) {
      ztField::SetRed(e, true);
      return;
    }
  }
  settings_.SetValue("TYPE", "TCP");
  settings_.SetValue("SERVER", ToWin1252(HostEdit->text()));
  settings_.SetValue("TCPPORT", QByteArray::number(TCPSpin->value()));
  // With the link off, SN is written as an empty value rather than the edit's text.
  settings_.SetValue("SN", LinkCB->isChecked() ? ToWin1252(SNEdit->text()) : QByteArray());
  settings_.SetValue("USR", ToWin1252(UsrEdit->text()));
  settings_.SetValue("PSW", ToWin1252(PswEdit->text()));
  // Written as "128" or "0", which matches FormCreate reading only 128 as on.
  settings_.SetValue("AES", AESBox->isChecked() ? "128" : "0");
  // Runs after every SetValue, so the remembered defaults see the values just entered.
  ztKeepConnectionDefaults(this, "TYPE_TCP", settings_);
  accept();
}
