/*
 * Lets the operator pick a data logger's serial number from the station list kept in one section
 * of the settings file, editing that list on the way. FormCreate reads the section into the table,
 * which hides the model, edition and path columns. Add, Delete and the arrow buttons change rows,
 * and LoggerListChange keeps the buttons in step with the current row. OkBtnClick checks the
 * chosen serial and every row, then rewrites the whole section in one batch. Only after that does
 * it hand back the serial and, when asked, a description.
 */
#include "ui/SelectLoggersDlg.h"

#include "ui/FieldCheck.h"
#include "ui/MessageSink.h"
#include "session/StationList.h"
#include "common/IniFile.h"
#include "common/Paths.h"
#include "common/TextUtil.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QSet>
#include <QSignalBlocker>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>

using ztText::FromWin1252;
using ztText::ToWin1252;

TSelectLoggersDlg::TSelectLoggersDlg(QWidget* owner, QString* description, const QByteArray& section,
                                     QString& serialNumber)
    : QDialog(owner), description_(description), section_(section), serial_(serialNumber),
      sink_(ztDefaultMessageSink()) {
  setWindowTitle(QStringLiteral("Select S/N of data logger to link to"));

  LoggerList = new QTableWidget(0, ColumnCount, this);
  LoggerList->setHorizontalHeaderLabels({QStringLiteral("Logger S/N"), QString(), QString(),
                                         QStringLiteral("Station Name"), QStringLiteral("Station Class"),
                                         QStringLiteral("Remarks"), QString()});
  LoggerList->setColumnHidden(LoggerModelCol, true);
  LoggerList->setColumnHidden(LoggerEditionCol, true);
  LoggerList->setColumnHidden(LoggerPathCol, true);
  LoggerList->setColumnWidth(LoggerSNCol, 80);
  LoggerList->setColumnWidth(LoggerNameCol, 120);
  LoggerList->setColumnWidth(LoggerClassCol, 120);
  LoggerList->setColumnWidth(LoggerRemarkCol, 480);
  LoggerList->horizontalHeader()->setSectionsMovable(false);
  LoggerList->setShowGrid(true);
  LoggerList->setSelectionBehavior(QAbstractItemView::SelectRows);
  LoggerList->setSelectionMode(QAbstractItemView::SingleSelection);
  // Any edit trigger opens a cell editor; OkBtnClick commits one that is still open.
  LoggerList->setEditTriggers(QAbstractItemView::AllEditTriggers);
  // Sorting stays off because the row order shown is the order written back.
  LoggerList->setSortingEnabled(false);

  upBtn = new QToolButton(this);
  upBtn->setArrowType(Qt::UpArrow);
  downBtn = new QToolButton(this);
  downBtn->setArrowType(Qt::DownArrow);
  AddInputBtn = new QPushButton(QStringLiteral("Add"), this);
  DelInputBtn = new QPushButton(QStringLiteral("Delete"), this);
  DelInputBtn->setEnabled(false);
  OkBtn = new QPushButton(QStringLiteral("Ok"), this);
  CancelBtn = new QPushButton(QStringLiteral("&Cancel"), this);

  auto* side = new QVBoxLayout;
  side->addWidget(upBtn);
  side->addWidget(downBtn);
  side->addStretch(1);
  auto* listRow = new QHBoxLayout;
  listRow->addWidget(LoggerList, 1);
  listRow->addLayout(side);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(AddInputBtn);
  buttons->addWidget(DelInputBtn);
  buttons->addStretch(1);
  buttons->addWidget(OkBtn);
  buttons->addWidget(CancelBtn);
  auto* top = new QVBoxLayout(this);
  top->addLayout(listRow);
  top->addLayout(buttons);
  resize(900, 400);

  connect(OkBtn, &QPushButton::clicked, this, &TSelectLoggersDlg::OkBtnClick);
  connect(CancelBtn, &QPushButton::clicked, this, [this] {
    CancelBtnClick();
    reject();
  });
  connect(AddInputBtn, &QPushButton::clicked, this, &TSelectLoggersDlg::AddInputBtnClick);
  connect(DelInputBtn, &QPushButton::clicked, this, &TSelectLoggersDlg::DelInputBtnClick);
  connect(upBtn, &QToolButton::clicked, this, &TSelectLoggersDlg::upBtnClick);
  connect(downBtn, &QToolButton::clicked, this, &TSelectLoggersDlg::downBtnClick);
  // Both a cursor move and a click refresh the button states; LoggerListChange ignores the
  // signals' cell arguments.
  connect(LoggerList, &QTableWidget::currentCellChanged, this, &TSelectLoggersDlg::LoggerListChange);
  connect(LoggerList, &QTableWidget::cellClicked, this, &TSelectLoggersDlg::LoggerListChange);
  connect(LoggerList, &QTableWidget::cellDoubleClicked, this, &TSelectLoggersDlg::LoggerListDblClick);

  FormCreate();
}

