#include "tools/CPFeditDlg.h"

#include "common/DateTimeStr2Double.h"
#include "common/IniFile.h"
#include "common/Paths.h"
#include "support/FileSizeLimit.h"
#include "support/Peer.h"
#include "tools/DataForm.h"
#include "ui/UiHost.h"

#include "support/ScriptedUi.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace {

using RecordingUi = ztTest::ScriptedUi;

class CPFeditDlgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ztSetUi(&ui);
    QFile::remove(ztPaths::SettingsFile());
    const QString log = dir.filePath("log.txt");
    ASSERT_TRUE(ztTest::WriteFile(log,
                                  "I;LX4 V2.14;North 1234\r\nL;T;Temp;C\r\n"
                                  "D;241214120000;T;12.5\r\nD;241214120100;T;13*A\r\n"));
    viewer = std::make_unique<TDataForm>(TDataForm::NativeLog, log);
  }
  void TearDown() override { ztSetUi(nullptr); }
  QTemporaryDir dir;
  RecordingUi ui;
  std::unique_ptr<TDataForm> viewer;
};

}  // namespace

TEST_F(CPFeditDlgTest, OpensWithTheExampleAndPreviews) {
  TCPFeditDlg dlg(nullptr, viewer.get());
  EXPECT_EQ(dlg.windowTitle(), "Custom payload encoder: XML-example");
  dlg.Pages()->setCurrentIndex(1);
  EXPECT_EQ(dlg.Pages()->currentIndex(), 1);
  const QString p = dlg.PreviewText();
  EXPECT_TRUE(p.startsWith("<?xml version=\"1.0\"?>\n<LOGDATA>\n<DEVICE name=\"North\" sn=\"1234\"/>\n")) << p.toStdString();
  EXPECT_TRUE(p.contains("\t<REC TS=\"2024/12/14 12:01:00\"><CH code=\"T\">13</CH></REC>\n"));

  // A template over the budget turns red, says by how much and keeps the page.
  dlg.Pages()->setCurrentIndex(0);
  dlg.TemplateEdit(ztPayloadFormat::PayloadTail)->setText(dlg.TemplateEdit(9)->text() + QString(16, 'x'));
  dlg.Pages()->setCurrentIndex(1);
  EXPECT_EQ(dlg.Pages()->currentIndex(), 0);
  ASSERT_FALSE(ui.messages.isEmpty());
  EXPECT_EQ(ui.messages.last(), "Max config size exceeded with 1 characters!");
  EXPECT_TRUE(dlg.TemplateEdit(ztPayloadFormat::PayloadTail)->styleSheet().contains("#FF0000"));
}

TEST_F(CPFeditDlgTest, SaveLoadAndExport) {
  const QString cpf = dir.filePath("daily.cpf");
  {
    TCPFeditDlg dlg(nullptr, viewer.get());
    dlg.TemplateEdit(ztPayloadFormat::FieldItem)->setText("\"<parval>\\<parstat>");
    ui.saveName = cpf;
    dlg.SaveBtnClick();
    EXPECT_EQ(dlg.windowTitle(), "Custom payload encoder: daily");
    EXPECT_EQ(ztTest::ReadFile(cpf).count("\r\n"), 20);
    EXPECT_EQ(ztIniFile(ztPaths::SettingsFile()).ReadString("PROPERTIES", "CPFFILE", ""), cpf.toLocal8Bit());

    ui.saveName = dir.filePath("out.txt");
    dlg.ExportBtnClick();
    QByteArray out = ztTest::ReadFile(ui.saveName);
    EXPECT_TRUE(out.contains("<CH code=\"T\">\"13\\*A</CH>")) << out.constData();
    EXPECT_TRUE(out.contains("\r\n"));

    // An export that cannot be written is reported.
    ui.saveName = dir.filePath("no/such/folder/out.txt");
    ui.messages.clear();
    dlg.ExportBtnClick();
    ASSERT_FALSE(ui.messages.isEmpty());
    EXPECT_TRUE(ui.messages.last().startsWith("Cannot write"));
  }
  // The next dialog opens with the remembered format.
  TCPFeditDlg again(nullptr, viewer.get());
  EXPECT_EQ(again.windowTitle(), "Custom payload encoder: daily");
  EXPECT_EQ(again.TemplateEdit(ztPayloadFormat::FieldItem)->text(), "\"<parval>\\<parstat>");

  // Clear empties every edit; the preview of the empty format is empty.
  again.ClrBtnClick();
  again.Pages()->setCurrentIndex(1);
  EXPECT_TRUE(again.PreviewText().isEmpty());
  EXPECT_TRUE(again.MarkEdit(ztPayloadFormat::Alarm)->text().isEmpty());
}

