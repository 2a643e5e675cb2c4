/*
 * Tests the TCP connection properties dialog against a session settings object and the shared
 * settings file named by ztPaths::SettingsFile. Each test starts with that file removed, builds
 * the dialog from given lines, sets its fields and calls the OK or Cancel handler directly. It
 * then checks the session lines, which fields are red and the file's text. An accepted OK writes
 * the values to the session and to a TYPE_TCP section of the file, leaving the password out of the
 * file; a refused OK or Cancel changes neither.
 */
#include "app/TCPPropDlg.h"

#include "ui/FieldCheck.h"
#include "ui/MessageSink.h"
#include "ui/SelectLoggersDlg.h"
#include "common/IniFile.h"
#include "common/Paths.h"

#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <gtest/gtest.h>

namespace {

// Returns the file's bytes, or an empty array when it cannot be opened, as after SetUp removed it.
QByteArray SettingsText() {
  QFile f(ztPaths::SettingsFile());
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Collects messages instead of showing them, so a test can compare the exact text a dialog
// reports.
struct RecordingSink : ztMessageSink {
  void ShowMessage(QWidget*, const QString& text) override { shown.append(text); }
  QStringList shown;
};

class TCPPropDlgTest : public ::testing::Test {
 protected:
  // Removing the file gives each test a known start and lets a test assert that the file was never
  // created.
  void SetUp() override { QFile::remove(ztPaths::SettingsFile()); }
};

TEST_F(TCPPropDlgTest, EmptySettingsGiveDefaultsAndOkWritesThem) {
  ztSessionSettings s;
  TTCPPropDlg dlg(nullptr, s);
  EXPECT_EQ(dlg.windowTitle(), "TCP-socket - Properties");
  EXPECT_EQ(dlg.LinkCB->text(), "Link to remote logger ");
  EXPECT_EQ(dlg.SNLab->text(), "Logger S/N or Name .");
  EXPECT_EQ(dlg.HostEdit->text(), "127.0.0.1");
  EXPECT_EQ(dlg.TCPSpin->value(), 37);
  EXPECT_FALSE(dlg.LinkCB->isChecked());
  for (QWidget* w : {static_cast<QWidget*>(dlg.SNEdit), static_cast<QWidget*>(dlg.LoggersBtn),
                     static_cast<QWidget*>(dlg.UsrEdit), static_cast<QWidget*>(dlg.PswEdit),
                     static_cast<QWidget*>(dlg.AESBox), static_cast<QWidget*>(dlg.CredLab)}) {
    EXPECT_FALSE(w->isEnabled());
  }
  EXPECT_TRUE(dlg.AESBox->isChecked());  // AES missing means encrypted
  EXPECT_EQ(dlg.PswEdit->echoMode(), QLineEdit::Password);

  dlg.OKBtnClick();
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  // The session gains TYPE first, then the defaults. The file holds the same keys in a TYPE_TCP
  // section with CRLF line ends.
  EXPECT_EQ(s.Lines(), (QList<QByteArray>{"TYPE=TCP", "SERVER=127.0.0.1", "TCPPORT=37", "AES=128"}));
  EXPECT_EQ(SettingsText(), "[TYPE_TCP]\r\nTYPE=TCP\r\nSERVER=127.0.0.1\r\nTCPPORT=37\r\nAES=128\r\n");
}

TEST_F(TCPPropDlgTest, LinkedSessionKeepsPasswordInSessionOnly) {
  // A stale PSW in the file lets the test check that OK drops it there while the session keeps its
  // own password.
  ztIniFile(ztPaths::SettingsFile()).WriteString("TYPE_TCP", "PSW", "old");
  // An SN entry makes the link box start checked, which enables the link fields.
  ztSessionSettings s({"SERVER=tunnel.example", "TCPPORT=4000", "SN=123456", "USR=bob", "PSW=pw", "AES=0"});
  TTCPPropDlg dlg(nullptr, s);
  EXPECT_EQ(dlg.HostEdit->text(), "tunnel.example");
  EXPECT_EQ(dlg.TCPSpin->value(), 4000);
  EXPECT_TRUE(dlg.LinkCB->isChecked());
  EXPECT_TRUE(dlg.SNEdit->isEnabled());
  EXPECT_EQ(dlg.SNEdit->text(), "123456");
  EXPECT_EQ(dlg.UsrEdit->text(), "bob");
  EXPECT_EQ(dlg.PswEdit->text(), "pw");
  EXPECT_FALSE(dlg.AESBox->isChecked());

  dlg.AESBox->setChecked(true);
  dlg.OKBtnClick();
  ASSERT_EQ(dlg.result(), QDialog::Accepted);
  // Existing lines keep their order, AES changes in place from 0 to 128, and TYPE, absent before,
  // is appended. The file copy has every key except PSW.
  EXPECT_EQ(s.Lines(), (QList<QByteArray>{"SERVER=tunnel.example", "TCPPORT=4000", "SN=123456", "USR=bob", "PSW=pw",
                                          "AES=128", "TYPE=TCP"}));
  EXPECT_EQ(SettingsText(),
            "[TYPE_TCP]\r\nSERVER=tunnel.example\r\nTCPPORT=4000\r\nSN=123456\r\nUSR=bob\r\nAES=128\r\n"
            "TYPE=TCP\r\n");
}

// The SN entry makes the link start checked, so one click turns it off and disables the credential
// fields.
TEST_F(TCPPropDlgTest, UncheckedLinkDropsSerialButKeepsCredentials) {
  ztSessionSettings s({"SN=123456"});
  TTCPPropDlg dlg(nullptr, s);
  dlg.LinkCB->click();
  EXPECT_FALSE(dlg.LinkCB->isChecked());
  EXPECT_FALSE(dlg.UsrEdit->isEnabled());
  dlg.UsrEdit->setText("eve");
  dlg.PswEdit->setText("x");
  dlg.AESBox->setChecked(false);
  dlg.OKBtnClick();
  ASSERT_EQ(dlg.result(), QDialog::Accepted);
  // With the link off, SN leaves both the session and the file. User, password and AES=0 are still
  // stored in the session, though their fields are disabled.
  EXPECT_FALSE(s.Has("SN"));
  EXPECT_EQ(s.Value("USR"), "eve");
  EXPECT_EQ(s.Value("PSW"), "x");
  EXPECT_EQ(s.Value("AES"), "0");
  ztIniFile ini(ztPaths::SettingsFile());
  EXPECT_FALSE(ini.ValueExists("TYPE_TCP", "SN"));
  EXPECT_FALSE(ini.ValueExists("TYPE_TCP", "PSW"));
}

TEST_F(TCPPropDlgTest, InvalidFieldsTurnRedAndChangeNothing) {
  struct Case {
    const char* name;
    QString host, sn, usr, psw;
    bool link;
    int red;  // 0 host, 1 sn, 2 usr, 3 psw
  };
  // Each case has exactly one bad field. An empty host and a link without a serial number are
  // refused. A line break in any field is refused too, since it would start a line of its own.
  const QList<Case> cases = {
      {"empty host", "", "", "", "", false, 0},
      {"host with a line break", "a\nSN=1", "", "", "", false, 0},
      {"link without serial number", "h", "", "", "", true, 1},
      {"serial number with a line break", "h", "123456\r\nX=1", "", "", true, 1},
      {"user with a line break", "h", "", "u\nTYPE=COM", "", false, 2},
      {"password with a line break", "h", "", "", "p\r", false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ztSessionSettings s({"SERVER=keep"});
    TTCPPropDlg dlg(nullptr, s);
    dlg.HostEdit->setText(c.host);
    dlg.LinkCB->setChecked(c.link);
    dlg.SNEdit->setText(c.sn);
    dlg.UsrEdit->setText(c.usr);
    dlg.PswEdit->setText(c.psw);
    dlg.OKBtnClick();
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
    const QList<QLineEdit*> edits = {dlg.HostEdit, dlg.SNEdit, dlg.UsrEdit, dlg.PswEdit};
    // Only the field named by red may be marked; every other edit must stay unmarked.
    for (int i = 0; i < edits.size(); ++i) EXPECT_EQ(ztField::IsRed(edits[i]), i == c.red) << i;
    // A refused OK must leave the session lines alone and must not create the settings file.
    EXPECT_EQ(s.Lines(), QList<QByteArray>{"SERVER=keep"});
    EXPECT_FALSE(QFile::exists(ztPaths::SettingsFile()));
  }
}

TEST_F(TCPPropDlgTest, CancelChangesNothing) {
  ztSessionSettings s({"SERVER=keep", "PSW=pw"});
  TTCPPropDlg dlg(nullptr, s);
  dlg.HostEdit->setText("other");
  dlg.LinkCB->click();
  dlg.SNEdit->setText("222222");
  dlg.CancelBtn->click();
  EXPECT_EQ(dlg.result(), QDialog::Rejected);
  EXPECT_EQ(s.Lines(), (QList<QByteArray>{"SERVER=keep", "PSW=pw"}));
  EXPECT_FALSE(QFile::exists(ztPaths::SettingsFile()));
}

TEST_F(TCPPropDlgTest, LoggerChosenFromStationListFillsSerialNumber) {
  ztIniFile ini(ztPaths::SettingsFile());
  // One station has a numeric key and one has "abc", which the selection dialog refuses as a
  // serial number.
  ini.WriteString("TCP_STATIONS", "345678", R"(1;"";"";"Hill";"";"";"")");
  ini.WriteString("TCP_STATIONS", "abc", R"(2;"";"";"Bad";"";"";"")");
  ztSessionSettings s({"SN=111111"});
  TTCPPropDlg dlg(nullptr, s);
  RecordingSink sink;
  int row = 0;
  // Runs the real selection dialog without its modal loop.
  dlg.SetLoggerPicker([&](QWidget* owner, QString& sn) {
    // The picker receives the serial field's current text by reference; after an accepted pick the
    // test expects the chosen key in SNEdit.
    EXPECT_EQ(sn, "111111");
    TSelectLoggersDlg pick(owner, nullptr, "TCP_STATIONS", sn);
    pick.SetMessageSink(&sink);
    pick.LoggerList->setCurrentCell(row, 0);
    pick.OkBtnClick();
    // A refused OK leaves the selection dialog open, so it is rejected here as a user's Cancel
    // would.
    if (pick.result() != QDialog::Accepted) pick.reject();
  });

  // A refused choice followed by Cancel leaves the field as it was.
  row = 1;
  dlg.LoggersBtnClick();
  // The refusal message names the key exactly as it appears in the station list.
  EXPECT_EQ(sink.shown, QStringList{"abc is not a valid S/N"});
  EXPECT_EQ(dlg.SNEdit->text(), "111111");

  row = 0;
  dlg.LoggersBtnClick();
  EXPECT_EQ(dlg.SNEdit->text(), "345678");
  EXPECT_TRUE(s.Lines() == QList<QByteArray>{"SN=111111"});  // only OK changes the session
}

}  // namespace
