#include "app/ChildFrm.h"

#include "common/Paths.h"
#include "support/FakeDriver.h"

#include <QApplication>
#include <QFile>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <QTcpServer>

namespace {

class TestHost : public ztSessionHost {
 public:
  QList<TChildFrm*> updates;  // sender of each UpdateControls
  QStringList messages, errors, questions, opened;
  Answer answer = No;
  QString saveName;
  bool comOk = true, tcpOk = true, bleOk = true;
  int comDialogs = 0, tcpDialogs = 0, bleDialogs = 0;
  int ymodemSend = 0, ymodemReceive = 0, beeps = 0, workingPath = 0;
  QList<int> waits;
  std::function<void(ztSessionSettings&)> onCom;

  void UpdateControls(TChildFrm* sender) override { updates << sender; }
  void ShowMessage(const QString& t) override { messages << t; }
  void ShowError(const QString& t) override { errors << t; }
  Answer Ask(const QString& q) override {
    questions << q;
    return answer;
  }
  QString AskSaveFileName(bool, const QString&) override { return saveName; }
  void SaveWorkingPath() override { ++workingPath; }
  bool EditComSettings(ztSessionSettings& s) override {
    ++comDialogs;
    if (onCom) onCom(s);
    return comOk;
  }
  bool EditTcpSettings(ztSessionSettings&) override {
    ++tcpDialogs;
    return tcpOk;
  }
  bool EditBleSettings(ztSessionSettings&) override {
    ++bleDialogs;
    return bleOk;
  }
  int ChildCount() override { return 3; }
  void OpenFile(const QString& p) override { opened << p; }
  void YModemSendCommand(TChildFrm*) override { ++ymodemSend; }
  void YModemReceiveCommand(TChildFrm*) override { ++ymodemReceive; }
  void Beep() override { ++beeps; }
  void Wait(int ms) override { waits << ms; }
};

class TestClock : public ztClock {
 public:
  qint64 now = 1000;
  qint64 step = 0;  // added at every reading (drives the handshake loop)
  qint64 NowMs() override {
    now += step;
    return now;
  }
};

class ConfigFakeDriver : public ztFakeDriver {
 public:
  ~ConfigFakeDriver() override {
    if (sinkWritten) *sinkWritten = written;
    if (sinkCloses) *sinkCloses = closes;
  }
  QByteArray* sinkWritten = nullptr;
  int* sinkCloses = nullptr;
  bool configChanged = false;
  bool ConfigChanged() override { return configChanged; }
};

QByteArray ReadAll(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return "<missing>";
  return f.readAll();
}

ztSessionSettings ComSettings() {
  return ztSessionSettings({"TYPE=COM", "COMPORT=3", "BAUDRATE=9600", "PSW=secret", "F1NAME=Status"});
}

struct Fixture : ::testing::Test {
  TestHost host;
  TestClock clock;
  ConfigFakeDriver* fake = nullptr;  // owned by the window
  int made = 0;
  QByteArray lastError;              // error text the factory reports without a driver
  QByteArray serialNumber;
  bool serialPort = true;
  QTemporaryDir dir;

  void SetUp() override { QFile::remove(ztPaths::LastConnectionFile()); }

  ztSessionDriverFactory Factory() {
    return [this](const ztSessionSettings& s, bool emulated, const QString& file, const QByteArray& psw, bool secure) {
      ztSessionDriver d;
      if (emulated)
        d.description = "Emulator: ";
      else
        d = ztCreateSessionDriver(s, emulated, file, psw, secure);
      ++made;
      if (!lastError.isEmpty()) {
        d.error = lastError;
        return d;
      }
      auto f = std::make_unique<ConfigFakeDriver>();
      fake = f.get();
      d.driver = std::move(f);
      d.serialPort = serialPort;
      if (!serialNumber.isEmpty()) d.serialNumber = serialNumber;
      return d;
    };
  }

  std::unique_ptr<TChildFrm> NewSession(ztSessionSettings s = ComSettings(), bool secure = false,
                                        ztScheduleList* schedule = nullptr, bool emulated = false) {
    return std::make_unique<TChildFrm>(host, emulated, schedule, secure, s, Factory(), &clock);
  }

