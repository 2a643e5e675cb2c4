/*
 * Drives TScheduleForm through its own slots and widgets, the way an operator would. Each test
 * builds a form around FakeHost and calls FormCreate. It then either fills the entry panel with
 * Fill and presses Schedule through SchedBtnClick, or puts rows straight into the form's
 * ztScheduleBook. Results are read from the scripted UI's messages and questions, from the book's
 * rows and from the settings file. Deliveries go to real peer processes on free local ports: a
 * Python HTTP collector, a tunnel server that can hold its answer, or a Mosquitto broker. Because
 * delivery runs asynchronously, tests wait for Delivering() to turn false. Tests that pin the
 * clock replace f.Now before FormCreate, so the default entry time and every countdown use that
 * clock.
 */
#include "fleet/ScheduleForm.h"

#include "common/IniFile.h"
#include "common/Paths.h"
#include "common/SecretStore.h"
#include "common/SessionSettings.h"
#include "common/TextSplit.h"
#include "fleet/MqttClient.h"
#include "fleet/ScheduleRequest.h"
#include "fleet/SchedulerHost.h"
#include "support/Mosquitto.h"
#include "support/Peer.h"
#include "ui/UiHost.h"

#include <QComboBox>
#include <QAction>
#include <QDateEdit>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QApplication>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeEdit>
#include <QTimeZone>
#include <QTimer>

#include <limits>
#include <QTreeView>

#include "support/DialogTest.h"

#include <gtest/gtest.h>

#include <QDialog>

#include <sys/stat.h>

namespace {

using ScriptedUi = ztTest::ScriptedUi;

// Scheduler host that opens nothing. It never reports an existing tunnel, and it only records the
// SN of each session the form asks it to open, so a test can see which due schedules were
// launched.
class FakeHost : public ztSchedulerHost {
 public:
  QList<QByteArray> opened;
  void BringToFront() override {}
  bool FindSecureTunnel(const QByteArray&) override { return false; }
  // Records the session's SN value in place of opening a tunnel.
  void OpenSecureTunnel(ztScheduleList*, const ztSessionSettings& s) override { opened << s.Value("SN"); }
};

class ScheduleFormTest : public ztTest::DialogTest {
 protected:
  // The base fixture is set up first and MqttClearState runs after it, so every test starts from
  // the same MQTT state whatever an earlier test delivered.
  void SetUp() override {
    DialogTest::SetUp();
    MqttClearState();
  }
  // Fills the entry panel for a schedule two hours from now.
  void Fill(TScheduleForm& f, int code, const QString& address, const QString& sn = "0123456") {
    // Opens the entry panel before the pickers and edits are set.
    f.ShowDetailsBtnClick();
    // Two hours ahead keeps the entry far past the 60-second minimum that CheckTime demands, even
    // after the seconds are dropped below.
    const QDateTime when = f.Now().addSecs(7200);
    f.DatePicker->setDate(when.date());
    // Only hour and minute are typed. For example, now+2h at 14:37:52 becomes 14:37, still about
    // 7148 s ahead.
    f.TimePicker->setTime(QTime(when.time().hour(), when.time().minute()));
    f.SNEdit->setText(sn);
    f.RemarkEdit->setText("pump & valve");
    // Picks the kind by its code through KindIndexOf, the same index the form's ProtocolBox uses.
    f.ProtocolBox->setCurrentIndex(ztSchedule::KindIndexOf(code));
    f.URLEdit->setText(address);
    f.UserEdit->setText("op");
    f.PswEdit->setText("pw");
  }
  // Shared by every form a test builds, so host_.opened collects launches across them.
  FakeHost host_;
};

}  // namespace