// A format file is saved and loaded although its name cannot be remembered;
// each time that is told, naming the settings file.
TEST_F(CPFeditDlgTest, FormatFileNameThatCannotBeRememberedIsTold) {
  const QString path = ztPaths::SettingsFile();
  ASSERT_TRUE(ztTest::PadIniFile(path, 16 * 1024));
  const QString told = QStringLiteral("The name of the format file could not be saved: Cannot write the settings "
                                      "file \"%1\": %2")
                           .arg(path, QString::fromLocal8Bit(std::strerror(EFBIG)));
  const QString cpf = dir.filePath("daily.cpf");
  TCPFeditDlg dlg(nullptr, viewer.get());
  ztTest::FileSizeLimit limit(8 * 1024);
  ui.saveName = cpf;
  dlg.SaveBtnClick();
  EXPECT_EQ(ztTest::ReadFile(cpf).count("\r\n"), 20);
  EXPECT_EQ(dlg.windowTitle(), "Custom payload encoder: daily");
  ui.openName = cpf;
  dlg.LoadBtnClick();
  EXPECT_EQ(ui.messages, (QStringList{told, told}));
}

// Each build through the dialog leaves the youngest usable value of every
// parameter in the viewer's records, with the dialog's marks of that build.
TEST_F(CPFeditDlgTest, BuildsRefreshTheViewersLastValues) {
  const QString log = dir.filePath("states.txt");
  ASSERT_TRUE(ztTest::WriteFile(log,
                                "I;LX4 V2.14;North 1234\r\nL;T;Temp;C;H;Hum;%;Q;Flow;l\r\n"
                                "D;241214120000;T;12.5;H;50*A;Q;1*I\r\n"
                                "D;241214120100;T;13*T;H;51\r\n"
                                "S;241214120130;Power on\r\n"
                                "D;241214120200;T;14*I;Q;2*I\r\n"));
  TDataForm v(TDataForm::NativeLog, log);
  ASSERT_TRUE(v.WaitLoaded(10000));
  ASSERT_EQ(v.LastValues().size(), 3u);
  EXPECT_FALSE(v.LastValues()[0].IsSet());

  TCPFeditDlg dlg(nullptr, &v);
  const double at1201 = ztDateTime::FromDateAndTime(QDate(2024, 12, 14), QTime(12, 1));
  struct Expected {
    bool set;
    const char* value;
    const char* state;
  };
  auto check = [&](const char* when, std::array<Expected, 3> want) {
    ASSERT_EQ(v.LastValues().size(), 3u) << when;
    for (size_t p = 0; p < 3; ++p) {
      const ztLastValue& lv = v.LastValues()[p];
      SCOPED_TRACE(std::string(when) + " " + v.ParamCodes()[qsizetype(p)].toStdString());
      EXPECT_EQ(lv.IsSet(), want[p].set);
      EXPECT_EQ(lv.Value, want[p].value);
      EXPECT_EQ(lv.StateText, want[p].state);
      // A value's own time; an unset record keeps the time it was made.
      EXPECT_NEAR(lv.Time, want[p].set ? at1201 : ztDateTime::Now(), 10.0 / 86400);
    }
  };
  // Timeout counts, invalid never wins, a parameter with only invalid values stays unset.
  ASSERT_TRUE(dlg.BuildPayload("0"));
  check("preview", {{{true, "13", "*T"}, {true, "51", ""}, {false, "", ""}}});

  // The next build takes the marks it is given, and building again changes nothing.
  dlg.MarkEdit(ztPayloadFormat::Timeout)->setText("late");
  dlg.MarkEdit(ztPayloadFormat::Good)->setText("ok");
  ui.saveName = dir.filePath("out.txt");
  dlg.ExportBtnClick();
  ASSERT_TRUE(QFile::exists(ui.saveName));
  check("export", {{{true, "13", "late"}, {true, "51", "ok"}, {false, "", ""}}});
  dlg.Pages()->setCurrentIndex(1);
  check("again", {{{true, "13", "late"}, {true, "51", "ok"}, {false, "", ""}}});

  // Reading the log again drops the records with the old parameters.
  v.ShowDataPage();
  v.Memo()->setPlainText("I;LX4 V2.14;North 1234\r\nL;H;Hum;%\r\nD;241214120000;H;7\r\n");
  v.ShowChartPage();
  ASSERT_TRUE(v.WaitLoaded(10000));
  ASSERT_EQ(v.LastValues().size(), 1u);
  EXPECT_FALSE(v.LastValues()[0].IsSet());
}

