// The tunnel server dialog offscreen against the Python tunnel server on
// 127.0.0.1: the fields, the connection test and what is (not) saved.
#include "fleet/TunnelServerDlg.h"
#include "fleet/TunnelServerSettings.h"

#include "common/IniFile.h"
#include "common/Md5.h"
#include "common/Paths.h"
#include "common/SecretStore.h"
#include "support/Peer.h"
#include "ui/FieldCheck.h"
#include "ui/UiHost.h"

#include "support/DialogTest.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTcpServer>
#include <QTemporaryDir>

namespace {

// Runs tunnel_server.py on a fresh port with the given script options. Start returns once the peer
// prints LISTENING or the wait ends.
struct TunnelPeer {
  ztTest::PeerProcess proc;
  quint16 port = 0;
  bool Start(const QStringList& script) {
    port = ztTest::FreePort();
    return proc.Start(ztTest::Python3(), QStringList{ztTest::PeerScript("tunnel_server.py"), "--port",
                                                     QString::number(port)} +
                                             script) &&
           ztTest::WaitUntil([&] { return proc.Output().contains("LISTENING"); }, ztTest::kWaitMs);
  }
  // Returns the payload of the first "LOGIN " line in the peer's output, hex-decoded up to the
  // next newline. For example, "LOGIN 4142\n" gives "AB". With no such line, it returns an empty
  // array.
  QByteArray Login() {
    QByteArray out = proc.Output();
    qsizetype at = out.indexOf("LOGIN ");
    if (at < 0) return {};
    // Skips the six characters of "LOGIN ".
    at += 6;
    return QByteArray::fromHex(out.mid(at, out.indexOf('\n', at) - at));
  }
};

class TunnelServerDlgTest : public ztTest::DialogTest {
 protected:
  // Fills the fields, presses OK and lets the test run to its end.
  static void Ok(TTunnerlServerDlg& d, const QString& host, int port, const QString& token) {
    d.HostEdit->setText(host);
    d.TCPSpin->setValue(port);
    d.TokenEdit->setText(token);
    d.OKBtnClick();
    ztTest::WaitUntil([&] { return !d.Testing(); }, ztTest::kWaitMs);
  }
  // The raw bytes, so tests can compare the file byte for byte and search it for a plain token.
  static QByteArray Settings() { return ztTest::ReadFile(ztPaths::SettingsFile()); }
};

// With no settings file, the dialog shows the installation defaults. The token field masks its
// text.
TEST_F(TunnelServerDlgTest, FirstStartShowsTheInstallationDefaults) {
  TTunnerlServerDlg d(nullptr);
  EXPECT_EQ(d.windowTitle(), "Tunnel server - Properties");
  EXPECT_EQ(d.Section(), "SCHEDULER");
  EXPECT_EQ(d.HostEdit->text(), ztPaths::InstallDefault("TUNNELSERVER", ztPaths::kDefaultTunnelServer));
  EXPECT_EQ(d.TCPSpin->value(), 37);
  EXPECT_EQ(d.TokenEdit->text(), "kPortal");
  EXPECT_EQ(d.TokenEdit->echoMode(), QLineEdit::Password);
  EXPECT_TRUE(d.OKBtn->isDefault());
  EXPECT_EQ(d.TCPSpin->maximum(), 65535);
}

TEST_F(TunnelServerDlgTest, StoredValuesPlainAndSealed) {
  // A plain token from an older file still reads; a sealed one opens.
  ASSERT_TRUE(ztTest::WriteFile(ztPaths::SettingsFile(),
                                "[SCHEDULER]\r\nTUNNELSERVER=tunnel.site\r\nTUNNELPORT=4100\r\nTUNNELTOKEN=oldPlain\r\n"));
  // An unsealed value is returned as it stands.
  EXPECT_EQ(ztTunnelServerSettings::Load().token, "oldPlain");
  ztTunnelServerSettings s;
  s.host = "t2.site";
  s.port = 4200;
  s.token = "fresh token";
  QString error;
  ASSERT_TRUE(s.Save(&error)) << error.toStdString();
  const QByteArray stored = ztIniFile(ztPaths::SettingsFile()).ReadString("SCHEDULER", "TUNNELTOKEN", "");
  // Save seals the token, and the plain text appears nowhere in the file.
  EXPECT_TRUE(ztSecretStore::IsSealed(stored));
  EXPECT_FALSE(Settings().contains("fresh token"));
  TTunnerlServerDlg d(nullptr);
  EXPECT_EQ(d.HostEdit->text(), "t2.site");
  EXPECT_EQ(d.TCPSpin->value(), 4200);
  EXPECT_EQ(d.TokenEdit->text(), "fresh token");
  // The status label stays hidden while the token opens without trouble.
  EXPECT_TRUE(d.StatusLab->isHidden());
  // Sealed under a key that is gone: the default stands in, and the user is told.
  ASSERT_TRUE(QFile::remove(ztPaths::SecretKeyFile()));
  // Without the key file, Load keeps the default token. It puts a problem text naming the missing
  // key file's path into tokenProblem, and the dialog shows that text in StatusLab.
  const ztTunnelServerSettings spoilt = ztTunnelServerSettings::Load();
  EXPECT_EQ(spoilt.token, "kPortal");
  EXPECT_TRUE(spoilt.tokenProblem.contains("No secret key file")) << spoilt.tokenProblem.toStdString();
  EXPECT_TRUE(spoilt.tokenProblem.contains(ztPaths::SecretKeyFile()));
  TTunnerlServerDlg told(nullptr);
  EXPECT_EQ(told.TokenEdit->text(), "kPortal");
  EXPECT_FALSE(told.StatusLab->isHidden());
  EXPECT_EQ(told.StatusLab->text(), spoilt.tokenProblem);
}

// Empty or unusable fields turn red; no connection is attempted.
TEST_F(TunnelServerDlgTest, FieldsAreCheckedBeforeAnyConnection) {
  QTcpServer listener;
  // Port 0 lets the system choose the port. The listener only serves to prove that no connection
  // is ever attempted.
  ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, 0));
  const struct {
    const char* name;
    QString host, token;
    bool hostRed, tokenRed, message;
  } cases[] = {
      {"empty host", "", "tok", true, false, false},
      {"empty token", "127.0.0.1", "", false, true, false},
      {"host with a blank", "127.0.0.1 x", "tok", true, false, true},
      {"host with a path", "tunnel.site/x", "tok", true, false, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Cleared per case, since the count of messages is checked.
    ui_.messages.clear();
    TTunnerlServerDlg d(nullptr);
    d.show();
    Ok(d, k.host, listener.serverPort(), k.token);
    EXPECT_EQ(ztField::IsRed(d.HostEdit), k.hostRed);
    EXPECT_EQ(ztField::IsRed(d.TokenEdit), k.tokenRed);
    // Only a malformed host brings a message. An empty field only turns red.
    EXPECT_EQ(ui_.messages.size(), k.message ? 1 : 0);
    EXPECT_TRUE(d.isVisible());
    // A result of 0 means the dialog was neither accepted nor rejected.
    EXPECT_EQ(d.result(), 0);
  }
  // The predicate never holds, so this just runs the event loop for 100 ms. That gives a late
  // connection time to reach the listener before the check.
  ztTest::WaitUntil([] { return false; }, 100);
  EXPECT_FALSE(listener.hasPendingConnections());
  // No case wrote the settings file.
  EXPECT_FALSE(QFile::exists(ztPaths::SettingsFile()));
}

