#pragma once
#include "emulator/DriverEMU.h"
#include "emulator/LoggerConfig.h"

#include <QDialog>

class QComboBox;
class QPushButton;

// "New data logger configuration": family, modem and edition of a new
// configuration. OK writes the header into the caller's record (see
// ztCfgFile::NewHeader); Cancel leaves the record untouched.
class TEMUPropDlg : public QDialog {
  Q_OBJECT
 public:
  explicit TEMUPropDlg(LoggerConfig* record);

  // Selects the default items: family 0, modem 1, edition 3.
  void FormCreate();
  void OKBtnClick();

  // For ztDriverEMU: shows the dialog modally for the record.
  static ztDriverEMU::NewConfigFn Asker();

  QComboBox* FamilyBox;
  QComboBox* ModemBox;
  QComboBox* EditionBox;
  QPushButton* OKBtn;
  QPushButton* CancelBtn;

 private:
  LoggerConfig* record_;
};