// Each attempt here must stop before delivery. The book stays empty at the end because no refused
// attempt stores a row.
TEST_F(ScheduleFormTest, RefusalsBeforeAnythingIsSent) {
  TScheduleForm f(&host_);
  f.FormCreate();
  Fill(f, 1024, "127.0.0.1:1/x");
  // Only 30 s ahead, which is under the 60-second minimum. The past-time message appears and no
  // question is asked at all.
  f.TimePicker->setTime(f.Now().addSecs(30).time());
  f.DatePicker->setDate(f.Now().addSecs(30).date());
  f.SchedBtnClick();
  EXPECT_EQ(ui_.messages, QStringList{"You can only schedule connections in future time!"});
  EXPECT_TRUE(ui_.questions.isEmpty());
  // A five-digit serial has no canonical form. The confirmation is still asked, the SN edit gets a
  // style sheet marking it, and nothing is sent.
  Fill(f, 1024, "127.0.0.1:1/x", "99999");
  f.SchedBtnClick();
  EXPECT_EQ(ui_.questions.value(0), "Really want to schedule a remote connection?");
  EXPECT_FALSE(f.SNEdit->styleSheet().isEmpty());
  EXPECT_FALSE(f.Delivering());
  // With a valid serial but the address "abc", the SN mark is cleared (empty style sheet) and the
  // URL edit is marked instead.
  Fill(f, 1024, "abc");
  f.SchedBtnClick();
  EXPECT_TRUE(f.SNEdit->styleSheet().isEmpty());
  EXPECT_FALSE(f.URLEdit->styleSheet().isEmpty());
  EXPECT_FALSE(f.Delivering());
  // Without TLS the operator is warned first; No sends nothing.
  Fill(f, 1024, "127.0.0.1:1/x");
  int asked = 0;
  ui_.questions.clear();
  ui_.yes = true;
  ztSetUi(&ui_);
  f.RemarkEdit->setText("fine");
  // Answers yes to every question except one that mentions "without" or "unencrypted". The form
  // passes the confirmation, then stops at the TLS warning, so exactly two questions are asked and
  // nothing is delivered.
  struct NoToWarning : ScriptedUi {
    bool AskYesNo(QWidget*, const QString& t) override {
      questions << t;
      return !t.contains("without", Qt::CaseInsensitive) && !t.contains("unencrypted");
    }
  } ui2;
  ztSetUi(&ui2);
  f.SchedBtnClick();
  asked = int(ui2.questions.size());
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(f.Delivering());
  ztSetUi(&ui_);
  EXPECT_TRUE(f.Book().Rows().isEmpty());
}

// One full HTTP delivery: the stored row, what the collector received, and what the settings file
// keeps, followed by a failed retry to a port nobody listens on.
TEST_F(ScheduleFormTest, HttpSchedulingStoresRecordAndKeepsTicking) {
  const quint16 port = ztTest::FreePort();
  const QString out = dir_.path() + "/http.txt";
  ztTest::PeerProcess server;
  // The Python collector writes each received request to `out` for inspection below.
  ASSERT_TRUE(server.Start(ztTest::Python3(), {ztTest::PeerScript("http_server.py"), QString::number(port), out}));
  ASSERT_TRUE(ztTest::WaitListening(port));
  {
    // Tunnel settings are written before FormCreate so the form reads them when it starts. The
    // token is stored in clear here, and the checks below show it sealed once the schedule is
    // saved.
    ztIniFile ini(ztPaths::SettingsFile());
    ini.WriteString("SCHEDULER", "TUNNELSERVER", "tunnel.test");
    ini.WriteInteger("SCHEDULER", "TUNNELPORT", 4037);
    ini.WriteString("SCHEDULER", "TUNNELTOKEN", "plain-token");
  }
  TScheduleForm f(&host_);
  f.FormCreate();
  // Fill's default serial "0123456" is typed, and the row carries the canonical "123456".
  Fill(f, 1024, QString("127.0.0.1:%1/tlr").arg(port));
  f.SchedBtnClick();
  ASSERT_TRUE(ztTest::WaitUntil([&] { return !f.Delivering(); }, ztTest::kWaitMs));
  EXPECT_EQ(ui_.messages, QStringList{"A remote connection has been scheduled!"});
  ASSERT_EQ(f.Book().Rows().size(), 1);
  const auto& row = f.Book().Rows()[0];
  EXPECT_EQ(row.sn, "123456");
  EXPECT_EQ(row.remarks, "pump & valve");
  // The record is a '&'-separated key=value list; the same SID must appear in the body the
  // collector received.
  const ztSessionSettings rec = ParseKeyValues(row.record, '&');
  EXPECT_EQ(rec.Value("SERVER"), "tunnel.test");
  EXPECT_EQ(rec.Value("TCPPORT"), "4037");
  EXPECT_EQ(rec.Value("TOKEN"), "plain-token");
  // KEY is 32 characters long, the same width as RequestKey and RecordKey produce.
  EXPECT_EQ(rec.Value("KEY").size(), 32);
  EXPECT_EQ(rec.Value("REMARKS"), "pump & valve");
  // What reached the collector carries the same SID, and the request KEY.
  const QByteArray body = ztTest::ReadFile(out);
  EXPECT_TRUE(body.contains("&HOST=tunnel.test&PORT=4037&UTC=")) << body.constData();
  EXPECT_TRUE(body.contains("&SID=" + rec.Value("SID") + "&CHL=")) << body.constData();
  EXPECT_TRUE(body.contains("X-DeviceSN: 123456"));
  // Stored: the record with its secrets sealed, the kind and the server.
  ztIniFile ini(ztPaths::SettingsFile());
  // Stored rows are keyed by the canonical serial under SCHEDULES.
  const QByteArray stored = ini.ReadString("SCHEDULES", "123456", QByteArray());
  EXPECT_TRUE(stored.contains("&TOKEN=zt1:")) << stored.constData();
  EXPECT_FALSE(stored.contains("plain-token"));
  // The chosen kind code is remembered for the next start.
  EXPECT_EQ(ini.ReadInteger("SCHEDULER", "SERVERTYPE", 0), 1024);
  // The server is saved per scheme in JoinSaved form: user@address followed by three ';'-separated
  // certificate slots, empty here. The password is never part of it.
  EXPECT_EQ(ini.ReadString("SCHEDULER", "http://", QByteArray()), "op@127.0.0.1:" + QByteArray::number(port) + "/tlr;;;");
  EXPECT_FALSE(ini.ReadString("SCHEDULER", "http://", QByteArray()).contains("pw"));

  // Rescheduling the same logger replaces the row; a failed one stores nothing.
  server.Stop();
  Fill(f, 1024, QString("127.0.0.1:%1/tlr").arg(ztTest::FreePort()));
  ui_.messages.clear();
  f.SchedBtnClick();
  ASSERT_TRUE(ztTest::WaitUntil([&] { return !f.Delivering(); }, ztTest::kWaitMs));
  ASSERT_EQ(ui_.messages.size(), 1);
  EXPECT_TRUE(ui_.messages[0].startsWith("Exception: ")) << ui_.messages[0].toStdString();
  // Row 0 still carries the first delivery's SID, which shows the failed attempt left the stored
  // row untouched.
  EXPECT_EQ(ParseKeyValues(f.Book().Rows()[0].record, '&').Value("SID"), rec.Value("SID"));
}

