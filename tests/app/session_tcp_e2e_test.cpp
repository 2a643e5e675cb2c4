// TCP sessions in the main window, end to end: the real window and its
// timers, the real TCP driver and real peers on loopback (the menu logger,
// the tunnel server, lrzsz behind socat, a socat redirect client).
#include "app/ChildFrm.h"
#include "app/MainFrm.h"
#include "ui/UiHost.h"
#include "common/Paths.h"
#include "support/Peer.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QDir>
#include <QFile>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

namespace {

using ztTest::RandomBytes;
using ztTest::ReadFile;
using ztTest::WaitListening;

// Answers the main window's questions as a test script says.
class ScriptedUi : public ztUiHost {
 public:
  QStringList messages;
  QString folder;  // the folder chooser's answer
  QString file;    // the file chooser's answer
  int saveAnswer = 1;  // "not saved yet": no
  void Information(QWidget*, const QString& t) override { messages.append(t); }
  void Error(QWidget*, const QString& t) override { messages.append(t); }
  int AskYesNoCancel(QWidget*, const QString&) override { return saveAnswer; }
  int Exec(QDialog*) override { return ++dialogs, 0; }  // never modal in a test
  int dialogs = 0;
  QString FolderName(QWidget*, const QString&, const QString&) override { return folder; }
  QString OpenFileName(QWidget*, const QString&, const QString&, const QString&) override { return file; }
};

struct TcpSessionTest : ::testing::Test {
  ScriptedUi ui;
  ztUiHost* previousUi = nullptr;
  void SetUp() override {
    previousUi = &ztUi();
    ztSetUi(&ui);
  }
  void TearDown() override { ztSetUi(previousUi); }

  // A session in the main window with the given settings; null when the
  // window did not come up.
  TChildFrm* Open(TMainFrm& main, const QList<QByteArray>& lines) {
    ztSessionSettings settings(lines);
    return qobject_cast<TChildFrm*>(main.CreateSession(QString(), false, &settings));
  }

  // The start-up step, run at once rather than from its timer: with no last
  // connection it offers a new serial session, which the test declines.
  void StartUp(TMainFrm& main) {
    QFile::remove(ztPaths::LastConnectionFile());
    main.RunStartup();
    ASSERT_EQ(ui.dialogs, 1);
    ASSERT_TRUE(ztTest::WaitUntil([&] { return main.MdiArea()->subWindowList().isEmpty(); }, ztTest::kWaitMs));
    ui.dialogs = 0;
  }

  static void Type(TChildFrm* s, const QByteArray& text) {
    for (char c : text) QTest::keyClick(s->TerminalMemo(), c);
  }
};

QByteArray Setting(const QByteArray& name, quint16 port) { return name + "=" + QByteArray::number(port); }

}  // namespace

TEST_F(TcpSessionTest, DirectSessionToTheMenuLogger) {
  QTemporaryDir dir;
  QString log = dir.filePath("logger.log");
  quint16 port = ztTest::FreePort();
  ztTest::PeerProcess logger;
  ASSERT_TRUE(logger.Start(ztTest::Python3(),
                           {ztTest::PeerScript("menu_logger.py"), "--tcp", QString::number(port), "--log", log}));
  ASSERT_TRUE(WaitListening(port));

  TMainFrm main;
  StartUp(main);
  main.show();
  TChildFrm* s = Open(main, {"TYPE=TCP", "SERVER=127.0.0.1", Setting("TCPPORT", port), "SN="});
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(ztTest::WaitUntil([&] { return s->Session().Screen().Text().contains("Select: "); }, ztTest::kWaitMs))
      << s->ErrorText().toStdString();
  EXPECT_EQ(s->StatusText(), QString("127.0.0.1,%1 [CONNECTED]").arg(port));
  EXPECT_TRUE(s->Session().Linked());
  EXPECT_TRUE(s->TerminalMemo()->isEnabled());

  // Typed keys reach the logger; its echo and screens reach the terminal.
  Type(s, "1");
  ASSERT_TRUE(ztTest::WaitUntil([&] { return s->Session().Screen().Text().contains("Station name: QX-15"); }, ztTest::kWaitMs))
      << s->Session().Screen().Text().toStdString();
  Type(s, "xyz");
  ASSERT_TRUE(ztTest::WaitUntil([&] { return s->Session().Screen().Text().endsWith("QX-15xyz"); }, ztTest::kWaitMs))
      << s->Session().Screen().Text().toStdString();
  QTest::keyClick(s->TerminalMemo(), Qt::Key_Return);
  ASSERT_TRUE(ztTest::WaitUntil([&] { return s->Session().Screen().Text().contains("Main menu"); }, ztTest::kWaitMs));
  EXPECT_EQ(ReadFile(log), QByteArray("\r1xyz\r"));  // the CR first is the session's wake-up

  // The last connection is the one just made.
  QByteArray last = ReadFile(ztPaths::LastConnectionFile());
  EXPECT_TRUE(last.contains("TYPE=TCP")) << last.constData();
  EXPECT_TRUE(last.contains(Setting("TCPPORT", port))) << last.constData();
  EXPECT_TRUE(ui.messages.isEmpty()) << ui.messages.join('|').toStdString();
  EXPECT_EQ(ui.dialogs, 0);
}

