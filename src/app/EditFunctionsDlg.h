#pragma once
#include <QDialog>

#include "common/SessionSettings.h"

class QLabel;
class QPushButton;
class QTableWidget;

// Names and command texts of a session's eight function keys (F1NAME,
// F1DATA ... F8NAME, F8DATA). Changes the caller's list only on "&Apply".
class TEditFunctionsDlg : public QDialog {
  Q_OBJECT
 public:
  enum { FunctionKeyCol = 0, KeyNameCol, FunctionDataCol };

  TEditFunctionsDlg(QWidget* owner, ztSessionSettings& settings);

  void FormCreate();
  void OkBtnClick();

  QTableWidget* FunctionList;
  QLabel* Label1;
  QPushButton* OkBtn;
  QPushButton* CancelBtn;

 private:
  ztSessionSettings& settings_;
};