// Shows that the task timer keeps running while a TCP delivery waits, by launching a due row
// during that wait.
TEST_F(ScheduleFormTest, CountdownRunsWhileARequestIsOnItsWay) {
  // A tunnel server that holds its answer until the test lets it go keeps
  // the TCP delivery busy.
  const quint16 port = ztTest::FreePort();
  ztTest::PeerProcess server;
  // "--hold" and "--hold-first" keep the server from answering until the test writes to its input.
  ASSERT_TRUE(server.Start(ztTest::Python3(), {ztTest::PeerScript("tunnel_server.py"), "--port", QString::number(port),
                                               "--challenge", "C0FFEE12", "--password", "pw", "--reply", "ACK",
                                               "--hold", "--hold-first"}));
  ASSERT_TRUE(ztTest::WaitListening(port));
  TScheduleForm f(&host_);
  f.FormCreate();
  const QDateTime due = f.Now().addSecs(100);
  // Due in 100 s, which is already inside the window of about 180 s in which a tick opens a
  // schedule (compare the -181/-179 ticks in the request tests). The first tick therefore launches
  // "777777".
  f.Book().Put(due, "777777", "due", "SERVER=t&TCPPORT=37&TIME=x&SID=1&TOKEN=t&KEY=k&REMARKS=\"\"");
  // Started by hand because the row was put without a tick.
  f.TaskTimer->start();
  // The wait for the ACK begins before the tick that lets the server answer.
  f.DeliveryLimits.tcpStepMs = ztTest::kWaitMs;
  // Kind 256 is a TCP station (see StationSection), delivered straight to the holding tunnel
  // server.
  Fill(f, 256, QString("127.0.0.1:%1").arg(port));
  f.SchedBtnClick();
  ASSERT_TRUE(f.Delivering());
  // The launch is seen while the request is still pending, so the countdown did not wait for the
  // delivery.
  ASSERT_TRUE(ztTest::WaitUntil([&] { return !host_.opened.isEmpty(); }, ztTest::kWaitMs));
  EXPECT_TRUE(f.Delivering());
  EXPECT_EQ(host_.opened, QList<QByteArray>({"777777"}));
  // A newline releases the held answer so the delivery can finish.
  server.Write("\n");
  ASSERT_TRUE(ztTest::WaitUntil([&] { return !f.Delivering(); }, ztTest::kWaitMs));
  EXPECT_EQ(ui_.messages, QStringList{"A remote connection has been scheduled!"}) << ui_.messages.join("|").toStdString();
  // The earlier due row plus the newly scheduled one.
  EXPECT_EQ(f.Book().Rows().size(), 2);
}

