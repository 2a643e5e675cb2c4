// The upload windows offscreen: settings and station sections, the list, the
// file choice, the start checks and whole runs against real peers.
#include "UploadDlgTestBase.h"
#include "fleet/UploadDlg.h"

#include "common/IniFile.h"
#include "common/Paths.h"
#include "fleet/MqttClient.h"
#include "support/Mosquitto.h"
#include "support/Peer.h"
#include "support/SettingsFault.h"
#include "ui/FieldCheck.h"
#include "ui/UiHost.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>

#include <functional>

using ztTest::Mosquitto;

namespace {

class UploadDlgTest : public UploadDlgTestBase {
 protected:
  // Every test in this file starts with MqttClearState after the base setup.
  void SetUp() override {
    UploadDlgTestBase::SetUp();
    MqttClearState();
  }
};

}  // namespace

TEST_F(UploadDlgTest, SettingsAndStationsReadAndSaved) {
  // Each station line is key = S/N, then an index and quoted fields. The line with an empty key is
  // dropped, and the four-field line keeps its fields shifted.
  WriteSettings(
      "[MQTT]\r\nSERVER=broker.example\r\nTCPPORT=1883\r\nTLS=1\r\nUSR=fleet\r\nROOTCRT=/pki/ca.pem\r\n"
      "CLIENTCRT=\r\nCLIENTKEY=\r\nSEQNR=5\r\n"
      "[MQTT_STATIONS]\r\n1234=1;\"Name\";\"Class\";\"Rem\"\r\n=2;\"QX-x15\";\"D\";\"x\";\"y\";\"z\"\r\n"
      "5678=3;\"QX-x15\";\"AD\";\"Hill\";\"C2\";\"r\"\r\n");
  TMQTTDlg d(nullptr, true);
  EXPECT_EQ(d.windowTitle(), "Remote FW upgrade by MQTT");
  EXPECT_EQ(d.HostEdit->text(), "broker.example");
  // The TLS box and the stored port give 8883, because 1883 is the plain default.
  EXPECT_EQ(d.PortSpin->value(), 8883);  // TLS on with 1883 stored shows 8883
  EXPECT_TRUE(d.CertBtn->isEnabled());
  EXPECT_EQ(d.SeqNr(), 5);
  // The three certificate positions are kept even when empty.
  EXPECT_EQ(d.Certificates(), (QStringList{"/pki/ca.pem", "", ""}));
  ASSERT_EQ(d.LoggerList->rowCount(), 2);  // the line without S/N is skipped
  // Five fields: the model is missing and the rest move one column right.
  EXPECT_EQ(Cell(d, 0, TUploadDlg::LoggerSNCol), "1234");
  EXPECT_EQ(Cell(d, 0, TUploadDlg::LoggerModelCol), "");
  EXPECT_EQ(Cell(d, 0, TUploadDlg::LoggerEditionCol), "Name");
  EXPECT_EQ(Cell(d, 0, TUploadDlg::LoggerNameCol), "Class");
  EXPECT_EQ(Cell(d, 1, TUploadDlg::LoggerNameCol), "Hill");

  // The password is typed only to check that saving leaves it out.
  d.PswEdit->setText("never-stored");
  d.AddInputBtnClick();  // an empty row is not stored
  d.LoggerList->item(1, TUploadDlg::LoggerRemarkCol)->setText("new \"remark\"");
  // OkBtnClick(false) saves the settings and the stations.
  d.OkBtnClick(false);
  ztIniFile ini(ztPaths::SettingsFile());
  // The port stored is the one shown, not the 1883 read in.
  EXPECT_EQ(ini.ReadString("MQTT", "TCPPORT", ""), "8883");
  EXPECT_EQ(ini.ReadString("MQTT", "SEQNR", ""), "5");
  // Every row is written back with all six fields. The index is renumbered by row order, so 5678
  // becomes 2. Quotes inside a field are doubled: new "remark" is stored as "new ""remark""".
  EXPECT_EQ(ini.ReadSectionValues("MQTT_STATIONS"),
            (QList<QByteArray>{"1234=1;\"\";\"Name\";\"Class\";\"Rem\";\"\"",
                               "5678=2;\"QX-x15\";\"AD\";\"Hill\";\"C2\";\"new \"\"remark\"\"\""}));
  EXPECT_FALSE(ztTest::ReadFile(ztPaths::SettingsFile()).contains("never-stored"));
}

