// A session in the main window, over the real serial driver, to a logger
// script on a pty pair: the menus are driven by clicks and keys.
#include "app/ChildFrm.h"
#include "session/ClickNavigator.h"
#include "app/MainFrm.h"
#include "common/IniFile.h"
#include "common/Paths.h"
#include "common/TextUtil.h"
#include "support/Peer.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

namespace {

using ztTest::ReadFile;

// Clicks the character at index in the Terminal page, as the mouse would.
void ClickAt(TChildFrm* s, int screenIndex) {
  s->FlushScreen();
  QPlainTextEdit* memo = s->TerminalMemo();
  QTextCursor c = memo->textCursor();
  c.setPosition(ztClickNavigator::WidgetPosFromScreen(s->Session().Screen().Text(), screenIndex));
  QRect r = memo->cursorRect(c);
  QTest::mouseClick(memo->viewport(), Qt::LeftButton, {}, QPoint(r.right() + 2, r.center().y()));
}

}  // namespace

TEST(SessionEndToEnd, ClicksAndKeysDriveTheLoggerMenus) {
  ztTest::PtyPair pty;
  ASSERT_TRUE(pty.Start());
  QTemporaryDir dir;
  QString log = dir.filePath("logger.log");
  ASSERT_TRUE(ztIniFile(ztPaths::SettingsFile()).WriteString("SERIALPORTS", "COM250", QFile::encodeName(pty.B())));

  TMainFrm main;
  // The start-up step would open the last-connection file, which this session
  // writes, as a second session on the same port.
  for (QTimer* t : main.findChildren<QTimer*>(Qt::FindDirectChildrenOnly)) t->stop();
  main.show();
  ztSessionSettings settings({"TYPE=COM", "COMPORT=250", "BAUDRATE=19200", "F1NAME=Status", "F1DATA=<01>S<04>"});
  auto* s = qobject_cast<TChildFrm*>(main.CreateSession(QString(), false, &settings));
  ASSERT_NE(s, nullptr);
  // The logger speaks only once the session holds the port: opening the port
  // discards whatever arrived before, a greeting included.
  ASSERT_TRUE(ztTest::WaitUntil([&] { return s->IsConnected(); }, ztTest::kWaitMs)) << s->ErrorText().toStdString();
  EXPECT_EQ(s->StatusText(), "COM250,19200 [CONNECTED]");
  ztTest::PeerProcess logger;
  ASSERT_TRUE(logger.Start(ztTest::Python3(),
                           {ztTest::PeerScript("menu_logger.py"), "--device", pty.A(), "--log", log}));
  ASSERT_TRUE(ztTest::WaitUntil([&] { return s->Session().Screen().Text().contains("Select: "); }, ztTest::kWaitMs)) << s->ErrorText().toStdString();
  // The CR the session sends on connecting may reach the logger or be
  // discarded by its own line set-up; the clicks' bytes follow it.
  const QByteArray before = ReadFile(log);
  ASSERT_TRUE(before.isEmpty() || before == "\r") << before.toHex().constData();

  // A click on the digit of "[3] Status" sends "3"; the logger shows its next screen.
  int at = int(s->Session().Screen().Text().indexOf("[3]")) + 1;
  ClickAt(s, at);
  ASSERT_TRUE(ztTest::WaitUntil([&] { return s->Session().Screen().Text().contains("Battery 12.6 V"); }, ztTest::kWaitMs))
      << s->Session().Screen().Text().toStdString();
  EXPECT_FALSE(s->Session().Screen().Text().contains("Main menu"));  // the form feed cleared the screen
  EXPECT_EQ(ReadFile(log), before + "3");

  // "Press any key": any click sends CR, and the logger returns to its menu.
  ClickAt(s, 5);
  ASSERT_TRUE(ztTest::WaitUntil([&] { return s->Session().Screen().Text().contains("Main menu"); }, ztTest::kWaitMs));
  EXPECT_EQ(ReadFile(log), before + "3\r");

  // A disabled item sends nothing; an option key is sent alone.
  ClickAt(s, int(s->Session().Screen().Text().indexOf("[-]")) + 1);
  QTest::keyClick(s->TerminalMemo(), Qt::Key_2);
  ASSERT_TRUE(ztTest::WaitUntil([&] { return s->Session().Screen().Text().contains("Choose yes/no"); }, ztTest::kWaitMs));
  ClickAt(s, int(s->Session().Screen().Text().indexOf("b = off")));
  ASSERT_TRUE(ztTest::WaitUntil([&] { return s->Session().Screen().Text().contains("Mode set to b"); }, ztTest::kWaitMs));
  ClickAt(s, int(s->Session().Screen().Text().indexOf("yes/no")) + 1);
  ASSERT_TRUE(ztTest::WaitUntil([&] { return s->Session().Screen().Text().contains("Main menu"); }, ztTest::kWaitMs));
  EXPECT_EQ(ReadFile(log), before + "3\r2by");

  // Function key F1 and the toolbar's configuration menu reach the logger unchanged.
  main.FunctionKeyPressed(1);
  s->Driver()->Flush();
  s->ShowConfigMenu();
  ASSERT_TRUE(ztTest::WaitUntil([&] { return ReadFile(log).endsWith("\x01M\x04"); }, ztTest::kWaitMs));
  EXPECT_EQ(ReadFile(log), before + "3\r2by\x01S\x04\x01M\x04");
}