TEST_F(TcpSessionTest, LinkThroughTheTunnelEncrypted) {
  quint16 port = ztTest::FreePort();
  ztTest::PeerProcess server;
  ASSERT_TRUE(server.Start(ztTest::Python3(),
                           {ztTest::PeerScript("tunnel_server.py"), "--port", QString::number(port), "--challenge",
                            "Q9z&1", "--password", "s3cret", "--reply", "LINKING_TO: A1234567", "--reply",
                            "ACK+TLE", "--trailer", "logger>", "--echo"}));
  ASSERT_TRUE(ztTest::WaitUntil([&] { return server.Output().contains("LISTENING"); }, ztTest::kWaitMs));

  TMainFrm main;
  StartUp(main);
  main.show();
  TChildFrm* s = Open(main, {"TYPE=TCP", "SERVER=127.0.0.1", Setting("TCPPORT", port), "SN=A1234567", "USR=op",
                             "PSW=s3cret", "AES=128"});
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(ztTest::WaitUntil([&] { return s->Session().Screen().Text().contains("logger>"); }, ztTest::kWaitMs))
      << s->ErrorText().toStdString() << " / " << server.Output().constData();
  EXPECT_EQ(s->StatusText(), QString("127.0.0.1,%1 [LINK ESTABLISHED to SN: A1234567]").arg(port));
  EXPECT_TRUE(server.Output().contains("AUTH OK")) << server.Output().constData();
  EXPECT_TRUE(server.Output().contains(QByteArray("&AES=128\r\n").toHex())) << server.Output().constData();

  // The password went to the driver and out of the settings: it is kept
  // for a reconnect but never written to the last-connection file.
  EXPECT_EQ(s->KeptPassword(), QByteArray("s3cret"));
  EXPECT_TRUE(s->Settings().Value("PSW").isEmpty());
  QByteArray last = ReadFile(ztPaths::LastConnectionFile());
  EXPECT_TRUE(last.contains("SN=A1234567")) << last.constData();
  EXPECT_FALSE(last.contains("s3cret")) << last.constData();

  // Encrypted both ways: the server decodes what is typed and echoes it sealed.
  Type(s, "hello");
  // (the echo server also echoes the session's wake-up CR)
  ASSERT_TRUE(ztTest::WaitUntil([&] { return s->Session().Screen().Text().endsWith("logger>\r\nhello"); }, ztTest::kWaitMs))
      << s->Session().Screen().Text().toStdString();
  // The server prints what it decoded after the echo has gone out.
  EXPECT_TRUE(ztTest::WaitUntil([&] { return server.Output().contains("DATA "); }, ztTest::kWaitMs))
      << server.Output().constData();
  EXPECT_FALSE(server.Output().contains("SEQ BAD"));
}