// Sends one MQTT request with the stored sequence number at its top value and checks that it
// wraps.
TEST_F(ScheduleFormTest, MqttCounterWrapsAt127) {
  ztTest::TestCertificates certs;
  ASSERT_TRUE(certs.Make(dir_.path() + "/pki"));
  ztTest::Mosquitto broker;
  ASSERT_TRUE(broker.Start(&certs, {ztTest::Mosquitto::Kind::Plain})) << broker.Error().toStdString();
  {
    ztIniFile ini(ztPaths::SettingsFile());
    // Set before FormCreate, which reads it into MqttSeqNr.
    ini.WriteInteger("MQTT", "SEQNR", 127);
  }
  TScheduleForm f(&host_);
  f.FormCreate();
  EXPECT_EQ(f.MqttSeqNr(), 127);
  f.DeliveryLimits.mqttLimitMs = ztTest::kWaitMs;  // the broker answers whenever a loaded machine gets to it
  Fill(f, 2048, QString("127.0.0.1:%1").arg(broker.Port(ztTest::Mosquitto::Kind::Plain)));
  // Credentials the test broker accepts, replacing Fill's "op"/"pw".
  f.UserEdit->setText(ztTest::Mosquitto::kUser);
  f.PswEdit->setText(ztTest::Mosquitto::kPassword);
  f.SchedBtnClick();
  ASSERT_TRUE(ztTest::WaitUntil([&] { return !f.Delivering(); }, ztTest::kWaitMs));
  EXPECT_EQ(ui_.messages, QStringList{"A remote connection has been scheduled!"}) << ui_.messages.join("|").toStdString();
  // 127 is followed by 1, not 128, matching AssembleRequest's nextSeqNr. The new value is written
  // back to the settings file as well.
  EXPECT_EQ(f.MqttSeqNr(), 1);
  EXPECT_EQ(ztIniFile(ztPaths::SettingsFile()).ReadInteger("MQTT", "SEQNR", 0), 1);
}

// The kind and saved server are restored at start, and switching kind updates the certificate
// button and the preview.
TEST_F(ScheduleFormTest, KindSelectionAndSavedServers) {
  {
    ztIniFile ini(ztPaths::SettingsFile());
    ini.WriteInteger("SCHEDULER", "SERVERTYPE", 2064);
    // SplitSaved splits at the last '@', so the user is "a@b" and the first certificate slot holds
    // "/r.pem".
    ini.WriteString("SCHEDULER", "mqtts://", "a@b@broker.example:8883;/r.pem;;");
  }
  TScheduleForm f(&host_);
  f.FormCreate();
  EXPECT_EQ(f.ProtocolBox->currentText(), "mqtts://");
  EXPECT_FALSE(f.CertBtn->isHidden());
  EXPECT_EQ(f.UserEdit->text(), "a@b");
  EXPECT_EQ(f.URLEdit->text(), "broker.example:8883");
  EXPECT_EQ(f.Certificates().value(0), "/r.pem");
  // With no serial, the preview uses the placeholder 99999999.
  f.SNEdit->clear();
  EXPECT_EQ(f.PostLab->text(), "MQTT Topic=ZAVO/99999999/tlr");
  // Index 0 hides the certificate button and has no preview text.
  f.ProtocolBox->setCurrentIndex(0);
  EXPECT_TRUE(f.CertBtn->isHidden());
  EXPECT_EQ(f.PostLab->text(), "");
}

// Deleting asks first, keeps the timer running while rows remain, and stops it when the book is
// empty.
TEST_F(ScheduleFormTest, DeleteAsksAndTheCountdownGoesOn) {
  TScheduleForm f(&host_);
  f.FormCreate();
  // No rows, so FormCreate leaves the timer off.
  EXPECT_FALSE(f.TaskTimer->isActive());
  const QDateTime later = f.Now().addSecs(7200), soon = f.Now().addSecs(1800);
  f.Book().Put(later, "111111", "later", "TIME=x");
  f.Book().Put(soon, "222222", "soon", "TIME=x");
  // One tick fills the list texts and starts TaskTimer. Rows sort by due time, so the 1800-s row
  // comes first.
  f.SchedulerTimer();
  EXPECT_TRUE(f.TaskTimer->isActive());
  ASSERT_EQ(f.ScheduleList->model()->rowCount(), 2);
  EXPECT_EQ(f.ScheduleList->model()->index(0, 1).data().toString(), "222222");
  // The two-hour row has state 0, so it can be deleted but not opened. The row within the hour
  // enables MnuOpen.
  f.ScheduleList->setCurrentIndex(f.ScheduleList->model()->index(1, 0));
  EXPECT_TRUE(f.MnuDel->isEnabled());
  EXPECT_FALSE(f.MnuOpen->isEnabled());  // state 0
  f.ScheduleList->setCurrentIndex(f.ScheduleList->model()->index(0, 0));
  EXPECT_TRUE(f.MnuOpen->isEnabled());  // within the hour
  // A No answer keeps both rows and the running timer.
  ui_.yes = false;
  f.MnuDelClick();
  EXPECT_EQ(ui_.questions.value(0), "Really want to delete the schedule for data logger with S/N: 222222?");
  EXPECT_EQ(f.Book().Rows().size(), 2);
  EXPECT_TRUE(f.TaskTimer->isActive());
  ui_.yes = true;
  f.MnuDelClick();
  ASSERT_EQ(f.Book().Rows().size(), 1);
  EXPECT_EQ(f.Book().Rows()[0].sn, "111111");
  EXPECT_TRUE(f.TaskTimer->isActive());
  f.ScheduleList->setCurrentIndex(f.ScheduleList->model()->index(0, 0));
  // Deleting the last row stops the timer.
  f.MnuDelClick();
  EXPECT_TRUE(f.Book().Rows().isEmpty());
  EXPECT_FALSE(f.TaskTimer->isActive());
}