  // Connected and linked, with the greeting CR already taken.
  std::unique_ptr<TChildFrm> Linked(ztSessionSettings s = ComSettings()) {
    auto w = NewSession(s);
    w->FormCreate();
    w->ProcessDataTimerTimer();
    fake->TakeWritten();
    return w;
  }
};

using ChildFrm = Fixture;

TEST_F(ChildFrm, ConnectTakesPasswordAndShowsStatusTexts) {
  auto w = NewSession();
  EXPECT_EQ(w->windowTitle(), "New configuration [4]");  // three others and itself
  EXPECT_EQ(w->StatusText(), "-");
  w->FormCreate();
  ASSERT_NE(fake, nullptr);
  EXPECT_EQ(fake->opens, 1);
  EXPECT_TRUE(fake->began);
  EXPECT_TRUE(w->PumpRunning());
  EXPECT_EQ(w->Settings().Value("PSW"), "");
  EXPECT_EQ(w->Password(), "secret");
  EXPECT_EQ(w->DisplayMode(), 5u);
  EXPECT_EQ(w->StatusText(), "-");  // changes with the first poll

  host.updates.clear();
  w->ProcessDataTimerTimer();
  EXPECT_EQ(w->StatusText(), "COM3,9600 [CONNECTED]");
  EXPECT_EQ(w->ErrorText(), "");
  EXPECT_EQ(fake->written, "\r");
  EXPECT_TRUE(w->Connected());
  EXPECT_TRUE(w->Linked());
  EXPECT_TRUE(w->Ready());
  EXPECT_TRUE(w->TerminalMemo()->isEnabled());
  EXPECT_TRUE(host.updates.contains(nullptr));
  EXPECT_TRUE(host.updates.contains(w.get()));
  EXPECT_TRUE(w->PumpRunning());

  // The last-connection file is the list without the password.
  EXPECT_EQ(ReadAll(ztPaths::LastConnectionFile()), "TYPE=COM\r\nCOMPORT=3\r\nBAUDRATE=9600\r\nF1NAME=Status\r\n");
}

TEST_F(ChildFrm, ConnectFailuresShowDriverErrorAndCloseDriver) {
  struct {
    const char* name;
    std::function<void(ztFakeDriver&)> script;
    QString error;
  } cases[] = {
      {"open", [](ztFakeDriver& f) { f.openResult = false; }, "Fake open failed"},
      {"handshake",
       [](ztFakeDriver& f) {
         f.handshakeScript = {-1};
         f.LastError = "Login refused";
       },
       "Login refused"},
      {"timeout",
       [](ztFakeDriver& f) {
         f.handshakeScript = {1};
         f.LastError = "Waiting for the server";
       },
       "Waiting for the server"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock.step = 100;
    auto base = Factory();
    auto w = std::make_unique<TChildFrm>(
        host, false, nullptr, false, ComSettings(),
        [&](const ztSessionSettings& s, bool e, const QString& f, const QByteArray& p, bool t) {
          ztSessionDriver d = base(s, e, f, p, t);
          c.script(*fake);
          return d;
        },
        &clock);
    w->FormCreate();
    EXPECT_EQ(w->StatusText(), "COM3,9600 [NOT CONNECTED]");
    EXPECT_EQ(w->ErrorText(), c.error);
    EXPECT_FALSE(fake->IsOpen());
    EXPECT_FALSE(w->PumpRunning());
    // Written even when the connect failed.
    EXPECT_TRUE(QFile::exists(ztPaths::LastConnectionFile()));
    QFile::remove(ztPaths::LastConnectionFile());
  }
}

TEST_F(ChildFrm, UnavailableDriverKindShowsWhy) {
  auto w = std::make_unique<TChildFrm>(host, false, nullptr, false,
                                       ztSessionSettings({"TYPE=BLE", "ID=AA:BB", "NAME=QX"}),
                                       ztCreateSessionDriver, &clock);
  w->FormCreate();
  EXPECT_EQ(w->StatusText(), "BLE: AA:BB (QX) [NOT CONNECTED]");
  EXPECT_EQ(w->ErrorText(), "Bluetooth LE is not available");
  EXPECT_EQ(w->Driver(), nullptr);
}

TEST_F(ChildFrm, LinkFailingAtFirstPollShowsNotConnected) {
  auto w = NewSession();
  w->FormCreate();
  fake->linkLost = true;
  fake->LastError = "Port vanished";
  w->ProcessDataTimerTimer();
  EXPECT_EQ(w->StatusText(), "COM3,9600 [NOT CONNECTED]");
  EXPECT_EQ(w->ErrorText(), "Port vanished");
  EXPECT_FALSE(w->Connected());
  EXPECT_FALSE(w->PumpRunning());
}

TEST_F(ChildFrm, PumpMovesAtMost1024BytesATick) {
  auto w = Linked();
  fake->Feed("AB\r\nC");
  w->ProcessDataTimerTimer();
  EXPECT_EQ(w->ScreenText(), "AB\r\nC");
  EXPECT_EQ(w->TerminalMemo()->toPlainText(), "AB\nC");
  EXPECT_EQ(w->TerminalMemo()->textCursor().position(), 4);
  ASSERT_EQ(w->History().PageLines().size(), 3);  // empty line and date, then the entry
  EXPECT_TRUE(w->History().PageLines()[2].endsWith("\tAB"));
  EXPECT_TRUE(w->HistoryMemo()->toPlainText().endsWith("\tAB"));

  fake->Feed(QByteArray(3000, 'x'));
  w->ProcessDataTimerTimer();
  EXPECT_EQ(fake->incoming.size(), 3000 - 1024);
  EXPECT_TRUE(w->PumpRunning());
  // Bytes typed through the hook reach the driver.
  EXPECT_TRUE(w->SendBytes("k"));
  EXPECT_EQ(fake->written, "k");
}

TEST_F(ChildFrm, TerminalMemoMirrorsScreenThroughEdits) {
  auto w = Linked();
  auto shown = [&] {
    QByteArray t = w->ScreenText();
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
      w->ProcessDataTimerTimer();
      ASSERT_EQ(w->TerminalMemo()->toPlainText(), shown()) << c.left(20).constData();
      ASSERT_LE(w->ScreenText().size(), ztScreen::kMaxChars);
    }
  }
}

TEST_F(ChildFrm, HistoryMemoMirrorsPageAcrossTrims) {
  auto w = Linked();
  for (int i = 0; i < 1500; ++i) fake->Feed("entry " + QByteArray::number(i) + "\r\n");
  while (!fake->incoming.isEmpty()) w->ProcessDataTimerTimer();
  QStringList page;
  for (const QByteArray& l : w->History().PageLines()) page << QString::fromLatin1(l);
  EXPECT_LE(page.size(), ztHistory::kMaxLines + 256);
  EXPECT_TRUE(page.last().endsWith("\tentry 1499"));
  EXPECT_EQ(w->HistoryMemo()->toPlainText(), page.join('\n'));
}

TEST_F(ChildFrm, LinkLostDisconnectsWithError) {
  auto w = Linked();
  fake->linkLost = true;
  fake->LastError = "Read failed";
  w->ProcessDataTimerTimer();
  EXPECT_EQ(w->StatusText(), "COM3,9600 [NOT CONNECTED]");
  EXPECT_EQ(w->ErrorText(), "Read failed");
  EXPECT_FALSE(w->Connected());
  EXPECT_FALSE(w->PumpRunning());
  EXPECT_FALSE(w->TerminalMemo()->isEnabled());
}

TEST_F(ChildFrm, DisconnectSendsSubAndKeepsDriver) {
  auto w = Linked();
  host.updates.clear();
  w->Disconnect();
  EXPECT_EQ(fake->written, "\x1A");
  EXPECT_EQ(fake->flushedUpTo, "\x1A");
  EXPECT_FALSE(fake->IsOpen());
  EXPECT_EQ(w->Driver(), fake);
  EXPECT_FALSE(w->Connected() || w->Linked() || w->Ready());
  EXPECT_EQ(w->StatusText(), "COM3,9600 [NOT CONNECTED]");
  ASSERT_FALSE(host.updates.isEmpty());
  EXPECT_EQ(host.updates.last(), nullptr);
}

TEST_F(ChildFrm, DisconnectBreaksOffRunningTransfer) {
  auto w = Linked();
  w->StartYmodemReceive(dir.path());
  EXPECT_EQ(w->TransferKind(), 1);
  fake->TransferActive = true;  // as if the receiver had started
  fake->TransferMode = 1;
  fake->TakeWritten();
  w->Disconnect();
  // The receiver's abort (CAN CAN NAK) and the transfer's end (SUB CR) go
  // out before the session's SUB.
  EXPECT_EQ(fake->written, QByteArray("\x18\x18\x15\x1A\r\x1A"));
  EXPECT_EQ(fake->TransferMode, 0);
  EXPECT_EQ(w->TransferKind(), 0);
}

TEST_F(ChildFrm, RebootTextReconnectsEvery500msUntilPortReturns) {
  auto w = Linked();
  fake->began = false;
  fake->Feed("Rebooting...\r\n");
  w->ProcessDataTimerTimer();
  EXPECT_EQ(fake->written, "\x1A");
  EXPECT_EQ(host.waits, QList<int>{1500});
  EXPECT_FALSE(w->PumpRunning());
  EXPECT_TRUE(w->ReconnectPending());
  EXPECT_EQ(w->StatusText(), "COM3,9600 [NOT CONNECTED]");

  fake->openResult = false;
  w->ReconnectTimerTimer();
  w->ReconnectTimerTimer();
  EXPECT_EQ(fake->opens, 3);
  EXPECT_TRUE(w->ReconnectPending());
  EXPECT_FALSE(w->PumpRunning());

  fake->openResult = true;
  w->ReconnectTimerTimer();
  EXPECT_FALSE(w->ReconnectPending());
  EXPECT_TRUE(w->PumpRunning());
  EXPECT_EQ(w->ScreenText(), "");
  EXPECT_FALSE(fake->began);
  fake->TakeWritten();
  w->ProcessDataTimerTimer();
  EXPECT_EQ(w->StatusText(), "COM3,9600 [CONNECTED]");
  EXPECT_EQ(fake->written, "\r");
  EXPECT_TRUE(w->Linked());
}

TEST_F(ChildFrm, ReconnectGivesUpWhenHandshakeFails) {
  auto w = Linked();
  fake->Feed("Rebooting...");
  w->ProcessDataTimerTimer();
  fake->handshakeScript = {-1};
  w->ReconnectTimerTimer();
  EXPECT_FALSE(w->ReconnectPending());
  EXPECT_FALSE(w->PumpRunning());
  EXPECT_FALSE(fake->IsOpen());
}

TEST_F(ChildFrm, PowerDownTextDisconnectsWithoutReconnect) {
  auto w = Linked();
  fake->Feed("*** Stopped (power may be removed) ***");
  w->ProcessDataTimerTimer();
  EXPECT_FALSE(w->Connected());
  EXPECT_FALSE(w->ReconnectPending());
  EXPECT_EQ(host.waits, QList<int>{1500});
}

TEST_F(ChildFrm, RebootTextIgnoredOnNonSerialSession) {
  serialPort = false;
  auto w = Linked();
  fake->Feed("Rebooting...");
  w->ProcessDataTimerTimer();
  EXPECT_TRUE(w->Connected());
  EXPECT_FALSE(w->ReconnectPending());
}

TEST_F(ChildFrm, RunningScreenSendsCrOnceAndThirdLineZeroClearsReady) {
  auto w = Linked();
  EXPECT_TRUE(w->Ready());
  fake->Feed("\fMain\r\n\r\n[0] Exit\r\n");
  w->ProcessDataTimerTimer();
  EXPECT_FALSE(w->Ready());
  fake->Feed("\fRunning\r\n");
  w->ProcessDataTimerTimer();
  EXPECT_TRUE(w->Ready());
  EXPECT_EQ(fake->written, "\r");
  EXPECT_EQ(fake->flushedUpTo, "\r");
  fake->Feed("more");
  w->ProcessDataTimerTimer();
  EXPECT_EQ(fake->written, "\r");
}

TEST_F(ChildFrm, YModemPromptRunsCommandOncePerScreen) {
  auto w = Linked();
  fake->Feed("Y-Modem Receiving...");
  w->ProcessDataTimerTimer();
  fake->Feed(".");
  w->ProcessDataTimerTimer();
  EXPECT_EQ(host.ymodemSend, 1);
  EXPECT_TRUE(w->ScreenActionTaken);
  fake->Feed("\fY-Modem Sending...");
  w->ProcessDataTimerTimer();
  EXPECT_EQ(host.ymodemReceive, 1);
}

TEST_F(ChildFrm, CapturedPasswordReplayedOncePerScreen) {
  auto w = Linked();
  fake->Feed("Send factory figures\r\nPassword: ");
  w->ProcessDataTimerTimer();
  EXPECT_TRUE(w->PasswordArmed);
  EXPECT_EQ(fake->written, "");
  w->PasswordArmed = false;
  w->PasswordCaptured = true;
  w->CapturedPassword = "factory\r";
  fake->Feed("*");
  w->ProcessDataTimerTimer();
  EXPECT_EQ(fake->written, "factory\r");
  fake->Feed("*");
  w->ProcessDataTimerTimer();
  EXPECT_EQ(fake->written, "factory\r");
}

TEST_F(ChildFrm, TransferFailureAndTimeoutMessages) {
  auto w = Linked();
  w->StartYmodemSend(dir.filePath("fw.bin"));
  EXPECT_TRUE(w->ProgressShown());
  EXPECT_EQ(w->ProgressTitleText(), "Sending file by yModem, Please wait...");
  EXPECT_FALSE(w->TerminalMemo()->isEnabled());
  EXPECT_EQ(w->TransferKind(), 2);
  // Bytes wait for the transfer; the screen gets none.
  fake->Feed("zz");
  w->ProcessDataTimerTimer();
  ASSERT_EQ(host.messages.size(), 1);
  EXPECT_EQ(host.messages[0], "Sending file by yModem failed, " + QString::fromLatin1(fake->LastError) + "!");
  EXPECT_EQ(w->TransferKind(), 0);
  EXPECT_FALSE(w->ProgressShown());
  EXPECT_TRUE(w->TerminalMemo()->isEnabled());
  EXPECT_EQ(w->ScreenText(), "");

  // No progress for more than 30 s on the monotonic clock.
  w->StartYmodemReceive(dir.path());
  clock.now += 30001;
  w->ProcessDataTimerTimer();
  ASSERT_EQ(host.messages.size(), 2);
  EXPECT_EQ(host.messages[1], "Receiving file by yModem failed, timeout occured!");

  // A redirect has no title, so its message starts with "failed".
  QTcpServer busy;
  ASSERT_TRUE(busy.listen(QHostAddress::LocalHost, 0));
  w->StartRedirect(busy.serverPort());
  EXPECT_EQ(w->ProgressTitleText(), "Redirecting to TCP");
  w->ProcessDataTimerTimer();
  ASSERT_EQ(host.messages.size(), 3);
  EXPECT_TRUE(host.messages[2].startsWith(" failed, "));
}

TEST_F(ChildFrm, AbortButtonReturnsToTerminal) {
  auto w = Linked();
  w->StartYmodemReceive(dir.path());
  fake->TransferActive = true;
  fake->TransferMode = 1;
  w->CancelXfrBtnClick();
  EXPECT_EQ(w->TransferKind(), 0);
  EXPECT_FALSE(w->ProgressShown());
  EXPECT_EQ(fake->TransferMode, 0);
}

class FakeSchedule : public ztScheduleList {
 public:
  QList<QByteArray> deleted;
  void DeleteRowOf(const QByteArray& sn) override { deleted << sn; }
};

TEST_F(ChildFrm, TunnelLinkShowsStatusBeepsAndDropsScheduleRow) {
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
  w->ProcessDataTimerTimer();
  EXPECT_EQ(w->StatusText(), "tunnel.example,37 [CONNECTED]");
  EXPECT_EQ(w->TerminalMemo()->toPlainText(), "Waiting for logger");
  EXPECT_FALSE(w->Linked());
  w->ProcessDataTimerTimer();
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

TEST_F(ChildFrm, SaveWritesExactFileAndSaveAsCopiesSideFiles) {
  auto w = Linked();
  QString first = dir.filePath("site.ztc");
  host.saveName = first;
  ASSERT_TRUE(w->Save());
  EXPECT_EQ(ReadAll(first), "TYPE=COM\r\nCOMPORT=3\r\nBAUDRATE=9600\r\nF1NAME=Status\r\n");
  EXPECT_EQ(ReadAll(ztPaths::LastConnectionFile()), ReadAll(first));
  EXPECT_EQ(w->windowTitle(), "site.ztc");
  EXPECT_FALSE(w->Modified());
  EXPECT_EQ(host.workingPath, 1);

  // Lines received now go to site.cap.
  w->SetDisplayMode(4);  // timestamps off
  fake->Feed("AB\r\nCD\r\n");
  w->ProcessDataTimerTimer();
  EXPECT_EQ(ReadAll(dir.filePath("site.cap")), "AB\rCD\r");
  QFile jpg(dir.filePath("site.jpg"));
  ASSERT_TRUE(jpg.open(QIODevice::WriteOnly));
  jpg.write("JPEG");
  jpg.close();

  QString second = dir.filePath("other.ZTC");
  host.saveName = second;
  w->Settings().SetValue("PSW", "again");
  ASSERT_TRUE(w->SaveAs());
  EXPECT_EQ(w->windowTitle(), "other");
  EXPECT_EQ(ReadAll(dir.filePath("other.cap")), "AB\rCD\r");
  EXPECT_EQ(ReadAll(dir.filePath("other.jpg")), "JPEG");
  EXPECT_FALSE(ReadAll(second).contains("PSW"));
  // New lines go to the new capture file only.
  fake->Feed("EF\r");
  w->ProcessDataTimerTimer();
  EXPECT_EQ(ReadAll(dir.filePath("other.cap")), "AB\rCD\rEF\r");
  EXPECT_EQ(ReadAll(dir.filePath("site.cap")), "AB\rCD\r");
}

TEST_F(ChildFrm, SaveFailureKeepsModifiedAndShowsError) {
  auto w = Linked();
  host.saveName = dir.filePath("no/such/folder/x.ztc");
  EXPECT_FALSE(w->SaveAs());
  EXPECT_EQ(host.errors.size(), 1);
  EXPECT_TRUE(w->Modified());
  // A named session whose save fails stays open when closing.
  host.answer = ztSessionHost::Yes;
  EXPECT_FALSE(w->close());
}

TEST_F(ChildFrm, CloseRules) {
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
  ASSERT_TRUE(n->SaveAs());
  n->SetModified(true);
  host.answer = ztSessionHost::Cancel;
  EXPECT_FALSE(n->close());
  host.answer = ztSessionHost::Yes;
  n->Settings().SetValue("F2NAME", "Log");
  EXPECT_TRUE(n->close());
  EXPECT_TRUE(ReadAll(dir.filePath("n.ztc")).contains("F2NAME=Log\r\n"));

  // Saved and unchanged: no question.
  host.questions.clear();
  auto s = NewSession();
  s->FormCreate();
  host.saveName = dir.filePath("s.ztc");
  ASSERT_TRUE(s->SaveAs());
  EXPECT_TRUE(s->close());
  EXPECT_TRUE(host.questions.isEmpty());
}

TEST_F(ChildFrm, FileSessionCaptionsAndDialogs) {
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
  EXPECT_TRUE(a.Cancelled());
  a.show();
  a.FormCreate();
  EXPECT_FALSE(a.isVisible());
  EXPECT_EQ(made, 0);
  EXPECT_FALSE(QFile::exists(ztPaths::LastConnectionFile()));

  host.tcpOk = true;
  TChildFrm b(host, false, lower, Factory(), &clock);
  EXPECT_EQ(b.windowTitle(), "plant.ztc");
  EXPECT_FALSE(b.Cancelled());
  EXPECT_TRUE(b.Modified());
}

TEST_F(ChildFrm, MissingFileAsksForPortAndWritesLastConnectionFirst) {
  QByteArray lastAtCreate;
  host.onCom = [](ztSessionSettings& s) {
    s.SetValue("TYPE", "COM");
    s.SetValue("COMPORT", "7");
  };
  auto base = Factory();
  TChildFrm w(
      host, false, dir.filePath("none.ztc"),
      [&](const ztSessionSettings& s, bool e, const QString& f, const QByteArray& p, bool t) {
        lastAtCreate = ReadAll(ztPaths::LastConnectionFile());
        return base(s, e, f, p, t);
      },
      &clock);
  EXPECT_TRUE(w.Settings().IsEmpty());
  EXPECT_FALSE(w.Modified());
  w.FormCreate();
  EXPECT_EQ(host.comDialogs, 1);
  EXPECT_EQ(lastAtCreate, "TYPE=COM\r\nCOMPORT=7\r\n");
  EXPECT_EQ(w.StatusText(), "-");
  EXPECT_TRUE(w.PumpRunning());

  // Cancelling the port dialog closes the window.
  host.comOk = false;
  TChildFrm c(host, false, dir.filePath("none2.ztc"), Factory(), &clock);
  c.show();
  c.FormCreate();
  EXPECT_TRUE(c.Cancelled());
  EXPECT_FALSE(c.isVisible());
}

TEST_F(ChildFrm, CaptureFileLoadedIntoHistoryPage) {
  QString file = dir.filePath("log.ztc");
  QFile cap(dir.filePath("log.cap"));
  ASSERT_TRUE(cap.open(QIODevice::WriteOnly));
  cap.write("one\rtwo\r\nthree\nfour\r");
  cap.close();
  QFile f(file);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("TYPE=COM\r\n");
  f.close();
  TChildFrm w(host, false, file, Factory(), &clock);
  w.FormCreate();
  EXPECT_EQ(w.HistoryMemo()->toPlainText(), "one\ntwo\nthree\nfour");
}

TEST_F(ChildFrm, HistoryWaitsWhileShownAndReachesCaptureOnDestroy) {
  QString file = dir.filePath("h.ztc");
  host.saveName = file;
  {
    auto w = Linked();
    ASSERT_TRUE(w->SaveAs());
    w->SetDisplayMode(4);
    w->PageControl()->setCurrentIndex(1);
    fake->Feed("L1\r");
    w->ProcessDataTimerTimer();
    EXPECT_EQ(w->History().Queue().size(), 1);
    EXPECT_FALSE(QFile::exists(dir.filePath("h.cap")));
    w->PageControl()->setCurrentIndex(0);  // leaving the page flushes
    EXPECT_EQ(ReadAll(dir.filePath("h.cap")), "L1\r");
    w->PageControl()->setCurrentIndex(1);
    fake->Feed("L2\r");
    w->ProcessDataTimerTimer();
    fake->TakeWritten();
  }
  EXPECT_EQ(ReadAll(dir.filePath("h.cap")), "L1\rL2\r");
}

TEST_F(ChildFrm, DestroyWritesSubAndCloses) {
  QByteArray written;
  int closes = 0;
  {
    auto w = Linked();
    fake->sinkWritten = &written;
    fake->sinkCloses = &closes;
  }
  EXPECT_EQ(written, "\x1A");
  EXPECT_GE(closes, 1);
}

TEST_F(ChildFrm, EmulatedSessionSkipsLastConnectionAndTracksChanges) {
  serialPort = false;
  auto w = NewSession(ztSessionSettings(), false, nullptr, true);
  w->FormCreate();
  EXPECT_FALSE(QFile::exists(ztPaths::LastConnectionFile()));
  w->SetModified(false);
  w->ProcessDataTimerTimer();
  EXPECT_FALSE(w->Modified());
  fake->configChanged = true;
  w->ProcessDataTimerTimer();
  EXPECT_TRUE(w->Modified());
}

TEST_F(ChildFrm, DisplayModesThroughThePump) {
  auto w = Linked();
  w->SetDisplayMode(2);
  EXPECT_EQ(w->DisplayMode(), 6u);
  fake->Feed("A\r");
  w->ProcessDataTimerTimer();
  EXPECT_EQ(w->ScreenText(), "<41><0D>\r\n");
  w->SetDisplayMode(3);
  EXPECT_EQ(w->ScreenText(), "");
  fake->Feed(QByteArray("A\x01\xFF", 3));
  w->ProcessDataTimerTimer();
  EXPECT_EQ(w->ScreenText(), "A<01><FF>");
  w->Connect();  // every connect returns to text with timestamps
  EXPECT_EQ(w->DisplayMode(), 5u);
}

TEST(ChildFrmReceive, OnlyLogsAndPicturesOpenByThemselves) {
  for (const char* p : {"/d/a.txt", "/d/a.CSV", "/d/a.jsn", "/d/a.json", "/d/a.jpg", "/d/a.JPEG"})
    EXPECT_TRUE(ztOpensAfterReceive(p)) << p;
  for (const char* p : {"/d/a.ztc", "/d/a.ZTC", "/d/a.cfg", "/d/noext", "/d.txt/noext", "/d/a.txt.ztc"})
    EXPECT_FALSE(ztOpensAfterReceive(p)) << p;
}

}  // namespace

// ---- end to end over a pseudo-terminal pair with a logger script ----

#include "support/Peer.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// A raw tty link for the test: what the serial driver does, reduced to the
// calls the session makes.
class PtyDriver : public ztDriver {
 public:
  explicit PtyDriver(QString path) : path_(std::move(path)) {}
  ~PtyDriver() override {
    if (fd_ >= 0) PtyDriver::Close();
  }
  int opens = 0;