// YMODEM from the main window's menu over a TCP session to lrzsz behind
// socat; after the transfer the same connection goes on as a terminal (cat).
TEST_F(TcpSessionTest, YmodemBothWaysThroughTheSessionWindow) {
  QTemporaryDir src, dst, got;
  const QByteArray data = RandomBytes(70000, 11);
  ASSERT_TRUE(ztTest::WriteFile(src.filePath("data.bin"), data));

  for (bool receive : {true, false}) {
    SCOPED_TRACE(receive ? "receive from sb" : "send to rb");
    quint16 port = ztTest::FreePort();
    ztTest::PeerProcess peer;
    QString program = receive ? "sb --ymodem -k data.bin; exec cat" : "rb --ymodem; exec cat";
    ASSERT_TRUE(peer.ServeOnce(port, "SYSTEM:" + program, receive ? src.path() : got.path()));

    TMainFrm main;
    StartUp(main);
    main.show();
    TChildFrm* s = Open(main, {"TYPE=TCP", "SERVER=127.0.0.1", Setting("TCPPORT", port), "SN="});
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(ztTest::WaitUntil([&] { return s->Session().Linked(); }, ztTest::kWaitMs)) << s->ErrorText().toStdString();

    ui.folder = dst.path();
    ui.file = src.filePath("data.bin");
    if (receive)
      main.mnuYmodemRecvClick();
    else
      main.mnuYmodemSendClick();
    EXPECT_TRUE(s->ProgressShown());
    EXPECT_EQ(s->TransferKind(), receive ? 1 : 2);
    EXPECT_FALSE(s->TerminalMemo()->isEnabled());
    EXPECT_TRUE(s->ProgressTitleText().startsWith(receive ? "Receiving file by yModem" : "Sending file by yModem"));
    ASSERT_TRUE(ztTest::WaitUntil([&] { return s->TransferKind() == 0; }, 60000)) << peer.Output().constData();
    EXPECT_FALSE(s->ProgressShown());
    EXPECT_TRUE(ui.messages.isEmpty()) << ui.messages.join('|').toStdString();

    QString out = receive ? dst.filePath("data.bin") : got.filePath("data.bin");
    ASSERT_TRUE(ztTest::WaitUntil([&] { return QFileInfo(out).size() == data.size(); }, ztTest::kWaitMs));
    EXPECT_TRUE(ReadFile(out) == data);

    // The terminal works again on the same link.
    EXPECT_TRUE(s->TerminalMemo()->isEnabled());
    Type(s, "after");
    ASSERT_TRUE(ztTest::WaitUntil([&] { return s->Session().Screen().Text().contains("after"); }, ztTest::kWaitMs))
        << s->Session().Screen().Text().toStdString();
    EXPECT_TRUE(s->Session().Connected());
    ui.messages.clear();
  }
}

// Redirect of a linked tunnel session to a socat client; the session window
// closes cleanly while the client is still connected.
TEST_F(TcpSessionTest, RedirectOfALinkedSession) {
  quint16 port = ztTest::FreePort();
  ztTest::PeerProcess server;
  ASSERT_TRUE(server.Start(ztTest::Python3(),
                           {ztTest::PeerScript("tunnel_server.py"), "--port", QString::number(port), "--challenge",
                            "c4", "--password", "pw", "--reply", "ACK+TLE", "--trailer", "ready>", "--echo"}));
  ASSERT_TRUE(ztTest::WaitUntil([&] { return server.Output().contains("LISTENING"); }, ztTest::kWaitMs));

  TMainFrm main;
  StartUp(main);
  main.show();
  QPointer<TChildFrm> s = Open(main, {"TYPE=TCP", "SERVER=127.0.0.1", Setting("TCPPORT", port), "SN=B7654321",
                                      "USR=op", "PSW=pw", "AES=128"});
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(ztTest::WaitUntil([&] { return s->Session().Screen().Text().contains("ready>"); }, ztTest::kWaitMs))
      << s->ErrorText().toStdString();

  quint16 redirect = ztTest::FreePort();
  auto start = [&] {
    s->StartRedirect(redirect);
    EXPECT_TRUE(s->ProgressShown());
    EXPECT_EQ(s->ProgressTitleText(), "Redirecting to TCP");
    EXPECT_EQ(s->TransferKind(), 3);
    EXPECT_FALSE(s->TerminalMemo()->isEnabled());
    return WaitListening(redirect);
  };
  // A socat client whose line goes through the encrypted link to the server,
  // whose echo comes back the same way to the client.
  auto relay = [&](ztTest::PeerProcess& client, const QByteArray& line) {
    if (!client.Start("socat", {"-", QString("TCP:127.0.0.1:%1").arg(redirect)})) return false;
    return ztTest::WaitUntil(
        [&] {
          if (client.Output().contains(line)) return true;
          if (!client.Output().isEmpty()) return false;
          client.Write(line);
          return ztTest::WaitUntil([&] { return client.Output().contains(line); }, 300);
        },
        ztTest::kWaitMs);
  };
  ASSERT_TRUE(start());
  {
    ztTest::PeerProcess client;
    ASSERT_TRUE(relay(client, "from-client\n")) << client.Output().constData() << server.Output().constData();
  }
  // The next client after the first has gone is served as well.
  {
    ztTest::PeerProcess client;
    ASSERT_TRUE(relay(client, "second\n")) << client.Output().constData() << server.Output().constData();
    // Abort: the client is let go and the terminal is back on the same link.
    s->CancelXfrBtnClick();
    EXPECT_FALSE(s->ProgressShown());
    EXPECT_TRUE(s->TerminalMemo()->isEnabled());
    EXPECT_GE(client.WaitForExit(ztTest::kWaitMs), 0);
  }
  Type(s, "typed");
  ASSERT_TRUE(ztTest::WaitUntil([&] { return s->Session().Screen().Text().endsWith("typed"); }, ztTest::kWaitMs))
      << s->Session().Screen().Text().toStdString();
  EXPECT_FALSE(server.Output().contains("SEQ BAD"));

  ASSERT_TRUE(start());
  ztTest::PeerProcess client;
  ASSERT_TRUE(relay(client, "third\n")) << client.Output().constData();
  EXPECT_TRUE(s->ProgressShown());  // still redirecting

  // Closing the window with the client on: the client and the link both end.
  QMdiSubWindow* sub = main.MdiArea()->subWindowList().value(0);
  ASSERT_NE(sub, nullptr);
  sub->close();
  ASSERT_TRUE(ztTest::WaitUntil([&] { return s.isNull(); }, ztTest::kWaitMs));
  EXPECT_GE(client.WaitForExit(ztTest::kWaitMs), 0);
  EXPECT_TRUE(ztTest::WaitUntil([&] { return server.Output().contains("CLOSED"); }, ztTest::kWaitMs));
  EXPECT_TRUE(ui.messages.isEmpty()) << ui.messages.join('|').toStdString();
  EXPECT_EQ(ui.dialogs, 0);
}

