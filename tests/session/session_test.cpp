/*
 * Tests the session that sits between a terminal window and a driver: connecting and its failures,
 * the pump that moves received bytes to the screen, the pause and reconnects after a reboot text,
 * YMODEM and redirect transfers, tunnel status, saving with side files, and the close questions.
 * Most tests use a fixture whose factory hands the session a fake driver and whose clock moves
 * only when the test moves it. The session's timed work is driven by hand through PumpStep,
 * PumpTimerFired, SettleStep and ReconnectStep, so each step's effect can be checked right after
 * it. The last part swaps in a raw pseudo-terminal driver and runs a serial session against a
 * logger script.
 */
#include "session/Session.h"

#include "common/Paths.h"
#include "drivers/YModem.h"
#include "support/FakeDriver.h"
#include "support/FileSizeLimit.h"
#include "support/Peer.h"
#include "support/SessionFixture.h"
#include "support/SessionHosts.h"
#include "support/Peer.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QTcpServer>

namespace {

using TestHost = ztTest::RecordingHost;

using ztTest::ComSettings;
using ztTest::ReadAll;
using TestClock = ztTest::TestClock;

// Builds sessions on the base fixture's host, factory and clock; as the tests use it, fake is the
// driver that factory made, so it can be checked only after a session's Start.
struct Fixture : ztTest::SessionFixtureBase {
  std::unique_ptr<ztSession> NewSession(ztSessionSettings s = ComSettings(), bool secure = false,
                                        ztScheduleList* schedule = nullptr, bool emulated = false) {
    // The constructor takes emulated and the schedule before secure, in an order that differs from
    // this helper's parameters; keep that order when adding arguments.
    return std::make_unique<ztSession>(host, emulated, schedule, secure, s, Factory(), &clock);
  }