// The Tunnel Server Properties button opens the tunnel server dialog; a
// cancelled dialog changes nothing.
TEST_F(ScheduleFormTest, TunnelButtonOpensTheTunnelServerDialog) {
  // Its own host, and no FormCreate: the button works on a bare form.
  FakeHost host;
  TScheduleForm f(&host);
  f.TunnelBtn->click();
  // The scripted UI records each dialog it is asked to run; no message means nothing else
  // happened.
  EXPECT_EQ(ui_.execs, QStringList{"TTunnerlServerDlg"});
  EXPECT_TRUE(ui_.messages.isEmpty());
}

// The entry panel's clock is the book's zone: the default is the next full
// hour with its own date, and a time in the spring gap is a future time.
TEST_F(ScheduleFormTest, EntryPanelClockFollowsTheZone) {
  TScheduleForm f(&host_);
  f.Book().SetZone(QTimeZone("Europe/Berlin"));
  // 21:30 UTC is 22:30 CET, so the next full hour is 23:00 on the same date.
  QDateTime now(QDate(2025, 3, 29), QTime(21, 30), Qt::UTC);  // 22:30 CET
  f.Now = [&] { return now; };
  f.FormCreate();
  EXPECT_EQ(f.DatePicker->date(), QDate(2025, 3, 29));
  EXPECT_EQ(f.TimePicker->time(), QTime(23, 0));
  // Now 23:30 CET. Reopening the panel recomputes the default, which is 00:00 of the next day.
  now = now.addSecs(3600);  // 23:30
  f.ShowDetailsBtnClick();
  EXPECT_EQ(f.DatePicker->date(), QDate(2025, 3, 30));
  EXPECT_EQ(f.TimePicker->time(), QTime(0, 0));
  // 02:30 on 30 March does not exist in Berlin. LocalToUtc maps it to 00:30 UTC, which is after
  // now (22:30 UTC), so no past-time message appears. ui_.yes is false, so the confirmation stops
  // the attempt.
  f.TimePicker->setTime(QTime(2, 30));
  ui_.yes = false;
  f.SchedBtnClick();
  EXPECT_TRUE(ui_.messages.isEmpty()) << ui_.messages.join("|").toStdString();
  EXPECT_EQ(ui_.questions, QStringList{"Really want to schedule a remote connection?"});
}

// Tab walks the form as it is filled: S/N, date, time, remarks, Schedule,
// then the server's fields.
TEST_F(ScheduleFormTest, TabFollowsTheForm) {
  TScheduleForm f(&host_);
  f.FormCreate();
  f.ShowDetailsBtnClick();
  f.show();
  f.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&f));
  f.SNEdit->setFocus();
  // The expected chain, in order, once per control.
  const QList<QWidget*> controls = {f.SNEdit,  f.DatePicker, f.TimePicker, f.RemarkEdit, f.SchedBtn,
                                    f.ProtocolBox, f.URLEdit, f.UserEdit, f.PswEdit, f.LoggersBtn,
                                    f.TunnelBtn, f.CloseBtn, f.ScheduleList};
  // The control a focused widget belongs to (a date edit's inner line edit).
  auto owner = [&](QWidget* w) {
    for (; w; w = w->parentWidget())
      if (controls.contains(w)) return w;
    return static_cast<QWidget*>(nullptr);
  };
  QList<QWidget*> seen{owner(QApplication::focusWidget())};
  // Forty presses cap the walk if some control never takes focus. The loop also stops once as many
  // controls as expected were seen.
  for (int i = 0; i < 40 && seen.size() < controls.size(); ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QWidget* w = owner(QApplication::focusWidget());
    // Several Tabs inside one control count once, because only a change of owner is appended.
    if (w != seen.last()) seen << w;
  }
  EXPECT_EQ(seen, controls);
}