TEST_F(UploadDlgTest, DefaultRowAndTlsPortRule) {
  // With no settings, the FTP window shows port 21 and one placeholder row. Its certificate button
  // stays disabled.
  TFTPDlg ftp(nullptr, false);
  EXPECT_EQ(ftp.windowTitle(), "Remote configuration update by FTP");
  EXPECT_EQ(ftp.PortSpin->value(), 21);
  ASSERT_EQ(ftp.LoggerList->rowCount(), 1);
  EXPECT_EQ(Cell(ftp, 0, TUploadDlg::LoggerSNCol), "99999");
  EXPECT_EQ(Cell(ftp, 0, TUploadDlg::LoggerNameCol), "Your station name");
  EXPECT_EQ(Cell(ftp, 0, TUploadDlg::LoggerClassCol), "Your station class");
  EXPECT_EQ(Cell(ftp, 0, TUploadDlg::LoggerDirCol), "");
  EXPECT_FALSE(ftp.CertBtn->isEnabled());

  TMQTTDlg d(nullptr, true);
  const struct {
    int port;
    bool tls;
    int after;
  } cases[] = {{1883, true, 8883}, {8883, false, 1883}, {8884, true, 8884}, {8884, false, 8884}};
  for (const auto& c : cases) {
    d.PortSpin->setValue(c.port);
    d.TLSBox->setChecked(c.tls);
    d.TLSBoxClick();
    EXPECT_EQ(d.PortSpin->value(), c.after) << c.port;
    EXPECT_EQ(d.CertBtn->isEnabled(), c.tls);
  }
}

TEST_F(UploadDlgTest, ListEditingAndFileChoice) {
  TMQTTDlg d(nullptr, true);
  d.LoggerList->item(0, TUploadDlg::LoggerSNCol)->setText("1");
  d.AddInputBtnClick();
  d.LoggerList->item(1, TUploadDlg::LoggerSNCol)->setText("2");
  d.AddInputBtnClick();
  d.LoggerList->item(2, TUploadDlg::LoggerSNCol)->setText("3");
  // The last added row is current, so it cannot move down.
  EXPECT_FALSE(d.downBtn->isEnabled());
  d.upBtnClick();
  // Row "3" moved above "2", and the current row moved with it.
  EXPECT_EQ(Cell(d, 1, TUploadDlg::LoggerSNCol), "3");
  EXPECT_EQ(d.LoggerList->currentRow(), 1);
  d.DelInputBtnClick();  // neither first nor last: the focus goes to the next row
  EXPECT_EQ(d.LoggerList->rowCount(), 2);
  EXPECT_EQ(Cell(d, d.LoggerList->currentRow(), TUploadDlg::LoggerSNCol), "2");

  // openName is what the file dialog returns, and an empty name counts as a cancel.
  ui_.openName = "/fw/QX-x15LOGGERFWV1.bin";
  d.FileBtnClick();
  EXPECT_EQ(d.FileEdit->text(), "/fw/QX-x15LOGGERFWV1.bin");
  // The published mark is set by hand to see which file choices clear it.
  Check(d, 0, TUploadDlg::LoggerPubCol, true);
  ui_.openName = "/FW/qx-x15loggerfwv1.BIN";  // the same file, another case
  d.FileBtnClick();
  // The names are compared without regard to case. The field keeps the first spelling.
  EXPECT_TRUE(Checked(d, 0, TUploadDlg::LoggerPubCol));
  EXPECT_EQ(d.FileEdit->text(), "/fw/QX-x15LOGGERFWV1.bin");
  ui_.openName.clear();  // cancelled
  d.FileBtnClick();
  EXPECT_TRUE(Checked(d, 0, TUploadDlg::LoggerPubCol));
  ui_.openName = "/fw/QX-x15LOGGERFWV2.bin";
  d.FileBtnClick();
  // Only a different file clears the published marks.
  EXPECT_FALSE(Checked(d, 0, TUploadDlg::LoggerPubCol));
}