// The operator aborts a YMODEM reception half-way; the sender gives up and
// the same link goes on as a terminal.
TEST_F(TcpSessionTest, AbortedYmodemLeavesAWorkingTerminal) {
  QTemporaryDir src, dst;
  ASSERT_TRUE(ztTest::WriteFile(src.filePath("big.bin"), RandomBytes(4 << 20, 5)));
  quint16 port = ztTest::FreePort();
  ztTest::PeerProcess peer;
  ASSERT_TRUE(peer.ServeOnce(port, "SYSTEM:sb --ymodem -k big.bin; exec cat", src.path()));
  TMainFrm main;
  StartUp(main);
  main.show();
  TChildFrm* s = Open(main, {"TYPE=TCP", "SERVER=127.0.0.1", Setting("TCPPORT", port), "SN="});
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(ztTest::WaitUntil([&] { return s->Session().Linked(); }, ztTest::kWaitMs)) << s->ErrorText().toStdString();

  s->StartYmodemReceive(dst.path());
  ASSERT_TRUE(ztTest::WaitUntil([&] { return s->ProgressPosition() > 0; }, ztTest::kWaitMs));
  EXPECT_TRUE(s->ProgressShown());
  QPushButton* abort = nullptr;
  for (QPushButton* b : s->findChildren<QPushButton*>())
    if (b->text() == "Abort") abort = b;
  ASSERT_NE(abort, nullptr);
  QTest::mouseClick(abort, Qt::LeftButton);
  EXPECT_FALSE(s->ProgressShown());
  EXPECT_EQ(s->TransferKind(), 0);
  EXPECT_TRUE(s->TerminalMemo()->isEnabled());

  // Whatever the sender still had on the way is shown, then the echo.
  ASSERT_TRUE(ztTest::WaitUntil(
      [&] {
        if (s->Session().Screen().Text().contains("after")) return true;
        Type(s, "after");
        return ztTest::WaitUntil([&] { return s->Session().Screen().Text().contains("after"); }, 500);
      },
      ztTest::kWaitMs))
      << peer.Output().constData();
  EXPECT_TRUE(s->Session().Connected());
  EXPECT_LT(QFileInfo(dst.filePath("big.bin")).size(), 4 << 20);
}

