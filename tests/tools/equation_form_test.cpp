/*
 * Tests the equation evaluator window: its defaults, evaluation by button or Enter, how rows and
 * the equation are stored in the settings file and in session settings, error carets, the age
 * timer, refused input, lenient reading of stored lines and column widths. The fixture deletes the
 * settings file and installs AnsweringUi as the UI host before each test, so every form starts
 * from defaults and every question, dialog and error goes to the recording host. Edit changes a
 * cell's text the way a finished edit would, and Evaluate runs Button1. Mark hands the form a
 * callback that counts modifications in modified_.
 */
#include "tools/EquationForm.h"

#include "common/IniFile.h"
#include "common/Paths.h"
#include "common/SessionSettings.h"
#include "support/FileSizeLimit.h"
#include "tools/EquationRowLine.h"
#include "ui/UiHost.h"

#include <QCoreApplication>
#include <QFile>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace {

// Answers input boxes from a queue (empty queue: Cancel) and records them.
class AnsweringUi : public ztUiHost {
 public:
  // Records each question as "caption|prompt|value" and answers with the first queued answer;
  // returning false makes the form treat the reference as declined.
  bool InputText(QWidget*, const QString& caption, const QString& prompt, QString& value) override {
    asked.append(caption + "|" + prompt + "|" + value);
    if (answers.isEmpty()) return false;
    value = answers.takeFirst();
    return true;
  }
  // Counts the call and rejects without showing anything, so a modal run returns at once.
  int Exec(QDialog*) override {
    ++execs;
    return QDialog::Rejected;
  }
  // Collects messages instead of showing them, so tests can compare the exact texts and their
  // count.
  void Error(QWidget*, const QString& text) override { errors.append(text); }
  QStringList asked, answers, errors;
  int execs = 0;
};

class EquationFormTest : public ::testing::Test {
 protected:
  // Without removing the file, values stored by an earlier test would replace the defaults that
  // several tests expect.
  void SetUp() override {
    QFile::remove(ztPaths::SettingsFile());
    ztSetUi(&ui_);
  }
  // Clears the host so no later code reaches ui_ after this fixture is destroyed.
  void TearDown() override { ztSetUi(nullptr); }

  static QByteArray Ini(const QByteArray& key) {
    return ztIniFile(ztPaths::SettingsFile()).ReadString(TEquationForm::kSection, key, "<none>");
  }
  static void SetIni(const QByteArray& key, const QByteArray& value) {
    ASSERT_TRUE(ztIniFile(ztPaths::SettingsFile()).WriteString(TEquationForm::kSection, key, value));
  }
  // Collects all ColumnCount cell texts of a top-level row; row 0 holds PAR01.
  static QStringList Row(const TEquationForm& f, int row) {
    QStringList out;
    for (int c = 0; c < TEquationForm::ColumnCount; ++c) out.append(f.ParList->topLevelItem(row)->text(c));
    return out;
  }
  // What a finished cell edit does: the cell's text changes.
  static void Edit(TEquationForm& f, int row, int col, const QString& text) {
    // No editor is opened: the form reacts to the item change itself, so a save or a refusal has
    // already happened when this returns.
    f.ParList->topLevelItem(row)->setText(col, text);
  }
  // Returns the error label when it is set, so one comparison covers both outcomes, e.g. "Error at
  // position 3" for a declined reference.
  static QString Evaluate(TEquationForm& f, const QString& equation) {
    f.EquationEdit->setText(equation);
    f.Button1->click();
    return f.ErrorLab->text().isEmpty() ? f.ResultEdit->text() : f.ErrorLab->text();
  }

  AnsweringUi ui_;
  // Counts calls of the callback made by Mark; tests expect one per stored edit and none while
  // loading.
  int modified_ = 0;
  std::function<void()> Mark() {
    return [this] { ++modified_; };
  }
};

}  // namespace

