// The FTP upload window while the server holds back its final reply: the run
// goes on behind the window and the user's Abort ends it.
#include "UploadDlgTestBase.h"
#include "fleet/UploadDlg.h"

#include "support/Peer.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>

using FtpUploadDlgTest = UploadDlgTestBase;

TEST_F(FtpUploadDlgTest, AbortWhileTheServerHoldsBackItsReply) {
  QTemporaryDir root;
  ztTest::PeerProcess server;
  const quint16 port = ztTest::FreePort();
  // The --no-confirm flag makes the peer withhold its reply to each finished file, so the upload
  // to the first logger cannot complete.
  ASSERT_TRUE(server.Start(ztTest::Python3(), {ztTest::PeerScript("ftp_server.py"), QString::number(port),
                                               root.path(), "u", "p", "--no-confirm"}));
  ASSERT_TRUE(ztTest::WaitListening(port, ztTest::kWaitMs));
  // Two FTP stations, 5001 and 5002, become rows 0 and 1 of the logger list, and both rows are
  // ticked below.
  WriteSettings("[FTP_STATIONS]\r\n5001=1;\"\";\"\";\"\";\"\";\"\";\"\"\r\n5002=2;\"\";\"\";\"\";\"\";\"\";\"\"\r\n");
  const QString cfg = dir_.path() + "/site.cfg";
  ASSERT_TRUE(ztTest::WriteFile(cfg, ztTest::RandomBytes(50000, 9)));
  TFTPDlg d(nullptr, false);
  // The open-file answer is set before FileBtnClick, so the click loads that random 50000-byte
  // file.
  ui_.openName = cfg;
  d.FileBtnClick();
  d.HostEdit->setText(QStringLiteral("127.0.0.1:%1").arg(port));
  d.UserEdit->setText("u");
  d.PswEdit->setText("p");
  Check(d, 0, TUploadDlg::LoggerSelCol, true);
  Check(d, 1, TUploadDlg::LoggerSelCol, true);
  d.PublishBtnClick();
  // Seeing completed=1 means the server has the whole first file but holds back its reply, so the
  // window is mid-transfer here.
  ASSERT_TRUE(ztTest::WaitUntil([&] { return server.Output().contains("completed=1"); }, ztTest::kWaitMs))
      << server.Output().constData();
  EXPECT_TRUE(d.Running());
  EXPECT_EQ(d.PublishLab->text(), "Transferring...");
  EXPECT_EQ(d.PublishBtn->text(), "Abort");

  d.PublishBtnClick();  // "Yes" to the abort question
  EXPECT_TRUE(ui_.questions.contains("Really want to abort transferring?"));
  EXPECT_FALSE(d.Running());
  EXPECT_EQ(d.PublishLab->text(), "Transfer aborted by user at logger: 5001!");
  // The run stopped at logger 5001 in row 0, whose reply never came, so its published mark stays
  // unticked.
  EXPECT_FALSE(Checked(d, 0, TUploadDlg::LoggerPubCol));
  EXPECT_EQ(d.PublishBtn->text(), "Upload");
  // The server logging its session as closed shows the abort also dropped the held connection.
  ASSERT_TRUE(ztTest::WaitUntil([&] { return server.Output().contains("FTP session closed"); }, ztTest::kWaitMs));
}