// Each publish attempt stops at the first failing check, in this order: file, selection, model
// match, host, password, confirmation, file contents. The place to look is marked red or reported.
TEST_F(UploadDlgTest, StartChecksShowWhereToLook) {
  const QString fw = dir_.path() + "/QX-x15LOGGERFWV1.bin";
  ASSERT_TRUE(ztTest::WriteFile(fw, ""));
  TMQTTDlg d(nullptr, true);
  d.PublishBtnClick();
  EXPECT_TRUE(Red(d.FileEdit));
  ui_.openName = fw;
  d.FileBtnClick();
  d.PublishBtnClick();
  EXPECT_FALSE(Red(d.FileEdit));
  // No row is selected, so the station box is marked.
  EXPECT_TRUE(Red(d.LoggersBox));
  Check(d, 0, TUploadDlg::LoggerSelCol, true);
  d.PublishBtnClick();  // model of row 0 is empty: the file does not fit it
  ASSERT_EQ(ui_.messages.size(), 1);
  EXPECT_EQ(ui_.messages[0], "Firmware file QX-x15LOGGERFWV1.bin does not match with model of logger 99999");
  // The file name QX-x15LOGGERFWV1.bin fits model QX-x15.
  d.LoggerList->item(0, TUploadDlg::LoggerModelCol)->setText("QX-x15");
  d.PublishBtnClick();
  EXPECT_TRUE(Red(d.HostEdit));
  d.HostEdit->setText("127.0.0.1");
  // With a user given, the next failing check is the password.
  d.UserEdit->setText("u");
  d.PublishBtnClick();
  EXPECT_TRUE(Red(d.PswEdit));
  d.PswEdit->setText("p");
  // answer decides how questions are answered. "No" ends the attempt before any run.
  ui_.answer = [](const QString&) { return false; };
  d.PublishBtnClick();
  ASSERT_EQ(ui_.questions.size(), 1);
  // The question lists each selected S/N followed by a space.
  EXPECT_EQ(ui_.questions[0], "Really want to publish " + fw +
                                  "\r\nPublishing a wrong file might cause data loggers to mal function!\r\n\n"
                                  "Selected data loggers:\r\n99999 ");
  EXPECT_FALSE(d.Running());
  ui_.answer = [](const QString&) { return true; };
  d.PublishBtnClick();  // the file is empty
  // An empty file fails to load. The reason goes to PublishLab, not to a message box.
  EXPECT_EQ(d.PublishLab->text(), "Failed to load file: " + fw);
  EXPECT_FALSE(d.Running());
}

// A serial number the settings file or the target cannot hold is refused as
// it is typed, in every upload window, and nothing is saved until it is mended.
TEST_F(UploadDlgTest, SerialNumbersThatCannotBeKeptAreRefusedAtEntry) {
  auto red = [](TUploadDlg& d, int row) {
    // The S/N cell is marked with pure red (255, 0, 0).
    return d.LoggerList->item(row, TUploadDlg::LoggerSNCol)->background().color() == QColor(255, 0, 0);
  };
  for (ztUploadKind kind : {ztUploadKind::FTP, ztUploadKind::MQTT, ztUploadKind::TCP}) {
    const char* section = kind == ztUploadKind::FTP ? "FTP_STATIONS" : kind == ztUploadKind::TCP ? "TCP_STATIONS"
                                                                                                : "MQTT_STATIONS";
    SCOPED_TRACE(section);
    // A key typed into the file by hand that the file itself could not write back.
    WriteSettings(QByteArray("[") + section + "]\r\n100001=1;\"\";\"\";\"a\";\"\";\"\"\r\n1[2=2;\"\"\r\n");
    const QByteArray before = ztTest::ReadFile(ztPaths::SettingsFile());
    TUploadDlg d(nullptr, kind, false);
    ASSERT_EQ(d.LoggerList->rowCount(), 2);
    EXPECT_TRUE(red(d, 1));
    EXPECT_EQ(d.PublishLab->text(),
              "Logger S/N \"1[2\" holds \"[\", which the settings file cannot store in a name");
    EXPECT_TRUE(Red(d.PublishLab));

    const struct {
      const char* sn;
      const char* reason;  // empty: accepted
    } entries[] = {
        {"12=34", "Logger S/N \"12=34\" holds \"=\", which the settings file cannot store in a name"},
        {";1234", "Logger S/N \";1234\" begins with \";\", which makes a comment of it in the settings file"},
        {"#1234", "Logger S/N \"#1234\" holds \"#\""},
        {"100001", "Logger S/N 100001 is in the list more than once"},
        {"1002", ""},
    };
    // Each S/N is typed into row 1. "100001" repeats row 0. An empty reason means the entry is
    // accepted.
    for (const auto& e : entries) {
      SCOPED_TRACE(e.sn);
      d.LoggerList->item(1, TUploadDlg::LoggerSNCol)->setText(e.sn);
      EXPECT_EQ(red(d, 1), *e.reason != 0);
      EXPECT_FALSE(red(d, 0));
      EXPECT_EQ(d.PublishLab->text(), e.reason);
      if (*e.reason) {
        // Row 0 is made current first, so the refused save can be seen moving the current row to
        // the faulty one.
        d.LoggerList->setCurrentCell(0, TUploadDlg::LoggerNameCol);
        d.OkBtnClick(true);  // "Save" keeps the window and the file as they were, and shows the row
        EXPECT_NE(d.result(), QDialog::Accepted);
        EXPECT_EQ(d.LoggerList->currentRow(), 1);
        EXPECT_EQ(ztTest::ReadFile(ztPaths::SettingsFile()), before);
      }
    }
    // The last entry "1002" was accepted, so this save succeeds and keeps both keys.
    d.OkBtnClick(true);
    EXPECT_EQ(d.result(), QDialog::Accepted);
    EXPECT_EQ(ztIniFile(ztPaths::SettingsFile()).ReadSection(section), (QList<QByteArray>{"100001", "1002"}));
  }
}

