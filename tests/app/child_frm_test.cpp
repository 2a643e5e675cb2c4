#include "app/ChildFrm.h"

#include "common/Paths.h"
#include "support/FakeDriver.h"
#include "support/SessionFixture.h"
#include "support/SessionHosts.h"
#include "support/Peer.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QFontMetrics>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTabWidget>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <QTcpServer>

namespace {

using TestHost = ztTest::RecordingHost;

using ztTest::ComSettings;
using ztTest::ReadAll;
using TestClock = ztTest::TestClock;

struct Fixture : ztTest::SessionFixtureBase {
  std::unique_ptr<TChildFrm> NewSession(ztSessionSettings s = ComSettings(), bool secure = false,
                                        ztScheduleList* schedule = nullptr, bool emulated = false) {
    return std::make_unique<TChildFrm>(host, emulated, schedule, secure, s, Factory(), &clock);
  }

  // Connected and linked, with the greeting CR already taken.
  std::unique_ptr<TChildFrm> Linked(ztSessionSettings s = ComSettings()) {
    auto w = NewSession(s);
    w->FormCreate();
    w->Session().PumpStep();
    fake->TakeWritten();
    return w;
  }
};

using ChildFrmWindow = Fixture;

class FakeSchedule : public ztScheduleList {
 public:
  QList<QByteArray> deleted;
  void DeleteRowOf(const QByteArray& sn) override { deleted << sn; }
};

TEST_F(ChildFrmWindow, ConnectTakesPasswordAndShowsStatusTexts) {
  auto w = NewSession();
  EXPECT_EQ(w->windowTitle(), "New configuration [4]");  // three others and itself
  EXPECT_EQ(w->StatusText(), "-");
  w->FormCreate();
  ASSERT_NE(fake, nullptr);
  EXPECT_EQ(fake->opens, 1);
  EXPECT_TRUE(fake->began);
  EXPECT_TRUE(w->Session().PumpRunning());
  EXPECT_EQ(w->Session().Settings().Value("PSW"), "");
  EXPECT_EQ(w->Session().Password(), "secret");
  EXPECT_EQ(w->Session().DisplayMode(), 5u);
  EXPECT_EQ(w->StatusText(), "-");  // changes with the first poll

  host.updates.clear();
  w->Session().PumpStep();
  EXPECT_EQ(w->StatusText(), "COM3,9600 [CONNECTED]");
  EXPECT_EQ(w->ErrorText(), "");
  EXPECT_EQ(fake->written, "\r");
  EXPECT_TRUE(w->Session().Connected());
  EXPECT_TRUE(w->Session().Linked());
  EXPECT_TRUE(w->Session().Ready());
  EXPECT_TRUE(w->TerminalMemo()->isEnabled());
  EXPECT_TRUE(host.updates.contains(nullptr));
  EXPECT_TRUE(host.updates.contains(&w->Session()));
  EXPECT_TRUE(w->Session().PumpRunning());

  // The last-connection file is the list without the password.
  EXPECT_EQ(ReadAll(ztPaths::LastConnectionFile()), "TYPE=COM\r\nCOMPORT=3\r\nBAUDRATE=9600\r\nF1NAME=Status\r\n");
}


TEST_F(ChildFrmWindow, PumpMovesAtMost1024BytesATick) {
  auto w = Linked();
  fake->Feed("AB\r\nC");
  w->Session().PumpStep();
  EXPECT_EQ(w->Session().Screen().Text(), "AB\r\nC");
  // The page is drawn with the next frame, not in the tick.
  EXPECT_EQ(w->TerminalMemo()->toPlainText(), "");
  ASSERT_TRUE(ztTest::WaitUntil([&] { return w->TerminalMemo()->toPlainText() == "AB\nC"; }, 1000));
  EXPECT_EQ(w->TerminalMemo()->textCursor().position(), 4);
  ASSERT_EQ(w->Session().History().PageLines().size(), 3);  // empty line and date, then the entry
  EXPECT_TRUE(w->Session().History().PageLines()[2].endsWith("\tAB"));
  w->PageControl()->setCurrentIndex(1);
  EXPECT_TRUE(w->HistoryMemo()->toPlainText().endsWith("\tAB"));
  w->PageControl()->setCurrentIndex(0);

  fake->Feed(QByteArray(3000, 'x'));
  w->Session().PumpStep();
  EXPECT_EQ(fake->incoming.size(), 3000 - 1024);
  EXPECT_TRUE(w->Session().PumpRunning());
  // Bytes typed through the hook reach the driver.
  EXPECT_TRUE(w->Session().SendBytes("k"));
  EXPECT_EQ(fake->written, "k");
}


TEST_F(ChildFrmWindow, TerminalMemoMirrorsScreenThroughEdits) {
  auto w = Linked();
  auto shown = [&] {
    QByteArray t = w->Session().Screen().Text();
    t.replace("\r\n", "\n");
    return QString::fromLatin1(t);
  };
  QList<QByteArray> chunks = {"line one\r\n", "two", "\b\bX", "\r\n", QByteArray(3000, 'a'), "\r\n",
                              QByteArray(1500, 'b'), "\tc\r", "\fnew screen", "\r\n"};
  for (int i = 0; i < 30; ++i) chunks << "row " + QByteArray::number(i) + " " + QByteArray(150, 'r') + "\r\n";
  chunks << "\b\b\bZZ" << QByteArray(5000, 'q');
  for (const QByteArray& c : chunks) {
    fake->Feed(c);
    while (!fake->incoming.isEmpty()) {
      w->Session().PumpStep();
      w->FlushScreen();
      ASSERT_EQ(w->TerminalMemo()->toPlainText(), shown()) << c.left(20).constData();
      ASSERT_LE(w->Session().Screen().Text().size(), ztScreen::kMaxChars);
    }
  }
}


TEST_F(ChildFrmWindow, HistoryMemoMirrorsPageAcrossTrims) {
  auto w = Linked();
  auto page = [&] {
    QStringList lines;
    for (const QByteArray& l : w->Session().History().PageLines()) lines << QString::fromLatin1(l);
    return lines.join('\n');
  };
  auto feed = [&](int from, int to) {
    for (int i = from; i < to; ++i) fake->Feed("entry " + QByteArray::number(i) + "\r\n");
    while (!fake->incoming.isEmpty()) w->Session().PumpStep();
  };
  // Behind the Terminal page; the History page catches up when it is shown.
  feed(0, 1500);
  EXPECT_LE(w->Session().History().PageLines().size(), ztHistory::kMaxLines + 256);
  EXPECT_TRUE(page().endsWith("\tentry 1499"));
  w->PageControl()->setCurrentIndex(1);
  EXPECT_EQ(w->HistoryMemo()->toPlainText(), page());
  // While it is shown, lines wait until the queue is full and then go out,
  // the page trimmed in place.
  feed(1500, 3700);
  EXPECT_TRUE(w->HistoryMemo()->toPlainText().contains("\tentry 2524"));
  EXPECT_EQ(w->HistoryMemo()->toPlainText(), page());
  w->PageControl()->setCurrentIndex(0);
  feed(3700, 3800);
  w->PageControl()->setCurrentIndex(1);
  EXPECT_TRUE(page().endsWith("\tentry 3799"));
  EXPECT_EQ(w->HistoryMemo()->toPlainText(), page());
}


TEST_F(ChildFrmWindow, LinkLostDisconnectsWithError) {
  auto w = Linked();
  fake->linkLost = true;
  fake->LastError = "Read failed";
  w->Session().PumpStep();
  EXPECT_EQ(w->StatusText(), "COM3,9600 [NOT CONNECTED]");
  EXPECT_EQ(w->ErrorText(), "Read failed");
  EXPECT_FALSE(w->Session().Connected());
  EXPECT_FALSE(w->Session().PumpRunning());
  EXPECT_FALSE(w->TerminalMemo()->isEnabled());
}


TEST_F(ChildFrmWindow, TransferFailureAndTimeoutMessages) {
  auto w = Linked();
  w->Session().StartYmodemSend(dir.filePath("fw.bin"));
  EXPECT_TRUE(w->ProgressShown());
  EXPECT_EQ(w->ProgressTitleText(), "Sending file by yModem, Please wait...");
  EXPECT_FALSE(w->TerminalMemo()->isEnabled());
  EXPECT_EQ(w->Session().TransferKind(), 2);
  // Bytes wait for the transfer; the screen gets none.
  fake->Feed("zz");
  w->Session().PumpStep();
  ASSERT_EQ(host.messages.size(), 1);
  EXPECT_EQ(host.messages[0], "Sending file by yModem failed, " + QString::fromLatin1(fake->LastError) + "!");
  EXPECT_EQ(w->Session().TransferKind(), 0);
  EXPECT_FALSE(w->ProgressShown());
  EXPECT_TRUE(w->TerminalMemo()->isEnabled());
  EXPECT_EQ(w->Session().Screen().Text(), "");

  // No progress for more than 30 s on the monotonic clock.
  w->Session().StartYmodemReceive(dir.path());
  clock.now += 30001;
  w->Session().PumpStep();
  ASSERT_EQ(host.messages.size(), 2);
  EXPECT_EQ(host.messages[1], "Receiving file by yModem failed, timeout occured!");

  // A redirect has no title, so its message starts with "failed".
  QTcpServer busy;
  ASSERT_TRUE(busy.listen(QHostAddress::LocalHost, 0));
  w->Session().StartRedirect(busy.serverPort());
  EXPECT_EQ(w->ProgressTitleText(), "Redirecting to TCP");
  w->Session().PumpStep();
  ASSERT_EQ(host.messages.size(), 3);
  EXPECT_TRUE(host.messages[2].startsWith(" failed, "));
}


TEST_F(ChildFrmWindow, TunnelLinkShowsStatusBeepsAndDropsScheduleRow) {
  serialNumber = "4711";
  serialPort = false;
  FakeSchedule schedule;
  ztSessionSettings s({"SERVER=tunnel.example", "TCPPORT=37", "TIME=20260101120000", "SID=9", "TOKEN=tok",
                       "KEY=00112233445566778899AABBCCDDEEFF", "REMARKS=r", "SN=4711", "TYPE=TCP"});
  auto w = NewSession(s, true, &schedule);
  EXPECT_EQ(w->windowTitle(), "Secure tunnel [S/N: 4711]");
  w->FormCreate();
  fake->linkPendingPolls = 1;
  fake->StatusText = "Waiting for logger";
  w->Session().PumpStep();
  EXPECT_EQ(w->StatusText(), "tunnel.example,37 [CONNECTED]");
  EXPECT_EQ(w->TerminalMemo()->toPlainText(), "Waiting for logger");
  EXPECT_FALSE(w->Session().Linked());
  w->Session().PumpStep();
  EXPECT_EQ(w->StatusText(), "tunnel.example,37 [LINK ESTABLISHED to SN: 4711]");
  EXPECT_EQ(schedule.deleted, QList<QByteArray>{"4711"});
  EXPECT_EQ(host.beeps, 1);
  EXPECT_EQ(fake->beganWith, "4711");
  QByteArray last = ReadAll(ztPaths::LastConnectionFile());
  EXPECT_EQ(last, "SERVER=tunnel.example\r\nTCPPORT=37\r\nTIME=20260101120000\r\nSID=9\r\nREMARKS=r\r\nSN=4711\r\nTYPE=TCP\r\n");
  // Secure tunnels close without asking.
  EXPECT_TRUE(w->close());
  EXPECT_TRUE(host.questions.isEmpty());
}


TEST_F(ChildFrmWindow, CloseRules) {
  // New and modified: asks; No closes.
  auto w = NewSession();
  w->FormCreate();
  host.answer = ztSessionHost::No;
  EXPECT_TRUE(w->close());
  ASSERT_EQ(host.questions.size(), 1);
  EXPECT_EQ(host.questions[0], "Configuration not saved yet, do you want to save it?");

  // Named and modified: asks too; Cancel keeps the window.
  auto n = NewSession();
  n->FormCreate();
  host.saveName = dir.filePath("n.ztc");
  ASSERT_TRUE(n->Session().SaveAs());
  n->Session().SetModified(true);
  host.answer = ztSessionHost::Cancel;
  EXPECT_FALSE(n->close());
  host.answer = ztSessionHost::Yes;
  n->Session().Settings().SetValue("F2NAME", "Log");
  EXPECT_TRUE(n->close());
  EXPECT_TRUE(ReadAll(dir.filePath("n.ztc")).contains("F2NAME=Log\r\n"));

  // Saved and unchanged: no question.
  host.questions.clear();
  auto s = NewSession();
  s->FormCreate();
  host.saveName = dir.filePath("s.ztc");
  ASSERT_TRUE(s->Session().SaveAs());
  EXPECT_TRUE(s->close());
  EXPECT_TRUE(host.questions.isEmpty());
}


TEST_F(ChildFrmWindow, FileSessionCaptionsAndDialogs) {
  QString upper = dir.filePath("Plant.ZTC"), lower = dir.filePath("plant.ztc");
  for (const QString& p : {upper, lower}) {
    QFile f(p);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("type=tcp\r\nSERVER=h\r\nSN=12\r\n");
  }
  host.tcpOk = false;
  TChildFrm a(host, false, upper, Factory(), &clock);
  EXPECT_EQ(a.windowTitle(), "Plant");
  EXPECT_EQ(host.tcpDialogs, 1);
  EXPECT_TRUE(a.Session().Cancelled());
  a.show();
  a.FormCreate();
  EXPECT_FALSE(a.isVisible());
  EXPECT_EQ(made, 0);
  EXPECT_FALSE(QFile::exists(ztPaths::LastConnectionFile()));

  host.tcpOk = true;
  TChildFrm b(host, false, lower, Factory(), &clock);
  EXPECT_EQ(b.windowTitle(), "plant.ztc");
  EXPECT_FALSE(b.Session().Cancelled());
  EXPECT_TRUE(b.Session().Modified());
}


TEST_F(ChildFrmWindow, CaptureFileLoadedIntoHistoryPageScrolledToItsEnd) {
  QString file = dir.filePath("log.ztc");
  QFile f(file);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("TYPE=COM\r\n");
  f.close();
  QFile cap(dir.filePath("log.cap"));
  ASSERT_TRUE(cap.open(QIODevice::WriteOnly));
  cap.write("one\rtwo\r\nthree\nfour\r");
  cap.close();
  {
    TChildFrm w(host, false, file, Factory(), &clock);
    w.FormCreate();
    w.PageControl()->setCurrentIndex(1);
    EXPECT_EQ(w.HistoryMemo()->toPlainText(), "one\ntwo\nthree\nfour");
  }

  // A page longer than the window, reopened in a shown window, the logger
  // sending lines before the History page is first looked at: the page opens
  // at its last line, at the start of that line.
  QByteArray lines;
  for (int i = 0; i < 300; ++i) lines += "12:00:00.000\tline " + QByteArray::number(i) + " " + QByteArray(150, 'x') + "\r\n";
  for (bool fresh : {false, true}) {
    SCOPED_TRACE(fresh ? "lines received after the load" : "only the loaded page");
    ASSERT_TRUE(cap.open(QIODevice::WriteOnly));
    cap.write(lines);
    cap.close();
    TChildFrm w(host, false, file, Factory(), &clock);
    w.show();
    w.FormCreate();
    w.Session().PumpStep();
    QApplication::processEvents();
    const QString last = fresh ? "fresh 2" : "12:00:00.000\tline 299";
    if (fresh) {
      w.Session().SetDisplayMode(4);  // no timestamps
      fake->Feed("fresh 1\r\nfresh 2\r\n");
      w.Session().PumpStep();
      QApplication::processEvents();
    }
    w.PageControl()->setCurrentIndex(1);
    QApplication::processEvents();
    QPlainTextEdit* memo = w.HistoryMemo();
    QScrollBar* bar = memo->verticalScrollBar();
    EXPECT_GT(bar->maximum(), 200);
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_EQ(memo->horizontalScrollBar()->value(), 0);
    QTextCursor bottom = memo->cursorForPosition(QPoint(2, memo->viewport()->height() - 4));
    EXPECT_TRUE(bottom.block().text().startsWith(last)) << bottom.block().text().toStdString();
  }
}


TEST_F(ChildFrmWindow, HistoryWaitsWhileShownAndReachesCaptureOnDestroy) {
  QString file = dir.filePath("h.ztc");
  host.saveName = file;
  {
    auto w = Linked();
    ASSERT_TRUE(w->Session().SaveAs());
    w->Session().SetDisplayMode(4);
    w->PageControl()->setCurrentIndex(1);
    fake->Feed("L1\r");
    w->Session().PumpStep();
    EXPECT_EQ(w->Session().History().Queue().size(), 1);
    EXPECT_FALSE(QFile::exists(dir.filePath("h.cap")));
    w->PageControl()->setCurrentIndex(0);  // leaving the page flushes
    EXPECT_EQ(ReadAll(dir.filePath("h.cap")), "L1\r");
    w->PageControl()->setCurrentIndex(1);
    fake->Feed("L2\r");
    w->Session().PumpStep();
    fake->TakeWritten();
  }
  EXPECT_EQ(ReadAll(dir.filePath("h.cap")), "L1\rL2\r");
}


}  // namespace

