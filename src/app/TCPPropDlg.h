#pragma once
#include <QDialog>
#include <functional>

#include "common/SessionSettings.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class ztMessageSink;

// TCP socket properties of a session, optionally linked through the tunnel
// server to a remote logger. Changes the caller's settings list only on OK
// and remembers it, without the password, in TYPE_TCP.
class TTCPPropDlg : public QDialog {
  Q_OBJECT
 public:
  TTCPPropDlg(QWidget* owner, ztSessionSettings& settings);

  // Picks a logger serial number from the station list; sn is the preset in
  // and the choice out. By default the logger selection dialog, run modally.
  using LoggerPicker = std::function<void(QWidget* owner, QString& sn)>;
  void SetLoggerPicker(LoggerPicker picker) { picker_ = std::move(picker); }

  void FormCreate();
  void OKBtnClick();
  void LinkCBClick();
  void LoggersBtnClick();

  QLabel* HostLab;
  QLineEdit* HostEdit;
  QSpinBox* TCPSpin;
  QGroupBox* LinkBox;
  QCheckBox* LinkCB;
  QLabel* SNLab;
  QLineEdit* SNEdit;
  QPushButton* LoggersBtn;
  QLabel* CredLab;
  QLabel* UsrLab;
  QLineEdit* UsrEdit;
  QLabel* PswLab;
  QLineEdit* PswEdit;
  QCheckBox* AESBox;
  QPushButton* OKBtn;
  QPushButton* CancelBtn;

 private:
  ztSessionSettings& settings_;
  LoggerPicker picker_;
};
