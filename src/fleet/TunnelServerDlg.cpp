/*
 * Runs the tunnel server properties window. The constructor builds the fields and FormCreate fills
 * them from the stored settings. OK checks the fields, then starts a ztTunnelServerTest that a 1
 * ms timer drives step by step. Each tick stops the timer, steps the test once and restarts the
 * timer only while the test is still running, so ticks never overlap. Settings are saved, and the
 * window accepted, only when the test ends Acknowledged; any other end shows the test's message
 * and unlocks the fields. Closing the window stops the timer and drops the test, and nothing is
 * saved.
 */
#include "fleet/TunnelServerDlg.h"

#include "common/TextUtil.h"
#include "drivers/Driver.h"
#include "fleet/TunnelServerSettings.h"
#include "fleet/TunnelServerTest.h"
#include "fleet/UploadRules.h"
#include "ui/FieldCheck.h"
#include "ui/UiHost.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

using ztText::FromWin1252;
using ztText::ToWin1252;

// True only for an accepted dialog, which TestTimerTimer reaches only after a successful test and
// save.
bool ztRunTunnelServerDialog(QWidget* owner) {
  TTunnerlServerDlg dlg(owner);
  return ztUi().Exec(&dlg) == QDialog::Accepted;
}

TTunnerlServerDlg::TTunnerlServerDlg(QWidget* owner)
    : QDialog(owner), section_(ztTunnelServerSettings::kSection), clock_(&ztSteadyClock()) {
  setWindowTitle("Tunnel server - Properties");
  HostLab = new QLabel("Server address", this);
  HostEdit = new QLineEdit(this);
  TCPSpin = new QSpinBox(this);
  // The spin box allows the same range that Load keeps, 0 to 65535.
  TCPSpin->setRange(0, 65535);
  TokenEdit = new QLineEdit(this);
  TokenEdit->setEchoMode(QLineEdit::Password);
  StatusLab = new QLabel(this);
  StatusLab->setWordWrap(true);
  // StatusLab shows only the stored token's problem, and stays hidden when there is none.
  StatusLab->setStyleSheet("color: red;");
  StatusLab->hide();
  OKBtn = new QPushButton("OK", this);
  OKBtn->setDefault(true);
  CancelBtn = new QPushButton("Cancel", this);
  TestTimer = new QTimer(this);
  // With a 1 ms interval the test steps as often as the event loop allows, and window events are
  // handled between steps.
  TestTimer->setInterval(1);

  auto* grid = new QGridLayout;
  grid->addWidget(HostLab, 0, 0);
  grid->addWidget(HostEdit, 0, 1);
  grid->addWidget(new QLabel("TCP-port", this), 1, 0);
  grid->addWidget(TCPSpin, 1, 1);
  grid->addWidget(new QLabel("Access token", this), 2, 0);
  grid->addWidget(TokenEdit, 2, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(OKBtn);
  buttons->addWidget(CancelBtn);
  auto* top = new QVBoxLayout(this);
  top->addLayout(grid);
  top->addWidget(StatusLab);
  top->addLayout(buttons);
  resize(380, 150);

  connect(OKBtn, &QPushButton::clicked, this, &TTunnerlServerDlg::OKBtnClick);
  connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
  connect(TestTimer, &QTimer::timeout, this, &TTunnerlServerDlg::TestTimerTimer);
  FormCreate();
}

TTunnerlServerDlg::~TTunnerlServerDlg() = default;

// The timer stops first so that no tick reaches a test that is being destroyed; EndTest then
// restores the fields and the cursor.
void TTunnerlServerDlg::done(int result) {
  // Closing during a test ends it; nothing is saved.
  TestTimer->stop();
  // Destroying the test calls its Stop, which releases the link, or leaves it to the connector's
  // worker while a connect is still running.
  test_.reset();
  EndTest();
  QDialog::done(result);
}

void TTunnerlServerDlg::FormCreate() {
  const ztTunnelServerSettings s = ztTunnelServerSettings::Load();
  HostEdit->setText(s.host);
  TCPSpin->setValue(s.port);
  TokenEdit->setText(FromWin1252(s.token));
  StatusLab->setText(s.tokenProblem);
  StatusLab->setVisible(!s.tokenProblem.isEmpty());
  // Room for the whole note at the dialog's width.
  if (!s.tokenProblem.isEmpty() && layout()->hasHeightForWidth())
    resize(width(), std::max(height(), layout()->totalHeightForWidth(width())));
}

// A finished test (Acknowledged or Failed) is kept but no longer counts as testing.
bool TTunnerlServerDlg::Testing() const { return test_ && test_->Running(); }

void TTunnerlServerDlg::OKBtnClick() {
  if (Testing()) return;
  // Red marks from an earlier click are cleared first. Only the first empty field is marked, the
  // host before the token.
  ztField::SetRed(HostEdit, false);
  ztField::SetRed(TokenEdit, false);
  if (HostEdit->text().isEmpty()) {
    ztField::SetRed(HostEdit, true);
    return;
  }
  if (TokenEdit->text().isEmpty()) {
    ztField::SetRed(TokenEdit, true);
    return;
  }
  // The address goes to the name lookup and the login; only a host name or
  // an address may.
  const QString why = ztUpload::HostProblem(HostEdit->text());
  if (!why.isEmpty()) {
    ztField::SetRed(HostEdit, true);
    ztUi().Error(this, QStringLiteral("The server address \"%1\" %2").arg(HostEdit->text(), why));
    return;
  }
  TestConnection();
}

void TTunnerlServerDlg::TestConnection() {
  // The test object is reused for each attempt; its Start stops any earlier link and clears its
  // message.
  if (!test_) test_ = std::make_unique<ztTunnelServerTest>(*clock_);
  test_->Start(ToWin1252(HostEdit->text()), TCPSpin->value(), ToWin1252(TokenEdit->text()), limitMs_);
  // The fields stay locked during the test, so the values saved afterwards are exactly the ones
  // tested.
  OKBtn->setEnabled(false);
  HostEdit->setEnabled(false);
  TCPSpin->setEnabled(false);
  TokenEdit->setEnabled(false);
  setCursor(Qt::BusyCursor);
  TestTimer->start();
}

void TTunnerlServerDlg::EndTest() {
  OKBtn->setEnabled(true);
  HostEdit->setEnabled(true);
  TCPSpin->setEnabled(true);
  TokenEdit->setEnabled(true);
  unsetCursor();
}

void TTunnerlServerDlg::TestTimerTimer() {
  // Stopping first means no tick can arrive while the step runs or while the modal error or save
  // box below is open.
  TestTimer->stop();
  if (!test_) return;
  const auto st = test_->Step();
  if (test_->Running()) {
    TestTimer->start();
    return;
  }
  EndTest();
  if (st != ztTunnelServerTest::State::Acknowledged) {
    ztUi().Error(this, test_->Message());
    return;
  }
  // A fresh settings object is filled from the still-unchanged fields; its tokenProblem stays
  // empty.
  ztTunnelServerSettings s;
  s.host = HostEdit->text();
  s.port = TCPSpin->value();
  s.token = ToWin1252(TokenEdit->text());
  QString error;
  if (!s.Save(&error)) {
    // The operator must know the settings are not kept; the window stays.
    ztUi().Error(this, QStringLiteral("The tunnel server settings could not be saved: %1").arg(error));
    return;
  }
  accept();
}