// Beside every template edit a line names the tags it typically holds, and
// the edits sit in the boxes that show how the payload nests.
TEST_F(CPFeditDlgTest, TemplateEditsNestAndNameTheirTypicalArguments) {
  TCPFeditDlg dlg(nullptr, viewer.get());
  dlg.show();
  // ZT_CPF_GRAB=/tmp/cpf.png keeps a picture of the dialog to look at.
  if (!qEnvironmentVariableIsEmpty("ZT_CPF_GRAB")) dlg.grab().save(qEnvironmentVariable("ZT_CPF_GRAB"));
  QStringList labels;
  for (const QLabel* l : dlg.findChildren<QLabel*>()) labels << l->text();
  for (const char* note : {"Each log parameter is repeated as one header item.",
                           "Item will be skipped if there is no value for the concerned parameter in the concerned "
                           "record.",
                           "Milli-seconds: <zzz>, Milli-seconds since 1-Jan-1970: <ts>, Diagnostic message: <msg>,"}) {
    EXPECT_TRUE(labels.contains(note)) << note;
  }
  QStringList titles;
  for (const QGroupBox* b : dlg.findChildren<QGroupBox*>()) titles << b->title();
  EXPECT_TRUE(titles.contains(" Substitution arguments "));
  EXPECT_TRUE(titles.contains(" Parameter states "));

  const QString payload = "  Payload ", header = " Header ", records = " Record(s), ",
                fields = " Field(s), each log parameter is repeated as one record field. ";
  using F = ztPayloadFormat;
  // boxes: from the edit's own box outwards; gets: what the template is expanded with.
  struct Case {
    int t;
    QStringList boxes;
    bool parameter, value, message;
  } cases[] = {
      {F::PayloadPrefix, {payload}, false, false, false},
      {F::HeaderPrefix, {header, payload}, false, false, false},
      {F::HeaderItem, {header, payload}, true, true, false},
      {F::HeaderTail, {header, payload}, false, false, false},
      {F::RecordsPrefix, {records, payload}, false, false, true},
      {F::FieldsPrefix, {fields, records, payload}, true, false, false},
      {F::FieldItem, {fields, records, payload}, true, true, false},
      {F::FieldsTail, {fields, records, payload}, true, false, false},
      {F::RecordsTail, {records, payload}, false, false, true},
      {F::PayloadTail, {payload}, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    QLineEdit* edit = dlg.TemplateEdit(c.t);
    QLabel* line = dlg.TypicalLine(c.t);
    ASSERT_NE(line, nullptr);
    QStringList boxes;
    for (QWidget* w = edit->parentWidget(); w; w = w->parentWidget()) {
      if (auto* b = qobject_cast<QGroupBox*>(w)) boxes << b->title();
    }
    EXPECT_EQ(boxes, c.boxes);
    // Beside: same box, same row, to the right, and not cut.
    EXPECT_EQ(line->parentWidget(), edit->parentWidget());
    EXPECT_NEAR(line->geometry().center().y(), edit->geometry().center().y(), 2);
    EXPECT_GT(line->geometry().left(), edit->geometry().right());
    EXPECT_GE(line->width(), line->sizeHint().width());
    // No tag the template is not expanded with; the value and the message
    // are named wherever the template gets them.
    const QString text = line->text();
    SCOPED_TRACE(text.toStdString());
    EXPECT_TRUE(text.startsWith("Typical substitution arguments: "));
    EXPECT_TRUE(text.endsWith("date/time arguments"));
    const bool allParameter = text.contains("parameter and");
    const bool namesParameter = allParameter || text.contains("<parcode>") || text.contains("<parname>");
    EXPECT_TRUE(c.parameter || !namesParameter);
    EXPECT_EQ(allParameter || (text.contains("<parval>") && text.contains("<parstat>")), c.value);
    EXPECT_EQ(text.contains("<msg>"), c.message);
  }
  EXPECT_EQ(dlg.TypicalLine(F::RecordsPrefix)->text(),
            "Typical substitution arguments: <CR>, <LF>, <msg> and date/time arguments");
}

// An export replaces an existing file only once the payload is complete: a
// format over the budget or a target that cannot be written leaves it byte
// for byte, and no temporary file stays behind.
TEST_F(CPFeditDlgTest, FailedExportKeepsTheExistingFile) {
  const QByteArray before = "the user's earlier export\r\n";
  const QString target = dir.filePath("out.txt");
  ASSERT_TRUE(ztTest::WriteFile(target, before));
  const QStringList files = QDir(dir.path()).entryList(QDir::Files);
  TCPFeditDlg dlg(nullptr, viewer.get());
  ui.saveName = target;

  dlg.TemplateEdit(ztPayloadFormat::PayloadTail)->setText(dlg.TemplateEdit(9)->text() + QString(16, 'x'));
  dlg.ExportBtnClick();
  ASSERT_FALSE(ui.messages.isEmpty());
  EXPECT_EQ(ui.messages.last(), "Max config size exceeded with 1 characters!");
  EXPECT_EQ(ztTest::ReadFile(target), before);
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), files);

  // A file in the way of the folder: the export cannot even start.
  dlg.TemplateEdit(ztPayloadFormat::PayloadTail)->setText("</LOGDATA>");
  ui.saveName = target + "/inner.txt";
  dlg.ExportBtnClick();
  EXPECT_TRUE(ui.messages.last().startsWith("Cannot write " + ui.saveName)) << ui.messages.last().toStdString();
  EXPECT_EQ(ztTest::ReadFile(target), before);
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), files);

  // A format that fits replaces the file whole.
  ui.saveName = target;
  dlg.ExportBtnClick();
  const QByteArray after = ztTest::ReadFile(target);
  EXPECT_TRUE(after.startsWith("<?xml")) << after.constData();
  EXPECT_TRUE(after.endsWith("</LOGDATA>"));
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), files);
}

