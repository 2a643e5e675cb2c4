#include "tools/CPFeditDlg.h"

#include "common/IniFile.h"
#include "common/Paths.h"
#include "support/Peer.h"
#include "tools/DataForm.h"
#include "ui/UiHost.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QTabWidget>
#include <QTemporaryDir>

namespace {

class RecordingUi : public ztUiHost {
 public:
  QStringList messages;
  QString openName, saveName;
  void Information(QWidget*, const QString& t) override { messages << t; }
  void Error(QWidget*, const QString& t) override { messages << t; }
  QString OpenFileName(QWidget*, const QString&, const QString&, const QString&) override { return openName; }
  QString SaveFileName(QWidget*, const QString&, const QString&, const QString&, const QString&) override {
    return saveName;
  }
};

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