TEST_F(EquationFormTest, FirstOpeningShowsDefaultsAndEvaluatesToZero) {
  TEquationForm f(nullptr, nullptr, Mark());
  EXPECT_EQ(f.windowTitle(), "Equation Evaluator");
  EXPECT_EQ(f.EquationEdit->text(), ":PAR01*:PAR02");
  ASSERT_EQ(f.ParList->topLevelItemCount(), 16);
  EXPECT_FALSE(f.ParList->rootIsDecorated());
  EXPECT_EQ(f.ParList->headerItem()->text(TEquationForm::AgeCol), ".AGE (s)");
  // A fresh row reads code, value 0, age 0, three zeros, three times 100 and 1.
  EXPECT_EQ(Row(f, 0), (QStringList{"PAR01", "0", "0", "0", "0", "0", "100", "100", "100", "1"}));
  EXPECT_EQ(Row(f, 15)[0], "PAR16");
  EXPECT_EQ(TEquationForm::RowNumber(f.ParList->topLevelItem(15)), 16);
  EXPECT_TRUE(f.Button1->isDefault());
  EXPECT_TRUE(f.AgeTimer->isActive());
  EXPECT_EQ(f.AgeTimer->interval(), 1000);
  EXPECT_TRUE(f.HintsMemo->toPlainText().startsWith("Operators: +-*/()\n\nFunctions (arg1): abs,"));
  EXPECT_EQ(f.HintsMemo->toPlainText().split('\n').size(), 21);
  EXPECT_TRUE(f.ResultEdit->isReadOnly());

  f.show();
  // Button1 is the default button, so Enter evaluates; both referenced rows exist and hold 0, so
  // nothing is asked and the result is 0.
  QTest::keyClick(f.EquationEdit, Qt::Key_Return);  // Enter evaluates
  EXPECT_EQ(f.ResultEdit->text(), "0");
  EXPECT_TRUE(f.ErrorLab->text().isEmpty());
  EXPECT_TRUE(ui_.asked.isEmpty());
  EXPECT_EQ(modified_, 0);
}

TEST_F(EquationFormTest, EditedRowsEvaluateAndAreStored) {
  {
    TEquationForm f(nullptr, nullptr, Mark());
    Edit(f, 0, TEquationForm::ValCol, "3");
    Edit(f, 1, TEquationForm::ValCol, "4");
    // Without a session, an edit stores its row at once, but the equation is stored only by an
    // evaluation.
    EXPECT_EQ(Ini("equation"), "<none>");
    f.Button1Click();
    EXPECT_EQ(f.ResultEdit->text(), "12");
    EXPECT_EQ(Ini("equation"), ":PAR01*:PAR02");
    // The row line holds the value with six decimals and an empty age field; untouched rows such
    // as PAR03 are not written.
    EXPECT_EQ(Ini("PAR01"), "PAR01;3.000000;;0.000000;0.000000;0.000000;100.000000;100.000000;100.000000;1.000000");
    EXPECT_EQ(Ini("PAR02"), "PAR02;4.000000;;0.000000;0.000000;0.000000;100.000000;100.000000;100.000000;1.000000");
    EXPECT_EQ(Ini("PAR03"), "<none>");
    Edit(f, 1, TEquationForm::HysCol, "0.25");
    EXPECT_EQ(Ini("PAR02"), "PAR02;4.000000;;0.000000;0.000000;0.000000;100.000000;100.000000;100.000000;0.250000");
    // References ignore case and read attributes: 0.25 * 100 / 100 = 0.25.
    EXPECT_EQ(Evaluate(f, ":par02.HYS*:PAR01.MAX/:PAR01.HI"), "0.25");
  }
  // A second opening reads them back.
  TEquationForm g(nullptr, nullptr, Mark());
  // g opens after f is destroyed, so these texts can only come from the settings file.
  EXPECT_EQ(Row(g, 0), (QStringList{"PAR01", "3", "0", "0", "0", "0", "100", "100", "100", "1"}));
  EXPECT_EQ(Row(g, 1)[TEquationForm::HysCol], "0.25");
  EXPECT_EQ(g.EquationEdit->text(), ":par02.HYS*:PAR01.MAX/:PAR01.HI");
}

