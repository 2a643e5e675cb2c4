#pragma once
// What the FTP/MQTT and TCP upload window tests share: reading and ticking
// the logger list, the red mark of a refused field, running to the end.
#include "fleet/UploadDlg.h"
#include "support/DialogTest.h"
#include "ui/FieldCheck.h"

#include <QTableWidget>

class UploadDlgTestBase : public ztTest::DialogTest {
 protected:
  static QString Cell(TUploadDlg& d, int row, int col) {
    auto* it = d.LoggerList->item(row, col);
    return it ? it->text() : QString();
  }
  static bool Checked(TUploadDlg& d, int row, int col) {
    return d.LoggerList->item(row, col)->checkState() == Qt::Checked;
  }
  static void Check(TUploadDlg& d, int row, int col, bool on) {
    d.LoggerList->item(row, col)->setCheckState(on ? Qt::Checked : Qt::Unchecked);
  }
  static bool Red(QWidget* w) { return ztField::IsRed(w) || !w->styleSheet().isEmpty(); }
  // Lets the timer run the upload to its end.
  static bool RunToIdle(TUploadDlg& d, int ms = ztTest::kWaitMs) {
    return ztTest::WaitUntil([&] { return !d.Running(); }, ms);
  }
};
