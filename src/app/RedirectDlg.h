#pragma once
#include <QDialog>

class QLabel;
class QPushButton;
class QSpinBox;

// Asks for the local TCP port of "Redirect to TCP". The caller's port
// changes only on OK.
class TRedirectDlg : public QDialog {
  Q_OBJECT
 public:
  TRedirectDlg(QWidget* owner, int& port);

  void FormCreate();
  void OKBtnClick();

  QSpinBox* TCPSpin;
  QLabel* Label1;
  QLabel* Label2;
  QLabel* Label4;
  QLabel* Label5;
  QLabel* Label6;
  QPushButton* OKBtn;
  QPushButton* CancelBtn;

 private:
  int& port_;
};