// Rows and the equation that cannot be stored are told once, after the
// edit, naming the settings file; the window goes on with what was typed,
// and after a write that works again a new failure is told again.
TEST_F(EquationFormTest, InputsThatCannotBeStoredAreToldOnce) {
  const QString path = ztPaths::SettingsFile();
  // Padding the file to 16 KiB makes every write fail with EFBIG once the size limit below is 8
  // KiB.
  ASSERT_TRUE(ztTest::PadIniFile(path, 16 * 1024));
  const QString why = QStringLiteral("Cannot write the settings file \"%1\": %2")
                          .arg(path, QString::fromLocal8Bit(std::strerror(EFBIG)));
  ztSessionSettings session;
  TEquationForm f(nullptr, &session, Mark());
  {
    ztTest::FileSizeLimit limit(8 * 1024);
    Edit(f, 0, TEquationForm::ValCol, "3");
    Edit(f, 1, TEquationForm::ValCol, "4");
    EXPECT_EQ(Evaluate(f, ":PAR01*:PAR02"), "12");
    // The failure is told only after the event loop runs, never while the cell edit is still going
    // on.
    EXPECT_TRUE(ui_.errors.isEmpty());  // not while the cell is being edited
    QCoreApplication::processEvents();
  }
  EXPECT_EQ(ui_.errors, QStringList{"Parameter row 1 could not be saved: " + why});
  // The session copy of the row is kept even though the file write failed.
  EXPECT_EQ(session.Value("TOOLS_EQEV_PAR02"),
            "PAR02;4.000000;;0.000000;0.000000;0.000000;100.000000;100.000000;100.000000;1.000000");

  // With the limit gone the write works again, which is what lets the next failure be told again.
  Edit(f, 2, TEquationForm::ValCol, "5");
  EXPECT_EQ(Ini("PAR03").left(14), "PAR03;5.000000");
  {
    ztTest::FileSizeLimit limit(1024);
    f.Button1Click();
    QCoreApplication::processEvents();
  }
  ASSERT_EQ(ui_.errors.size(), 2);
  EXPECT_EQ(ui_.errors[1], "The equation could not be saved: " + why);
}

TEST_F(EquationFormTest, ErrorsPutTheCaretUnderTheirCharacter) {
  TEquationForm f(nullptr, nullptr, Mark());
  // The caret text puts "|" under the failing character: position 5 of "1+2+x" means four blanks,
  // and "1+" fails one past its end.
  const struct {
    const char* equation;
    const char* caret;
    const char* label;
  } cases[] = {
      {"xyz", "|", "Error at position 1"},
      {"1+2+x", "    |", "Error at position 5"},
      {"4/0", "  |", "Error at position 3"},
      {"1+", "  |", "Error at position 3"},
  };
  for (const auto& c : cases) {
    f.EquationEdit->setText(c.equation);
    f.Button1Click();
    EXPECT_EQ(f.ErrorEdit->text(), c.caret) << c.equation;
    EXPECT_EQ(f.ErrorLab->text(), c.label) << c.equation;
    EXPECT_TRUE(f.ResultEdit->text().isEmpty()) << c.equation;
    EXPECT_EQ(Ini("equation"), "<none>") << "a failed evaluation stores nothing: " << c.equation;
  }
  // The same font keeps the caret aligned under the equation's characters.
  EXPECT_EQ(f.ErrorEdit->font(), f.EquationEdit->font());
  // A success clears the error and stores the equation.
  EXPECT_EQ(Evaluate(f, "2*(3+4)"), "14");
  EXPECT_TRUE(f.ErrorEdit->text().isEmpty());
  EXPECT_EQ(Ini("equation"), "2*(3+4)");
  EXPECT_EQ(Evaluate(f, "1/3"), "0.333333333333333");
  // or works on unsigned 32-bit values, so -1 shows as 4294967295.
  EXPECT_EQ(Evaluate(f, "or(-1;0)"), "4294967295");
  EXPECT_EQ(Ini("equation"), "or(-1;0)");
}