void TSelectLoggersDlg::AddRow(const QList<QByteArray>& values) {
  const int row = LoggerList->rowCount();
  LoggerList->insertRow(row);
  FillRow(row, values);
}

void TSelectLoggersDlg::FillRow(int row, const QList<QByteArray>& values) {
  for (int c = 0; c < ColumnCount; ++c) {
    // Columns past the given values get empty items, so every cell has an item and an empty list
    // gives a blank row.
    LoggerList->setItem(row, c, new QTableWidgetItem(c < values.size() ? FromWin1252(values[c]) : QString()));
  }
}

QString TSelectLoggersDlg::Cell(int row, int col) const {
  const QTableWidgetItem* it = LoggerList->item(row, col);
  return it ? it->text() : QString();
}

void TSelectLoggersDlg::FormCreate() {
  LoggerList->setRowCount(0);
  QList<QByteArray> lines = ztIniFile(ztPaths::SettingsFile()).ReadSectionValues(section_);
  const QByteArray preset = ToWin1252(serial_);
  if (!preset.isEmpty()) {
    bool known = false;
    for (const QByteArray& l : lines) known = known || ztText::SameName(l.left(l.indexOf('=')), preset);
    // A preset serial missing from the file gets a made-up line so that it appears as a row and
    // can be focused; it reaches the file only if OK saves the list.
    if (!known) lines.append(preset + "=1;;;" + preset + ";;;");
  }
  int focus = -1;
  QList<QList<QByteArray>> rows;
  rows.reserve(lines.size());
  for (const QByteArray& l : lines) {
    const qsizetype eq = l.indexOf('=');
    const QByteArray key = l.left(eq);
    if (key.isEmpty()) continue;
    QList<QByteArray> values = ztStationList::Read(l.mid(eq + 1)).mid(0, ztStationList::kFieldCount);
    // The key replaces the first field, so the S/N column shows the key as the file spells it.
    values[0] = key;
    if (focus < 0 && !preset.isEmpty() && ztText::SameName(key, preset)) focus = int(rows.size());
    rows.append(values);
  }
  {
    // One size change for the whole list; the rows' cells are quiet while they go in.
    const QSignalBlocker quiet(LoggerList);
    LoggerList->setRowCount(int(rows.size()));
    for (int r = 0; r < rows.size(); ++r) FillRow(r, rows[r]);
  }
  if (focus >= 0) LoggerList->setCurrentCell(focus, LoggerSNCol);
  // Called directly as well, because with no focus row no current-cell signal fires and the
  // buttons would keep their earlier state.
  LoggerListChange();
}

void TSelectLoggersDlg::LoggerListChange() {
  const int row = LoggerList->currentRow();
  const int last = LoggerList->rowCount() - 1;
  upBtn->setEnabled(row > 0);
  // With three rows and row 2 current, up is on and down is off. With no current row (-1), all
  // four buttons are off.
  downBtn->setEnabled(row >= 0 && row < last);
  DelInputBtn->setEnabled(row >= 0);
  OkBtn->setEnabled(row >= 0);
}

void TSelectLoggersDlg::AddInputBtnClick() {
  AddRow({});
  // The new row becomes current at its S/N cell.
  LoggerList->setCurrentCell(LoggerList->rowCount() - 1, LoggerSNCol);
  LoggerListChange();
}

void TSelectLoggersDlg::DelInputBtnClick() {
  const int row = LoggerList->currentRow();
  if (row < 0) return;
  const int last = LoggerList->rowCount() - 1;
  // Before removal, the cursor leaves the row. From the last row it goes to the row above. From a
  // middle row it goes to the row below, which then takes the removed row's index: deleting row 1
  // of four leaves row 1 current with the old row 2's cells. From row 0 it is not moved here.
  if (last > 0) {
    if (row == last)
      LoggerList->setCurrentCell(row - 1, LoggerList->currentColumn());
    else if (row > 0)
      LoggerList->setCurrentCell(row + 1, LoggerList->currentColumn());
  }
  LoggerList->removeRow(row);
  LoggerListChange();
}

void TSelectLoggersDlg::SwapRows(int a, int b) {
  for (int c = 0; c < ColumnCount; ++c) {
    // takeItem hands the item out without deleting it, so both items can be put back crosswise;
    // moving whole items keeps each cell's data.
    QTableWidgetItem* ia = LoggerList->takeItem(a, c);
    QTableWidgetItem* ib = LoggerList->takeItem(b, c);
    LoggerList->setItem(a, c, ib);
    LoggerList->setItem(b, c, ia);
  }
}

void TSelectLoggersDlg::upBtnClick() {
  const int row = LoggerList->currentRow();
  if (row <= 0) return;
  const int col = LoggerList->currentColumn();
  SwapRows(row - 1, row);
  LoggerList->setCurrentCell(row - 1, col);
  LoggerListChange();
}

void TSelectLoggersDlg::downBtnClick() {
  const int row = LoggerList->currentRow();
  if (row < 0 || row >= LoggerList->rowCount() - 1) return;
  const int col = LoggerList->currentColumn();
  SwapRows(row, row + 1);
  LoggerList->setCurrentCell(row + 1, col);
  LoggerListChange();
}