  bool Open() override {
    ++opens;
    fd_ = ::open(QFile::encodeName(path_).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) {
      LastError = "Cannot open " + path_.toLocal8Bit() + ": " + std::strerror(errno);
      return false;
    }
    termios t{};
    if (::tcgetattr(fd_, &t) == 0) {
      ::cfmakeraw(&t);
      ::tcsetattr(fd_, TCSANOW, &t);
    }
    lost_ = false;
    open_ = true;
    return true;
  }
  int ReadByte(uint8_t& b) override {
    if (!open_) return -1;
    if (buf_.isEmpty()) Fill();
    if (buf_.isEmpty()) return lost_ ? -1 : 0;
    b = uint8_t(buf_[0]);
    buf_.remove(0, 1);
    return 1;
  }
  bool Write(const uint8_t* data, int count) override {
    if (!open_) return false;
    while (count > 0) {
      ssize_t n = ::write(fd_, data, size_t(count));
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0) return false;
      data += n;
      count -= int(n);
    }
    return true;
  }
  using ztDriver::Write;
  int Poll() override {
    if (!open_) return -1;
    if (buf_.isEmpty()) Fill();
    if (lost_ && buf_.isEmpty()) {
      LastError = "Port closed";
      return -1;
    }
    return buf_.isEmpty() ? 0 : 1;
  }
  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buf_.clear();
    ztDriver::Close();
  }

 private:
  void Fill() {
    char tmp[4096];
    ssize_t n = ::read(fd_, tmp, sizeof tmp);
    if (n > 0)
      buf_.append(tmp, n);
    else if (n == 0 || errno != EAGAIN)
      lost_ = true;
  }
  QString path_;
  int fd_ = -1;
  QByteArray buf_;
  bool lost_ = false;
};