// The link is lost when the tunnel server goes; the toolbar's Connect logs
// in again with the kept password, which still never reaches a file.
TEST_F(TcpSessionTest, LostTunnelLinkAndReconnect) {
  quint16 port = ztTest::FreePort();
  QStringList args{ztTest::PeerScript("tunnel_server.py"), "--port", QString::number(port), "--challenge", "k9",
                   "--password", "pw2", "--reply", "ACK+TLE", "--trailer", "on>", "--echo"};
  auto server = std::make_unique<ztTest::PeerProcess>();
  ASSERT_TRUE(server->Start(ztTest::Python3(), args));
  ASSERT_TRUE(ztTest::WaitUntil([&] { return server->Output().contains("LISTENING"); }, ztTest::kWaitMs));

  TMainFrm main;
  StartUp(main);
  main.show();
  TChildFrm* s = Open(main, {"TYPE=TCP", "SERVER=127.0.0.1", Setting("TCPPORT", port), "SN=C1", "USR=op",
                             "PSW=pw2", "AES=128"});
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(ztTest::WaitUntil([&] { return s->Session().Screen().Text().contains("on>"); }, ztTest::kWaitMs))
      << s->ErrorText().toStdString();

  server->Stop();
  ASSERT_TRUE(ztTest::WaitUntil([&] { return !s->Session().Connected(); }, ztTest::kWaitMs));
  EXPECT_EQ(s->StatusText(), QString("127.0.0.1,%1 [NOT CONNECTED]").arg(port));
  EXPECT_FALSE(s->ErrorText().isEmpty());
  EXPECT_FALSE(s->TerminalMemo()->isEnabled());

  server = std::make_unique<ztTest::PeerProcess>();
  ASSERT_TRUE(server->Start(ztTest::Python3(), args));
  ASSERT_TRUE(ztTest::WaitUntil([&] { return server->Output().contains("LISTENING"); }, ztTest::kWaitMs));
  main.mnuConnectClick(true);
  ASSERT_TRUE(ztTest::WaitUntil([&] { return s->Session().Linked(); }, ztTest::kWaitMs)) << s->ErrorText().toStdString();
  EXPECT_TRUE(server->Output().contains("AUTH OK")) << server->Output().constData();
  EXPECT_EQ(s->StatusText(), QString("127.0.0.1,%1 [LINK ESTABLISHED to SN: C1]").arg(port));
  EXPECT_TRUE(s->Settings().Value("PSW").isEmpty());
  EXPECT_FALSE(ReadFile(ztPaths::LastConnectionFile()).contains("pw2"));
  Type(s, "x");
  EXPECT_TRUE(ztTest::WaitUntil([&] { return s->Session().Screen().Text().endsWith("x"); }, ztTest::kWaitMs)) << s->Session().Screen().Text().toStdString();
}