TEST_F(EquationFormTest, AgesCountUpWhileAboveZeroAndAreNotStored) {
  {
    TEquationForm f(nullptr, nullptr, Mark());
    Edit(f, 2, TEquationForm::AgeCol, "5");
    EXPECT_EQ(Row(f, 2)[TEquationForm::AgeCol], "5");
    // Calling the slot stands in for one tick of the 1000 ms timer: an age above zero grows by
    // one, while 0 and -3 stay.
    f.AgeTimerTimer();
    EXPECT_EQ(Row(f, 2)[TEquationForm::AgeCol], "6");
    EXPECT_EQ(Row(f, 3)[TEquationForm::AgeCol], "0");
    EXPECT_TRUE(f.AgeTimer->isActive());
    EXPECT_EQ(Evaluate(f, ":PAR03.AGE"), "6");
    Edit(f, 4, TEquationForm::AgeCol, "-3");
    f.AgeTimerTimer();
    EXPECT_EQ(Row(f, 2)[TEquationForm::AgeCol], "7");
    EXPECT_EQ(Row(f, 4)[TEquationForm::AgeCol], "-3");
    // The timer's own changes are not edits: the row line has no age.
    EXPECT_EQ(Ini("PAR03"), "PAR03;0.000000;;0.000000;0.000000;0.000000;100.000000;100.000000;100.000000;1.000000");
  }
  TEquationForm g(nullptr, nullptr, Mark());
  EXPECT_EQ(Row(g, 2)[TEquationForm::AgeCol], "0");
}

TEST_F(EquationFormTest, RenamedRowKeepsItsNumberAndUnknownCodesAreAsked) {
  ztSessionSettings session;
  TEquationForm f(nullptr, &session, Mark());
  // The row keeps its key PAR03 although its code is now TEMP; each of the two stored edits calls
  // the callback once.
  Edit(f, 2, TEquationForm::CodeCol, "TEMP");
  Edit(f, 2, TEquationForm::ValCol, "21.5");
  EXPECT_TRUE(Ini("PAR03").startsWith("TEMP;21.500000;;"));
  EXPECT_TRUE(session.Value("TOOLS_EQEV_PAR03").startsWith("TEMP;21.500000;;"));
  EXPECT_EQ(modified_, 2);

  // TEMP is found ignoring case: 21.5 * 2 = 43.
  EXPECT_EQ(Evaluate(f, ":temp*2"), "43");
  EXPECT_TRUE(ui_.asked.isEmpty());

  ui_.answers = {"1.5 bar"};
  // PAR03 is no longer a code, so it is asked once and the answer's leading number 1.5 is reused:
  // 1.5 + 1.5 * 2 = 4.5.
  EXPECT_EQ(Evaluate(f, ":PAR03+:par03*2"), "4.5");  // asked once per evaluation
  EXPECT_EQ(ui_.asked, QStringList{"Please substitute a value for|PAR03|"});
  ui_.asked.clear();
  // Declined: the error sits at the ":" (shown as a positive position).
  EXPECT_EQ(Evaluate(f, "1+:PAR03"), "Error at position 3");
  EXPECT_EQ(f.ErrorEdit->text(), "  |");
  EXPECT_EQ(ui_.asked.size(), 1);
}

TEST_F(EquationFormTest, SessionSettingsWinOverTheProgramSettings) {
  SetIni("equation", ":A+1");
  // PAR02's short line gets the defaults for its missing fields.
  SetIni("PAR01", "A;2;;0;0;0;100;100;100;1");
  SetIni("PAR02", "B;5");
  // The session's PAR01 line replaces the file's, while keys it lacks come from the file;
  // "TYPE=COM" is a line the form does not use.
  ztSessionSettings session(QList<QByteArray>{"TYPE=COM", "TOOLS_EQEV_PAR01=S;7;;1;2;3;4;5;6;7"});
  {
    TEquationForm f(nullptr, &session, Mark());
    EXPECT_EQ(f.EquationEdit->text(), ":A+1");  // the session has none
    EXPECT_EQ(Row(f, 0), (QStringList{"S", "7", "0", "1", "2", "3", "4", "5", "6", "7"}));
    EXPECT_EQ(Row(f, 1), (QStringList{"B", "5", "0", "0", "0", "0", "100", "100", "100", "1"}));
    EXPECT_EQ(modified_, 0);  // loading is no edit
    EXPECT_EQ(session.Value("TOOLS_EQEV_EQ"), "");
  }
  session.SetValue("TOOLS_EQEV_EQ", ":S*2");
  TEquationForm g(nullptr, &session, Mark());
  EXPECT_EQ(g.EquationEdit->text(), ":S*2");
  EXPECT_EQ(Evaluate(g, g.EquationEdit->text()), "14");
  TEquationForm none(nullptr, nullptr, Mark());
  // The successful evaluation of g also wrote the equation to the program settings, while the rows
  // still come from the file.
  EXPECT_EQ(none.EquationEdit->text(), ":S*2");  // the last success, from the program settings
  EXPECT_EQ(Row(none, 0)[0], "A");
}