TEST_F(TunnelServerDlgTest, AcknowledgedTestSavesProtected) {
  TunnelPeer s;
  // The peer sends challenge "c7", expects the token "site token", and answers ACK.
  ASSERT_TRUE(s.Start({"--challenge", "c7", "--password", "site token", "--reply", "ACK"}));
  TTunnerlServerDlg d(nullptr);
  d.SetTestLimit(ztTest::kWaitMs);  // the server answers whenever a loaded machine gets to it
  d.show();
  Ok(d, "127.0.0.1", s.port, "site token");
  EXPECT_TRUE(ui_.messages.isEmpty()) << ui_.messages.join('|').toStdString();
  EXPECT_EQ(d.result(), int(QDialog::Accepted));
  // The secure-tunnel login of the test; the token only as the challenge answer.
  EXPECT_EQ(s.Login(), "SN=n/a&NAME=Terminal&CMD=17&SID=&TOKEN=" + Md5Hex("site tokenc7") + "\r\n");
  EXPECT_TRUE(s.proc.Output().contains("AUTH OK"));
  const ztIniFile ini(ztPaths::SettingsFile());
  EXPECT_EQ(ini.ReadString("SCHEDULER", "TUNNELSERVER", ""), "127.0.0.1");
  // The port is stored as decimal text.
  EXPECT_EQ(ini.ReadString("SCHEDULER", "TUNNELPORT", ""), QByteArray::number(s.port));
  EXPECT_TRUE(ztSecretStore::IsSealed(ini.ReadString("SCHEDULER", "TUNNELTOKEN", "")));
  EXPECT_FALSE(Settings().contains("site token"));
  // The sealed token opens again on the next Load.
  EXPECT_EQ(ztTunnelServerSettings::Load().token, "site token");
}

