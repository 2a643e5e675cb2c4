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
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QHelpEvent>
#include <QToolTip>

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include <QTcpServer>

namespace {

using ztTest::ComSettings;
using ztTest::ReadAll;

// Frames come every few tens of milliseconds; the wait for one is generous
// for a busy machine and ends as soon as it is drawn.
constexpr int kFrameWaitMs = 20000;

struct Fixture : ztTest::SessionFixtureBase {
  std::unique_ptr<TChildFrm> NewSession(ztSessionSettings s = ComSettings(), bool secure = false) {
    return std::make_unique<TChildFrm>(host, false, nullptr, secure, s, Factory(), &clock);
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

// What the window shows of its session, read from the session itself.
void ExpectShowsItsSession(TChildFrm& w) {
  const ztSession& s = w.Session();
  EXPECT_EQ(w.windowTitle(), s.Caption());
  EXPECT_EQ(w.StatusLabel()->toolTip(), s.StatusLine());
  EXPECT_EQ(w.ErrorLabel()->toolTip(), s.ErrorLine());
  EXPECT_EQ(w.TerminalMemo()->isEnabled(), s.TerminalEnabled());
  EXPECT_EQ(w.ProgressShown(), s.ProgressShown());
  EXPECT_EQ(w.ProgressTitleText(), s.ProgressTitle());
  EXPECT_EQ(w.ProgressPosition(), s.ProgressPosition());
  QPushButton* abort = w.findChild<QPushButton*>();
  ASSERT_NE(abort, nullptr);
  EXPECT_EQ(abort->isEnabled(), s.AbortEnabled());
}

// One session through its life: after each step the window shows the
// session's caption, status and error texts, terminal and progress panel.
TEST_F(ChildFrmWindow, FollowsTheSessionsState) {
  QTcpServer busy;  // a redirect to its port fails
  ASSERT_TRUE(busy.listen(QHostAddress::LocalHost, 0));
  auto w = NewSession();
  w->show();
  struct Step {
    const char* name;
    std::function<void()> act;
    QString caption, status, error;
    bool terminal;
    QString progress;  // the progress panel's title; empty: hidden
  } steps[] = {
      {"made", [] {}, "New configuration [4]", "-", "", false, ""},
      {"connecting", [&] { w->FormCreate(); }, "New configuration [4]", "-", "", false, ""},
      {"linked", [&] { w->Session().PumpStep(); }, "New configuration [4]", "COM3,9600 [CONNECTED]", "", true, ""},
      {"sending", [&] { w->Session().StartYmodemSend(dir.filePath("fw.bin")); }, "New configuration [4]",
       "COM3,9600 [CONNECTED]", "", false, "Sending file by yModem, Please wait..."},
      {"send failed",
       [&] {
         fake->Feed("zz");
         w->Session().PumpStep();
       },
       "New configuration [4]", "COM3,9600 [CONNECTED]", "", true, ""},
      {"redirecting", [&] { w->Session().StartRedirect(busy.serverPort()); }, "New configuration [4]",
       "COM3,9600 [CONNECTED]", "", false, "Redirecting to TCP"},
      {"redirect failed", [&] { w->Session().PumpStep(); }, "New configuration [4]", "COM3,9600 [CONNECTED]", "",
       true, ""},
      {"saved",
       [&] {
         host.saveName = dir.filePath("n.ztc");
         ASSERT_TRUE(w->Session().SaveAs());
       },
       "n.ztc", "COM3,9600 [CONNECTED]", "", true, ""},
      {"link lost",
       [&] {
         fake->linkLost = true;
         fake->LastError = "Read failed";
         w->Session().PumpStep();
       },
       "n.ztc", "COM3,9600 [NOT CONNECTED]", "Read failed", false, ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    ExpectShowsItsSession(*w);
    EXPECT_EQ(w->windowTitle(), step.caption);
    EXPECT_EQ(w->StatusLabel()->text(), step.status);  // whole in a window of the default width
    EXPECT_EQ(w->ErrorLabel()->text(), step.error);
    EXPECT_EQ(w->TerminalMemo()->isEnabled(), step.terminal);
    EXPECT_EQ(w->ProgressShown(), !step.progress.isEmpty());
    if (!step.progress.isEmpty()) {
      EXPECT_EQ(w->ProgressTitleText(), step.progress);
    }
  }
}

// A tunnel's status screen stands in the terminal until the logger is linked.
TEST_F(ChildFrmWindow, TunnelStatusScreenShownUntilLinked) {
  serialNumber = "4711";
  serialPort = false;
  ztSessionSettings s({"SERVER=tunnel.example", "TCPPORT=37", "SN=4711", "TYPE=TCP"});
  auto w = NewSession(s, true);
  w->show();
  EXPECT_EQ(w->windowTitle(), "Secure tunnel [S/N: 4711]");
  w->FormCreate();
  fake->linkPendingPolls = 1;
  fake->StatusText = "Waiting for logger";
  w->Session().PumpStep();
  EXPECT_EQ(w->StatusLabel()->text(), "tunnel.example,37 [CONNECTED]");
  EXPECT_EQ(w->TerminalMemo()->toPlainText(), "Waiting for logger");
  w->Session().PumpStep();
  EXPECT_EQ(w->StatusLabel()->text(), "tunnel.example,37 [LINK ESTABLISHED to SN: 4711]");
  ExpectShowsItsSession(*w);
}

// Closing the window asks its session: the save question where the session
// has one, and a close the user cancels keeps the window.
TEST_F(ChildFrmWindow, ClosingGoesThroughTheSession) {
  const QString notSaved = "Configuration not saved yet, do you want to save it?";
  struct Case {
    const char* name;
    bool named, modified, secure;
    ztSessionHost::Answer answer;
    bool closes;
    bool asks;
  } cases[] = {
      {"new, No", false, true, false, ztSessionHost::No, true, true},
      {"named and modified, Cancel", true, true, false, ztSessionHost::Cancel, false, true},
      {"named and modified, Yes", true, true, false, ztSessionHost::Yes, true, true},
      {"saved and unchanged", true, false, false, ztSessionHost::Cancel, true, false},
      {"secure tunnel", false, true, true, ztSessionHost::Cancel, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.questions.clear();
    host.asked.clear();
    auto w = NewSession(ComSettings(), c.secure);
    w->show();
    w->FormCreate();
    const QString file = dir.filePath(QString("%1.ztc").arg(c.name));
    if (c.named) {
      host.saveName = file;
      ASSERT_TRUE(w->Session().SaveAs());
    }
    w->Session().SetModified(c.modified);
    if (c.modified) w->Session().Settings().SetValue("F2NAME", "Log");
    host.answer = c.answer;
    EXPECT_EQ(w->close(), c.closes);
    EXPECT_EQ(w->isVisible(), !c.closes);
    if (c.asks) {
      EXPECT_EQ(host.questions, QStringList{notSaved});
      EXPECT_EQ(host.asked, QList<ztSession*>{&w->Session()});
    } else {
      EXPECT_TRUE(host.questions.isEmpty());
    }
    if (c.named) {
      EXPECT_EQ(ReadAll(file).contains("F2NAME=Log\r\n"), c.answer == ztSessionHost::Yes && c.modified);
    }
  }
}

// A session given up before it connects (its settings dialog cancelled)
// closes its window.
TEST_F(ChildFrmWindow, SessionGivingUpClosesItsWindow) {
  const QString tcpFile = dir.filePath("Plant.ZTC");
  QFile f(tcpFile);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("type=tcp\r\nSERVER=h\r\nSN=12\r\n");
  f.close();
  host.tcpOk = false;
  host.comOk = false;
  for (const QString& file : {tcpFile, dir.filePath("none.ztc")}) {
    SCOPED_TRACE(file.toStdString());
    TChildFrm w(host, false, file, Factory(), &clock);
    EXPECT_EQ(w.windowTitle(), w.Session().Caption());
    w.show();
    w.FormCreate();
    EXPECT_TRUE(w.Session().Cancelled());
    EXPECT_FALSE(w.isVisible());
  }
  EXPECT_EQ(host.tcpDialogs, 1);
  EXPECT_EQ(host.comDialogs, 1);
  EXPECT_EQ(made, 0);
}

// The terminal is drawn with the frame after the bytes came, not in the
// pump's tick, and again for each later burst.
TEST_F(ChildFrmWindow, NewBytesArePaintedWithTheNextFrame) {
  auto w = Linked();
  w->show();
  fake->Feed("AB\r\nC");
  w->Session().PumpStep();
  EXPECT_EQ(w->TerminalMemo()->toPlainText(), "");
  ASSERT_TRUE(ztTest::WaitUntil([&] { return w->TerminalMemo()->toPlainText() == "AB\nC"; }, kFrameWaitMs));
  EXPECT_EQ(w->TerminalMemo()->textCursor().position(), 4);
  fake->Feed("D");
  w->Session().PumpStep();
  EXPECT_EQ(w->TerminalMemo()->toPlainText(), "AB\nC");
  ASSERT_TRUE(ztTest::WaitUntil([&] { return w->TerminalMemo()->toPlainText() == "AB\nCD"; }, kFrameWaitMs));
  EXPECT_EQ(w->TerminalMemo()->textCursor().position(), 5);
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

    // The range grows after the page was scrolled (whatever the font, a
    // shorter window does it): the page follows its end...
    int range = bar->maximum();
    w.resize(w.width(), w.height() - 150);
    ASSERT_TRUE(ztTest::WaitUntil([&] { return bar->maximum() > range; }, 60000));
    EXPECT_EQ(bar->value(), bar->maximum());
    // ...until the user scrolls away from it.
    bar->triggerAction(QAbstractSlider::SliderPageStepSub);
    const int read = bar->value();
    ASSERT_LT(read, bar->maximum());
    range = bar->maximum();
    w.resize(w.width(), w.height() - 100);
    ASSERT_TRUE(ztTest::WaitUntil([&] { return bar->maximum() > range; }, 60000));
    EXPECT_EQ(bar->value(), read);
  }
}


// The page shown decides when history lines go out: held back while the
// History page is shown, written when it is left or the window goes.
TEST_F(ChildFrmWindow, HistoryPageChoiceReachesTheSession) {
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
    // The mouse over the (cut) error shows the error whole, over the status
    // the status whole.
    const int y = s->height() / 2;
    for (auto [x, tip] : {std::pair{s->width() - 2, w->ErrorText()}, std::pair{1, status}}) {
      SCOPED_TRACE(x);
      QHelpEvent help(QEvent::ToolTip, QPoint(x, y), s->mapToGlobal(QPoint(x, y)));
      QCoreApplication::sendEvent(s, &help);
      EXPECT_EQ(QToolTip::text(), tip);
    }
    if (width == 860) {
      EXPECT_EQ(s->text(), status);
      EXPECT_EQ(e->text(), w->ErrorText());
    } else {
      EXPECT_NE(s->text(), status);
    }
  }
}

}  // namespace