// Sessions that never link say why in the window, and stay quiet otherwise.
TEST_F(TcpSessionTest, FailedTcpSessionsShowTheReason) {
  struct Case {
    const char* name;
    QStringList server;  // tunnel server script; empty: nothing listens
    QList<QByteArray> settings;
    QString error;  // %1 is the port
  };
  const QList<QByteArray> tunnel = {"SN=A1", "USR=op", "PSW=pw", "AES=128"};
  const QList<Case> cases = {
      {"nothing listens", {}, {"SN="}, "Failed to connect to 127.0.0.1 on TCP-port %1: Connection refused"},
      {"error reply",
       {"--challenge", "c", "--password", "pw", "--error", "ERROR: access denied for this user"},
       tunnel,
       "ERROR: access denied for this user"},
      {"no challenge for AES", {"--reply", "ACK+TLE"}, tunnel, "No encryption challenge received!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quint16 port = ztTest::FreePort();
    ztTest::PeerProcess server;
    if (!c.server.isEmpty()) {
      ASSERT_TRUE(server.Start(ztTest::Python3(),
                               QStringList{ztTest::PeerScript("tunnel_server.py"), "--port", QString::number(port)} +
                                   c.server));
      ASSERT_TRUE(ztTest::WaitUntil([&] { return server.Output().contains("LISTENING"); }, ztTest::kWaitMs));
    }
    TMainFrm main;
    StartUp(main);
    main.show();
    QPointer<TChildFrm> s = Open(main, QList<QByteArray>{"TYPE=TCP", "SERVER=127.0.0.1", Setting("TCPPORT", port)} +
                                           c.settings);
    ASSERT_FALSE(s.isNull());
    const QString status = QString("127.0.0.1,%1 [NOT CONNECTED]").arg(port);
    ASSERT_TRUE(ztTest::WaitUntil([&] { return s->StatusText() == status; }, ztTest::kWaitMs))
        << s->StatusText().toStdString() << " / " << s->ErrorText().toStdString();
    EXPECT_EQ(s->ErrorText(), c.error.contains("%1") ? c.error.arg(port) : c.error);
    EXPECT_FALSE(s->Session().Connected());
    EXPECT_FALSE(s->TerminalMemo()->isEnabled());
    EXPECT_FALSE(s->Session().PumpRunning());
    // The commands follow the state, whenever the connect ended.
    EXPECT_TRUE(main.Action("mnuConnect")->isEnabled());
    EXPECT_TRUE(main.Button("btnConnect")->isEnabled());
    EXPECT_FALSE(main.Action("mnuDisconnect")->isEnabled());
    EXPECT_FALSE(main.Button("btnDisconnect")->isEnabled());
    EXPECT_FALSE(ReadFile(ztPaths::LastConnectionFile()).contains("PSW=pw"));
    EXPECT_TRUE(ui.messages.isEmpty()) << ui.messages.join('|').toStdString();
    EXPECT_EQ(ui.dialogs, 0);
  }
}

// A session window closed just before the main window goes is still waiting
// for its deferred delete; it must not call back into the main window while
// that is being destroyed.
TEST_F(TcpSessionTest, MainWindowGoesWithAClosedSessionPending) {
  for (int i = 0; i < 20; ++i) {
    auto main = std::make_unique<TMainFrm>();
    StartUp(*main);
    main->show();
    for (int k = 0; k < 3; ++k) {
      QPointer<TChildFrm> s =
          Open(*main, {"TYPE=TCP", "SERVER=127.0.0.1", Setting("TCPPORT", ztTest::FreePort()), "SN="});
      ASSERT_FALSE(s.isNull());
      EXPECT_FALSE(s->Session().Connected());
    }
    for (QMdiSubWindow* sub : main->MdiArea()->subWindowList()) sub->close();
    EXPECT_TRUE(main->MdiArea()->subWindowList().isEmpty());
    main.reset();  // no event loop turn in between
  }
}

// The logger announces a YMODEM transfer on its screen; the session asks for
// the folder or file and runs the transfer without a menu command.
TEST_F(TcpSessionTest, LoggerStartsYmodemFromItsScreen) {
  QTemporaryDir src, dst, got;
  const QByteArray data = RandomBytes(30000, 3);
  ASSERT_TRUE(ztTest::WriteFile(src.filePath("log.bin"), data));
  for (bool loggerSends : {true, false}) {
    SCOPED_TRACE(loggerSends ? "logger sends" : "logger receives");
    quint16 port = ztTest::FreePort();
    ztTest::PeerProcess peer;
    // A script file, since socat's address syntax has its own quoting.
    QString script = src.filePath("logger.sh");
    {
      QFile f(script);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
      f.write(loggerSends ? "printf 'Y-Modem Sending...\\r\\n'\nsb --ymodem -k log.bin\nexec cat\n"
                          : "printf 'Y-Modem Receiving...\\r\\n'\nrb --ymodem\nexec cat\n");
    }
    ASSERT_TRUE(peer.ServeOnce(port, "SYSTEM:sh " + script, loggerSends ? src.path() : got.path()));
    TMainFrm main;
    StartUp(main);
    main.show();
    ui.folder = dst.path();
    ui.file = src.filePath("log.bin");
    TChildFrm* s = Open(main, {"TYPE=TCP", "SERVER=127.0.0.1", Setting("TCPPORT", port), "SN="});
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(ztTest::WaitUntil([&] { return s->TransferKind() == (loggerSends ? 1 : 2); }, ztTest::kWaitMs))
        << s->Session().Screen().Text().toStdString();
    EXPECT_TRUE(s->ProgressShown());
    ASSERT_TRUE(ztTest::WaitUntil([&] { return s->TransferKind() == 0; }, 60000)) << peer.Output().constData();
    EXPECT_FALSE(s->ProgressShown());
    EXPECT_TRUE(ui.messages.isEmpty()) << ui.messages.join('|').toStdString();
    QString out = loggerSends ? dst.filePath("log.bin") : got.filePath("log.bin");
    ASSERT_TRUE(ztTest::WaitUntil([&] { return QFileInfo(out).size() == data.size(); }, ztTest::kWaitMs));
    EXPECT_TRUE(ReadFile(out) == data);
    // Once only: the announcement still on the screen starts nothing more.
    Type(s, "z");
    ASSERT_TRUE(ztTest::WaitUntil([&] { return s->Session().Screen().Text().endsWith("z"); }, ztTest::kWaitMs))
        << s->Session().Screen().Text().toStdString();
    EXPECT_EQ(s->TransferKind(), 0);
    ui.messages.clear();
  }
}

// A redirect port that is taken fails with the reason, and the terminal is
// back at once on the same link.
TEST_F(TcpSessionTest, RedirectToATakenPort) {
  quint16 port = ztTest::FreePort();
  ztTest::PeerProcess server;
  ASSERT_TRUE(server.Start(ztTest::Python3(), {ztTest::PeerScript("tunnel_server.py"), "--port",
                                               QString::number(port), "--reply", "ACK+TLE", "--echo"}));
  ASSERT_TRUE(ztTest::WaitUntil([&] { return server.Output().contains("LISTENING"); }, ztTest::kWaitMs));
  TMainFrm main;
  StartUp(main);
  main.show();
  TChildFrm* s = Open(main, {"TYPE=TCP", "SERVER=127.0.0.1", Setting("TCPPORT", port), "SN=D4", "USR=op",
                             "PSW=pw", "AES=0"});
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(ztTest::WaitUntil([&] { return s->Session().Linked(); }, ztTest::kWaitMs)) << s->ErrorText().toStdString();

  s->StartRedirect(port);  // the tunnel server holds it
  ASSERT_TRUE(ztTest::WaitUntil([&] { return !ui.messages.isEmpty(); }, ztTest::kWaitMs));
  // The redirect's progress title is empty, hence the leading space.
  // (the driver adds the system's reason after the port)
  ASSERT_EQ(ui.messages.size(), 1);
  EXPECT_TRUE(ui.messages[0].startsWith(QString(" failed, Redirect TCP-Server failed to create socket: %1").arg(port)))
      << ui.messages[0].toStdString();
  EXPECT_TRUE(ui.messages[0].endsWith("!"));
  EXPECT_FALSE(s->ProgressShown());
  EXPECT_EQ(s->TransferKind(), 0);
  EXPECT_TRUE(s->TerminalMemo()->isEnabled());
  Type(s, "still");
  ASSERT_TRUE(ztTest::WaitUntil([&] { return s->Session().Screen().Text().endsWith("still"); }, ztTest::kWaitMs))
      << s->Session().Screen().Text().toStdString();
}

// The session window closed in the middle of a YMODEM reception: the link
// ends and the sender sees it.
TEST_F(TcpSessionTest, ClosingTheWindowDuringYmodem) {
  QTemporaryDir src, dst;
  ASSERT_TRUE(ztTest::WriteFile(src.filePath("big.bin"), RandomBytes(8 << 20, 9)));
  quint16 port = ztTest::FreePort();
  ztTest::PeerProcess peer;
  ASSERT_TRUE(peer.ServeOnce(port, "EXEC:sb --ymodem -k big.bin", src.path()));
  TMainFrm main;
  StartUp(main);
  main.show();
  QPointer<TChildFrm> s = Open(main, {"TYPE=TCP", "SERVER=127.0.0.1", Setting("TCPPORT", port), "SN="});
  ASSERT_FALSE(s.isNull());
  ASSERT_TRUE(ztTest::WaitUntil([&] { return s->Session().Linked(); }, ztTest::kWaitMs));
  s->StartYmodemReceive(dst.path());
  ASSERT_TRUE(ztTest::WaitUntil([&] { return s->ProgressPosition() > 0; }, ztTest::kWaitMs));
  main.MdiArea()->subWindowList().value(0)->close();
  ASSERT_TRUE(ztTest::WaitUntil([&] { return s.isNull(); }, ztTest::kWaitMs));
  EXPECT_GE(peer.WaitForExit(ztTest::kWaitMs), 0);
  EXPECT_TRUE(ui.messages.isEmpty()) << ui.messages.join('|').toStdString();
}
