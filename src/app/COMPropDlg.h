#pragma once
#include <QDialog>
#include <QList>

#include "common/SessionSettings.h"
#include "drivers/SerialPorts.h"

class QComboBox;
class QLabel;
class QPushButton;
class QStandardItemModel;

// Serial port properties of a session. Changes the caller's settings list
// only on OK, and then remembers it in TYPE_COM as the next session's
// defaults. The caller lists the present ports (ztListSerialPorts).
class TCOMPropDlg : public QDialog {
  Q_OBJECT
 public:
  TCOMPropDlg(QWidget* owner, ztSessionSettings& settings, const QList<ztSerialPortInfo>& ports);

  void FormCreate();
  void OKBtnClick();

  QComboBox* deviceComboBox;
  QLabel* deviceLab;  // device path of the port in deviceComboBox
  QComboBox* speedComboBox;
  QComboBox* dataComboBox;
  QComboBox* stopComboBox;
  QComboBox* parityComboBox;
  QComboBox* flowComboBox;
  QPushButton* OKBtn;
  QPushButton* CancelBtn;

 private:
  // The listed port whose name is text (ignoring case), or -1.
  int FindPort(const QString& text) const;
  void ShowDevice();

  ztSessionSettings& settings_;
  QList<ztSerialPortInfo> ports_;  // sorted as the box shows them
  QStandardItemModel* portModel_;
};

// Writes every line of settings into the program settings file's section
// (a TYPE_ section), key by key, without erasing what is there. Passwords,
// tokens and keys never go in, and any found in the section are removed.
// False with the reason when the file cannot be written.
bool ztSaveConnectionDefaults(const QByteArray& section, const ztSessionSettings& settings, QString* error);
// The same from a dialog's OK, which says so when it failed.
void ztKeepConnectionDefaults(QWidget* dialog, const QByteArray& section, const ztSessionSettings& settings);