// Load remembers only a format that loaded; a failure says why and changes
// nothing. What is no regular file or is far too large for a format file is
// refused unread (a FIFO would block, a device never end).
TEST_F(CPFeditDlgTest, FailedLoadIsReportedAndNotRemembered) {
  const QString good = dir.filePath("good.cpf");
  {
    TCPFeditDlg dlg(nullptr, viewer.get());
    ui.saveName = good;
    dlg.SaveBtnClick();
  }
  const QString fifo = dir.filePath("pipe.cpf");
  ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  ASSERT_TRUE(QDir(dir.path()).mkdir("folder.cpf"));
  const QString big = dir.filePath("big.cpf");
  {
    QFile f(big);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_TRUE(f.resize(2LL << 30));  // sparse: 2 GB of nothing
  }
  const QString limit = dir.filePath("limit.cpf");
  const QByteArray cdf = "{\"cdf\":{\"pp\":\"<CR>\"}}";
  ASSERT_TRUE(ztTest::WriteFile(limit, cdf + QByteArray(kMaxFormatFileBytes - cdf.size(), ' ')));
  const QString noCdf = dir.filePath("other.cpf");
  ASSERT_TRUE(ztTest::WriteFile(noCdf, "{\"pp\":\"x\"}"));
  struct Case {
    QString path;
    const char* why;  // empty: it loads
  } cases[] = {
      {fifo, "it is not a regular file"},
      {dir.filePath("folder.cpf"), "it is not a regular file"},
      {"/dev/zero", "it is not a regular file"},
      {big, "it is larger than 1 MB (2147483648 bytes)"},
      {noCdf, "it holds no payload format (no \"cdf\" object)"},
      {dir.filePath("missing.cpf"), "No such file or directory"},
      {limit, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.toStdString());
    ztIniFile(ztPaths::SettingsFile()).WriteString("PROPERTIES", "CPFFILE", good.toLocal8Bit());
    TCPFeditDlg dlg(nullptr, viewer.get());
    dlg.TemplateEdit(ztPayloadFormat::PayloadPrefix)->setText("typed");
    ui.messages.clear();
    ui.openName = c.path;
    dlg.LoadBtnClick();
    const QByteArray remembered = ztIniFile(ztPaths::SettingsFile()).ReadString("PROPERTIES", "CPFFILE", "");
    if (*c.why) {
      ASSERT_EQ(ui.messages.size(), 1);
      EXPECT_EQ(ui.messages[0], "Cannot load the format file " + c.path + ": " + c.why);
      EXPECT_EQ(remembered, good.toLocal8Bit());
      EXPECT_EQ(dlg.TemplateEdit(ztPayloadFormat::PayloadPrefix)->text(), "typed");
      EXPECT_EQ(dlg.windowTitle(), "Custom payload encoder: good");
    } else {
      EXPECT_TRUE(ui.messages.isEmpty());
      EXPECT_EQ(remembered, c.path.toLocal8Bit());
      EXPECT_EQ(dlg.TemplateEdit(ztPayloadFormat::PayloadPrefix)->text(), "<CR>");
    }
  }
}
