// The TCP upload window offscreen: its form, its settings and whole runs
// against the Python data collector on 127.0.0.1.
#include "UploadDlgTestBase.h"
#include "fleet/UploadDlg.h"

#include "common/IniFile.h"
#include "common/Paths.h"
#include "support/Collector.h"
#include "support/Peer.h"
#include "ui/FieldCheck.h"
#include "ui/UiHost.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QFile>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTcpServer>
#include <QTemporaryDir>

#include <functional>

using ztTest::Collector;

namespace {

class TcpUploadDlgTest : public UploadDlgTestBase {
 protected:
  // A window with its file chosen, pointed at the collector, all rows selected.
  void Prepare(TTCPDlg& d, const QString& file, const Collector& c, const QString& password = Collector::kPassword) {
    // FileBtnClick takes its file name from ui_.openName, so the name has to be set before the
    // click.
    ui_.openName = file;
    d.FileBtnClick();
    d.HostEdit->setText("127.0.0.1");
    // The port comes from the running collector instead of the window's default of 37.
    d.PortSpin->setValue(c.Port());
    d.UserEdit->setText("fleet");
    d.PswEdit->setText(password);
    // The rows come from the TCP_STATIONS settings read when the window was built. Ticking every
    // row makes a run target all of them.
    for (int r = 0; r < d.LoggerList->rowCount(); ++r) Check(d, r, TUploadDlg::LoggerSelCol, true);
  }
};

// The first window saves its form on OK, and the later windows read it back. Both the form and the
// AES choice therefore survive from one window to the next.
TEST_F(TcpUploadDlgTest, FormFollowsTheModeAndKeepsItsSettings) {
  {
    // Judging by the titles checked below, true builds the firmware window and false builds the
    // configuration window.
    TTCPDlg d(nullptr, true);
    EXPECT_EQ(d.windowTitle(), "Remote FW upgrade by TCP");
    EXPECT_EQ(d.LoggersBox->title(), " Select data loggers to publish the FW file to ");
    EXPECT_EQ(d.FTPBox->title(), "Data collector settings ");
    EXPECT_EQ(d.HostLab->text(), "TCP server address");
    EXPECT_EQ(d.PublishBtn->text(), "Upload");
    EXPECT_EQ(d.LoggerList->columnCount(), 8);
    EXPECT_EQ(d.LoggerList->horizontalHeaderItem(TUploadDlg::LoggerPubCol)->text(), "Transferred");
    // 37 is the port shown when no TCP settings have been saved yet.
    EXPECT_EQ(d.PortSpin->value(), 37);
    // Firmware goes plain: no encryption box, and AES is neither read nor written.
    EXPECT_TRUE(d.TLSBox->isHidden());
    EXPECT_FALSE(d.TLSBox->isChecked());
    EXPECT_TRUE(d.CertBtn->isHidden());
    // With no TCP_STATIONS saved, the list holds a single placeholder row.
    ASSERT_EQ(d.LoggerList->rowCount(), 1);
    EXPECT_EQ(d.LoggerList->item(0, TUploadDlg::LoggerNameCol)->text(), "Your station name");
    d.HostEdit->setText("collector.example");
    d.UserEdit->setText("fleet");
    d.PswEdit->setText("never stored");
    d.LoggerList->item(0, TUploadDlg::LoggerSNCol)->setText(" 4001 ");
    // OK stores the form. The closing brace then destroys the window before the settings are read.
    d.OkBtnClick(false);
  }
  EXPECT_EQ(Setting("TCP", "SERVER"), "collector.example");
  EXPECT_EQ(Setting("TCP", "TCPPORT"), "37");
  EXPECT_EQ(Setting("TCP", "USR"), "fleet");
  EXPECT_EQ(Setting("TCP", "AES"), "<none>");
  EXPECT_EQ(Setting("TCP", "TLS"), "<none>");
  EXPECT_EQ(Setting("TCP", "ROOTCRT"), "<none>");
  // Blanks around a serial number cannot stay in a key name; the row stays.
  EXPECT_EQ(Setting("TCP_STATIONS", "4001"), "1;\"\";\"\";\"Your station name\";\"Your station class\";\"\"");
  // The search covers the whole settings file, not only the TCP section.
  EXPECT_FALSE(ztTest::ReadFile(ztPaths::SettingsFile()).contains("never stored"));

  {
    TTCPDlg d(nullptr, false);
    EXPECT_EQ(d.windowTitle(), "Remote configuration update by TCP");
    EXPECT_EQ(d.TLSBox->text(), "Use encryption");
    EXPECT_FALSE(d.TLSBox->isHidden());
    EXPECT_TRUE(d.TLSBox->isChecked());  // AES missing: on
    // The serial comes back trimmed, matching the key saved above.
    EXPECT_EQ(d.LoggerList->item(0, TUploadDlg::LoggerSNCol)->text(), "4001");
    // Unticking encryption and pressing OK writes AES=0, which the third window then reads back as
    // unticked.
    d.TLSBox->setChecked(false);
    d.OkBtnClick(false);
  }
  EXPECT_EQ(Setting("TCP", "AES"), "0");
  TTCPDlg d(nullptr, false);
  EXPECT_FALSE(d.TLSBox->isChecked());
}

// There are three stations, one of them written with blanks around its serial. Each must end up
// holding exactly the bytes of the file at the collector.
TEST_F(TcpUploadDlgTest, ConfigurationRunReachesEveryLogger) {
  Collector c;
  ASSERT_TRUE(c.Start());
  WriteSettings("[TCP_STATIONS]\r\n4001=1;\"QX-x15\";\"D\";\"\";\"\";\"\"\r\n 4002 =2;\"QX-x15\";\"D\";\"\";\"\";\"\"\r\n"
                "4003=3;\"QX-x15\";\"D\";\"\";\"\";\"\"\r\n");
  const QString cfg = dir_.path() + "/site.cfg";
  const QByteArray data = ztTest::RandomBytes(20000, 5);
  ASSERT_TRUE(ztTest::WriteFile(cfg, data));
  TTCPDlg d(nullptr, false);
  Prepare(d, cfg, c);
  ASSERT_EQ(d.LoggerList->rowCount(), 3);
  // The click first asks for confirmation. The UI host says yes, which is why a run is under way
  // right after.
  d.PublishBtnClick();
  ASSERT_EQ(ui_.questions.size(), 1);
  EXPECT_TRUE(ui_.questions[0].startsWith("Really want to upload " + cfg +
                                          "\r\nTransferring a wrong file might cause data loggers to mal function!"));
  ASSERT_TRUE(d.Running());
  // While a run goes on, the same button aborts it and the collector settings are locked.
  EXPECT_EQ(d.PublishBtn->text(), "Abort");
  EXPECT_FALSE(d.FTPBox->isEnabled());
  QStringList texts;
  // Each poll of the wait samples the status label and records every change. This lets the passing
  // "Transferring..." text be checked after the run has ended.
  ztTest::WaitUntil(
      [&] {
        // texts.value(-1) yields an empty string on the first pass, so the first label text is
        // always recorded.
        if (texts.value(texts.size() - 1) != d.PublishLab->text()) texts << d.PublishLab->text();
        return !d.Running();
      },
      ztTest::kWaitMs);
  ASSERT_FALSE(d.Running());
  EXPECT_EQ(d.PublishLab->text(), "Transfer completed!");
  EXPECT_FALSE(Red(d.PublishLab));
  EXPECT_TRUE(texts.contains("Transferring...")) << texts.join('|').toStdString();
  for (int r = 0; r < 3; ++r) {
    // A delivered row gets its Transferred mark and loses its selection.
    EXPECT_TRUE(Checked(d, r, TUploadDlg::LoggerPubCol)) << r;
    EXPECT_FALSE(Checked(d, r, TUploadDlg::LoggerSelCol)) << r;
  }
  EXPECT_EQ(d.PublishBtn->text(), "Upload");
  EXPECT_TRUE(d.FTPBox->isEnabled());
  for (const char* sn : {"4001", "4002", "4003"}) EXPECT_EQ(c.Stored(sn, "site.cfg"), data) << sn;
  // The run's start saved the settings, the password not.
  EXPECT_EQ(Setting("TCP", "SERVER"), "127.0.0.1");
  EXPECT_EQ(Setting("TCP", "AES"), "1");
  // CFGPATH holds the folder of the chosen file, not the file itself.
  EXPECT_EQ(Setting("PROPERTIES", "CFGPATH"), dir_.path().toUtf8());
  EXPECT_FALSE(ztTest::ReadFile(ztPaths::SettingsFile()).contains(Collector::kPassword));
}

TEST_F(TcpUploadDlgTest, BrokenLinkAndAbort) {
  const QString fw = dir_.path() + "/QX-x15LOGGERFWV3.bin";
  ASSERT_TRUE(ztTest::WriteFile(fw, ztTest::RandomBytes(30000, 6)));
  WriteSettings("[TCP_STATIONS]\r\n4001=1;\"QX-x15\";\"D\";\"\";\"\";\"\"\r\n4002=2;\"QX-x15\";\"D\";\"\";\"\";\"\"\r\n");
  {
    SCOPED_TRACE("closed after the last piece");
    Collector c;
    // With "close", the collector drops the link after the last piece, so the run fails at the
    // first logger and raises one message box.
    ASSERT_TRUE(c.Start("close"));
    TTCPDlg d(nullptr, true);
    Prepare(d, fw, c);
    d.PublishBtnClick();
    ASSERT_TRUE(RunToIdle(d));
    EXPECT_EQ(d.PublishLab->text(), "Transfer aborted by server at logger: 4001!");
    EXPECT_TRUE(Red(d.PublishLab));
    ASSERT_EQ(ui_.messages.size(), 1);
    EXPECT_EQ(ui_.messages[0], "The targeted data collector might no support background file tranfer!");
    // The failed logger gets no Transferred mark and keeps its selection.
    EXPECT_FALSE(Checked(d, 0, TUploadDlg::LoggerPubCol));
    EXPECT_TRUE(Checked(d, 0, TUploadDlg::LoggerSelCol));
    EXPECT_EQ(d.PublishBtn->text(), "Upload");
  }
  {
    SCOPED_TRACE("never an acknowledgement, then the operator aborts");
    ui_.messages.clear();
    Collector c;
    // With "none", no acknowledgement ever comes, so the run stays in its wait with a busy cursor.
    ASSERT_TRUE(c.Start("none"));
    TTCPDlg d(nullptr, true);
    Prepare(d, fw, c);
    d.PublishBtnClick();
    ASSERT_TRUE(ztTest::WaitUntil([&] { return d.PublishLab->text() == "Waiting for acknowlegde..."; }, ztTest::kWaitMs));
    EXPECT_EQ(d.cursor().shape(), Qt::BusyCursor);
    // The condition never holds, so this only lets 300 ms pass while the run keeps waiting.
    ztTest::WaitUntil([] { return false; }, 300);
    EXPECT_TRUE(d.Running());
    EXPECT_FALSE(Checked(d, 0, TUploadDlg::LoggerPubCol));
    // The abort happens within the click itself, which is why Running() is already false on the
    // next line.
    d.PublishBtnClick();  // "Yes" to the abort question
    EXPECT_FALSE(d.Running());
    EXPECT_EQ(ui_.questions.last(), "Really want to abort transferring?");
    EXPECT_EQ(d.PublishLab->text(), "Transfer aborted by user at logger: 4001!");
    EXPECT_NE(d.cursor().shape(), Qt::BusyCursor);
    // Aborting closes the link, which the collector logs as CLOSED.
    EXPECT_TRUE(c.Saw("CLOSED"));
    // A user abort raises no message box, unlike the server-side failure above.
    EXPECT_TRUE(ui_.messages.isEmpty());
  }
}

// What is refused before any connection is made, and a probe that fails.
TEST_F(TcpUploadDlgTest, StartChecksAndProbeFailure) {
  // The listener takes a free local port. Any connection from the refused starts below would show
  // up as a pending connection.
  QTcpServer listener;  // would see any connection attempt
  ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, 0));
  const QString good = dir_.path() + "/site.cfg";
  const QString amp = dir_.path() + "/a&b.cfg";
  ASSERT_TRUE(ztTest::WriteFile(good, "cfg"));
  ASSERT_TRUE(ztTest::WriteFile(amp, "cfg"));
  // Each case spoils exactly one field, and red returns the widget that must be marked red for it.
  const struct {
    const char* name;
    QString file, host, password;
    std::function<QWidget*(TTCPDlg&)> red;
  } cases[] = {
      {"file name with &", amp, "127.0.0.1", "pw", [](TTCPDlg& d) -> QWidget* { return d.FileEdit; }},
      {"host with a port", good, "127.0.0.1:37", "pw", [](TTCPDlg& d) -> QWidget* { return d.HostEdit; }},
      {"password with =", good, "127.0.0.1", "a=b", [](TTCPDlg& d) -> QWidget* { return d.PswEdit; }},
  };
  // Each start must be refused with exactly one message and no confirmation question.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ui_.messages.clear();
    ui_.questions.clear();
    TTCPDlg d(nullptr, false);
    ui_.openName = k.file;
    d.FileBtnClick();
    d.HostEdit->setText(k.host);
    d.PortSpin->setValue(listener.serverPort());
    d.UserEdit->setText("u");
    d.PswEdit->setText(k.password);
    Check(d, 0, TUploadDlg::LoggerSelCol, true);
    d.PublishBtnClick();
    EXPECT_FALSE(d.Running());
    EXPECT_TRUE(ztField::IsRed(k.red(d)));
    EXPECT_EQ(ui_.messages.size(), 1);
    EXPECT_TRUE(ui_.questions.isEmpty());
  }
  // Any stray connection attempt gets 100 ms to reach the listener before the check.
  ztTest::WaitUntil([] { return false; }, 100);
  EXPECT_FALSE(listener.hasPendingConnections());

  // Nobody listens: the probe ends red and the window stays idle.
  const quint16 port = listener.serverPort();
  // Closing the listener leaves its port without a listener, so the probe is refused.
  listener.close();
  TTCPDlg d(nullptr, false);
  ui_.openName = good;
  d.FileBtnClick();
  d.HostEdit->setText("127.0.0.1");
  d.PortSpin->setValue(port);
  d.UserEdit->setText("u");
  d.PswEdit->setText("pw");
  Check(d, 0, TUploadDlg::LoggerSelCol, true);
  d.PublishBtnClick();
  // RunToIdle waits for the probe to end; the window then reports the failure in red without
  // starting a transfer.
  ASSERT_TRUE(RunToIdle(d));
  EXPECT_TRUE(d.PublishLab->text().startsWith("Could not establish a TCP connection!"))
      << d.PublishLab->text().toStdString();
  EXPECT_TRUE(Red(d.PublishLab));
  EXPECT_EQ(Setting("TCP", "SERVER"), "<none>");  // settings are saved only once the probe passed
}

}  // namespace
