/*
 * Builds a modal dialog that chooses the data logger family, the modem and the edition for a new
 * logger configuration. The constructor lays out three combo boxes and OK/Cancel, wires the
 * buttons, and then calls FormCreate for the default choices. OK turns the choices into a header
 * on the record given at construction. Asker wraps the dialog in a callable for the emulator
 * driver.
 */
#include "app/EMUPropDlg.h"

#include "ui/UiHost.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

TEMUPropDlg::TEMUPropDlg(LoggerConfig* record) : QDialog(nullptr), record_(record) {
  setWindowTitle(QStringLiteral("New data logger configuration"));
  FamilyBox = new QComboBox(this);
  FamilyBox->addItem(QStringLiteral("QX-x23"));
  ModemBox = new QComboBox(this);
  ModemBox->addItems({QStringLiteral("None"), QStringLiteral("Telit ME310G1")});
  EditionBox = new QComboBox(this);
  EditionBox->addItems({QStringLiteral("D"), QStringLiteral("AD"), QStringLiteral("DS"), QStringLiteral("ADS")});
  OKBtn = new QPushButton(QStringLiteral("OK"), this);
  OKBtn->setDefault(true);
  CancelBtn = new QPushButton(QStringLiteral("Cancel"), this);

  auto* form = new QFormLayout;
  form->addRow(QStringLiteral("Data logger family"), FamilyBox);
  form->addRow(QStringLiteral("Modem"), ModemBox);
  form->addRow(QStringLiteral("Edition"), EditionBox);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(OKBtn);
  buttons->addWidget(CancelBtn);
  auto* top = new QVBoxLayout(this);
  top->addLayout(form);
  top->addLayout(buttons);

  connect(OKBtn, &QPushButton::clicked, this, &TEMUPropDlg::OKBtnClick);
  connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
  FormCreate();
}

void TEMUPropDlg::FormCreate() {
  FamilyBox->setCurrentIndex(0);
  // Index 1 is "Telit ME310G1" and index 3 is "ADS", so the defaults are a modem and the fullest
  // edition.
  ModemBox->setCurrentIndex(1);
  EditionBox->setCurrentIndex(3);
}

void TEMUPropDlg::OKBtnClick() {
  // With a null record, OK only closes the dialog and nothing is written.
  if (record_) {
    // The modem flag is true only for an exact text match. The edition goes as Latin-1 bytes, for
    // example "ADS". A fresh UUID is made on each OK.
    ztCfgFile::NewHeader(*record_, ModemBox->currentText() == QLatin1String("Telit ME310G1"),
                         EditionBox->currentText().toLatin1(), QUuid::createUuid());
  }
  accept();
}

ztDriverEMU::NewConfigFn TEMUPropDlg::Asker() {
  // The dialog lives on the stack for one Exec call, and its result is not used. The record is
  // changed only if OK was clicked.
  return [](LoggerConfig& record) {
    TEMUPropDlg dlg(&record);
    ztUi().Exec(&dlg);
  };
}