// The test fails in these ways; each shows its message, keeps the dialog
// open and leaves the settings file as it was.
TEST_F(TunnelServerDlgTest, FailedTestsSaveNothing) {
  // A plain-token file. The byte comparisons below show it is never rewritten.
  const QByteArray before = "[SCHEDULER]\r\nTUNNELSERVER=old.site\r\nTUNNELPORT=37\r\nTUNNELTOKEN=oldTok\r\n";
  {
    SCOPED_TRACE("logged in, but no ACK");
    ASSERT_TRUE(ztTest::WriteFile(ztPaths::SettingsFile(), before));
    TunnelPeer s;
    ASSERT_TRUE(s.Start({"--challenge", "c", "--password", "tok", "--reply", "NACK no such token"}));
    TTunnerlServerDlg d(nullptr);
    d.show();
    QElapsedTimer t;
    t.start();
    d.HostEdit->setText("127.0.0.1");
    d.TCPSpin->setValue(s.port);
    d.TokenEdit->setText("tok");
    d.OKBtnClick();
    // OKBtnClick returns while the test runs. Meanwhile OK is disabled and the cursor is busy.
    EXPECT_TRUE(d.Testing());
    EXPECT_FALSE(d.OKBtn->isEnabled());
    EXPECT_EQ(d.cursor().shape(), Qt::BusyCursor);
    ASSERT_TRUE(ztTest::WaitUntil([&] { return !d.Testing(); }, ztTest::kWaitMs));
    // The NACK does not end the wait before its 4 s limit.
    EXPECT_GE(t.elapsed(), 4000);  // the wait for the ACK keeps its limit
    ASSERT_EQ(ui_.messages.size(), 1);
    // Each failure message is a fixed heading, CRLF, an empty line, then the reason; here the
    // reason is the server's reply.
    EXPECT_EQ(ui_.messages[0], "Could not establish a TCP connection!\r\n\nNACK no such token");
    EXPECT_TRUE(d.OKBtn->isEnabled());
    EXPECT_NE(d.cursor().shape(), Qt::BusyCursor);
    EXPECT_TRUE(d.isVisible());
    EXPECT_EQ(Settings(), before);
    // Cancel after the failed test keeps the old values.
    d.CancelBtn->click();
    EXPECT_EQ(d.result(), int(QDialog::Rejected));
    EXPECT_EQ(Settings(), before);
  }
  {
    SCOPED_TRACE("nobody listening");
    ui_.messages.clear();
    // A free port nobody listens on, so the connection is refused.
    const quint16 port = ztTest::FreePort();
    TTunnerlServerDlg d(nullptr);
    Ok(d, "127.0.0.1", port, "tok");
    ASSERT_EQ(ui_.messages.size(), 1);
    EXPECT_EQ(ui_.messages[0], QStringLiteral("Could not establish a TCP connection!\r\n\nFailed to connect to 127.0.0.1 "
                                            "on TCP-port %1: Connection refused")
                                 .arg(port));
    EXPECT_EQ(Settings(), before);
  }
  {
    SCOPED_TRACE("logged in, then nothing at all, or the link closed");
    const struct {
      QStringList script;
      const char* why;
    } quiet[] = {
        {{"--challenge", "c", "--password", "tok"}, "The tunnel server did not answer the login within 4 s."},
        {{"--challenge", "c", "--password", "tok", "--refuse"},
         "The tunnel server closed the connection without answering the login."},
    };
    for (const auto& q : quiet) {
      ui_.messages.clear();
      TunnelPeer s;
      ASSERT_TRUE(s.Start(q.script));
      TTunnerlServerDlg d(nullptr);
      Ok(d, "127.0.0.1", s.port, "tok");
      ASSERT_EQ(ui_.messages.size(), 1);
      EXPECT_EQ(ui_.messages[0], QStringLiteral("Could not establish a TCP connection!\r\n\n") + q.why)
          << ui_.messages[0].toStdString();
      EXPECT_EQ(Settings(), before);
    }
  }
  {
    SCOPED_TRACE("no challenge: the token is not sent");
    ui_.messages.clear();
    TunnelPeer s;
    // The peer sends no challenge, so the dialog must refuse to log in. An empty Login() confirms
    // no LOGIN line went out.
    ASSERT_TRUE(s.Start({"--reply", "ACK"}));
    TTunnerlServerDlg d(nullptr);
    Ok(d, "127.0.0.1", s.port, "tok");
    ASSERT_EQ(ui_.messages.size(), 1);
    EXPECT_EQ(ui_.messages[0], "Could not establish a TCP connection!\r\n\nNo login challenge received: the access "
                             "token is not sent without one!");
    EXPECT_TRUE(s.Login().isEmpty());
    EXPECT_EQ(Settings(), before);
  }
}

