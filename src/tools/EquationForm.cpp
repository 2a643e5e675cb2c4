/*
 * A modal dialog that evaluates one equation against sixteen parameter rows. FormCreate fills the
 * equation and the rows from the session's settings, falling back to the program settings file
 * and, for the equation, to the default; each row becomes one tree item that keeps its 1-based
 * number. Accepted cell edits go into rows_, the settings file and the session's settings, while
 * refused ones are shown back from rows_. "=" evaluates a copy of the equation with
 * ztEquationEvaluator reading rows_, and a one-second timer advances every positive age. filling_
 * marks cell and equation changes made by the program, so the change handlers ignore them.
 */
#include "tools/EquationForm.h"

#include "common/IniFile.h"
#include "common/Paths.h"
#include "common/SessionSettings.h"
#include "common/TextUtil.h"
#include "tools/EquationRowLine.h"
#include "ui/UiHost.h"

#include <QFontDatabase>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>

#include <cmath>

namespace {

// The text of the read-only hints box, one entry per line; empty entries give blank lines.
const char* const kHints[] = {
    "Operators: +-*/()",
    "",
    "Functions (arg1): abs, sqrt, ln, exp, sin, cos, tan, asin, acos, atan, torad,",
    "                  todeg, floor, round, ceil",
    "",
    "Functions (arg1; arg2): mod, or, and, xor, pow, atan2",
    "",
    "Functions (arg1; arg2; arg3): clip",
    "",
    "Comparisons (arg1; arg2): gt, ge, lt, le",
    "  returns arg1 when comparison of arg1 with arg2 is true otherwise arg2",
    "",
    "Comparisons (arg1; arg2; arg3; arg4): gt, ge, lt, le, eq",
    "  returns arg3 when comparison of arg1 with arg2 is true otherwise arg4",
    "",
    "Parameters: parameter code with : in front (e.g. :PTi)",
    "",
    "Attributes: LOLO, LO, HI, HIHI, HYS, AGE, ALR, MIN, MAX",
    " Example: abs (:AIN.MAX-:AIN.MIN)",
    "",
    "Miscellaneous: pi and time -> seconds of day since midnight",
};

// The code cell takes at most 15 characters.
class CodeDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  // Only an editor that is a QLineEdit is capped; ParListEdited cuts a code to 15 characters again
  // in any case.
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QWidget* w = QStyledItemDelegate::createEditor(parent, option, index);
    if (auto* edit = qobject_cast<QLineEdit*>(w)) edit->setMaxLength(15);
    return w;
  }
};

// Numbers are shown without group separators, so that a shown value reads back through ParseTyped,
// which rejects them.
QLocale DisplayLocale() {
  QLocale l;
  l.setNumberOptions(QLocale::OmitGroupSeparator);
  return l;
}

// A number typed by the user: the user's notation, or the C locale's.
bool ParseTyped(const QString& text, double& value) {
  // The user's locale is tried first, with group separators refused, then the evaluator's number
  // syntax with a dot: where the comma is the decimal sign, "1,5" passes the first step and "1.5"
  // the second. A value that is not finite, such as 1e999 read as infinity, is refused.
  QLocale l;
  l.setNumberOptions(QLocale::RejectGroupSeparator);
  bool ok = false;
  double v = l.toDouble(text.trimmed(), &ok);
  if (!ok) ok = ztEquationEvaluator::ParseNumber(ztText::ToWin1252(text), v);
  if (!ok || !std::isfinite(v)) return false;
  value = v;
  return true;
}

// The settings key of a row: Key("PAR", 3) gives "PAR03", Key("PAR", 16) gives "PAR16".
QByteArray Key(const char* prefix, int number) {
  return prefix + QByteArray::number(number).rightJustified(2, '0');
}

}  // namespace