namespace {

// In a narrow window (ten windows tiled) the status and the error share the
// panel without running into each other; the tooltips and StatusText() keep
// them whole.
TEST_F(ChildFrmWindow, StatusTextsShareANarrowPanel) {
  const QByteArray error = "Failed to connect to 192.168.100.200 on TCP-port 10001: Connection refused";
  auto failing = [&](const ztSessionSettings&, bool, const QString&, const QByteArray&, bool) {
    ztSessionDriver d;  // no driver: the connect fails at once
    d.description = "192.168.100.200,10001";
    d.error = error;
    return d;
  };
  auto w = std::make_unique<TChildFrm>(host, false, nullptr, false, ComSettings(), failing, &clock);
  w->FormCreate();
  w->show();
  const QString status = "192.168.100.200,10001 [NOT CONNECTED]";
  ASSERT_EQ(w->StatusText(), status);
  ASSERT_EQ(w->ErrorText(), QString::fromLatin1(error));
  for (int width : {860, 420, 200}) {
    SCOPED_TRACE(width);
    w->resize(width, 300);
    QCoreApplication::processEvents();
    QLabel* s = w->StatusLabel();
    QLabel* e = w->ErrorLabel();
    const QFontMetrics fm(s->font());
    EXPECT_LE(fm.horizontalAdvance(s->text()) + fm.horizontalAdvance(e->text()), s->width());
    EXPECT_EQ(s->toolTip(), status);
    EXPECT_EQ(e->toolTip(), w->ErrorText());
    if (width == 860) {
      EXPECT_EQ(s->text(), status);
      EXPECT_EQ(e->text(), w->ErrorText());
    } else {
      EXPECT_NE(s->text(), status);
    }
  }
}

}  // namespace