// In the fixed width every caption is whole, the countdown fits its column,
// and the open entry panel leaves the list room on a 768-line screen.
TEST_F(ScheduleFormTest, TextsFitTheFixedWidth) {
  TScheduleForm f(&host_);
  f.FormCreate();
  f.ProtocolBox->setCurrentIndex(ztSchedule::KindIndexOf(529));  // longest captions, certificates shown
  f.URLEdit->setText("ftp.collector.example.com:2121/loggers/incoming/requests");
  // A ten-digit serial and long remarks, due within the hour, so the countdown text is shown.
  f.Book().Put(f.Now().addSecs(1800), "3456789012", "Pump station north, well 3", "TIME=x");
  f.SchedulerTimer();  // the countdown text
  f.ShowDetailsBtnClick();
  f.resize(480, 690 - 30);  // what the main window gives it at 1024x768, less the title bar
  f.show();
  QApplication::processEvents();
  // The layout must fit the given height with the entry panel open.
  EXPECT_LE(f.minimumSizeHint().height(), f.height());
  for (QLabel* l : f.findChildren<QLabel*>()) {
    if (!l->isVisible() || l->text().isEmpty()) continue;
    SCOPED_TRACE(l->text().toStdString());
    // Every visible captioned label ends inside its parent.
    EXPECT_LE(l->x() + l->width(), l->parentWidget()->width());
    // Wrapped labels need the height their width asks for; others need their full preferred width.
    if (l->wordWrap())
      EXPECT_GE(l->height(), l->heightForWidth(l->width()));
    else
      EXPECT_GE(l->width(), l->sizeHint().width());
  }
  // Group box titles fit their contents' width.
  for (QGroupBox* b : f.findChildren<QGroupBox*>())
    EXPECT_LE(b->fontMetrics().horizontalAdvance(b->title()), b->contentsRect().width());
  ASSERT_EQ(f.ScheduleList->model()->rowCount(), 1);
  ASSERT_TRUE(f.ScheduleList->model()->index(0, 0).data().toString().contains("Expected in: "));
  // Columns 0 and 1 (countdown and serial) are at least as wide as their row's content.
  for (int c = 0; c < 2; ++c)
    EXPECT_GE(f.ScheduleList->columnWidth(c),
              f.ScheduleList->sizeHintForIndex(f.ScheduleList->model()->index(0, c)).width())
        << c;
  // The header fits the viewport, so no horizontal scrolling is needed.
  EXPECT_LE(f.ScheduleList->header()->length(), f.ScheduleList->viewport()->width());
}

// What cannot be stored is said, never reported as scheduled: a key that
// cannot seal stops the request before it goes out; a settings file that
// cannot be written after the delivery is reported with the reason; stored
// schedules whose values do not open are announced once at start.
TEST_F(ScheduleFormTest, WhatIsNotStoredIsReported) {
  // Encoded with QFile::encodeName because chmod below takes a native path.
  const QByteArray key = QFile::encodeName(ztPaths::SecretKeyFile());
  {
    QByteArray sealed;
    // Seals under the key as it is now, before its mode changes.
    ASSERT_TRUE(ztSecretStore().Protect("TOKEN", "t", sealed));
    ztIniFile ini(ztPaths::SettingsFile());
    const QByteArray time = QDateTime::currentDateTime().addSecs(7200).toString("yyyyMMddhhmmss").toLatin1();
    // A row due in two hours whose TOKEN is sealed and whose KEY is empty.
    ini.WriteString("SCHEDULES", "555555",
                    "SERVER=t&TCPPORT=37&TIME=" + time + "&SID=1&TOKEN=" + sealed + "&KEY=&REMARKS=\"\"");
  }
  // With mode 0644 the form cannot open the stored values. It reports this once, naming the key
  // file, yet still loads the row.
  ASSERT_EQ(::chmod(key.constData(), 0644), 0);
  TScheduleForm f(&host_);
  f.FormCreate();
  ASSERT_EQ(ui_.messages.size(), 1);
  EXPECT_TRUE(ui_.messages[0].contains("cannot be opened")) << ui_.messages[0].toStdString();
  EXPECT_TRUE(ui_.messages[0].contains(ztPaths::SecretKeyFile()));
  ASSERT_EQ(f.Book().Rows().size(), 1);

  ui_.messages.clear();
  Fill(f, 1024, "127.0.0.1:1/tlr");
  // Sealing also fails, so the request is refused before it goes out and the book stays at one
  // row.
  f.SchedBtnClick();
  EXPECT_FALSE(f.Delivering());
  ASSERT_EQ(ui_.messages.size(), 1);
  EXPECT_TRUE(ui_.messages[0].startsWith("The connection cannot be scheduled")) << ui_.messages[0].toStdString();
  EXPECT_EQ(f.Book().Rows().size(), 1);

  // The key is right again, but the settings file is now a FIFO: the request
  // goes out, and the user hears it was not saved.
  ASSERT_EQ(::chmod(key.constData(), 0600), 0);
  ASSERT_TRUE(QFile::remove(ztPaths::SettingsFile()));
  // A FIFO where the settings file was, so saving after delivery fails.
  ASSERT_EQ(::mkfifo(QFile::encodeName(ztPaths::SettingsFile()).constData(), 0600), 0);
  const quint16 port = ztTest::FreePort();
  ztTest::PeerProcess server;
  ASSERT_TRUE(server.Start(ztTest::Python3(),
                           {ztTest::PeerScript("http_server.py"), QString::number(port), dir_.path() + "/http.txt"}));
  ASSERT_TRUE(ztTest::WaitListening(port));
  ui_.messages.clear();
  Fill(f, 1024, QString("127.0.0.1:%1/tlr").arg(port));
  f.SchedBtnClick();
  ASSERT_TRUE(ztTest::WaitUntil([&] { return !f.Delivering(); }, ztTest::kWaitMs));
  ASSERT_EQ(ui_.messages.size(), 1);
  EXPECT_TRUE(
      ui_.messages[0].startsWith("The request was delivered, but the scheduled connection could not be saved: "))
      << ui_.messages[0].toStdString();
  EXPECT_TRUE(ui_.messages[0].contains("not a regular file"));
  // The delivered schedule is kept in the book even though it could not be saved.
  EXPECT_EQ(f.Book().Rows().size(), 2);
  QString error;
  // SaveSchedules returns false and fills `error` with the reason.
  EXPECT_FALSE(f.SaveSchedules(&error));
  EXPECT_TRUE(error.contains("not a regular file")) << error.toStdString();
  // The FIFO was not replaced by a regular file.
  EXPECT_FALSE(QFileInfo(ztPaths::SettingsFile()).isFile());
}