TEST_F(EquationFormTest, EquationChangesMarkTheSessionUnlessOnlyTheCaseChanges) {
  ztSessionSettings session(QList<QByteArray>{"TOOLS_EQEV_EQ=:PAR01*2"});
  TEquationForm f(nullptr, &session, Mark());
  EXPECT_EQ(modified_, 0);
  // A change of case only updates the session and does not call the callback.
  f.EquationEdit->setText(":par01*2");
  EXPECT_EQ(modified_, 0);
  EXPECT_EQ(session.Value("TOOLS_EQEV_EQ"), ":par01*2");
  f.EquationEdit->setText(":par01*3");
  EXPECT_EQ(modified_, 1);
  EXPECT_EQ(session.Value("TOOLS_EQEV_EQ"), ":par01*3");
  // Clearing counts as a change and removes the key from the session.
  f.EquationEdit->clear();  // an empty value leaves the session's settings
  EXPECT_EQ(modified_, 2);
  EXPECT_FALSE(session.Lines().join().contains("TOOLS_EQEV_EQ"));
  // Without a session nothing is stored on a change.
  TEquationForm g(nullptr, nullptr, Mark());
  g.EquationEdit->setText("1+1");
  EXPECT_EQ(Ini("equation"), "<none>");
  EXPECT_EQ(modified_, 2);
}

TEST_F(EquationFormTest, NonNumbersAreRefusedAndTheRowIsKept) {
  ztSessionSettings session;
  TEquationForm f(nullptr, &session, Mark());
  Edit(f, 0, TEquationForm::ValCol, "2.5");
  const QByteArray stored = Ini("PAR01");
  const QByteArray inSession = session.Value("TOOLS_EQEV_PAR01");
  ASSERT_EQ(modified_, 1);
  const struct {
    int col;
    const char* text;
  } refused[] = {{TEquationForm::ValCol, "abc"}, {TEquationForm::ValCol, "inf"}, {TEquationForm::MinCol, "1;2"},
                 {TEquationForm::AgeCol, "1.5"}, {TEquationForm::HiCol, ""},     {TEquationForm::CodeCol, "A;B"},
                 {TEquationForm::CodeCol, "\"Q\""}};
  for (const auto& r : refused) {
    const QStringList before = Row(f, 0);
    Edit(f, 0, r.col, r.text);
    EXPECT_EQ(Row(f, 0), before) << r.text;
    EXPECT_FALSE(f.ErrorLab->text().isEmpty()) << r.text;
  }
  EXPECT_EQ(Ini("PAR01"), stored);
  EXPECT_EQ(session.Value("TOOLS_EQEV_PAR01"), inSession);
  // No refused edit reaches the file, the session or the callback.
  EXPECT_EQ(modified_, 1);
  EXPECT_EQ(Evaluate(f, ":PAR01"), "2.5");
}