namespace {
// FTP and TCP have their own sections; any other kind maps to MQTT.
const char* StationSection(ztUploadKind kind) {
  return kind == ztUploadKind::FTP ? "FTP_STATIONS" : kind == ztUploadKind::TCP ? "TCP_STATIONS" : "MQTT_STATIONS";
}
const char* SettingsSection(ztUploadKind kind) {
  return kind == ztUploadKind::FTP ? "FTP" : kind == ztUploadKind::TCP ? "TCP" : "MQTT";
}
}  // namespace

// A save that fails says why and keeps the window open with all that was
// typed; the next save that works stores it.
TEST_F(UploadDlgTest, FailedSaveKeepsTheWindowAndWhatWasTyped) {
  using ztTest::SettingsFault;
  for (ztUploadKind kind : {ztUploadKind::FTP, ztUploadKind::MQTT, ztUploadKind::TCP}) {
    for (SettingsFault::Kind fault : {SettingsFault::FolderUnderAFile, SettingsFault::FileIsAFolder}) {
      const QByteArray section = StationSection(kind);
      SCOPED_TRACE((section + ", " + SettingsFault::Name(fault)).constData());
      WriteSettings("[" + section + "]\r\n100001=1;\"\";\"\";\"a\";\"\";\"\"\r\n");
      ui_.messages.clear();
      TUploadDlg d(nullptr, kind, false);
      // Counts finished signals; a failed save must emit none.
      int closed = 0;
      QObject::connect(&d, &QDialog::finished, [&] { ++closed; });
      d.show();
      d.HostEdit->setText("collector.example");
      d.UserEdit->setText("fleet");
      d.LoggerList->item(0, TUploadDlg::LoggerNameCol)->setText("North");
      d.AddInputBtnClick();
      d.LoggerList->item(1, TUploadDlg::LoggerSNCol)->setText("100002");
      d.LoggerList->item(1, TUploadDlg::LoggerRemarkCol)->setText("new mast");

      // The fault is made after the edits, so only the save meets it.
      SettingsFault broken(fault, dir_.path());
      ASSERT_TRUE(broken.Made());
      d.OkBtnClick(true);
      ASSERT_EQ(ui_.messages.size(), 1);
      EXPECT_TRUE(ui_.messages[0].startsWith("The settings and the station list could not be saved: "))
          << ui_.messages[0].toStdString();
      EXPECT_EQ(closed, 0);
      EXPECT_TRUE(d.isVisible());
      EXPECT_EQ(d.HostEdit->text(), "collector.example");
      EXPECT_EQ(d.UserEdit->text(), "fleet");
      ASSERT_EQ(d.LoggerList->rowCount(), 2);
      EXPECT_EQ(Cell(d, 0, TUploadDlg::LoggerNameCol), "North");
      EXPECT_EQ(Cell(d, 1, TUploadDlg::LoggerSNCol), "100002");
      EXPECT_EQ(Cell(d, 1, TUploadDlg::LoggerRemarkCol), "new mast");

      // With the fault removed, the next save stores everything typed before it, and no further
      // message appears.
      broken.End();
      d.OkBtnClick(true);
      EXPECT_EQ(ui_.messages.size(), 1);
      EXPECT_EQ(closed, 1);
      EXPECT_EQ(d.result(), QDialog::Accepted);
      EXPECT_EQ(Setting(SettingsSection(kind), "SERVER"), "collector.example");
      const QList<QByteArray> lines = ztIniFile(ztPaths::SettingsFile()).ReadSectionValues(section);
      ASSERT_EQ(lines.size(), 2);
      // The edited name "North" is the fourth field, after the index and two empty fields.
      EXPECT_TRUE(lines[0].startsWith("100001=1;\"\";\"\";\"North\";")) << lines[0].constData();
      EXPECT_TRUE(lines[1].startsWith("100002=2;")) << lines[1].constData();
      EXPECT_TRUE(lines[1].contains("\"new mast\"")) << lines[1].constData();
    }
  }
}