// A settings file that cannot be written is told; the dialog stays open.
TEST_F(TunnelServerDlgTest, SaveErrorKeepsTheDialogOpen) {
  // A directory at the file's path makes writing the settings fail after a successful test.
  ASSERT_TRUE(QDir().mkpath(ztPaths::SettingsFile()));  // a folder where the file should be
  TunnelPeer s;
  ASSERT_TRUE(s.Start({"--challenge", "c", "--password", "tok", "--reply", "ACK"}));
  TTunnerlServerDlg d(nullptr);
  d.SetTestLimit(ztTest::kWaitMs);
  d.show();
  Ok(d, "127.0.0.1", s.port, "tok");
  ASSERT_EQ(ui_.messages.size(), 1);
  EXPECT_TRUE(ui_.messages[0].startsWith("The tunnel server settings could not be saved: "))
      << ui_.messages[0].toStdString();
  EXPECT_TRUE(d.isVisible());
  // The failed save leaves the dialog unaccepted.
  EXPECT_NE(d.result(), int(QDialog::Accepted));
}

// Closing the dialog while its test waits ends the test; nothing is saved.
TEST_F(TunnelServerDlgTest, CancelDuringTheTest) {
  TunnelPeer s;
  // WAIT keeps the peer from answering, so the test is still waiting when Cancel is clicked.
  ASSERT_TRUE(s.Start({"--challenge", "c", "--password", "tok", "--reply", "WAIT"}));
  TTunnerlServerDlg d(nullptr);
  d.show();
  d.HostEdit->setText("127.0.0.1");
  d.TCPSpin->setValue(s.port);
  d.TokenEdit->setText("tok");
  d.OKBtnClick();
  // Waiting for the login makes sure Cancel lands during the wait for the reply.
  ASSERT_TRUE(ztTest::WaitUntil([&] { return s.proc.Output().contains("LOGIN"); }, ztTest::kWaitMs));
  d.CancelBtn->click();
  // Cancel ends the test at once, not on a later event.
  EXPECT_FALSE(d.Testing());
  // The peer logs CLOSED when the dialog drops the link.
  EXPECT_TRUE(ztTest::WaitUntil([&] { return s.proc.Output().contains("CLOSED"); }, ztTest::kWaitMs));
  EXPECT_TRUE(ui_.messages.isEmpty());
  EXPECT_FALSE(QFile::exists(ztPaths::SettingsFile()));
}

TEST_F(TunnelServerDlgTest, EntryReportsOk) {
  // execResult sets what the dialog's exec returns. The entry point returns true only for
  // Accepted.
  ui_.execResult = QDialog::Accepted;
  EXPECT_TRUE(ztRunTunnelServerDialog(nullptr));
  ui_.execResult = QDialog::Rejected;
  EXPECT_FALSE(ztRunTunnelServerDialog(nullptr));
}

}  // namespace
