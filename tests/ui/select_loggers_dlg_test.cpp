/*
 * Exercises the logger-selection dialog against a real settings file. Each test seeds a station
 * section through the ini wrapper, builds the dialog with a section name, a serial-number
 * reference and optionally a description pointer, then calls its slots directly. Checks cover
 * table rows, focus, button states, messages caught by a recording sink, and the section as read
 * back. The cases span reading several line forms, handing back serial and description on Ok,
 * refusals that leave the references and the file untouched, red cell marking, failed saves, a
 * long list, pending editor text, and moving and deleting rows.
 */
#include "ui/SelectLoggersDlg.h"

#include "ui/MessageSink.h"
#include "common/IniFile.h"
#include "common/Paths.h"
#include "support/SettingsFault.h"

#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTableWidget>
#include <QToolButton>
#include <gtest/gtest.h>

namespace {

using Lines = QList<QByteArray>;
// The remaining column names follow the serial column in the order of the seven stored fields,
// matching the seven values Row returns.
enum { SN = TSelectLoggersDlg::LoggerSNCol, Model, Edition, Name, Class, Remarks, Path };

// Keeps each message text in the order it is shown, so tests can check both wording and count
// without a message box.
struct RecordingSink : ztMessageSink {
  void ShowMessage(QWidget*, const QString& text) override { shown.append(text); }
  QStringList shown;
};

class SelectLoggersTest : public ::testing::Test {
 protected:
  // With no settings file before each test, every section starts empty; one test relies on this to
  // prove the file was never created.
  void SetUp() override { QFile::remove(ztPaths::SettingsFile()); }

  // Splits each line at its first '=', so any later '=' stays in the value; a failed ASSERT here
  // returns only from this helper, not from the calling test.
  static void Store(const QByteArray& section, const Lines& lines) {
    ztIniFile ini(ztPaths::SettingsFile());
    for (const QByteArray& l : lines) {
      const qsizetype eq = l.indexOf('=');
      ASSERT_TRUE(ini.WriteString(section, l.left(eq), l.mid(eq + 1)));
    }
  }
  // Gives the section's raw lines, so the dialog's writes are compared exactly as stored.
  static Lines Section(const QByteArray& section) {
    return ztIniFile(ztPaths::SettingsFile()).ReadSectionValues(section);
  }
  // Reads every column, hidden ones too; a cell with no item reads as an empty string.
  static QStringList Row(const TSelectLoggersDlg& dlg, int row) {
    QStringList out;
    for (int c = 0; c < TSelectLoggersDlg::ColumnCount; ++c) {
      const QTableWidgetItem* it = dlg.LoggerList->item(row, c);
      out.append(it ? it->text() : QString());
    }
    return out;
  }
  static void SetCell(TSelectLoggersDlg& dlg, int row, int col, const QString& text) {
    dlg.LoggerList->item(row, col)->setText(text);
  }
  // A cell counts as marked only when its background colour is exactly Qt::red.
  static bool CellRed(const TSelectLoggersDlg& dlg, int row, int col) {
    return dlg.LoggerList->item(row, col)->background().color() == Qt::red;
  }