TEST_F(EquationFormTest, StoredLinesAreReadLeniently) {
  SetIni("PAR01", "\"Q;1\";3");     // a quoted code
  // The value "x" reads 0, the age field 9, "1e2" reads 100, the empty field 0 and "-4" fills the
  // next column; the rest keep their defaults.
  SetIni("PAR02", "C;x;9;1e2;;-4");  // no number reads 0; the age field is read
  SetIni("PAR03", ";;");
  TEquationForm f(nullptr, nullptr, Mark());
  EXPECT_EQ(Row(f, 0), (QStringList{"Q;1", "3", "0", "0", "0", "0", "100", "100", "100", "1"}));
  EXPECT_EQ(Row(f, 1), (QStringList{"C", "0", "9", "100", "0", "-4", "100", "100", "100", "1"}));
  // ";;" gives an empty code, unlike an empty line, which gets the code PARnn.
  EXPECT_EQ(Row(f, 2), (QStringList{"", "0", "0", "0", "0", "0", "100", "100", "100", "1"}));
  // Editing the row with the quoted code keeps the code whole.
  Edit(f, 0, TEquationForm::ValCol, "4");
  // Writing quotes a code that contains ";", so reading it back keeps it whole.
  EXPECT_EQ(Ini("PAR01"), "\"Q;1\";4.000000;;0.000000;0.000000;0.000000;100.000000;100.000000;100.000000;1.000000");
  TEquationForm g(nullptr, nullptr, Mark());
  EXPECT_EQ(Row(g, 0)[0], "Q;1");
}

TEST_F(EquationFormTest, ExecuteRunsTheWindowModally) {
  // Execute runs the window through the host's Exec, which rejects at once.
  TEquationForm::Execute(nullptr, nullptr, Mark());
  EXPECT_EQ(ui_.execs, 1);
}

TEST(EquationRowLine, FormatAndParseRoundTrip) {
  ztEquationRow r;
  r.code = "AIN";
  r.columns = {-1.5, 33, -10, -5, 0, 50, 60, 70, 0.5};
  const QByteArray line = ztEquationRowLine::Format(r);
  // The age is written as an empty field, so parsing gives 0 and not 33.
  EXPECT_EQ(line, "AIN;-1.500000;;-10.000000;-5.000000;0.000000;50.000000;60.000000;70.000000;0.500000");
  const ztEquationRow back = ztEquationRowLine::Parse(line, 4);
  EXPECT_EQ(back.code, "AIN");
  EXPECT_EQ(back.columns[ztEquationRow::Age], 0);
  EXPECT_EQ(back.columns[ztEquationRow::Value], -1.5);
  EXPECT_EQ(back.columns[ztEquationRow::Hys], 0.5);
  // An empty line takes its code from the row number, padded to two digits.
  EXPECT_EQ(ztEquationRowLine::Parse("", 4).code, "PAR04");
  EXPECT_EQ(ztEquationRowLine::Parse("", 12).code, "PAR12");
}

// Every column is wider than its widest text by a gap (and not much more), so right-aligned
// numbers of neighbouring columns never run together ("0 100"); a longer
// value typed in widens its column.
TEST_F(EquationFormTest, ColumnsFitTheirTextsWithAGap) {
  TEquationForm f(nullptr, nullptr, Mark());
  f.show();
  auto check = [&f] {
    const QFontMetrics cells = f.ParList->fontMetrics();
    const QFontMetrics head = f.ParList->header()->fontMetrics();
    // The gap is the width of "00" in the cell font; header texts are measured with the header's
    // own font.
    const int gap = cells.horizontalAdvance("00");
    for (int c = 0; c < TEquationForm::ColumnCount; ++c) {
      int widest = head.horizontalAdvance(f.ParList->headerItem()->text(c));
      for (int r = 0; r < f.ParList->topLevelItemCount(); ++r)
        widest = std::max(widest, cells.horizontalAdvance(f.ParList->topLevelItem(r)->text(c)));
      EXPECT_GE(f.ParList->columnWidth(c), widest + gap) << c;
      EXPECT_LE(f.ParList->columnWidth(c), widest + 4 * gap) << c;  // and no wider than that needs
    }
  };
  check();
  // The cell keeps the typed text as it was entered, and the second check shows the column grew to
  // fit it.
  Edit(f, 3, TEquationForm::LoCol, "-123456789.125");
  EXPECT_EQ(f.ParList->topLevelItem(3)->text(TEquationForm::LoCol), "-123456789.125");
  check();
}