// A tick re-texts only the rows due within the hour or overdue: the list
// hears of those rows alone, shows what the book holds, and keeps the focus.
TEST_F(ScheduleFormTest, TickUpdatesOnlyTheRowsDueWithinTheHour) {
  const QDateTime now(QDate(2026, 3, 10), QTime(12, 0), QTimeZone::utc());
  TScheduleForm f(&host_);
  // Replaced before FormCreate so every tick and text uses this clock.
  f.Now = [now] { return now; };
  f.Book().SetZone(QTimeZone::utc());
  f.FormCreate();
  const struct {
    qint64 secs;
    QByteArray sn;
    QString text;  // after the tick
    int state;
  } rows[] = {
      {-600, "100001", "Overdue by: 00:10:00", 2},
      {1800, "100002", "12:30:00 10-Mar-2026\r\nExpected in: 00:30:00", 1},
      {3601, "100003", "13:00:01 10-Mar 2026", 0},
      {7200, "100004", "14:00:00 10-Mar 2026", 0},
  };
  for (const auto& r : rows) f.Book().Put(now.addSecs(r.secs).toUTC(), r.sn, "r", "TIME=x");
  QAbstractItemModel* m = f.ScheduleList->model();
  // The focus is placed on 100003 to check that it survives both the tick and later moves.
  f.ScheduleList->setCurrentIndex(m->index(2, 0));
  QList<QPair<int, int>> changed;
  // Records each changed row range, to prove the tick signals only rows 0 to 1.
  QObject::connect(m, &QAbstractItemModel::dataChanged, [&](const QModelIndex& a, const QModelIndex& b) {
    changed << qMakePair(a.row(), b.row());
  });
  f.SchedulerTimer();
  EXPECT_EQ(changed, (QList<QPair<int, int>>{{0, 1}}));
  ASSERT_EQ(m->rowCount(), 4);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(f.Book().Rows()[i].sn, rows[i].sn);
    EXPECT_EQ(f.Book().Rows()[i].text, rows[i].text);
    EXPECT_EQ(f.Book().Rows()[i].state, rows[i].state);
    EXPECT_EQ(m->index(i, 0).data().toString(), rows[i].text);
    EXPECT_EQ(m->index(i, 0).data(Qt::UserRole).toInt(), rows[i].state);
    EXPECT_EQ(m->index(i, 1).data().toString(), QString::fromLatin1(rows[i].sn));
  }
  EXPECT_TRUE(host_.opened.isEmpty());
  // The focus stays on row 2, whose state is 0, so Open stays disabled.
  EXPECT_EQ(f.ScheduleList->currentIndex().row(), 2);
  EXPECT_FALSE(f.MnuOpen->isEnabled());
  // A new row ahead of the focused one, and the same logger put again, move
  // single rows; the focus stays on its logger until its row goes.
  f.Book().Put(now.addSecs(2400).toUTC(), "100005", "new", "TIME=x");
  f.Book().Put(now.addSecs(9000).toUTC(), "100002", "again", "TIME=x");
  ASSERT_EQ(m->rowCount(), 5);
  const QStringList order = {"100001", "100005", "100003", "100004", "100002"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(m->index(i, 1).data().toString(), order[i]) << i;
  EXPECT_EQ(m->index(4, 2).data().toString(), "again");
  // 100005 took 100002's place, so 100003 is still at row 2 and keeps the focus.
  EXPECT_EQ(f.ScheduleList->currentIndex().row(), 2);
  // Removing the focused logger's row leaves no current index and disables Delete.
  f.Book().DeleteRowOf("100003");
  EXPECT_EQ(m->rowCount(), 4);
  EXPECT_FALSE(f.ScheduleList->currentIndex().isValid());
  EXPECT_FALSE(f.MnuDel->isEnabled());
}