void TSelectLoggersDlg::LoggerListDblClick() {
  if (LoggerList->currentRow() >= 0) OkBtnClick();
}

// Every row must be writable as it stands, or erasing the section first
// would lose the rows after a bad one. Marks each bad cell; the reason for
// the first, or empty text when all can be written.
QString TSelectLoggersDlg::CheckList() {
  QString first;
  QSet<QByteArray> seen;
  for (int r = 0; r < LoggerList->rowCount(); ++r) {
    for (int c = 0; c < ColumnCount; ++c) {
      // Clears marks left by an earlier check before the row is judged again.
      if (QTableWidgetItem* it = LoggerList->item(r, c)) it->setBackground(QBrush());
    }
    for (int c = 0; c < ColumnCount; ++c) {
      const QString text = Cell(r, c);
      QString why;
      // Blank S/N cells skip the key checks but still reach the line-break test, which catches a
      // cell holding only a line break.
      if (c == LoggerSNCol && !text.trimmed().isEmpty()) {
        const QString sn = text.trimmed();
        why = ztStationList::KeyProblem(sn);
        if (!why.isEmpty()) {
          why = QStringLiteral("Logger S/N \"%1\" %2").arg(sn, why);
        } else if (seen.contains(ztStationList::FoldedKey(sn))) {
          // Two rows with one serial number would end as one line.
          why = QStringLiteral("Logger S/N %1 is in the list more than once").arg(sn);
        }
        // Serials are compared by FoldedKey, so two spellings that fold alike count as one.
        seen.insert(ztStationList::FoldedKey(sn));
      } else if (ztField::HasLineBreak(text)) {
        why = QStringLiteral("A cell of logger %1 holds a line break").arg(Cell(r, LoggerSNCol).trimmed());
      }
      if (!why.isEmpty()) {
        // A missing item is created so that the red background has a cell to show on.
        if (!LoggerList->item(r, c)) LoggerList->setItem(r, c, new QTableWidgetItem(text));
        LoggerList->item(r, c)->setBackground(QBrush(Qt::red));
        if (first.isEmpty()) first = why;
      }
    }
  }
  return first;
}

void TSelectLoggersDlg::OkBtnClick() {
  // Commits an open editor first, so a serial still being typed counts.
  ztField::CommitEditor(LoggerList);
  const int row = LoggerList->currentRow();
  if (row < 0) return;
  const QString sn = Cell(row, LoggerSNCol).trimmed();
  QString desc;
  if (description_) {
    desc = Cell(row, LoggerModelCol);
    const QString remarks = Cell(row, LoggerRemarkCol);
    if (!remarks.isEmpty()) {
      // Model and remarks are joined by ", " when both are present: model "A" and remarks "B" give
      // "A, B".
      if (!desc.isEmpty()) desc += QStringLiteral(", ");
      desc += remarks;
    }
  }
  if (sn.isEmpty()) return;
  // The serial must read as a number of at least 100000; 99999 is refused with a message.
  if (ztText::ToInt(ToWin1252(sn), 0) < 100000) {
    sink_->ShowMessage(this, QStringLiteral("%1 is not a valid S/N").arg(sn));
    return;
  }
  // The whole list is checked, not only the chosen row, because every row is rewritten.
  const QString why = CheckList();
  if (!why.isEmpty()) {
    sink_->ShowMessage(this, why);
    return;
  }
  ztIniFile ini(ztPaths::SettingsFile());
  // Erase and rewrite in one write, so a failure cannot leave the list cut
  // short; a change refused on the way (the file was not read) fails it all.
  ini.BeginBatch();
  bool kept = ini.EraseSection(section_);
  for (int r = 0; kept && r < LoggerList->rowCount(); ++r) {
    const QByteArray key = ToWin1252(Cell(r, LoggerSNCol).trimmed());
    // Rows with a blank S/N are left out of the file.
    if (key.isEmpty()) continue;
    QList<QByteArray> fields;
    // The stored fields are the cells from the model column through the path column, in column
    // order; the S/N goes in as the key.
    for (int c = LoggerModelCol; c <= LoggerPathCol; ++c) fields.append(ToWin1252(Cell(r, c)));
    // Passes the row's one-based position to ztStationList::Write; the first refused write ends
    // the loop.
    kept = ini.WriteString(section_, key, ztStationList::Write(r + 1, fields));
  }
  if (!kept) ini.CancelBatch();
  if (!kept || !ini.CommitBatch()) {
    // The dialog stays open with the list as edited, and the caller's texts
    // stay as they were: a choice is handed back only with its list saved.
    sink_->ShowMessage(this, QStringLiteral("The station list could not be saved: %1").arg(ini.LastError()));
    return;
  }
  // Handed back only now, so a Cancel after a refused choice keeps the caller's text.
  serial_ = sn;
  if (description_) *description_ = desc;
  accept();
}