  // Connected and linked, with the greeting CR already taken.
  std::unique_ptr<ztSession> Linked(ztSessionSettings s = ComSettings()) {
    // Start opens the driver and begins it, but only the first PumpStep reports the link and
    // writes the greeting CR.
    auto w = NewSession(s);
    w->Start();
    w->PumpStep();
    // Dropping the greeting CR lets tests compare fake->written with their own output alone.
    fake->TakeWritten();
    return w;
  }
};

using Session = Fixture;

TEST_F(Session, ConnectTakesPasswordAndShowsStatusTexts) {
  auto w = NewSession();
  EXPECT_EQ(w->Caption(), "New configuration [4]");  // three others and itself
  EXPECT_EQ(w->StatusLine(), "-");
  w->Start();
  ASSERT_NE(fake, nullptr);
  EXPECT_EQ(fake->opens, 1);
  EXPECT_TRUE(fake->began);
  EXPECT_TRUE(w->PumpRunning());
  // The password leaves the settings and is held apart, so it is never written to the
  // last-connection file checked below.
  EXPECT_EQ(w->Settings().Value("PSW"), "");
  EXPECT_EQ(w->Password(), "secret");
  EXPECT_EQ(w->DisplayMode(), 5u);
  EXPECT_EQ(w->StatusLine(), "-");  // changes with the first poll

  // Cleared so that the update checks below see only what the first poll asked for.
  host.updates.clear();
  w->PumpStep();
  EXPECT_EQ(w->StatusLine(), "COM3,9600 [CONNECTED]");
  EXPECT_EQ(w->ErrorLine(), "");
  EXPECT_EQ(fake->written, "\r");
  EXPECT_TRUE(w->Connected());
  EXPECT_TRUE(w->Linked());
  EXPECT_TRUE(w->Ready());
  EXPECT_TRUE(w->TerminalEnabled());
  // The first poll updates both the window-wide state (the null entry) and this session's own.
  EXPECT_TRUE(host.updates.contains(nullptr));
  EXPECT_TRUE(host.updates.contains(w.get()));
  EXPECT_TRUE(w->PumpRunning());

  // The last-connection file is the list without the password.
  EXPECT_EQ(ReadAll(ztPaths::LastConnectionFile()), "TYPE=COM\r\nCOMPORT=3\r\nBAUDRATE=9600\r\nF1NAME=Status\r\n");
}

// Each case breaks the connect in a different place, and each must leave the status line at NOT
// CONNECTED, the driver's own error shown, the driver closed and the pump stopped.
TEST_F(Session, ConnectFailuresShowDriverErrorAndCloseDriver) {
  struct {
    const char* name;
    std::function<void(ztFakeDriver&)> script;
    QString error;
  } cases[] = {
      {"open", [](ztFakeDriver& f) { f.openResult = false; }, "Fake open failed"},
      {"handshake",
       [](ztFakeDriver& f) {
         // A handshake step of -1 fails at once with the driver's LastError.
         f.handshakeScript = {-1};
         f.LastError = "Login refused";
       },
       "Login refused"},
      {"timeout",
       [](ztFakeDriver& f) {
         // A handshake that keeps answering 1 never finishes, so only the session's time limit
         // ends it.
         f.handshakeScript = {1};
         f.LastError = "Waiting for the server";
       },
       "Waiting for the server"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With a non-zero step the test clock moves on by itself, so the time limit of the "timeout"
    // case is reached while Start runs instead of hanging the test.
    clock.step = 100;
    auto base = Factory();
    auto w = std::make_unique<ztSession>(
        host, false, nullptr, false, ComSettings(),
        [&](const ztSessionSettings& s, bool e, const QString& f, const QByteArray& p, bool t) {
          // The script is applied after the base factory made the fake, so its settings are in
          // place before Start opens it.
          ztSessionDriver d = base(s, e, f, p, t);
          c.script(*fake);
          return d;
        },
        &clock);
    w->Start();
    EXPECT_EQ(w->StatusLine(), "COM3,9600 [NOT CONNECTED]");
    EXPECT_EQ(w->ErrorLine(), c.error);
    EXPECT_FALSE(fake->IsOpen());
    EXPECT_FALSE(w->PumpRunning());
    // Written even when the connect failed.
    EXPECT_TRUE(QFile::exists(ztPaths::LastConnectionFile()));
    // Removed so that the next case proves the file is written again.
    QFile::remove(ztPaths::LastConnectionFile());
  }
}

// With an empty factory and TYPE=BLE no driver is made: Driver stays null, yet the status line
// still names the device by its ID and NAME.
TEST_F(Session, UnavailableDriverKindShowsWhy) {
  auto w = std::make_unique<ztSession>(host, false, nullptr, false,
                                       ztSessionSettings({"TYPE=BLE", "ID=AA:BB", "NAME=QX"}),
                                       ztSessionDriverFactory{}, &clock);
  w->Start();
  EXPECT_EQ(w->StatusLine(), "BLE: AA:BB (QX) [NOT CONNECTED]");
  EXPECT_EQ(w->ErrorLine(), "Bluetooth LE is not available");
  EXPECT_EQ(w->Driver(), nullptr);
}

TEST_F(Session, LinkFailingAtFirstPollShowsNotConnected) {
  auto w = NewSession();
  w->Start();
  // The loss is set after Start, so it is the first poll that finds it.
  fake->linkLost = true;
  fake->LastError = "Port vanished";
  w->PumpStep();
  EXPECT_EQ(w->StatusLine(), "COM3,9600 [NOT CONNECTED]");
  EXPECT_EQ(w->ErrorLine(), "Port vanished");
  EXPECT_FALSE(w->Connected());
  EXPECT_FALSE(w->PumpRunning());
}

TEST_F(Session, PumpMovesAtMost1024BytesATick) {
  auto w = Linked();
  fake->Feed("AB\r\nC");
  // "AB\r\nC" gives a history entry for the finished line AB; the unfinished C is on the screen
  // only.
  w->PumpStep();
  EXPECT_EQ(w->Screen().Text(), "AB\r\nC");
  ASSERT_EQ(w->History().PageLines().size(), 3);  // empty line and date, then the entry
  EXPECT_TRUE(w->History().PageLines()[2].endsWith("\tAB"));

  // 3000 bytes waiting: one step takes 1024 of them, leaving 1976, and the pump keeps running for
  // the rest.
  fake->Feed(QByteArray(3000, 'x'));
  w->PumpStep();
  EXPECT_EQ(fake->incoming.size(), 3000 - 1024);
  EXPECT_TRUE(w->PumpRunning());
  // Bytes typed through the hook reach the driver.
  EXPECT_TRUE(w->SendBytes("k"));
  EXPECT_EQ(fake->written, "k");
}

// The pump timer makes up the ticks it missed while bytes keep coming: each
// made-up tick is a whole tick of at most 1024 bytes, a long gap makes up at
// most a few, and a tick that empties the driver ends the catching up.
TEST_F(Session, PumpTimerMakesUpMissedTicksWhileBytesFlow) {
  struct Case {
    qint64 gapMs;  // since the timer's last event
    int waiting;   // bytes the driver holds
    int expected;  // bytes that reach the screen
  } cases[] = {
      {1, 5000, 1024},                                          // on time: one tick
      {3, 5000, 3 * 1024},                                      // two missed ticks made up
      {3, 1500, 1500},                                          // the driver runs dry in the second tick
      {ztSession::kMaxCatchUpTicks, 9000, ztSession::kMaxCatchUpTicks * 1024},
      {ztSession::kMaxCatchUpTicks + 1, 9000, 1024},            // a long gap (idle, a dialog): start afresh
      {0, 5000, 1024},                                          // the timer early: still one tick
  };
  // Each case gets a fresh linked session; the first timer event only sets the tick clock, so the
  // second one measures exactly gapMs. With a gap of 3 and 5000 bytes waiting, the due tick and
  // two made up take 3 x 1024 = 3072 bytes, leaving 1928; with 1500 waiting the second tick takes
  // the last 476 and ends the catching up.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gapMs);
    auto w = Linked();
    w->PumpTimerFired();  // sets the tick clock
    QByteArray bytes;
    // Letters cycling a to z make a lost, doubled or reordered byte visible in the screen text.
    for (int i = 0; i < c.waiting; ++i) bytes += char('a' + i % 26);
    fake->Feed(bytes);
    clock.now += c.gapMs;
    w->PumpTimerFired();
    EXPECT_EQ(fake->incoming.size(), c.waiting - c.expected);
    // In order, none twice (the screen keeps at least its last 2048 bytes).
    EXPECT_TRUE(w->Screen().Text().endsWith(bytes.left(c.expected).right(2048)));
  }
}

TEST_F(Session, LinkLostDisconnectsWithError) {
  auto w = Linked();
  fake->linkLost = true;
  fake->LastError = "Read failed";
  w->PumpStep();
  EXPECT_EQ(w->StatusLine(), "COM3,9600 [NOT CONNECTED]");
  EXPECT_EQ(w->ErrorLine(), "Read failed");
  EXPECT_FALSE(w->Connected());
  EXPECT_FALSE(w->PumpRunning());
  // A lost link also takes the terminal away, so no key is sent to a closed driver.
  EXPECT_FALSE(w->TerminalEnabled());
}

TEST_F(Session, DisconnectSendsSubAndKeepsDriver) {
  auto w = Linked();
  host.updates.clear();
  w->Disconnect();
  // SUB (0x1A) is written and flushed before the close, so it reaches the far end.
  EXPECT_EQ(fake->written, "\x1A");
  EXPECT_EQ(fake->flushedUpTo, "\x1A");
  EXPECT_FALSE(fake->IsOpen());
  // The driver object is kept, closed, so a later Connect can open it again.
  EXPECT_EQ(w->Driver(), fake);
  EXPECT_FALSE(w->Connected() || w->Linked() || w->Ready());
  EXPECT_EQ(w->StatusLine(), "COM3,9600 [NOT CONNECTED]");
  ASSERT_FALSE(host.updates.isEmpty());
  EXPECT_EQ(host.updates.last(), nullptr);
}

TEST_F(Session, DisconnectBreaksOffRunningTransfer) {
  auto w = Linked();
  w->StartYmodemReceive(dir.path());
  // Kind 1 is the receive; it is set at once, before the driver has done anything.
  EXPECT_EQ(w->TransferKind(), 1);
  fake->TransferActive = true;  // as if the receiver had started
  fake->TransferMode = 1;
  // Clears what starting the receive wrote, so only the disconnect's bytes are compared.
  fake->TakeWritten();
  w->Disconnect();
  // The receiver's abort (CAN CAN NAK) and the transfer's end (SUB CR) go
  // out before the session's SUB.
  EXPECT_EQ(fake->written, QByteArray("\x18\x18\x15\x1A\r\x1A"));
  EXPECT_EQ(fake->TransferMode, 0);
  EXPECT_EQ(w->TransferKind(), 0);
}

// The reboot text ends the link like a disconnect (SUB, pump stopped), then waits out a settle
// time on the session's clock before reconnect tries begin.
TEST_F(Session, RebootTextReconnectsEvery500msUntilPortReturns) {
  auto w = Linked();
  // Cleared here so the check after the reconnect shows whether the reopen set it again.
  fake->began = false;
  fake->Feed("Rebooting...\r\n");
  w->PumpStep();
  EXPECT_EQ(fake->written, "\x1A");
  EXPECT_FALSE(w->PumpRunning());
  EXPECT_EQ(w->StatusLine(), "COM3,9600 [NOT CONNECTED]");
  // The logger is given 1.5 s, on the session's clock, before the first try;
  // the step returns at once meanwhile.
  EXPECT_TRUE(w->Settling());
  EXPECT_FALSE(w->ReconnectPending());
  // 1499 ms is one short of the 1.5 s pause: still settling, no reconnect yet; the next 1 ms ends
  // it.
  clock.now += 1499;
  w->SettleStep();
  EXPECT_TRUE(w->Settling());
  EXPECT_FALSE(w->ReconnectPending());
  clock.now += 1;
  w->SettleStep();
  EXPECT_FALSE(w->Settling());
  EXPECT_TRUE(w->ReconnectPending());

  fake->openResult = false;
  w->ReconnectStep();
  w->ReconnectStep();
  // Three opens: the first connect and the two failed reconnect tries; a failed try leaves the
  // reconnect pending.
  EXPECT_EQ(fake->opens, 3);
  EXPECT_TRUE(w->ReconnectPending());
  EXPECT_FALSE(w->PumpRunning());

  fake->openResult = true;
  // The third try opens; the pump runs again and the screen starts empty, and began is still
  // false, so the reopen did not set it.
  w->ReconnectStep();
  EXPECT_FALSE(w->ReconnectPending());
  EXPECT_TRUE(w->PumpRunning());
  EXPECT_EQ(w->Screen().Text(), "");
  EXPECT_FALSE(fake->began);
  fake->TakeWritten();
  // As on the first connect, the poll after the reopen reports CONNECTED and sends the greeting
  // CR.
  w->PumpStep();
  EXPECT_EQ(w->StatusLine(), "COM3,9600 [CONNECTED]");
  EXPECT_EQ(fake->written, "\r");
  EXPECT_TRUE(w->Linked());
}

TEST_F(Session, ReconnectGivesUpWhenHandshakeFails) {
  auto w = Linked();
  fake->Feed("Rebooting...");
  w->PumpStep();
  // A refused handshake during a reconnect ends the retries, unlike a failed open, and leaves the
  // driver closed.
  fake->handshakeScript = {-1};
  w->ReconnectStep();
  EXPECT_FALSE(w->ReconnectPending());
  EXPECT_FALSE(w->PumpRunning());
  EXPECT_FALSE(fake->IsOpen());
}

// The power-down text gets the same settle pause as a reboot, but once the pause is over no
// reconnect is pending.
TEST_F(Session, PowerDownTextDisconnectsWithoutReconnect) {
  auto w = Linked();
  fake->Feed("*** Stopped (power may be removed) ***");
  w->PumpStep();
  EXPECT_FALSE(w->Connected());
  EXPECT_TRUE(w->Settling());
  clock.now += 1500;
  w->SettleStep();
  EXPECT_FALSE(w->Settling());
  EXPECT_FALSE(w->ReconnectPending());

  // Connect during the pause ends it: no reconnect comes after.
  w->Connect();
  w->PumpStep();
  fake->Feed("Rebooting...");
  w->PumpStep();
  ASSERT_TRUE(w->Settling());
  // A Connect while the pause runs cancels it, so the SettleStep 1.5 s later finds nothing to do
  // and no reconnect follows.
  w->Connect();
  EXPECT_FALSE(w->Settling());
  clock.now += 1500;
  w->SettleStep();
  EXPECT_FALSE(w->ReconnectPending());
}

TEST_F(Session, RebootTextIgnoredOnNonSerialSession) {
  // With the fixture's serialPort false the reboot text is taken as plain output and the link
  // stays.
  serialPort = false;
  auto w = Linked();
  fake->Feed("Rebooting...");
  w->PumpStep();
  EXPECT_TRUE(w->Connected());
  EXPECT_FALSE(w->ReconnectPending());
}

TEST_F(Session, RunningScreenSendsCrOnceAndThirdLineZeroClearsReady) {
  auto w = Linked();
  EXPECT_TRUE(w->Ready());
  // A form feed starts a new screen; a "[0] Exit" line there clears Ready.
  fake->Feed("\fMain\r\n\r\n[0] Exit\r\n");
  w->PumpStep();
  EXPECT_FALSE(w->Ready());
  // The "Running" screen sets Ready again and answers it with one CR, flushed at once.
  fake->Feed("\fRunning\r\n");
  w->PumpStep();
  EXPECT_TRUE(w->Ready());
  EXPECT_EQ(fake->written, "\r");
  EXPECT_EQ(fake->flushedUpTo, "\r");
  // More text on the same screen sends no second CR: the answer is once per screen.
  fake->Feed("more");
  w->PumpStep();
  EXPECT_EQ(fake->written, "\r");
}

TEST_F(Session, YModemPromptRunsCommandOncePerScreen) {
  auto w = Linked();
  // The logger receiving asks the host for a send; the "." that follows on the same screen does
  // not ask again.
  fake->Feed("Y-Modem Receiving...");
  w->PumpStep();
  fake->Feed(".");
  w->PumpStep();
  EXPECT_EQ(host.ymodemSend, 1);
  EXPECT_TRUE(w->ScreenActionTaken());
  // A new screen (form feed) may run its own command: the logger sending asks the host for a
  // receive.
  fake->Feed("\fY-Modem Sending...");
  w->PumpStep();
  EXPECT_EQ(host.ymodemReceive, 1);
}

TEST_F(Session, CapturedPasswordReplayedOncePerScreen) {
  auto w = Linked();
  // A password prompt only arms the reply; nothing is sent while no password is captured.
  fake->Feed("Send factory figures\r\nPassword: ");
  w->PumpStep();
  EXPECT_TRUE(w->PasswordArmed());
  EXPECT_EQ(fake->written, "");
  w->SetCapturedPassword("factory\r");
  // Once captured, the next byte on that screen sends the password, and a further byte on the same
  // screen does not send it again.
  fake->Feed("*");
  w->PumpStep();
  EXPECT_EQ(fake->written, "factory\r");
  fake->Feed("*");
  w->PumpStep();
  EXPECT_EQ(fake->written, "factory\r");
}

TEST_F(Session, TransferFailureAndTimeoutMessages) {
  auto w = Linked();
  // While the transfer runs the terminal is disabled and the progress is shown under the send
  // title.
  w->StartYmodemSend(dir.filePath("fw.bin"));
  EXPECT_TRUE(w->ProgressShown());
  EXPECT_EQ(w->ProgressTitle(), "Sending file by yModem, Please wait...");
  EXPECT_FALSE(w->TerminalEnabled());
  EXPECT_EQ(w->TransferKind(), 2);
  // Bytes wait for the transfer; the screen gets none.
  fake->Feed("zz");
  // The step fails the send; the host's message is the title's verb, "failed, " and the driver's
  // LastError, and the bytes that waited are not put on the screen.
  w->PumpStep();
  ASSERT_EQ(host.messages.size(), 1);
  EXPECT_EQ(host.messages[0], "Sending file by yModem failed, " + QString::fromLatin1(fake->LastError) + "!");
  EXPECT_EQ(w->TransferKind(), 0);
  EXPECT_FALSE(w->ProgressShown());
  EXPECT_TRUE(w->TerminalEnabled());
  EXPECT_EQ(w->Screen().Text(), "");

  // No progress for more than 30 s on the monotonic clock.
  w->StartYmodemReceive(dir.path());
  // 30001 ms is just past the 30 s allowed without progress; the next step fails the receive with
  // the time-out message.
  clock.now += 30001;
  w->PumpStep();
  ASSERT_EQ(host.messages.size(), 2);
  EXPECT_EQ(host.messages[1], "Receiving file by yModem failed, timeout occured!");

  // A redirect has no title, so its message starts with "failed".
  QTcpServer busy;
  // The listener takes the connection but the step still ends the redirect with a failure message.
  ASSERT_TRUE(busy.listen(QHostAddress::LocalHost, 0));
  w->StartRedirect(busy.serverPort());
  EXPECT_EQ(w->ProgressTitle(), "Redirecting to TCP");
  w->PumpStep();
  ASSERT_EQ(host.messages.size(), 3);
  EXPECT_TRUE(host.messages[2].startsWith(" failed, "));
}

// A sender that gives no size leaves the per mille at 0: the bytes it sends
// are the progress, so a slow receive is not broken off as a time-out. The
// name the file was saved under, its own being taken, is shown as a note.
TEST_F(Session, SlowReceiveWithoutSizeIsKeptAndItsNameShown) {
  // A 128-byte YMODEM block: SOH, block number, its complement (block 1 gives 1 and 254), data
  // padded with NULs, then the CRC-16 high byte first.
  auto block = [](int number, const QByteArray& data) {
    QByteArray body = data.leftJustified(128, '\0');
    auto crc = ztYModem::Crc16XModem(reinterpret_cast<const uint8_t*>(body.constData()), 128);
    return QByteArray(1, char(ztYModem::SOH)) + char(number) + char(255 - number) + body + char(crc >> 8) +
           char(crc & 0xFF);
  };
  // An empty slow.log takes the sender's name, so the received file must go under the next free
  // name.
  QFile old(dir.filePath("slow.log"));
  ASSERT_TRUE(old.open(QIODevice::WriteOnly));
  old.close();
  auto w = Linked();
  w->StartYmodemReceive(dir.path());
  w->PumpStep();
  // The header holds the name and its NUL only, no size, so the per mille stays at 0.
  fake->Feed(block(0, QByteArray("slow.log") + '\0'));
  w->PumpStep();
  QByteArray expected;
  for (int i = 1; i <= 8; ++i) {
    clock.now += 10000;  // 80 s in all, 10 s between blocks
    QByteArray part = QByteArray(128, char('a' + i));
    expected += part;
    fake->Feed(block(i, part));
    w->PumpStep();
    // 10 s between blocks adds up to 80 s, well past the 30 s limit, yet no time-out message comes
    // because each block counts as progress.
    ASSERT_TRUE(host.messages.isEmpty()) << host.messages.first().toStdString();
    ASSERT_EQ(w->TransferKind(), ztTransferYModemReceive);
  }
  // EOT, then an empty block 0 closing the batch, end the receive.
  fake->Feed("\x04");
  w->PumpStep();
  fake->Feed(block(0, ""));
  w->PumpStep();
  EXPECT_EQ(w->TransferKind(), 0);
  EXPECT_TRUE(host.messages.isEmpty());
  EXPECT_EQ(ztTest::ReadAll(dir.filePath("slow (1).log")), expected);
  EXPECT_EQ(w->ErrorLine(), "slow.log exists already: the received file is saved as slow (1).log");
  EXPECT_TRUE(w->ErrorLineIsNotice());
}

// A transfer on a link that is gone ends at once with the link's reason,
// whether the pump noticed the loss before the transfer was asked for or in
// its first tick after; the session is left to connect again.
TEST_F(Session, TransferOnALostLinkFailsAtOnce) {
  QFile fw(dir.filePath("fw.bin"));
  ASSERT_TRUE(fw.open(QIODevice::WriteOnly));
  fw.write("firmware");
  fw.close();
  struct Case {
    bool noticedFirst;
    int kind;
    QString message;
  } cases[] = {
      {true, ztTransferYModemReceive, "Receiving file by yModem failed, Port gone!"},
      {true, ztTransferYModemSend, "Sending file by yModem failed, Port gone!"},
      {true, ztTransferRedirect, " failed, Port gone!"},
      {false, ztTransferYModemReceive, "Receiving file by yModem failed, Port gone!"},
      {false, ztTransferYModemSend, "Sending file by yModem failed, Port gone!"},
  };
  for (const Case& c : cases) {
    // Half the cases find the loss in a step before the transfer is asked for, the others in the
    // first step after it; the message and the state must be the same.
    SCOPED_TRACE(c.message.toStdString() + (c.noticedFirst ? " noticed first" : " noticed after"));
    host.messages.clear();
    auto w = Linked();
    fake->linkLost = true;
    fake->LastError = "Port gone";
    if (c.noticedFirst) w->PumpStep();
    if (c.kind == ztTransferYModemReceive) w->StartYmodemReceive(dir.path());
    if (c.kind == ztTransferYModemSend) w->StartYmodemSend(fw.fileName());
    // A redirect is tried only with the loss already found.
    if (c.kind == ztTransferRedirect) w->StartRedirect(ztTest::FreePort());
    w->PumpStep();
    EXPECT_EQ(host.messages, QStringList{c.message});
    EXPECT_EQ(w->TransferKind(), 0);
    EXPECT_FALSE(w->ProgressShown());
    EXPECT_FALSE(w->Connected());
    EXPECT_EQ(w->ErrorLine(), "Port gone");
    ztActiveWindowState st;
    st.kind = ztActiveWindowState::Session;
    w->FillState(st);
    // The connect control is offered again, so the user can reconnect after the failed transfer.
    EXPECT_TRUE(ztComputeControls(st, false, ztControlState()).connect);
  }
}

TEST_F(Session, AbortButtonReturnsToTerminal) {
  auto w = Linked();
  w->StartYmodemReceive(dir.path());
  fake->TransferActive = true;
  fake->TransferMode = 1;
  // Abort ends the transfer at once, resets the driver's transfer mode and hides the progress.
  w->AbortTransfer();
  EXPECT_EQ(w->TransferKind(), 0);
  EXPECT_FALSE(w->ProgressShown());
  EXPECT_EQ(fake->TransferMode, 0);
}

// Records each serial number whose schedule row the session asks to delete.
class FakeSchedule : public ztScheduleList {
 public:
  QList<QByteArray> deleted;
  void DeleteRowOf(const QByteArray& sn) override { deleted << sn; }
};

TEST_F(Session, TunnelLinkShowsStatusBeepsAndDropsScheduleRow) {
  serialNumber = "4711";
  serialPort = false;
  FakeSchedule schedule;
  // The secure tunnel settings carry SID, TOKEN and KEY; of these only TOKEN and KEY are left out
  // of the last-connection file below.
  ztSessionSettings s({"SERVER=tunnel.example", "TCPPORT=37", "TIME=20260101120000", "SID=9", "TOKEN=tok",
                       "KEY=00112233445566778899AABBCCDDEEFF", "REMARKS=r", "SN=4711", "TYPE=TCP"});
  auto w = NewSession(s, true, &schedule);
  EXPECT_EQ(w->Caption(), "Secure tunnel [S/N: 4711]");
  QByteArray statusScreen;
  QObject::connect(w.get(), &ztSession::StatusScreen, [&](const QByteArray& t) { statusScreen = t; });
  w->Start();
  // One poll with the link still pending: CONNECTED and the driver's status text are shown, but
  // not linked yet.
  fake->linkPendingPolls = 1;
  fake->StatusText = "Waiting for logger";
  w->PumpStep();
  EXPECT_EQ(w->StatusLine(), "tunnel.example,37 [CONNECTED]");
  EXPECT_EQ(statusScreen, "Waiting for logger");
  EXPECT_FALSE(w->Linked());
  // The next poll links: the status line names the serial number, the schedule row goes, and the
  // host beeps once.
  w->PumpStep();
  EXPECT_EQ(w->StatusLine(), "tunnel.example,37 [LINK ESTABLISHED to SN: 4711]");
  EXPECT_EQ(schedule.deleted, QList<QByteArray>{"4711"});
  EXPECT_EQ(host.beeps, 1);
  EXPECT_EQ(fake->beganWith, "4711");
  QByteArray last = ReadAll(ztPaths::LastConnectionFile());
  EXPECT_EQ(last, "SERVER=tunnel.example\r\nTCPPORT=37\r\nTIME=20260101120000\r\nSID=9\r\nREMARKS=r\r\nSN=4711\r\nTYPE=TCP\r\n");
  // Secure tunnels close without asking.
  EXPECT_TRUE(w->CanClose());
  EXPECT_TRUE(host.questions.isEmpty());
}

// A refusal the handshake's last poll already took in ends the link at the
// first tick: the status screen shows it as it shows a later one.
TEST_F(Session, TunnelRefusedBeforeTheFirstTickShowsTheRefusal) {
  serialNumber = "4711";
  serialPort = false;
  auto w = NewSession(ztSessionSettings({"TYPE=TCP", "SERVER=tunnel.example", "SN=4711", "AES=128"}));
  QByteArray statusScreen;
  QObject::connect(w.get(), &ztSession::StatusScreen, [&](const QByteArray& t) { statusScreen = t; });
  w->Start();
  fake->StatusText = fake->LastError = "ERROR: access denied";
  fake->linkLost = true;
  w->PumpStep();
  EXPECT_EQ(statusScreen, "ERROR: access denied");
  EXPECT_EQ(w->ErrorLine(), "ERROR: access denied");
  EXPECT_FALSE(w->Connected());
  EXPECT_FALSE(w->PumpRunning());
}

// Save writes exactly the settings lines, makes the file the session's name and caption, and tells
// the host of the working folder once.
TEST_F(Session, SaveWritesExactFileAndSaveAsCopiesSideFiles) {
  auto w = Linked();
  QString first = dir.filePath("site.ztc");
  host.saveName = first;
  ASSERT_TRUE(w->Save());
  EXPECT_EQ(ReadAll(first), "TYPE=COM\r\nCOMPORT=3\r\nBAUDRATE=9600\r\nF1NAME=Status\r\n");
  EXPECT_EQ(ReadAll(ztPaths::LastConnectionFile()), ReadAll(first));
  EXPECT_EQ(w->Caption(), "site.ztc");
  EXPECT_FALSE(w->Modified());
  EXPECT_EQ(host.workingPath, 1);

  // Lines received now go to site.cap.
  w->SetDisplayMode(4);  // timestamps off
  fake->Feed("AB\r\nCD\r\n");
  w->PumpStep();
  // With timestamps off each received line goes to the capture file beside the connection file
  // with CR alone as its end.
  EXPECT_EQ(ReadAll(dir.filePath("site.cap")), "AB\rCD\r");
  QFile jpg(dir.filePath("site.jpg"));
  ASSERT_TRUE(jpg.open(QIODevice::WriteOnly));
  jpg.write("JPEG");
  jpg.close();

  // An upper-case .ZTC is dropped from the caption ("other"), a lower-case one is kept
  // ("site.ztc").
  QString second = dir.filePath("other.ZTC");
  host.saveName = second;
  // A password set again in the settings is still not saved.
  w->Settings().SetValue("PSW", "again");
  ASSERT_TRUE(w->SaveAs());
  EXPECT_EQ(w->Caption(), "other");
  EXPECT_EQ(ReadAll(dir.filePath("other.cap")), "AB\rCD\r");
  EXPECT_EQ(ReadAll(dir.filePath("other.jpg")), "JPEG");
  EXPECT_FALSE(ReadAll(second).contains("PSW"));
  // Save As closes the old capture file, so no descriptor stays on site.cap.
  EXPECT_EQ(ztTest::OpenDescriptors(dir.filePath("site.cap")), 0);
  // New lines go to the new capture file only.
  fake->Feed("EF\r");
  w->PumpStep();
  EXPECT_EQ(ReadAll(dir.filePath("other.cap")), "AB\rCD\rEF\r");
  EXPECT_EQ(ReadAll(dir.filePath("site.cap")), "AB\rCD\r");
  EXPECT_EQ(ztTest::OpenDescriptors(dir.filePath("other.cap")), 1);
  w.reset();
  EXPECT_EQ(ztTest::OpenDescriptors(dir.filePath("other.cap")), 0);
}

TEST_F(Session, CaptureFileFailureIsShownOnce) {
  auto w = Linked();
  host.saveName = dir.filePath("cap.ztc");
  ASSERT_TRUE(w->SaveAs());
  // A folder with the capture file's name makes every capture write fail.
  ASSERT_TRUE(QDir(dir.path()).mkdir("cap.cap"));  // a folder where the file should be
  w->SetDisplayMode(4);
  int shown = 0;
  // Counts the state changes that show the capture error, to prove it is shown once though three
  // lines fail.
  QObject::connect(w.get(), &ztSession::StateChanged, [&] {
    if (w->ErrorLine().startsWith("Cannot write the capture file")) ++shown;
  });
  fake->Feed("L1\r");
  w->PumpStep();
  EXPECT_TRUE(w->ErrorLine().startsWith("Cannot write the capture file " + dir.filePath("cap.cap")))
      << w->ErrorLine().toStdString();
  fake->Feed("L2\rL3\r");
  w->PumpStep();
  EXPECT_EQ(shown, 1);
  EXPECT_TRUE(host.errors.isEmpty());  // no message box per line
  // Lines the capture file could not take still reach the history.
  EXPECT_EQ(w->History().PageLines().mid(w->History().PageLines().size() - 3),
            (QList<QByteArray>{"L1", "L2", "L3"}));
}

TEST_F(Session, SaveFailureKeepsModifiedAndShowsError) {
  auto w = Linked();
  const QString caption = w->Caption();
  // A target folder that does not exist makes the write fail with ENOENT.
  host.saveName = dir.filePath("no/such/folder/x.ztc");
  EXPECT_FALSE(w->SaveAs());
  EXPECT_EQ(host.errors, QStringList{QStringLiteral("Cannot write the connection file \"%1\": %2")
                                         .arg(host.saveName, QString::fromLocal8Bit(std::strerror(ENOENT)))});
  EXPECT_TRUE(w->Modified());
  // Not named after a file that was never written.
  EXPECT_TRUE(w->FileName().isEmpty());
  EXPECT_EQ(w->Caption(), caption);
  // A named session whose save fails stays open when closing.
  host.answer = ztSessionHost::Yes;
  // The Yes answer tries to save again, which fails, so the window stays open.
  EXPECT_FALSE(w->CanClose());
}

// Save As onto an existing connection b: whatever fails, b's files are as
// before, the session keeps its name and its unsaved state, and one message
// names the file concerned.
TEST_F(Session, FailedSaveAsLeavesTheTargetAndTheSessionAsTheyWere) {
  // 22 KiB of capture is larger than the 8 KiB size limit of the first cases, so its copy fails
  // with EFBIG.
  const QByteArray bigCapture(22 * 1024, 'c');
  struct {
    const char* name;
    std::function<void()> prepare;  // after a.* and b.* exist
    // A limit of 16 bytes lets only tiny files be written, so in that case the copies pass and the
    // connection file fails.
    rlim_t sizeLimit;               // 0: none
    QString error;
  } cases[] = {
      {"capture copy on a full disk", [] {}, 8 * 1024,
       QStringLiteral("Cannot copy \"%1\" to \"%2\": %3")
           .arg(dir.filePath("a.cap"), dir.filePath("b.cap"), QString::fromLocal8Bit(std::strerror(EFBIG)))},
      // The capture's copy is complete, but must not replace b.cap alone.
      {"picture copy on a full disk after the capture copy",
       [&] {
         ASSERT_TRUE(ztTest::WriteFile(dir.filePath("a.cap"), "fits\r"));
         ASSERT_TRUE(ztTest::WriteFile(dir.filePath("a.jpg"), bigCapture));
       },
       8 * 1024,
       QStringLiteral("Cannot copy \"%1\" to \"%2\": %3")
           .arg(dir.filePath("a.jpg"), dir.filePath("b.jpg"), QString::fromLocal8Bit(std::strerror(EFBIG)))},
      // Both copies are complete; the connection file is not.
      {"connection file on a full disk after both copies",
       [&] {
         ASSERT_TRUE(ztTest::WriteFile(dir.filePath("a.cap"), "c\r"));
         ASSERT_TRUE(ztTest::WriteFile(dir.filePath("a.jpg"), "j"));
       },
       16,
       QStringLiteral("Cannot write the connection file \"%1\": %2")
           .arg(dir.filePath("b.ztc"), QString::fromLocal8Bit(std::strerror(EFBIG)))},
      {"picture is a FIFO",
       [&] {
         ASSERT_TRUE(QFile::remove(dir.filePath("a.jpg")));
         ASSERT_EQ(::mkfifo(QFile::encodeName(dir.filePath("a.jpg")).constData(), 0600), 0);
       },
       0,
       QStringLiteral("Cannot copy \"%1\" to \"%2\": it is not a regular file")
           .arg(dir.filePath("a.jpg"), dir.filePath("b.jpg"))},
      {"capture too large to copy",
       [&] { ASSERT_TRUE(QFile::resize(dir.filePath("a.cap"), ztSessionFile::kMaxSideFileBytes + 1)); }, 0,
       QStringLiteral("Cannot copy \"%1\" to \"%2\": it is larger than %3 bytes")
           .arg(dir.filePath("a.cap"), dir.filePath("b.cap"))
           .arg(ztSessionFile::kMaxSideFileBytes)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the folder between cases; System also takes the FIFO of an earlier case.
    for (const QString& f : QDir(dir.path()).entryList(QDir::Files | QDir::System)) QFile::remove(dir.filePath(f));
    host.errors.clear();
    auto w = Linked();
    host.saveName = dir.filePath("a.ztc");
    ASSERT_TRUE(w->SaveAs());
    w->SetDisplayMode(4);  // timestamps off
    ASSERT_TRUE(ztTest::WriteFile(dir.filePath("a.cap"), bigCapture));
    // Old b.* files with known contents show that a failed Save As changes none of them.
    for (const char* f : {"a.jpg", "b.ztc", "b.cap", "b.jpg"}) {
      QFile out(dir.filePath(f));
      ASSERT_TRUE(out.open(QIODevice::WriteOnly));
      out.write(QByteArray("old ") + f);
    }
    c.prepare();
    // Marked unsaved so the check after the failure shows it is kept.
    w->SetModified(true);

    {
      // The size limit holds only inside this block, so the checks and writes below are not
      // limited.
      std::optional<ztTest::FileSizeLimit> limit;
      if (c.sizeLimit) limit.emplace(c.sizeLimit);
      host.saveName = dir.filePath("b.ztc");
      EXPECT_FALSE(w->SaveAs());
    }
    EXPECT_EQ(host.errors, QStringList{c.error});
    for (const char* f : {"b.ztc", "b.cap", "b.jpg"}) EXPECT_EQ(ReadAll(dir.filePath(f)), QByteArray("old ") + f) << f;
    // No temporary file of the save may be left behind.
    for (const QString& f : QDir(dir.path()).entryList(QDir::Files))
      EXPECT_FALSE(f.contains(".zavoTerminal-tmp.")) << f.toStdString();
    EXPECT_EQ(w->FileName(), dir.filePath("a.ztc"));
    EXPECT_EQ(w->Caption(), "a.ztc");
    EXPECT_TRUE(w->Modified());
    // Received lines still go to the session's own capture file.
    fake->Feed("more\r");
    w->PumpStep();
    // After the failure the session still writes to a.cap; b.cap is untouched.
    EXPECT_TRUE(ReadAll(dir.filePath("b.cap")).startsWith("old"));
    EXPECT_TRUE(ReadAll(dir.filePath("a.cap")).endsWith("more\r"));
  }
}

// A target's side file stays when the session has none of that kind: it may
// be anyone's file that shares the name. Lines then follow it.
TEST_F(Session, SaveAsKeepsTargetSideFilesTheSessionDoesNotHave) {
  auto w = Linked();
  host.saveName = dir.filePath("a.ztc");
  ASSERT_TRUE(w->SaveAs());
  // The session has no capture file yet, so the Save As below has none to copy over b.cap.
  ASSERT_FALSE(QFileInfo::exists(dir.filePath("a.cap")));
  for (const char* f : {"b.cap", "b.jpg"}) {
    QFile out(dir.filePath(f));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write("old\r");
  }
  host.saveName = dir.filePath("b.ztc");
  ASSERT_TRUE(w->SaveAs());
  EXPECT_TRUE(host.errors.isEmpty()) << host.errors.join('\n').toStdString();
  EXPECT_EQ(ReadAll(dir.filePath("b.jpg")), "old\r");
  w->SetDisplayMode(4);
  fake->Feed("new\r");
  w->PumpStep();
  // The session takes up b.cap as its capture file and adds to it.
  EXPECT_EQ(ReadAll(dir.filePath("b.cap")), "old\rnew\r");
}

// The connection file is saved; the last-connection file and the working
// folder that fail after it are told together, each naming its file.
TEST_F(Session, SaveTellsWhatFailedAfterTheConnectionFileInOneMessage) {
  auto w = Linked();
  const QString last = ztPaths::LastConnectionFile();
  QFile::remove(last);
  // A directory in place of the last-connection file makes its write fail with EISDIR.
  ASSERT_TRUE(QDir().mkdir(last));
  host.workingPathError = QStringLiteral("Cannot write the settings file \"/x/zavoTerminal.ini\": Disk quota exceeded");
  host.saveName = dir.filePath("a.ztc");
  const bool saved = w->SaveAs();
  QDir().rmdir(last);
  // The connection file was written, so the save counts as done and the session is no longer
  // modified, even with both errors shown.
  EXPECT_TRUE(saved);
  EXPECT_FALSE(w->Modified());
  EXPECT_EQ(w->FileName(), dir.filePath("a.ztc"));
  EXPECT_EQ(host.errors,
            QStringList{QStringLiteral("Cannot write the last-connection file \"%1\": %2\n\n"
                                       "The working folder could not be saved: %3")
                            .arg(last, QString::fromLocal8Bit(std::strerror(EISDIR)), host.workingPathError)});
}

TEST_F(Session, CloseRules) {
  // New and modified: asks; No closes.
  auto w = NewSession();
  w->Start();
  host.answer = ztSessionHost::No;
  // A new, unsaved session asks; No closes without saving.
  EXPECT_TRUE(w->CanClose());
  ASSERT_EQ(host.questions.size(), 1);
  EXPECT_EQ(host.questions[0], "Configuration not saved yet, do you want to save it?");
  EXPECT_EQ(host.asked, QList<ztSession*>{w.get()});  // the host names it

  // Yes, then Save As cancelled: the session stays, still modified.
  host.answer = ztSessionHost::Yes;
  host.saveName.clear();
  // Yes starts a Save As, which an empty save name cancels; the window stays and stays modified.
  EXPECT_FALSE(w->CanClose());
  EXPECT_TRUE(w->Modified());

  // Named and modified: asks too; Cancel keeps the window.
  auto n = NewSession();
  n->Start();
  host.saveName = dir.filePath("n.ztc");
  ASSERT_TRUE(n->SaveAs());
  n->SetModified(true);
  host.answer = ztSessionHost::Cancel;
  EXPECT_FALSE(n->CanClose());
  host.answer = ztSessionHost::Yes;
  // Yes on a named session saves to its file, so the new F2NAME line is in it.
  n->Settings().SetValue("F2NAME", "Log");
  EXPECT_TRUE(n->CanClose());
  EXPECT_TRUE(ReadAll(dir.filePath("n.ztc")).contains("F2NAME=Log\r\n"));

  // Saved and unchanged: no question.
  host.questions.clear();
  auto s = NewSession();
  s->Start();
  host.saveName = dir.filePath("s.ztc");
  ASSERT_TRUE(s->SaveAs());
  EXPECT_TRUE(s->CanClose());
  EXPECT_TRUE(host.questions.isEmpty());
}

TEST_F(Session, FileSessionCaptionsAndDialogs) {
  QString upper = dir.filePath("Plant.ZTC"), lower = dir.filePath("plant.ztc");
  for (const QString& p : {upper, lower}) {
    QFile f(p);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // Lower-case "type=tcp" in the file is still read as a TCP session, as the TCP dialog shows.
    f.write("type=tcp\r\nSERVER=h\r\nSN=12\r\n");
  }
  // A cancelled TCP dialog marks the session cancelled; Start then asks for a close, makes no
  // driver and writes no last-connection file.
  host.tcpOk = false;
  ztSession a(host, false, upper, Factory(), &clock);
  EXPECT_EQ(a.Caption(), "Plant");
  EXPECT_EQ(host.tcpDialogs, 1);
  EXPECT_TRUE(a.Cancelled());
  bool closed = false;
  QObject::connect(&a, &ztSession::CloseRequested, [&] { closed = true; });
  a.Start();
  EXPECT_TRUE(closed);
  EXPECT_EQ(made, 0);
  EXPECT_FALSE(QFile::exists(ztPaths::LastConnectionFile()));

  host.tcpOk = true;
  ztSession b(host, false, lower, Factory(), &clock);
  EXPECT_EQ(b.Caption(), "plant.ztc");
  EXPECT_FALSE(b.Cancelled());
  // An accepted dialog marks the session modified.
  EXPECT_TRUE(b.Modified());
}

TEST_F(Session, MissingFileAsksForPortAndWritesLastConnectionFirst) {
  QByteArray lastAtCreate;
  // The COM dialog fills in the port, standing in for the user's choice.
  host.onCom = [](ztSessionSettings& s) {
    s.SetValue("TYPE", "COM");
    s.SetValue("COMPORT", "7");
  };
  auto base = Factory();
  ztSession w(
      host, false, dir.filePath("none.ztc"),
      [&](const ztSessionSettings& s, bool e, const QString& f, const QByteArray& p, bool t) {
        // Reads the last-connection file as the driver is created, to show it was written before
        // that.
        lastAtCreate = ReadAll(ztPaths::LastConnectionFile());
        return base(s, e, f, p, t);
      },
      &clock);
  EXPECT_TRUE(w.Settings().IsEmpty());
  EXPECT_FALSE(w.Modified());
  w.Start();
  EXPECT_EQ(host.comDialogs, 1);
  EXPECT_EQ(lastAtCreate, "TYPE=COM\r\nCOMPORT=7\r\n");
  EXPECT_EQ(w.StatusLine(), "-");
  EXPECT_TRUE(w.PumpRunning());

  // Cancelling the port dialog closes the window.
  host.comOk = false;
  // comOk false cancels the port dialog: Start marks the session cancelled and asks to close.
  ztSession c(host, false, dir.filePath("none2.ztc"), Factory(), &clock);
  bool closed = false;
  QObject::connect(&c, &ztSession::CloseRequested, [&] { closed = true; });
  c.Start();
  EXPECT_TRUE(c.Cancelled());
  EXPECT_TRUE(closed);
}

TEST_F(Session, HistoryWaitsWhileShownAndReachesCaptureOnDestroy) {
  QString file = dir.filePath("h.ztc");
  host.saveName = file;
  {
    auto w = Linked();
    ASSERT_TRUE(w->SaveAs());
    w->SetDisplayMode(4);
    // While the history page is shown, lines wait in its queue instead of going to the capture
    // file.
    w->SetHistoryShown(true);
    fake->Feed("L1\r");
    w->PumpStep();
    EXPECT_EQ(w->History().Queue().size(), 1);
    EXPECT_FALSE(QFile::exists(dir.filePath("h.cap")));
    // Leaving the history page writes the waiting lines out.
    w->SetHistoryShown(false);  // leaving the page flushes
    EXPECT_EQ(ReadAll(dir.filePath("h.cap")), "L1\r");
    w->SetHistoryShown(true);
    fake->Feed("L2\r");
    w->PumpStep();
    fake->TakeWritten();
  }
  // L2 was still queued at destruction; destroying the session writes it and closes the capture
  // file.
  EXPECT_EQ(ReadAll(dir.filePath("h.cap")), "L1\rL2\r");
  EXPECT_EQ(ztTest::OpenDescriptors(dir.filePath("h.cap")), 0);
}

TEST_F(Session, DestroyWritesSubAndCloses) {
  QByteArray written;
  int closes = 0;
  {
    auto w = Linked();
    // The fake goes with the session, so its writes and closes are copied into these locals to be
    // checked afterwards.
    fake->sinkWritten = &written;
    fake->sinkCloses = &closes;
  }
  EXPECT_EQ(written, "\x1A");
  EXPECT_GE(closes, 1);
}

// An emulated session writes no last-connection file and marks itself modified only when the
// driver reports a changed configuration.
TEST_F(Session, EmulatedSessionSkipsLastConnectionAndTracksChanges) {
  serialPort = false;
  auto w = NewSession(ztSessionSettings(), false, nullptr, true);
  w->Start();
  EXPECT_FALSE(QFile::exists(ztPaths::LastConnectionFile()));
  w->SetModified(false);
  w->PumpStep();
  EXPECT_FALSE(w->Modified());
  fake->configChanged = true;
  w->PumpStep();
  EXPECT_TRUE(w->Modified());
}

TEST_F(Session, DisplayModesThroughThePump) {
  auto w = Linked();
  w->SetDisplayMode(2);
  // Mode 2 gives display mode 6, in which each byte is shown as hex in angle brackets and a CR
  // also ends the line.
  EXPECT_EQ(w->DisplayMode(), 6u);
  fake->Feed("A\r");
  w->PumpStep();
  EXPECT_EQ(w->Screen().Text(), "<41><0D>\r\n");
  w->SetDisplayMode(3);
  // Changing the mode clears the screen.
  EXPECT_EQ(w->Screen().Text(), "");
  fake->Feed(QByteArray("A\x01\xFF", 3));
  w->PumpStep();
  EXPECT_EQ(w->Screen().Text(), "A<01><FF>");
  // The comment beside it holds: after any connect the mode is back to 5.
  w->Connect();  // every connect returns to text with timestamps
  EXPECT_EQ(w->DisplayMode(), 5u);
}

// Only the last extension counts, in any case; a dot in a folder name or a file without an
// extension does not open.
TEST(SessionReceive, OnlyLogsAndPicturesOpenByThemselves) {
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
  // Stands in for the serial driver on one side of a pty pair: it opens the tty raw and
  // non-blocking, reads in chunks and reports the far end closing as a lost link.
  explicit PtyDriver(QString path) : path_(std::move(path)) {}
  ~PtyDriver() override {
    // Qualified so the call names this class's Close, which closes the descriptor.
    if (fd_ >= 0) PtyDriver::Close();
  }
  // Counts every open, failed ones too, so the test can see the reconnect tries.
  int opens = 0;

  bool Open() override {
    ++opens;
    // Non-blocking, so reads return at once when nothing is there; O_NOCTTY keeps the pty from
    // becoming the test's controlling terminal.
    fd_ = ::open(QFile::encodeName(path_).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) {
      LastError = "Cannot open " + path_.toLocal8Bit() + ": " + std::strerror(errno);
      return false;
    }
    termios t{};
    // Raw mode keeps the line discipline from echoing, editing or translating the bytes.
    if (::tcgetattr(fd_, &t) == 0) {
      ::cfmakeraw(&t);
      ::tcsetattr(fd_, TCSANOW, &t);
    }
    // A reopen starts with no loss, so a hang-up before it does not end the new link.
    lost_ = false;
    open_ = true;
    return true;
  }
  // Returns 1 with a byte, 0 when none is waiting, and -1 when closed or when the far end is gone
  // and the buffer is empty.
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
      // EAGAIN means the tty is full for now: the loop tries again until every byte is written, so
      // the call returns only when done or failed.
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0) return false;
      data += n;
      count -= int(n);
    }
    return true;
  }
  using ztDriver::Write;
  // Bytes read before a hang-up are still delivered; -1 and "Port closed" come only once the
  // buffer is empty.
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
    // The base class's Close is called too, after the pty's own state is cleared.
    ztDriver::Close();
  }

 private:
  // Reads what is waiting into the buffer; end of file or any error but EAGAIN marks the far end
  // lost.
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
  // Bytes read from the tty and not yet handed to the session.
  QByteArray buf_;
  bool lost_ = false;
};

