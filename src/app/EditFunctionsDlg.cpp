/*
 * Edits the names and send data of the eight function keys in a table, one row per key. FormCreate
 * fills the table from the settings entries F<n>NAME and F<n>DATA, converted from Windows-1252.
 * Apply scans both editable columns for line breaks. It marks each offending cell red and writes
 * nothing until every cell is clean. After that it stores all rows back as Windows-1252 and
 * accepts. Close rejects and leaves the settings untouched.
 */
#include "app/EditFunctionsDlg.h"

#include "ui/FieldCheck.h"
#include "common/TextUtil.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

// Builds a settings key from a key number and a suffix; for example, KeyName(3, "DATA") gives
// "F3DATA".
static QByteArray KeyName(int n, const char* what) { return 'F' + QByteArray::number(n) + what; }

TEditFunctionsDlg::TEditFunctionsDlg(QWidget* owner, ztSessionSettings& settings)
    : QDialog(owner), settings_(settings) {
  setWindowTitle(QStringLiteral("Edit command"));
  FunctionList = new QTableWidget(0, 3, this);
  FunctionList->setHorizontalHeaderLabels({QStringLiteral("Key"), QStringLiteral("Command name or hint"),
                                           QStringLiteral("Data to send by terminal when function key is clicked")});
  FunctionList->setColumnWidth(FunctionKeyCol, 32);
  FunctionList->setColumnWidth(KeyNameCol, 200);
  FunctionList->setColumnWidth(FunctionDataCol, 501);
  FunctionList->horizontalHeader()->setSectionsMovable(false);
  FunctionList->setSortingEnabled(false);
  FunctionList->setEditTriggers(QAbstractItemView::AllEditTriggers);
  Label1 = new QLabel(QStringLiteral("Remark: To send non-printable tokens enter their hexadecimal values between <>, "
                                     "e.g. <0D><0A> for CR && LF"),
                      this);
  // Plain text keeps "<0D><0A>" visible as written instead of reading it as markup.
  Label1->setTextFormat(Qt::PlainText);
  // With a buddy the label reads "&&" as one ampersand.
  Label1->setBuddy(FunctionList);
  OkBtn = new QPushButton(QStringLiteral("&Apply"), this);
  CancelBtn = new QPushButton(QStringLiteral("&Close"), this);

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(Label1, 1);
  buttons->addWidget(OkBtn);
  buttons->addWidget(CancelBtn);
  auto* top = new QVBoxLayout(this);
  top->addWidget(FunctionList, 1);
  top->addLayout(buttons);
  resize(800, 330);

  connect(OkBtn, &QPushButton::clicked, this, &TEditFunctionsDlg::OkBtnClick);
  connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
  FormCreate();
}

void TEditFunctionsDlg::FormCreate() {
  // Clearing first means a repeated call rebuilds exactly eight rows instead of adding more.
  FunctionList->setRowCount(0);
  for (int n = 1; n <= 8; ++n) {
    FunctionList->insertRow(n - 1);
    auto* key = new QTableWidgetItem(QStringLiteral("F%1").arg(n));
    // Only the key label is read-only. The name and data cells stay editable under
    // AllEditTriggers.
    key->setFlags(key->flags() & ~Qt::ItemIsEditable);
    FunctionList->setItem(n - 1, FunctionKeyCol, key);
    // Row n-1 holds key n, the same mapping that OkBtnClick uses when it writes back.
    FunctionList->setItem(n - 1, KeyNameCol, new QTableWidgetItem(ztText::FromWin1252(settings_.Value(KeyName(n, "NAME")))));
    FunctionList->setItem(n - 1, FunctionDataCol,
                          new QTableWidgetItem(ztText::FromWin1252(settings_.Value(KeyName(n, "DATA")))));
  }
}

void TEditFunctionsDlg::OkBtnClick() {
  ztField::CommitEditor(FunctionList);
  // A line break would add a line of its own to the connection file.
  bool ok = true;
  // The scan checks every cell without stopping at the first bad one, so all offending cells turn
  // red at once. A cell that was corrected loses its red through the empty brush.
  for (int r = 0; r < FunctionList->rowCount(); ++r) {
    for (int c : {KeyNameCol, FunctionDataCol}) {
      QTableWidgetItem* it = FunctionList->item(r, c);
      if (!it) continue;
      const bool bad = ztField::HasLineBreak(it->text());
      it->setBackground(bad ? QBrush(Qt::red) : QBrush());
      ok = ok && !bad;
    }
  }
  // If any cell holds a line break, the dialog stays open and no row is written.
  if (!ok) return;
  for (int r = 0; r < FunctionList->rowCount(); ++r) {
    const QTableWidgetItem* name = FunctionList->item(r, KeyNameCol);
    const QTableWidgetItem* data = FunctionList->item(r, FunctionDataCol);
    // A row whose item is missing stores an empty value, so each of the sixteen keys is always
    // written.
    settings_.SetValue(KeyName(r + 1, "NAME"), name ? ztText::ToWin1252(name->text()) : QByteArray());
    settings_.SetValue(KeyName(r + 1, "DATA"), data ? ztText::ToWin1252(data->text()) : QByteArray());
  }
  accept();
}
