/*
 * Builds the Redirect to TCP dialog: a port field, explanatory notes and start and cancel buttons.
 * The caller's port is held by reference, loaded into the field at construction and written back
 * only when OK passes the check.
 */
#include "app/RedirectDlg.h"

#include "common/DefaultPorts.h"
#include "ui/FieldCheck.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

// The label is parented to the dialog, which owns it; word wrap lets the long notes fit the
// minimum width.
static QLabel* Note(QWidget* parent, const QString& text) {
  auto* l = new QLabel(text, parent);
  l->setWordWrap(true);
  return l;
}

TRedirectDlg::TRedirectDlg(QWidget* owner, int& port) : QDialog(owner), port_(port) {
  setWindowTitle(QStringLiteral("Redirect data to TCP "));
  TCPSpin = new QSpinBox(this);
  // The range admits 0, which OKBtnClick then rejects.
  TCPSpin->setRange(0, 65535);
  // This default is replaced by the caller's port when FormCreate runs at the end of the
  // constructor.
  TCPSpin->setValue(ztPorts::kLoggerTcp);
  Label1 = Note(this, QStringLiteral("The port at which the server should listen"));
  Label2 = Note(this, QStringLiteral("This feature redirects all incoming data to a connected TCP-client and vice versa. "));
  Label4 = Note(this, QStringLiteral("This feature enables the possibility to remotely service a serial sensor with third "
                                     "party software (e.g. the software provided by the sensor supplier)."));
  Label5 = Note(this, QStringLiteral("To reach a serial sensor connected to the logger, set the logger to its "
                                     "\"Maintenance-menu: Comport redirect\" mode as well."));
  Label6 = Note(this, QStringLiteral("For software that cannot talk raw TCP, use a generic TCP virtual COM port "
                                     "driver to give it a serial port that leads here."));
  OKBtn = new QPushButton(QStringLiteral(" Start TCP-server"), this);
  OKBtn->setDefault(true);
  CancelBtn = new QPushButton(QStringLiteral("Cancel"), this);

  auto* form = new QFormLayout;
  form->addRow(QStringLiteral("TCP-port"), TCPSpin);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(OKBtn);
  buttons->addWidget(CancelBtn);
  auto* top = new QVBoxLayout(this);
  top->addLayout(form);
  // The notes are stacked below the port field in this order, with the buttons beneath them.
  for (QLabel* l : {Label1, Label2, Label4, Label5, Label6}) top->addWidget(l);
  top->addLayout(buttons);
  setMinimumWidth(420);

  connect(OKBtn, &QPushButton::clicked, this, &TRedirectDlg::OKBtnClick);
  connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
  FormCreate();
}

void TRedirectDlg::FormCreate() { TCPSpin->setValue(port_); }

void TRedirectDlg::OKBtnClick() {
  // Clearing the red mark first lets a corrected value show normally on the next try.
  ztField::SetRed(TCPSpin, false);
  // Port 0 would make the system pick a port nobody knows.
  if (TCPSpin->value() < 1) {
    ztField::SetRed(TCPSpin, true);
    return;
  }
  // Written through the reference only here, so Cancel leaves the caller's port as it was.
  port_ = TCPSpin->value();
  accept();
}