// Thousands of stations are checked once as they are loaded, not once per row;
// the rows that cannot be kept are still marked, and edits are still checked.
TEST_F(UploadDlgTest, LongListIsCheckedOnceAndItsRefusalsShow) {
  auto redRows = [](TUploadDlg& d) {
    QList<int> out;
    for (int r = 0; r < d.LoggerList->rowCount(); ++r) {
      if (d.LoggerList->item(r, TUploadDlg::LoggerSNCol)->background().color() == QColor(255, 0, 0)) out << r;
    }
    return out;
  };
  for (ztUploadKind kind : {ztUploadKind::FTP, ztUploadKind::MQTT, ztUploadKind::TCP}) {
    const QByteArray section = StationSection(kind);
    SCOPED_TRACE(section.constData());
    QByteArray text = "[" + section + "]\r\n";
    // S/Ns are 300000 + i. So "301200" at i = 2000 repeats row 1200, and "3[2500" holds a
    // character no key may hold.
    for (int i = 0; i < 3000; ++i) {
      // Row 2000 repeats row 1200; row 2500 holds what no key may hold.
      const QByteArray sn = i == 2000 ? "301200" : i == 2500 ? "3[2500" : QByteArray::number(300000 + i);
      text += sn + "=" + QByteArray::number(i + 1) + ";\"QX-x15\";\"D\";\"Station\";\"\";\"\"\r\n";
    }
    WriteSettings(text);
    TUploadDlg d(nullptr, kind, false);
    ASSERT_EQ(d.LoggerList->rowCount(), 3000);
    EXPECT_EQ(Cell(d, 2999, TUploadDlg::LoggerSNCol), "302999");
    // EntryChecks counts whole-list checks: one for the load, however many rows.
    EXPECT_EQ(d.EntryChecks(), 1);
    EXPECT_EQ(redRows(d), (QList<int>{2000, 2500}));
    // The label shows the first refused row, and row 2000 comes before 2500.
    EXPECT_EQ(d.PublishLab->text(), "Logger S/N 301200 is in the list more than once");

    // 302000 is otherwise unused, so the duplicate is cleared with one more check.
    d.LoggerList->item(2000, TUploadDlg::LoggerSNCol)->setText("302000");
    EXPECT_EQ(d.EntryChecks(), 2);
    EXPECT_EQ(redRows(d), QList<int>{2500});
    EXPECT_EQ(d.PublishLab->text(), "Logger S/N \"3[2500\" holds \"[\", which the settings file cannot store in a name");

    // A move is one change: one check, and the mark goes with the row.
    d.LoggerList->setCurrentCell(2500, TUploadDlg::LoggerSNCol);
    // Row 2500 is current, so the up button moves it to 2499.
    d.upBtnClick();
    EXPECT_EQ(d.EntryChecks(), 3);
    EXPECT_EQ(redRows(d), QList<int>{2499});
    d.downBtnClick();
    EXPECT_EQ(d.EntryChecks(), 4);
    EXPECT_EQ(redRows(d), QList<int>{2500});
  }
}