TEquationForm::TEquationForm(QWidget* owner, ztSessionSettings* settings, std::function<void()> setModified)
    : QDialog(owner), settings_(settings), setModified_(std::move(setModified)) {
  setWindowTitle("Equation Evaluator");
  // EquationEdit and ErrorEdit share the fixed bold font, so the caret Button1Click puts into
  // ErrorEdit after p - 1 spaces stands under character p of the equation.
  QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  QFont fixedBold = fixed;
  fixedBold.setBold(true);

  auto* eqLabel = new QLabel("Equation", this);
  EquationEdit = new QLineEdit(this);
  EquationEdit->setObjectName("EquationEdit");
  EquationEdit->setFont(fixedBold);
  eqLabel->setBuddy(EquationEdit);
  // As the default button it evaluates when Enter is pressed in the equation.
  Button1 = new QPushButton("=", this);
  Button1->setObjectName("Button1");
  Button1->setDefault(true);
  Button1->setAutoDefault(true);
  ResultEdit = new QLineEdit(this);
  ResultEdit->setObjectName("ResultEdit");
  ResultEdit->setReadOnly(true);
  ResultEdit->setEnabled(false);
  ErrorEdit = new QLineEdit(this);
  ErrorEdit->setObjectName("ErrorEdit");
  ErrorEdit->setFont(fixedBold);
  ErrorEdit->setEnabled(false);
  ErrorEdit->setFrame(false);
  // ErrorEdit is disabled, so its red text is set in the Disabled group too, the one a disabled
  // widget draws with.
  QPalette red = ErrorEdit->palette();
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) red.setColor(group, QPalette::Text, Qt::red);
  ErrorEdit->setPalette(red);
  ErrorLab = new QLabel(this);
  ErrorLab->setObjectName("ErrorLab");
  QPalette labRed = ErrorLab->palette();
  labRed.setColor(QPalette::WindowText, Qt::red);
  ErrorLab->setPalette(labRed);

  ParList = new QTreeWidget(this);
  ParList->setObjectName("ParList");
  ParList->setRootIsDecorated(false);
  ParList->setColumnCount(ColumnCount);
  // One label per column, in the enum's order from CodeCol to HysCol.
  ParList->setHeaderLabels({"Parameter code", "Value", ".AGE (s)", ".MIN", ".LOLO", ".LO", ".HI", ".HIHI", ".MAX", ".HYS"});
  ParList->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                           QAbstractItemView::AnyKeyPressed | QAbstractItemView::SelectedClicked);
  ParList->setItemDelegateForColumn(CodeCol, new CodeDelegate(ParList));
  // The last column keeps its width, as SizeColumns sets every width itself.
  ParList->header()->setStretchLastSection(false);

  HintsMemo = new QPlainTextEdit(this);
  HintsMemo->setObjectName("HintsMemo");
  HintsMemo->setReadOnly(true);
  HintsMemo->setFont(fixed);
  QPalette info = HintsMemo->palette();
  info.setColor(QPalette::Base, QColor(0xFF, 0xFF, 0xE1));
  HintsMemo->setPalette(info);
  QStringList hints;
  for (const char* h : kHints) hints.append(QString::fromLatin1(h));
  HintsMemo->setPlainText(hints.join('\n'));

  // One-second ticks; AgeTimerTimer adds 1 to each positive age per tick.
  AgeTimer = new QTimer(this);
  AgeTimer->setInterval(1000);

  auto* grid = new QGridLayout(this);
  grid->addWidget(eqLabel, 0, 0);
  grid->addWidget(EquationEdit, 0, 1);
  grid->addWidget(Button1, 0, 2);
  grid->addWidget(ResultEdit, 0, 3);
  grid->addWidget(ErrorEdit, 1, 1);
  grid->addWidget(ErrorLab, 1, 3);
  grid->addWidget(ParList, 2, 0, 1, 4);
  grid->addWidget(HintsMemo, 3, 0, 1, 4);
  grid->setColumnStretch(1, 3);
  grid->setColumnStretch(3, 1);
  grid->setVerticalSpacing(0);
  resize(900, 720);

  connect(Button1, &QPushButton::clicked, this, &TEquationForm::Button1Click);
  // textChanged and itemChanged also fire when the program sets text, which is why
  // EquationEditChange and ParListEdited return while filling_ is set.
  connect(EquationEdit, &QLineEdit::textChanged, this, &TEquationForm::EquationEditChange);
  connect(ParList, &QTreeWidget::itemChanged, this, &TEquationForm::ParListEdited);
  connect(AgeTimer, &QTimer::timeout, this, &TEquationForm::AgeTimerTimer);

  FormCreate();
}

// The dialog lives on the stack and is destroyed when Exec returns.
void TEquationForm::Execute(QWidget* owner, ztSessionSettings* settings, std::function<void()> setModified) {
  TEquationForm form(owner, settings, std::move(setModified));
  ztUi().Exec(&form);
}

// The number FormCreate stored in the code cell's user data.
int TEquationForm::RowNumber(const QTreeWidgetItem* item) { return item->data(CodeCol, Qt::UserRole).toInt(); }