  RecordingSink sink_;
};

TEST_F(SelectLoggersTest, UnknownPresetIsAddedAndWrittenAsSevenFields) {
  QString sn = "123456";
  TSelectLoggersDlg dlg(nullptr, nullptr, "TCP_STATIONS", sn);
  EXPECT_EQ(dlg.windowTitle(), "Select S/N of data logger to link to");
  EXPECT_EQ(dlg.LoggerList->horizontalHeaderItem(SN)->text(), "Logger S/N");
  EXPECT_TRUE(dlg.LoggerList->isColumnHidden(Model));
  EXPECT_TRUE(dlg.LoggerList->isColumnHidden(Edition));
  EXPECT_TRUE(dlg.LoggerList->isColumnHidden(Path));
  ASSERT_EQ(dlg.LoggerList->rowCount(), 1);
  // An unknown preset serial fills both the serial and the name column; the other five fields stay
  // empty.
  EXPECT_EQ(Row(dlg, 0), (QStringList{"123456", "", "", "123456", "", "", ""}));
  EXPECT_EQ(dlg.LoggerList->currentRow(), 0);
  EXPECT_TRUE(dlg.OkBtn->isEnabled());
  EXPECT_TRUE(dlg.DelInputBtn->isEnabled());
  // With a single row there is nowhere to move, so both move buttons are off.
  EXPECT_FALSE(dlg.upBtn->isEnabled());
  EXPECT_FALSE(dlg.downBtn->isEnabled());

  dlg.OkBtnClick();
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  EXPECT_EQ(sn, "123456");
  QFile f(ztPaths::SettingsFile());
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  // The saved line is the row position 1 followed by six quoted fields, under the section header,
  // with CRLF line ends.
  EXPECT_EQ(f.readAll(), "[TCP_STATIONS]\r\n123456=1;\"\";\"\";\"123456\";\"\";\"\";\"\"\r\n");
}

TEST_F(SelectLoggersTest, ReadsEveryLineFormAndFocusesThePresetInAnyCase) {
  Store("MQTT_STATIONS", {R"(200001=1;"QX-x23";"B";"North";"River";"mast")",  // MQTT writer: no directory
                          R"(sn200002=2;"B";"South";"Lake";"old")",           // no model
                          "200003=3;Hand Typed;\"x\"",                         // unquoted blank
                          R"(200004=4;"M";"E";"N";"C";"R";"/d")"});
  QString sn = "SN200002";
  TSelectLoggersDlg dlg(nullptr, nullptr, "MQTT_STATIONS", sn);
  ASSERT_EQ(dlg.LoggerList->rowCount(), 4);  // the preset is known, nothing added
  EXPECT_EQ(Row(dlg, 0), (QStringList{"200001", "QX-x23", "B", "North", "River", "mast", ""}));
  // The stored key keeps its lower-case "sn", yet this row is focused for the preset "SN200002",
  // so the match ignores letter case.
  EXPECT_EQ(Row(dlg, 1), (QStringList{"sn200002", "", "B", "South", "Lake", "old", ""}));
  // The unquoted "Hand Typed" splits at the blank into two fields, landing in Edition and Name,
  // with the quoted x after them.
  EXPECT_EQ(Row(dlg, 2), (QStringList{"200003", "", "Hand", "Typed", "x", "", ""}));
  EXPECT_EQ(Row(dlg, 3), (QStringList{"200004", "M", "E", "N", "C", "R", "/d"}));
  EXPECT_EQ(dlg.LoggerList->currentRow(), 1);
  // A focused middle row can move both ways.
  EXPECT_TRUE(dlg.upBtn->isEnabled());
  EXPECT_TRUE(dlg.downBtn->isEnabled());
}

TEST_F(SelectLoggersTest, OkHandsBackSerialAndDescriptionAndRewritesSection) {
  Store("FTP_STATIONS", {R"(200001=1;"QX-x23";"B";"North";"River";"new mast";"/n")",
                         R"(200002=2;"";"";"South";"";"";"")", R"(200003=3;"M3";"";"";"";"";"")"});
  struct Case {
    int row;
    QString description;
  };
  // The description joins model and remarks with ", " when both are set, takes the model alone
  // when remarks are empty, and is empty when both are.
  for (const Case& c : {Case{0, "QX-x23, new mast"}, Case{1, ""}, Case{2, "M3"}}) {
    SCOPED_TRACE(c.row);
    // The description starts as "old" to prove Ok overwrites it even with an empty string.
    QString sn, desc = "old";
    TSelectLoggersDlg dlg(nullptr, &desc, "FTP_STATIONS", sn);
    // An empty preset focuses no row, and Ok stays off until a row is chosen.
    EXPECT_EQ(dlg.LoggerList->currentRow(), -1);
    EXPECT_FALSE(dlg.OkBtn->isEnabled());
    dlg.LoggerList->setCurrentCell(c.row, Name);
    dlg.OkBtnClick();
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(sn, QString::number(200001 + c.row));
    EXPECT_EQ(desc, c.description);
  }
  // Remarks alone make the description.
  Store("FTP_STATIONS", {R"(200002=2;"";"";"South";"";"dry";"")"});
  QString sn, desc;
  TSelectLoggersDlg dlg(nullptr, &desc, "FTP_STATIONS", sn);
  dlg.LoggerList->setCurrentCell(1, SN);
  // Double-clicking a row accepts it just as Ok does.
  dlg.LoggerListDblClick();
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  EXPECT_EQ(desc, "dry");
  // Accepting rewrites the section with every row in order, the path field included.
  EXPECT_EQ(Section("FTP_STATIONS"), (Lines{R"(200001=1;"QX-x23";"B";"North";"River";"new mast";"/n")",
                                            R"(200002=2;"";"";"South";"";"dry";"")",
                                            R"(200003=3;"M3";"";"";"";"";"")"}));
}

TEST_F(SelectLoggersTest, RefusedChoiceHandsNothingBack) {
  Store("TCP_STATIONS", {R"(abc=1;"M";"";"";"";"r";"")", R"(99999=2;"";"";"";"";"";"")",
                         R"(200003=3;"";"";"";"";"";"")"});
  const Lines before = Section("TCP_STATIONS");
  for (int row : {0, 1}) {
    QString sn = "200003", desc = "keep";
    TSelectLoggersDlg dlg(nullptr, &desc, "TCP_STATIONS", sn);
    dlg.SetMessageSink(&sink_);
    // Choosing a row overrides the focus the preset 200003 gave.
    dlg.LoggerList->setCurrentCell(row, SN);
    dlg.OkBtnClick();
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
    // Cancelling afterwards still leaves both references as they were.
    dlg.CancelBtn->click();
    EXPECT_EQ(sn, "200003");
    EXPECT_EQ(desc, "keep");
  }
  // Each refused serial shows one message, in the order of the attempts.
  EXPECT_EQ(sink_.shown, (QStringList{"abc is not a valid S/N", "99999 is not a valid S/N"}));
  EXPECT_EQ(Section("TCP_STATIONS"), before);
}

TEST_F(SelectLoggersTest, EmptySerialRowsAreSkippedButKeepTheirPositions) {
  QString sn;
  TSelectLoggersDlg dlg(nullptr, nullptr, "HTTP_STATIONS", sn);
  dlg.SetMessageSink(&sink_);
  // Each add appends a row and focuses it, so after three adds row 2 has the focus.
  for (int i = 0; i < 3; ++i) dlg.AddInputBtnClick();
  EXPECT_EQ(dlg.LoggerList->currentRow(), 2);
  SetCell(dlg, 0, SN, "300001");
  SetCell(dlg, 1, Name, "no serial");
  // Blanks around the serial are trimmed before it is handed back and stored.
  SetCell(dlg, 2, SN, " 300003 ");
  SetCell(dlg, 2, Remarks, "say \"hi\"; ok");

  dlg.LoggerList->setCurrentCell(1, SN);
  dlg.OkBtnClick();  // an empty serial number keeps the dialog open, silently
  EXPECT_EQ(dlg.result(), QDialog::Rejected);
  EXPECT_TRUE(sink_.shown.isEmpty());
  // No save happened, so the settings file still does not exist.
  EXPECT_FALSE(QFile::exists(ztPaths::SettingsFile()));

  dlg.LoggerList->setCurrentCell(2, SN);
  dlg.OkBtnClick();
  ASSERT_EQ(dlg.result(), QDialog::Accepted);
  EXPECT_EQ(sn, "300003");
  // The row without a serial is dropped, but each saved row keeps its table position, so the
  // positions are 1 and 3; quotes inside a field are doubled.
  EXPECT_EQ(Section("HTTP_STATIONS"),
            (Lines{R"(300001=1;"";"";"";"";"";"")", R"(300003=3;"";"";"";"";"say ""hi""; ok";"")"}));

  // What was written reads back as typed.
  QString again = "300003";
  TSelectLoggersDlg back(nullptr, nullptr, "HTTP_STATIONS", again);
  // Only two rows were saved, so 300003 is now row 1.
  EXPECT_EQ(back.LoggerList->currentRow(), 1);
  // Reading back undoes the doubled quotes, and the semicolon inside the quoted field does not
  // split it.
  EXPECT_EQ(Row(back, 1), (QStringList{"300003", "", "", "", "", "say \"hi\"; ok", ""}));
}

TEST_F(SelectLoggersTest, DuplicatesAndLineBreaksTurnRedAndKeepTheSection) {
  Store("TCP_STATIONS", {R"(400001=1;"";"";"";"";"";"")", R"(400002=2;"";"";"";"";"";"")"});
  const Lines before = Section("TCP_STATIONS");
  {
    QString sn;
    TSelectLoggersDlg dlg(nullptr, nullptr, "TCP_STATIONS", sn);
    dlg.SetMessageSink(&sink_);
    dlg.AddInputBtnClick();
    SetCell(dlg, 2, SN, "400001");
    dlg.LoggerList->setCurrentCell(1, SN);
    dlg.OkBtnClick();
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
    EXPECT_TRUE(sn.isEmpty());
    // Of two equal serials only the later row is marked.
    EXPECT_FALSE(CellRed(dlg, 0, SN));
    EXPECT_TRUE(CellRed(dlg, 2, SN));
    EXPECT_EQ(Section("TCP_STATIONS"), before);

    SetCell(dlg, 2, SN, "400003");
    SetCell(dlg, 0, Class, "two\nlines");
    dlg.OkBtnClick();
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
    // Changing the duplicate clears its mark, while the line break marks the cell that holds it.
    EXPECT_FALSE(CellRed(dlg, 2, SN));
    EXPECT_TRUE(CellRed(dlg, 0, Class));
    EXPECT_EQ(Section("TCP_STATIONS"), before);

    // Serial numbers the settings file cannot hold as a key.
    SetCell(dlg, 0, Class, "");
    // Each key form is refused and the serial cell marked; the section stays as it was.
    for (const char* bad : {"[400003]", "4000=03", ";400003", "#400003"}) {
      SetCell(dlg, 2, SN, bad);
      dlg.OkBtnClick();
      EXPECT_EQ(dlg.result(), QDialog::Rejected);
      EXPECT_TRUE(CellRed(dlg, 2, SN)) << bad;
      EXPECT_EQ(Section("TCP_STATIONS"), before);
    }
    // Each refusal says why.
    ASSERT_EQ(sink_.shown.size(), 6);
    EXPECT_EQ(sink_.shown[0], "Logger S/N 400001 is in the list more than once");
    EXPECT_EQ(sink_.shown[1], "A cell of logger 400001 holds a line break");
    EXPECT_EQ(sink_.shown[3], "Logger S/N \"4000=03\" holds \"=\", which the settings file cannot store in a name");
    EXPECT_EQ(sink_.shown[4],
              "Logger S/N \";400003\" begins with \";\", which makes a comment of it in the settings file");
  }
  {
    QString sn;  // other letter case is the same serial number
    Store("TCP_STATIONS", {R"(x400009=3;"";"";"";"";"";"")"});
    TSelectLoggersDlg dlg(nullptr, nullptr, "TCP_STATIONS", sn);
    dlg.SetMessageSink(&sink_);
    dlg.AddInputBtnClick();
    SetCell(dlg, 3, SN, "X400009");
    dlg.LoggerList->setCurrentCell(0, SN);
    dlg.OkBtnClick();
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
    // The added "X400009" is marked as a duplicate of the stored "x400009".
    EXPECT_TRUE(CellRed(dlg, 3, SN));
  }
}

// A save that fails says why, hands nothing back and keeps the dialog open
// with the list as edited; an Ok that can save then does all of it.
TEST_F(SelectLoggersTest, FailedSaveHandsNothingBackAndKeepsTheList) {
  using ztTest::SettingsFault;
  // Scratch folder handed to the fault helper for the obstruction it builds.
  QTemporaryDir scratch;
  ASSERT_TRUE(scratch.isValid());
  for (SettingsFault::Kind fault : {SettingsFault::FolderUnderAFile, SettingsFault::FileIsAFolder}) {
    SCOPED_TRACE(SettingsFault::Name(fault));
    // SetUp runs once for the whole test, so each fault kind starts from a fresh file here.
    QFile::remove(ztPaths::SettingsFile());
    Store("TCP_STATIONS", {R"(700001=1;"M";"";"North";"";"mast";"")"});
    sink_.shown.clear();
    QString sn = "700001", desc = "keep";
    TSelectLoggersDlg dlg(nullptr, &desc, "TCP_STATIONS", sn);
    dlg.SetMessageSink(&sink_);
    int closed = 0;
    // Counts finished signals to prove a failed save does not close the dialog.
    QObject::connect(&dlg, &QDialog::finished, [&] { ++closed; });
    // Shown so that isVisible can show the dialog is still open.
    dlg.show();
    dlg.AddInputBtnClick();
    SetCell(dlg, 1, SN, "700002");
    SetCell(dlg, 1, Name, "South");
    dlg.LoggerList->setCurrentCell(1, SN);

    SettingsFault broken(fault, scratch.path());
    ASSERT_TRUE(broken.Made());
    dlg.OkBtnClick();
    // The failure gives exactly one message.
    ASSERT_EQ(sink_.shown.size(), 1);
    EXPECT_TRUE(sink_.shown[0].startsWith("The station list could not be saved: ")) << sink_.shown[0].toStdString();
    EXPECT_EQ(closed, 0);
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_EQ(sn, "700001");
    EXPECT_EQ(desc, "keep");
    ASSERT_EQ(dlg.LoggerList->rowCount(), 2);
    // The typed row survives the failed save unchanged.
    EXPECT_EQ(Row(dlg, 1), (QStringList{"700002", "", "", "South", "", "", ""}));
    EXPECT_EQ(dlg.LoggerList->currentRow(), 1);

    broken.End();
    dlg.OkBtnClick();
    // The retry after End saves without a further message and closes the dialog once.
    EXPECT_EQ(sink_.shown.size(), 1);
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(sn, "700002");
    // The new row has neither model nor remarks, so the description is empty.
    EXPECT_EQ(desc, "");
    EXPECT_EQ(Section("TCP_STATIONS"),
              (Lines{R"(700001=1;"M";"";"North";"";"mast";"")", R"(700002=2;"";"";"South";"";"";"")"}));
  }
}

// Thousands of stations load in file order, and a duplicate deep in the list
// is still refused and marked.
TEST_F(SelectLoggersTest, LongListLoadsAndItsDuplicateIsStillRefused) {
  {
    ztIniFile ini(ztPaths::SettingsFile());
    // All 4000 keys are written in one batch and committed once.
    ini.BeginBatch();
    for (int i = 0; i < 4000; ++i)
      ini.WriteString("FTP_STATIONS", QByteArray::number(800000 + i),
                      QByteArray::number(i + 1) + ";\"M\";\"E\";\"Station " + QByteArray::number(i) + "\";\"\";\"\";\"/d\"");
    ASSERT_TRUE(ini.CommitBatch());
  }
  QString sn = "803999";
  TSelectLoggersDlg dlg(nullptr, nullptr, "FTP_STATIONS", sn);
  dlg.SetMessageSink(&sink_);
  ASSERT_EQ(dlg.LoggerList->rowCount(), 4000);
  EXPECT_EQ(Row(dlg, 3999), (QStringList{"803999", "M", "E", "Station 3999", "", "", "/d"}));
  EXPECT_EQ(dlg.LoggerList->currentRow(), 3999);
  // Row 3000 now repeats the serial of row 1200, which is 800000 + 1200.
  SetCell(dlg, 3000, SN, "801200");
  dlg.OkBtnClick();
  EXPECT_EQ(dlg.result(), QDialog::Rejected);
  // One duplicate gives one message, however long the list.
  EXPECT_EQ(sink_.shown, QStringList{"Logger S/N 801200 is in the list more than once"});
  EXPECT_TRUE(CellRed(dlg, 3000, SN));
  // Only the later of the two rows is marked.
  EXPECT_FALSE(CellRed(dlg, 1200, SN));
  EXPECT_EQ(sn, "803999");
}

TEST_F(SelectLoggersTest, TextStillInTheCellEditorIsTaken) {
  QString sn;
  TSelectLoggersDlg dlg(nullptr, nullptr, "TCP_STATIONS", sn);
  dlg.AddInputBtnClick();
  // Opens the editor on the serial cell of the just-added row, which has the focus.
  dlg.LoggerList->editItem(dlg.LoggerList->item(0, SN));
  auto* editor = qobject_cast<QLineEdit*>(dlg.LoggerList->indexWidget(dlg.LoggerList->currentIndex()));
  ASSERT_NE(editor, nullptr);
  // This text sits only in the open editor, not yet in the item.
  editor->setText("600001");
  dlg.OkBtnClick();
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  EXPECT_EQ(sn, "600001");
  EXPECT_EQ(Section("TCP_STATIONS"), Lines{R"(600001=1;"";"";"";"";"";"")"});
}

TEST_F(SelectLoggersTest, DeleteAndMoveFollowTheFocusedRow) {
  // Lines with only a position and no fields still load as rows.
  Store("TCP_STATIONS", {"500001=1", "500002=2", "500003=3", "500004=4"});
  QString sn;
  TSelectLoggersDlg dlg(nullptr, nullptr, "TCP_STATIONS", sn);
  auto order = [&] {
    QStringList out;
    for (int r = 0; r < dlg.LoggerList->rowCount(); ++r) out.append(dlg.LoggerList->item(r, SN)->text());
    return out;
  };
  // No preset means no focused row, so Delete is off.
  EXPECT_FALSE(dlg.DelInputBtn->isEnabled());

  dlg.LoggerList->setCurrentCell(1, SN);
  // Moving a row carries the focus with it.
  dlg.upBtnClick();
  EXPECT_EQ(order(), (QStringList{"500002", "500001", "500003", "500004"}));
  EXPECT_EQ(dlg.LoggerList->currentRow(), 0);
  EXPECT_FALSE(dlg.upBtn->isEnabled());
  dlg.upBtnClick();  // already first
  EXPECT_EQ(order(), (QStringList{"500002", "500001", "500003", "500004"}));

  dlg.LoggerList->setCurrentCell(2, SN);
  dlg.downBtnClick();
  EXPECT_EQ(order(), (QStringList{"500002", "500001", "500004", "500003"}));
  EXPECT_EQ(dlg.LoggerList->currentRow(), 3);
  EXPECT_FALSE(dlg.downBtn->isEnabled());

  dlg.DelInputBtnClick();  // last row: focus to the one before
  EXPECT_EQ(order(), (QStringList{"500002", "500001", "500004"}));
  EXPECT_EQ(dlg.LoggerList->currentRow(), 2);
  dlg.LoggerList->setCurrentCell(1, SN);
  dlg.DelInputBtnClick();  // middle row: focus to the next
  EXPECT_EQ(order(), (QStringList{"500002", "500004"}));
  // Checked by text, since the focused row's index is what is being tested.
  EXPECT_EQ(dlg.LoggerList->item(dlg.LoggerList->currentRow(), SN)->text(), "500004");

  // The focus is on 500004, the last row, so it goes and focus moves to row 0.
  dlg.DelInputBtnClick();
  dlg.LoggerList->setCurrentCell(0, SN);
  dlg.DelInputBtnClick();
  EXPECT_EQ(dlg.LoggerList->rowCount(), 0);
  // An empty list turns Ok off, and clicking it anyway leaves the dialog rejected.
  EXPECT_FALSE(dlg.OkBtn->isEnabled());
  dlg.OkBtnClick();
  EXPECT_EQ(dlg.result(), QDialog::Rejected);
  dlg.CancelBtn->click();
  // Cancelling after all the edits leaves the four stored lines and their order as they were.
  EXPECT_EQ(Section("TCP_STATIONS"), (Lines{"500001=1", "500002=2", "500003=3", "500004=4"}));
}

}  // namespace