TEST(SessionPty, SerialSessionAgainstLoggerScript) {
  QTemporaryDir dir;
  ztTest::PtyPair pty;
  ASSERT_TRUE(pty.Start());
  QString log = dir.filePath("peer.log");
  ztTest::PeerProcess peer;
  // The logger script runs on the other end of the pty and logs what it receives in peer.log.
  QStringList peerArgs = {ztTest::PeerScript("session_logger_peer.py"), pty.B(), log};
  ASSERT_TRUE(peer.Start(ztTest::Python3(), peerArgs));

  TestHost host;
  PtyDriver* drv = nullptr;
  // Keeps what ztCreateSessionDriver derives from the settings but swaps in the pty driver, whose
  // pointer is kept to count opens.
  auto factory = [&](const ztSessionSettings& s, bool e, const QString& f, const QByteArray& p, bool t) {
    ztSessionDriver d = ztCreateSessionDriver(s, e, f, p, t);
    auto x = std::make_unique<PtyDriver>(pty.A());
    drv = x.get();
    d.driver = std::move(x);
    return d;
  };
  ztSessionSettings s({"TYPE=COM", "COMPORT=5", "BAUDRATE=19200", "PSW=hunter2"});
  auto w = std::make_unique<ztSession>(host, false, nullptr, false, s, factory);
  w->Start();

  QStringList statuses;
  // Waits for done, recording each status line that differs from the last one seen, so a doubled
  // CONNECTED can be caught.
  auto watch = [&](const std::function<bool()>& done) {
    return ztTest::WaitUntil(
        [&] {
          if (statuses.isEmpty() || statuses.last() != w->StatusLine()) statuses << w->StatusLine();
          return done();
        },
        ztTest::kWaitMs);
  };
  ASSERT_TRUE(watch([&] { return w->Screen().Text().contains("[1] Status"); })) << peer.Output().constData();
  EXPECT_EQ(statuses.last(), "COM5,19200 [CONNECTED]");
  EXPECT_TRUE(w->Ready());

  // Typed bytes go out and come back as the logger's echo.
  ASSERT_TRUE(w->SendBytes("abc", true));
  ASSERT_TRUE(watch([&] { return w->Screen().Text().endsWith("abc"); }));

  // The logger reboots and its port vanishes (during the session's 1.5 s
  // pause) until the test brings it back.
  ASSERT_TRUE(w->SendBytes("R", true));
  ASSERT_TRUE(watch([&] { return w->Settling(); }));
  // Pty and script go away during the pause, so the reconnect tries after it find no port.
  pty.Stop();
  peer.Stop();
  ASSERT_TRUE(watch([&] { return w->ReconnectPending(); }));
  EXPECT_EQ(w->StatusLine(), "COM5,19200 [NOT CONNECTED]");
  int opensBefore = drv->opens;
  // At least two further opens, at 500 ms apart, while the port is gone.
  ASSERT_TRUE(watch([&] { return drv->opens >= opensBefore + 2; }));  // tries every 500 ms
  EXPECT_FALSE(w->Connected());

  statuses.clear();
  ASSERT_TRUE(pty.Start());
  ASSERT_TRUE(peer.Start(ztTest::Python3(), peerArgs));
  ASSERT_TRUE(watch([&] { return w->Connected() && w->Screen().Text().contains("[1] Status"); }))
      << peer.Output().constData();
  // The reconnect reports CONNECTED exactly once.
  EXPECT_EQ(statuses.count("COM5,19200 [CONNECTED]"), 1) << statuses.join(" | ").toStdString();

  // Save and read back; no password anywhere.
  host.saveName = dir.filePath("pty.ztc");
  ASSERT_TRUE(w->SaveAs());
  QByteArray saved = ReadAll(dir.filePath("pty.ztc"));
  // The password given in the settings is in neither the saved file nor the last-connection file.
  EXPECT_EQ(saved, "TYPE=COM\r\nCOMPORT=5\r\nBAUDRATE=19200\r\n");
  EXPECT_FALSE(ReadAll(ztPaths::LastConnectionFile()).contains("PSW"));
  // Lines received from now on go to the capture file beside it.
  ASSERT_TRUE(w->SendBytes("xyz\r", true));
  // With timestamps on, the captured line has a tab before its text.
  ASSERT_TRUE(watch([&] { return ReadAll(dir.filePath("pty.cap")).contains("\txyz\r"); }))
      << ReadAll(dir.filePath("pty.cap")).constData();

  w.reset();  // closing sends SUB
  // The logger's log ending in SUB shows that closing the window sent it.
  ASSERT_TRUE(ztTest::WaitUntil([&] { return ReadAll(log).endsWith("\x1A"); }, ztTest::kWaitMs)) << ReadAll(log).toHex().constData();

  TestHost host2;
  // The session opened from the saved file has its settings lines back in order and the file name
  // as caption.
  ztSession back(host2, false, dir.filePath("pty.ztc"), factory);
  EXPECT_EQ(back.Settings().Lines(), QList<QByteArray>({"TYPE=COM", "COMPORT=5", "BAUDRATE=19200"}));
  EXPECT_EQ(back.Caption(), "pty.ztc");
  peer.Stop();
  pty.Stop();
}

}  // namespace