// Cells map to the row's columns shifted by ValCol, so ValCol reads columns[0]. The age is shown
// as a whole number, e.g. 12.7 as 12; other numbers with up to 15 significant digits.
QString TEquationForm::CellText(int index, int column) const {
  const ztEquationRow& r = rows_[index];
  if (column == CodeCol) return ztText::FromWin1252(r.code);
  const double v = r.columns[size_t(column - ValCol)];
  if (column == AgeCol) return QString::number(qint64(v));
  return DisplayLocale().toString(v, 'g', 15);
}

// filling_ is saved and restored rather than cleared, so a call from FormCreate leaves it set;
// setText then does not reach ParListEdited as an edit. Columns are resized only outside such a
// fill.
void TEquationForm::ShowRow(int index) {
  const bool was = filling_;
  filling_ = true;
  QTreeWidgetItem* item = ParList->topLevelItem(index);
  for (int c = 0; c < ColumnCount; ++c) item->setText(c, CellText(index, c));
  filling_ = was;
  if (!filling_) SizeColumns(true);
}

void TEquationForm::SizeColumns(bool growOnly) {
  // Numbers sit at the right of their columns: without a gap "0" of one
  // column and "100" of the next read as "0 100". Once shown a column only
  // grows, so it does not jump while an age counts.
  const int gap = ParList->fontMetrics().horizontalAdvance(QStringLiteral("000"));
  for (int c = 0; c < ColumnCount; ++c) {
    // With growOnly false the start is 0, so a column is fitted to its contents plus the gap and
    // may shrink.
    const int now = growOnly ? ParList->columnWidth(c) : 0;
    ParList->resizeColumnToContents(c);
    ParList->setColumnWidth(c, std::max(now, ParList->columnWidth(c) + gap));
  }
}

// Each value is taken from the session's settings, then the program settings file, then (equation
// only) kDefaultEquation, an empty value counting as absent at each step; a row absent from both
// is parsed from an empty line. filling_ stays set across the loop, so the columns are sized once
// at the end, and the age timer starts only after loading.
void TEquationForm::FormCreate() {
  filling_ = true;
  ParList->clear();
  rows_.clear();
  ErrorLab->clear();
  ztIniFile ini(ztPaths::SettingsFile());
  QByteArray eq = settings_ ? settings_->Value("TOOLS_EQEV_EQ") : QByteArray();
  if (eq.isEmpty()) eq = ini.ReadString(kSection, "equation", kDefaultEquation);
  if (eq.isEmpty()) eq = kDefaultEquation;
  EquationEdit->setText(ztText::FromWin1252(eq));
  for (int n = 1; n <= kRows; ++n) {
    QByteArray line = settings_ ? settings_->Value(Key("TOOLS_EQEV_PAR", n)) : QByteArray();
    if (line.isEmpty()) line = ini.ReadString(kSection, Key("PAR", n), QByteArray());
    rows_.append(ztEquationRowLine::Parse(line, n));
    auto* item = new QTreeWidgetItem(ParList);
    item->setFlags(item->flags() | Qt::ItemIsEditable);
    item->setData(CodeCol, Qt::UserRole, n);
    for (int c = ValCol; c < ColumnCount; ++c) item->setTextAlignment(c, Qt::AlignRight | Qt::AlignVCenter);
    ShowRow(n - 1);
  }
  SizeColumns(false);
  filling_ = false;
  AgeTimer->start();
}

// Called by the evaluator for a reference that is no row; false on cancel, which the evaluator
// turns into a negative error.
bool TEquationForm::Ask(const QByteArray& reference, QByteArray& answer) {
  QString value;
  if (!ztUi().InputText(this, "Please substitute a value for", ztText::FromWin1252(reference), value)) return false;
  answer = ztText::ToWin1252(value);
  return true;
}