class UploadDlgPeerTest : public UploadDlgTest {
 protected:
  // One broker with a plain listener serves every test of this fixture.
  static void SetUpTestSuite() {
    broker_ = new Mosquitto;
    ASSERT_TRUE(broker_->Start(nullptr, {Mosquitto::Kind::Plain})) << broker_->Error().toStdString();
  }
  static void TearDownTestSuite() { delete broker_; }
  static Mosquitto* broker_;
};
Mosquitto* UploadDlgPeerTest::broker_ = nullptr;

TEST_F(UploadDlgPeerTest, MqttRunPublishesMarksAndSavesTheCounter) {
  // The stored counter starts at 127.
  WriteSettings("[MQTT]\r\nSEQNR=127\r\n[MQTT_STATIONS]\r\n4001=1;\"QX-x15\";\"D\";\"\";\"\";\"\"\r\n"
                "4002=2;\"QX-x15\";\"D\";\"\";\"\";\"\"\r\n");
  const QString fw = dir_.path() + "/QX-x15LOGGERFWV9.bin";
  const QByteArray data = ztTest::RandomBytes(200000, 4);
  ASSERT_TRUE(ztTest::WriteFile(fw, data));
  Mosquitto::Subscriber subs[2];
  // Each subscriber listens on its logger's topic, ZAVO/<S/N>/fw/set, and is given the firmware
  // file. The test expects exit code 0 from each.
  ASSERT_TRUE(broker_->StartSubscriber(subs[0], "ZAVO/4001/fw/set", fw));
  ASSERT_TRUE(broker_->StartSubscriber(subs[1], "ZAVO/4002/fw/set", fw));

  TMQTTDlg d(nullptr, true);
  ui_.openName = fw;
  d.FileBtnClick();
  d.HostEdit->setText("127.0.0.1");
  d.PortSpin->setValue(broker_->Port(Mosquitto::Kind::Plain));
  d.UserEdit->setText(Mosquitto::kUser);
  d.PswEdit->setText(Mosquitto::kPassword);
  Check(d, 0, TUploadDlg::LoggerSelCol, true);
  Check(d, 1, TUploadDlg::LoggerSelCol, true);
  // A "No" to the abort question keeps the run going.
  ui_.answer = [](const QString& q) { return !q.startsWith("Really want to abort"); };
  d.PublishBtnClick();
  ASSERT_TRUE(d.Running());
  EXPECT_EQ(d.PublishBtn->text(), "Abort");
  // While running, the publish button reads "Abort" and the FTP group is disabled.
  EXPECT_FALSE(d.FTPBox->isEnabled());
  // The second click asks the abort question, which is answered "No".
  d.PublishBtnClick();
  EXPECT_TRUE(d.Running());
  ASSERT_TRUE(RunToIdle(d));
  EXPECT_EQ(d.PublishLab->text(), "Publishing completed!");
  EXPECT_TRUE(Checked(d, 0, TUploadDlg::LoggerPubCol));
  EXPECT_TRUE(Checked(d, 1, TUploadDlg::LoggerPubCol));
  // A published row loses its selection.
  EXPECT_FALSE(Checked(d, 0, TUploadDlg::LoggerSelCol));
  EXPECT_EQ(d.PublishBtn->text(), "Publish");
  for (auto& s : subs) EXPECT_EQ(s.WaitForExit(ztTest::kWaitMs), 0);
  EXPECT_EQ(d.SeqNr(), 3);  // 1 and 2 for the loggers, 3 after the last
  // The run's start saved the counter as it was then.
  EXPECT_EQ(ztIniFile(ztPaths::SettingsFile()).ReadString("MQTT", "SEQNR", ""), "127");
  // The counter reached in the run is stored only by OK.
  d.OkBtnClick(false);
  EXPECT_EQ(ztIniFile(ztPaths::SettingsFile()).ReadString("MQTT", "SEQNR", ""), "3");
}