class PtyHost : public TestHost {
 public:
  std::function<void()> onWait;
  void Wait(int ms) override {
    TestHost::Wait(ms);
    if (onWait) onWait();
  }
};

TEST(ChildFrmPty, SerialSessionAgainstLoggerScript) {
  QTemporaryDir dir;
  ztTest::PtyPair pty;
  ASSERT_TRUE(pty.Start());
  QString log = dir.filePath("peer.log");
  ztTest::PeerProcess peer;
  QStringList peerArgs = {ztTest::PeerScript("session_logger_peer.py"), pty.B(), log};
  ASSERT_TRUE(peer.Start(ztTest::Python3(), peerArgs));

  PtyHost host;
  PtyDriver* drv = nullptr;
  auto factory = [&](const ztSessionSettings& s, bool e, const QString& f, const QByteArray& p, bool t) {
    ztSessionDriver d = ztCreateSessionDriver(s, e, f, p, t);
    auto x = std::make_unique<PtyDriver>(pty.A());
    drv = x.get();
    d.driver = std::move(x);
    return d;
  };
  ztSessionSettings s({"TYPE=COM", "COMPORT=5", "BAUDRATE=19200", "PSW=hunter2"});
  auto w = std::make_unique<TChildFrm>(host, false, nullptr, false, s, factory);
  w->show();
  w->FormCreate();

  QStringList statuses;
  auto watch = [&](const std::function<bool()>& done) {
    return ztTest::WaitUntil(
        [&] {
          if (statuses.isEmpty() || statuses.last() != w->StatusText()) statuses << w->StatusText();
          return done();
        },
        10000);
  };
  ASSERT_TRUE(watch([&] { return w->ScreenText().contains("[1] Status"); })) << peer.Output().constData();
  EXPECT_EQ(statuses.last(), "COM5,19200 [CONNECTED]");
  EXPECT_TRUE(w->Ready());
  EXPECT_TRUE(w->TerminalMemo()->toPlainText().startsWith("Running, S/N 1234\n[1] Status"));

  // Typed bytes go out and come back as the logger's echo.
  ASSERT_TRUE(w->SendBytes("abc", true));
  ASSERT_TRUE(watch([&] { return w->ScreenText().endsWith("abc"); }));

  // The logger reboots and its port vanishes until the test brings it back.
  host.onWait = [&] {
    pty.Stop();
    peer.Stop();
  };
  ASSERT_TRUE(w->SendBytes("R", true));
  ASSERT_TRUE(watch([&] { return w->ReconnectPending(); }));
  EXPECT_EQ(w->StatusText(), "COM5,19200 [NOT CONNECTED]");
  int opensBefore = drv->opens;
  ASSERT_TRUE(watch([&] { return drv->opens >= opensBefore + 2; }));  // tries every 500 ms
  EXPECT_FALSE(w->Connected());

  statuses.clear();
  ASSERT_TRUE(pty.Start());
  ASSERT_TRUE(peer.Start(ztTest::Python3(), peerArgs));
  ASSERT_TRUE(watch([&] { return w->Connected() && w->ScreenText().contains("[1] Status"); }))
      << peer.Output().constData();
  EXPECT_EQ(statuses.count("COM5,19200 [CONNECTED]"), 1) << statuses.join(" | ").toStdString();

  // Save and read back; no password anywhere.
  host.saveName = dir.filePath("pty.ztc");
  ASSERT_TRUE(w->SaveAs());
  QByteArray saved = ReadAll(dir.filePath("pty.ztc"));
  EXPECT_EQ(saved, "TYPE=COM\r\nCOMPORT=5\r\nBAUDRATE=19200\r\n");
  EXPECT_FALSE(ReadAll(ztPaths::LastConnectionFile()).contains("PSW"));
  // Lines received from now on go to the capture file beside it.
  ASSERT_TRUE(w->SendBytes("xyz\r", true));
  ASSERT_TRUE(watch([&] { return ReadAll(dir.filePath("pty.cap")).contains("\txyz\r"); }))
      << ReadAll(dir.filePath("pty.cap")).constData();

  w.reset();  // closing sends SUB
  ASSERT_TRUE(ztTest::WaitUntil([&] { return ReadAll(log).endsWith("\x1A"); }, 5000)) << ReadAll(log).toHex().constData();

  TestHost host2;
  TChildFrm back(host2, false, dir.filePath("pty.ztc"), factory);
  EXPECT_EQ(back.Settings().Lines(), QList<QByteArray>({"TYPE=COM", "COMPORT=5", "BAUDRATE=19200"}));
  EXPECT_EQ(back.windowTitle(), "pty.ztc");
  peer.Stop();
  pty.Stop();
}

}  // namespace