// The evaluator rewrites the text it is given, so it gets work, a copy, while text as typed is
// what gets stored. An error may be negative (a reference left unanswered), hence std::abs: for
// error 5 ErrorEdit gets four spaces and a caret. Only an equation that evaluated is written to
// the settings file.
void TEquationForm::Button1Click() {
  ResultEdit->clear();
  ErrorEdit->clear();
  ErrorLab->clear();
  ztEquationEvaluator eval;
  eval.SetRows(&rows_);
  eval.SetAsk([this](const QByteArray& ref, QByteArray& answer) { return Ask(ref, answer); });
  const QByteArray text = ztText::ToWin1252(EquationEdit->text());
  QByteArray work = text;
  double value = 0;
  const int err = eval.EvaluateExpression(work, value);
  if (err) {
    const int p = std::abs(err);
    ErrorEdit->setText(QString(p - 1, ' ') + '|');
    ErrorLab->setText(QString("Error at position %1").arg(p));
    return;
  }
  ResultEdit->setText(DisplayLocale().toString(value, 'g', 15));
  Store("equation", text, QStringLiteral("The equation"));
}

// A successful write clears storeFailed_, so a later failure is told again.
void TEquationForm::Store(const QByteArray& key, const QByteArray& value, const QString& what) {
  ztIniFile ini(ztPaths::SettingsFile());
  if (ini.WriteString(kSection, key, value)) {
    storeFailed_ = false;
    return;
  }
  // Told once, not at every cell while the file stays unwritable.
  if (storeFailed_) return;
  storeFailed_ = true;
  const QString text = QStringLiteral("%1 could not be saved: %2").arg(what, ini.LastError());
  // Shown once the cell's edit has ended, not from inside it.
  QTimer::singleShot(0, this, [this, text] { ztUi().Error(this, text); });
}

// Works on a copy of the row: rows_ changes only when the new cell text is accepted, so a refused
// text is replaced by the last good value from rows_. A code is trimmed and cut to 15 characters;
// a number goes through ParseTyped, and an age must also be whole and below 2e9 in magnitude, so
// 3.5 is refused. An accepted row goes to the settings file and, with a session, to the session
// along with setModified.
void TEquationForm::ParListEdited(QTreeWidgetItem* item, int column) {
  if (filling_ || !item) return;
  const int index = ParList->indexOfTopLevelItem(item);
  if (index < 0 || column < 0 || column >= ColumnCount) return;
  ztEquationRow row = rows_[index];
  const QString text = item->text(column);
  bool ok = true;
  if (column == CodeCol) {
    const QByteArray code = ztText::ToWin1252(text.trimmed()).left(15);
    ok = ztEquationRowLine::CodeStorable(code);
    row.code = code;
  } else {
    double v = 0;
    ok = ParseTyped(text, v);
    if (ok && column == AgeCol) ok = v == std::trunc(v) && std::fabs(v) < 2e9;
    row.columns[size_t(column - ValCol)] = v;
  }
  if (!ok) {
    // Refused: the cell shows its last good value again and nothing is stored.
    ErrorLab->setText(QString("Not a valid %1: %2").arg(ParList->headerItem()->text(column), text));
    ShowRow(index);
    return;
  }
  rows_[index] = row;
  ShowRow(index);
  // The key uses the number kept in the item's data, not its place in the list.
  const int n = RowNumber(item);
  const QByteArray line = ztEquationRowLine::Format(row);
  Store(Key("PAR", n), line, QStringLiteral("Parameter row %1").arg(n));
  if (settings_) {
    settings_->SetValue(Key("TOOLS_EQEV_PAR", n), line);
    if (setModified_) setModified_();
  }
}

// The session gets the text at each change, but setModified runs only when it differs from the
// stored text other than in letter case: :par01 after :PAR01 is stored without marking the
// session. Without a session nothing is kept here; Button1Click writes the file.
void TEquationForm::EquationEditChange() {
  if (filling_ || !settings_) return;
  const QByteArray text = ztText::ToWin1252(EquationEdit->text());
  if (text.compare(settings_->Value("TOOLS_EQEV_EQ"), Qt::CaseInsensitive) != 0 && setModified_) setModified_();
  settings_->SetValue("TOOLS_EQEV_EQ", text);
}

// Stopped during the pass and restarted after it, so the next tick counts from the end of this
// one. Ages of 0 or below stay still. Only the age cell is rewritten, under filling_, so
// ParListEdited ignores it and the columns are not resized.
void TEquationForm::AgeTimerTimer() {
  AgeTimer->stop();
  for (int i = 0; i < rows_.size(); ++i) {
    double& age = rows_[i].columns[ztEquationRow::Age];
    if (age > 0) {
      age += 1;
      const bool was = filling_;
      filling_ = true;
      ParList->topLevelItem(i)->setText(AgeCol, CellText(i, AgeCol));
      filling_ = was;
    }
  }
  AgeTimer->start();
}