TEST_F(UploadDlgPeerTest, MqttAbortAndRefusal) {
  const QString fw = dir_.path() + "/QX-x15LOGGERFWV9.bin";
  // A 20 MB file keeps the run going long enough to abort it mid-way.
  ASSERT_TRUE(ztTest::WriteFile(fw, ztTest::RandomBytes(20000000, 4)));
  TMQTTDlg d(nullptr, true);
  ui_.openName = fw;
  d.FileBtnClick();
  d.LoggerList->item(0, TUploadDlg::LoggerModelCol)->setText("QX-x15");
  Check(d, 0, TUploadDlg::LoggerSelCol, true);
  d.HostEdit->setText("127.0.0.1");
  d.PortSpin->setValue(broker_->Port(Mosquitto::Kind::Plain));
  d.UserEdit->setText(Mosquitto::kUser);
  // The wrong password makes the broker refuse the connection with CONNACK code 5. That code's
  // text is shown in a styled label.
  d.PswEdit->setText("wrong");
  d.PublishBtnClick();
  ASSERT_TRUE(RunToIdle(d));
  EXPECT_EQ(d.PublishLab->text(), MqttConnAckText(5, MqttTextStyle::UploadDialog));
  EXPECT_FALSE(d.PublishLab->styleSheet().isEmpty());

  d.PswEdit->setText(Mosquitto::kPassword);
  d.PublishBtnClick();
  // Waits until progress passes 1, so the transfer is under way when it is aborted.
  ASSERT_TRUE(ztTest::WaitUntil([&] { return d.PublishBar->value() > 1; }, ztTest::kWaitMs));
  d.PublishBtnClick();  // "Yes" to the abort question
  EXPECT_FALSE(d.Running());
  EXPECT_EQ(d.PublishLab->text(), "Publishing aborted by user at logger: 99999!");
  // The aborted logger is not marked as published.
  EXPECT_FALSE(Checked(d, 0, TUploadDlg::LoggerPubCol));
  EXPECT_EQ(d.PublishBtn->text(), "Publish");
  EXPECT_TRUE(d.FTPBox->isEnabled());
}

TEST_F(UploadDlgPeerTest, FtpRunStopsAtAMissingDirectory) {
  QTemporaryDir root;
  ASSERT_TRUE(QDir(root.path()).mkpath("site1"));
  ztTest::PeerProcess server;
  const quint16 port = ztTest::FreePort();
  ASSERT_TRUE(server.Start(ztTest::Python3(),
                           {ztTest::PeerScript("ftp_server.py"), QString::number(port), root.path(), "u", "p"}));
  ASSERT_TRUE(ztTest::WaitListening(port, ztTest::kWaitMs));
  // 5001 uses the existing /site1, 5002 the missing /missing, and 5003 the server root.
  WriteSettings("[FTP_STATIONS]\r\n5001=1;\"\";\"\";\"\";\"\";\"\";\"/site1\"\r\n"
                "5002=2;\"\";\"\";\"\";\"\";\"\";\"/missing\"\r\n5003=3;\"\";\"\";\"\";\"\";\"\";\"\"\r\n");
  const QString cfg = dir_.path() + "/site.cfg";
  const QByteArray data = ztTest::RandomBytes(5000, 8);
  ASSERT_TRUE(ztTest::WriteFile(cfg, data));
  TFTPDlg d(nullptr, false);
  ui_.openName = cfg;
  d.FileBtnClick();
  // The port is given inside the host field.
  d.HostEdit->setText(QStringLiteral("127.0.0.1:%1").arg(port));
  d.UserEdit->setText("u");
  d.PswEdit->setText("p");
  d.PassiveBox->setChecked(true);
  for (int r = 0; r < 3; ++r) Check(d, r, TUploadDlg::LoggerSelCol, true);
  d.PublishBtnClick();
  ASSERT_TRUE(RunToIdle(d));
  // The run stops at the first failing logger, so 5003 is never tried.
  EXPECT_EQ(d.PublishLab->text(), "Transfer aborted at logger: 5002!");
  ASSERT_EQ(ui_.messages.size(), 1);
  EXPECT_TRUE(ui_.messages[0].startsWith("Exception: ")) << ui_.messages[0].toStdString();
  EXPECT_TRUE(Checked(d, 0, TUploadDlg::LoggerPubCol));
  EXPECT_FALSE(Checked(d, 1, TUploadDlg::LoggerPubCol));
  // The file is uploaded as ZAVO_<S/N>.cfg into the logger's directory, byte for byte.
  EXPECT_EQ(ztTest::ReadFile(root.path() + "/site1/ZAVO_5001.cfg"), data);
  EXPECT_FALSE(QFile::exists(root.path() + "/ZAVO_5003.cfg"));
  // The folder of the chosen file is stored as CFGPATH.
  EXPECT_EQ(ztIniFile(ztPaths::SettingsFile()).ReadString("PROPERTIES", "CFGPATH", ""), dir_.path().toUtf8());
}