// A large settings file is read on a worker: the window opens at once, takes
// no request until the list arrives, and then holds what reading it at once
// gives. Closed before, or saved meanwhile, the stored list is kept.
TEST_F(ScheduleFormTest, ListReadOnAWorkerMatchesTheDirectRead) {
  const QDateTime now = QDateTime::currentDateTime();
  QByteArray sealed;
  // A sealed KEY for every stored row; TOKEN is left in clear so the read has to seal it.
  ASSERT_TRUE(ztSecretStore().Protect("KEY", "k1", sealed));
  {
    ztIniFile ini(ztPaths::SettingsFile());
    ini.BeginBatch();
    ini.WriteInteger("MQTT", "SEQNR", 17);
    ini.WriteString("SCHEDULER", "TUNNELSERVER", "tunnel.test");
    // Row i is due 7200 - 60*i s ahead. i = 49 is earliest (4260 s), so 200049 sorts first.
    for (int i = 0; i < 50; ++i)
      ini.WriteString("SCHEDULES", QByteArray::number(200000 + i),
                      "SERVER=t&TCPPORT=37&TIME=" + now.addSecs(7200 - 60 * i).toString("yyyyMMddhhmmss").toLatin1() +
                          "&SID=1&TOKEN=t&KEY=" + sealed + "&REMARKS=\"n" + QByteArray::number(i) + "\"");
    ASSERT_TRUE(ini.CommitBatch());
  }
  // Snapshot of the file, used to prove that a form closed mid-load leaves it unchanged.
  const QByteArray stored = ztIniFile(ztPaths::SettingsFile()).Text();
  // Opens every sealed value, so two stored texts sealed independently can be compared by their
  // clear content.
  auto opened = [](const QByteArray& stored) {
    ztSecretStore secrets;
    return ztScheduleBook::MapSecrets(stored, [&](const QByteArray& name, const QByteArray& v) {
      return secrets.Open(name, v);
    });
  };
  auto same = [&](const ztScheduleBook& a, const ztScheduleBook& b) {
    ASSERT_EQ(a.Rows().size(), b.Rows().size());
    for (int i = 0; i < a.Rows().size(); ++i) {
      const auto &x = a.Rows()[i], &y = b.Rows()[i];
      EXPECT_EQ(x.sn, y.sn);
      EXPECT_EQ(x.due, y.due);
      EXPECT_EQ(x.text, y.text);
      EXPECT_EQ(x.remarks, y.remarks);
      EXPECT_EQ(x.record, y.record);
      // The clear TOKEN is sealed as it is read, by each read with its own seal.
      EXPECT_TRUE(x.stored.contains("&TOKEN=zt1:")) << x.stored.constData();
      EXPECT_EQ(opened(x.stored), y.record);
      EXPECT_EQ(opened(y.stored), y.record);
    }
  };
  TScheduleForm direct(&host_);
  direct.Now = [now] { return now; };
  // The largest threshold keeps the read on the UI thread; 0 below always sends it to the worker.
  direct.WorkerFromBytes = std::numeric_limits<qint64>::max();
  direct.FormCreate();
  EXPECT_FALSE(direct.Loading());
  ASSERT_EQ(direct.Book().Rows().size(), 50);
  EXPECT_EQ(direct.Book().Rows()[0].sn, "200049");

  TScheduleForm worker(&host_);
  worker.Now = [now] { return now; };
  worker.WorkerFromBytes = 0;
  worker.FormCreate();
  ASSERT_TRUE(worker.Loading());
  // Schedule stays disabled until the worker's list arrives.
  EXPECT_FALSE(worker.SchedBtn->isEnabled());
  ASSERT_TRUE(ztTest::WaitUntil([&] { return !worker.Loading(); }, ztTest::kWaitMs));
  EXPECT_TRUE(worker.SchedBtn->isEnabled());
  same(direct.Book(), worker.Book());
  EXPECT_EQ(worker.ScheduleList->model()->rowCount(), 50);
  EXPECT_EQ(worker.MqttSeqNr(), 17);
  EXPECT_EQ(worker.TunnelHost(), "tunnel.test");
  EXPECT_TRUE(worker.TaskTimer->isActive());
  EXPECT_TRUE(ui_.messages.isEmpty()) << ui_.messages.join("|").toStdString();

  {
    // Destroyed while still loading; the file must be byte-for-byte what it was.
    TScheduleForm closed(&host_);
    closed.WorkerFromBytes = 0;
    closed.FormCreate();
    ASSERT_TRUE(closed.Loading());
  }
  EXPECT_EQ(ztIniFile(ztPaths::SettingsFile()).Text(), stored);
  TScheduleForm saved(&host_);
  saved.Now = [now] { return now; };
  saved.WorkerFromBytes = 0;
  saved.FormCreate();
  ASSERT_TRUE(saved.Loading());
  // Saving during a load first completes the load, so the save writes all 50 rows instead of an
  // empty list.
  ASSERT_TRUE(saved.SaveSchedules(nullptr));
  EXPECT_FALSE(saved.Loading());
  same(direct.Book(), saved.Book());
  EXPECT_EQ(ztIniFile(ztPaths::SettingsFile()).ReadSection("SCHEDULES").size(), 50);
}
