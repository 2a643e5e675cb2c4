// TCP upload runs against the Python data collector on 127.0.0.1: the probe,
// one link per logger with the upload login, the file in pieces (AES blocks
// for configuration files) and the acknowledgement, and each way it can fail.
#include "fleet/TcpUpload.h"

#include "common/Md5.h"
#include "drivers/DriverTCP.h"
#include "support/Collector.h"
#include "support/Peer.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTemporaryDir>

using ztTest::Collector;
using State = ztTcpUpload::State;

namespace {

ztTcpUpload::Settings SettingsFor(const Collector& c, bool firmware, const QByteArray& fileName) {
  ztTcpUpload::Settings s;
  s.host = "127.0.0.1";
  s.port = c.Port();
  s.user = "fleet";
  s.password = Collector::kPassword;
  s.encryption = !firmware;
  s.firmware = firmware;
  s.fileName = fileName;
  s.limitMs = ztTest::kWaitMs;  // the collector answers whenever a loaded machine gets to it
  return s;
}

// Ticks the run as the window's timer does until it ends (or ms pass).
State RunToEnd(ztTcpUpload& run, int ms = ztTest::kWaitMs) {
  ztTest::WaitUntil(
      [&] {
        const State st = run.Tick();
        return st == State::Completed || st == State::Failed;
      },
      ms);
  return run.GetState();
}

QByteArray Field(const QByteArray& login, const QByteArray& name) {
  for (const QByteArray& item : login.trimmed().split('&'))
    if (item.startsWith(name + "=")) return item.mid(name.size() + 1);
  return {};
}

TEST(TcpUpload, ConfigurationEncryptedAndFirmwarePlainReachEveryLogger) {
  Collector c;
  ASSERT_TRUE(c.Start());
  QTemporaryDir dir;
  const QStringList loggers = {"4001", " 4002 ", "4003"};
  const struct {
    bool firmware;
    QByteArray name;
    int size;
  } runs[] = {{false, "site.cfg", 50003}, {true, "QX-x15LOGGERFWV2.bin", 3000}};
  int uploads = 0;
  for (const auto& r : runs) {
    SCOPED_TRACE(r.name.constData());
    const QByteArray data = ztTest::RandomBytes(r.size, quint32(r.size));
    const QString path = dir.filePath(QString::fromLatin1(r.name));
    ASSERT_TRUE(ztTest::WriteFile(path, data));
    const int loginsBefore = int(c.Logins().size());
    ztTcpUpload run;
    ASSERT_TRUE(run.Start(SettingsFor(c, r.firmware, r.name), loggers, data));
    EXPECT_EQ(run.GetState(), State::Probing);
    ASSERT_EQ(RunToEnd(run), State::Completed) << run.FailText().toStdString();
    EXPECT_TRUE(run.Accepted());
    EXPECT_EQ(run.DoneCount(), 3);
    // One step of progress per piece, never past the maximum.
    EXPECT_EQ(run.ProgressMax(), (r.size / 1400 + 1) * 3);
    EXPECT_EQ(run.Progress(), run.ProgressMax());

    ASSERT_TRUE(ztTest::WaitUntil([&] { return c.Uploads().size() == uploads + 3; }, ztTest::kWaitMs));
    const auto got = c.Uploads().mid(uploads);
    uploads += 3;
    const QByteArray md5 = ztTest::Md5sum(path);
    for (int i = 0; i < 3; ++i) {
      const QString sn = loggers[i].trimmed();
      EXPECT_EQ(got[i].serialNumber, sn);  // in run order, without the blanks
      EXPECT_EQ(got[i].size, r.size);
      EXPECT_EQ(got[i].md5, md5);
      EXPECT_EQ(c.Stored(sn, QString::fromLatin1(r.name)), data);
    }
    // The probe for the first logger, then one upload login per logger, each
    // answering the challenge; the password itself never travels.
    const QList<QByteArray> logins = c.Logins().mid(loginsBefore);
    ASSERT_EQ(logins.size(), 4);
    EXPECT_EQ(Field(logins[0], "CMD"), "2");
    EXPECT_EQ(Field(logins[0], "SN"), "4001");
    EXPECT_EQ(Field(logins[0], "SIZE"), "0");
    EXPECT_EQ(Field(logins[0], "NAME"), "Terminal");
    for (int i = 1; i < 4; ++i) {
      EXPECT_EQ(logins[i], "MODULE=ZAVO&INT=3600&SN=" + loggers[i - 1].trimmed().toLatin1() + "&NAME=" + r.name +
                               "&CMD=" + (r.firmware ? "8" : "7") + "&SIZE=" + QByteArray::number(r.size) +
                               "&USR=\"fleet\"&PSW=\"" +
                               Md5Hex(QByteArray(Collector::kPassword) + Collector::kChallenge) + "\"&AES=" +
                               (r.firmware ? "0" : "128") + "\r\n");
    }
    EXPECT_FALSE(c.Output().contains("AUTH BAD"));
    EXPECT_FALSE(c.Output().contains("SEQ BAD"));
  }
}

// How each way of failing ends: state, texts, and how many loggers are done.
TEST(TcpUpload, FailuresEndWithTheirTextAndMarks) {
  const QByteArray data = ztTest::RandomBytes(30000, 7);  // 22 pieces
  const QString box = "The targeted data collector might no support background file tranfer!";
  const struct {
    const char* name;
    QString reply;
    QStringList extra;
    bool firmware;
    State end;  // Transferring: still waiting for the acknowledgement
    int done;
    QString text;
    QString message;
  } cases[] = {
      {"NACK", "nack", {}, false, State::Failed, 0, "Transfer aborted by server at logger: 4001!",
       "The data collector refused the file: NACK"},
      {"closed after the last piece", "close", {}, true, State::Failed, 0,
       "Transfer aborted by server at logger: 4001!", box},
      {"never an ACK", "none", {}, false, State::Transferring, 0, "", ""},
      // An ACK to the login is not the acknowledgement of the file.
      {"ACK to the login only", "none", {"--login-ack"}, true, State::Transferring, 0, "", ""},
      {"second logger turned away, encrypted", "ack", {"--refuse-sn", "4002"}, false, State::Failed, 1,
       "Transfer aborted by server at logger: 4002!",
       "The data collector refused the file: ERROR: unknown logger 4002"},
      {"second logger turned away, plain", "ack", {"--refuse-sn", "4002"}, true, State::Failed, 1,
       "Transfer aborted by server at logger: 4002!",
       "The data collector refused the file: ERROR: unknown logger 4002"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Collector c;
    ASSERT_TRUE(c.Start(k.reply, k.extra));
    ztTcpUpload run;
    ASSERT_TRUE(run.Start(SettingsFor(c, k.firmware, "f.bin"), {"4001", "4002"}, data));
    if (k.end == State::Transferring) {
      if (k.extra.contains("--login-ack")) {
        // The login's ACK is on its way before the first piece goes out,
        // however slow the collector is.
        ASSERT_TRUE(ztTest::WaitUntil(
            [&] {
              run.Tick();
              return run.GetPhase() == ztTcpUpload::Phase::Sending;
            },
            ztTest::kWaitMs));
        ASSERT_TRUE(c.Saw("LOGIN ACK"));
      }
      ASSERT_TRUE(ztTest::WaitUntil(
          [&] {
            run.Tick();
            return c.Output().contains("FILE 4001");
          },
          ztTest::kWaitMs));
      // Well past the collector's answer: still waiting, nothing marked.
      ztTest::WaitUntil([&] { return run.Tick() != State::Transferring; }, 1000);
      EXPECT_EQ(run.GetState(), State::Transferring);
      EXPECT_EQ(run.GetPhase(), ztTcpUpload::Phase::WaitingAck);
      EXPECT_TRUE(run.Waiting());
      EXPECT_EQ(run.DoneCount(), 0);
      EXPECT_EQ(run.RunIndex(), 0);
      run.Stop();
      EXPECT_TRUE(c.Saw("CLOSED"));
      continue;
    }
    EXPECT_EQ(RunToEnd(run), k.end);
    EXPECT_EQ(run.DoneCount(), k.done);
    EXPECT_EQ(run.FailText(), k.text);
    EXPECT_EQ(run.MessageText(), k.message);
    EXPECT_EQ(run.Driver(), nullptr);  // the link is closed at the end
  }
}

TEST(TcpUpload, ProbeFailures) {
  const QByteArray data = ztTest::RandomBytes(100, 1);
  {
    SCOPED_TRACE("nobody listening");
    const quint16 port = ztTest::FreePort();
    ztTcpUpload run;
    ztTcpUpload::Settings s;
    s.host = "127.0.0.1";
    s.port = port;
    s.user = "u";
    s.password = "p";
    ASSERT_TRUE(run.Start(s, {"1"}, data));
    EXPECT_EQ(RunToEnd(run), State::Failed);
    EXPECT_EQ(run.FailText(),
              QStringLiteral("Could not establish a TCP connection! Failed to connect to 127.0.0.1 on TCP-port %1: "
                             "Connection refused")
                  .arg(port));
    EXPECT_FALSE(run.Accepted());
  }
  for (bool firmware : {true, false}) {
    SCOPED_TRACE(firmware ? "wrong password, plain" : "wrong password, encrypted");
    Collector c;
    ASSERT_TRUE(c.Start());
    ztTcpUpload::Settings s = SettingsFor(c, firmware, "f.bin");
    s.password = "wrong";
    ztTcpUpload run;
    ASSERT_TRUE(run.Start(s, {"4001"}, data));
    EXPECT_EQ(RunToEnd(run), State::Failed);
    EXPECT_EQ(run.FailText(), "ERROR: login refused");
    EXPECT_TRUE(c.Uploads().isEmpty());
  }
  // A collector that never accepts the link: its last status line stays, or,
  // when it said nothing after the login, the driver's "LINKING_TO: <S/N>"
  // with what the collector did.
  const struct {
    const char* name;
    QStringList script;
    QString text;
    bool waits;  // ends at the 4 s limit
  } unaccepted[] = {
      {"answers, never accepts", {"--reply", "QUEUED 4001"}, "QUEUED 4001", true},
      {"closed after the login", {"--refuse"},
       "LINKING_TO: 4001: the data collector closed the connection without accepting the link", false},
      {"silent after the login", {}, "LINKING_TO: 4001: the data collector did not accept the link within 4 s", true},
  };
  for (const auto& q : unaccepted) {
    SCOPED_TRACE(q.name);
    ztTest::PeerProcess p;
    const quint16 port = ztTest::FreePort();
    ASSERT_TRUE(p.Start(ztTest::Python3(), QStringList{ztTest::PeerScript("tunnel_server.py"), "--port",
                                                       QString::number(port), "--challenge", "x", "--password", "pw"} +
                                               q.script));
    ASSERT_TRUE(ztTest::WaitListening(port));
    ztTcpUpload::Settings s;
    s.host = "127.0.0.1";
    s.port = port;
    s.user = "u";
    s.password = "pw";
    ztTcpUpload run;
    ASSERT_TRUE(run.Start(s, {" 4001 "}, data));
    QStringList shown;
    QElapsedTimer t;
    t.start();
    ztTest::WaitUntil(
        [&] {
          const State st = run.Tick();
          if (shown.value(shown.size() - 1) != run.StatusLine() && !run.StatusLine().isEmpty())
            shown << run.StatusLine();
          return st == State::Failed || st == State::Completed;
        },
        ztTest::kWaitMs);
    EXPECT_EQ(run.GetState(), State::Failed);
    if (q.waits) {
      EXPECT_GE(t.elapsed(), 4000);
      EXPECT_TRUE(shown.contains("LINKING_TO: 4001")) << shown.join('|').toStdString();
    }
    EXPECT_EQ(run.FailText(), q.text);
    EXPECT_FALSE(run.Accepted());
  }
}

// A server without a challenge gets no login: the password would go in clear.
TEST(TcpUpload, NoChallengeNoPassword) {
  ztTest::PeerProcess p;
  const quint16 port = ztTest::FreePort();
  ASSERT_TRUE(p.Start(ztTest::Python3(), {ztTest::PeerScript("tunnel_server.py"), "--port", QString::number(port),
                                          "--reply", "ACK+TLA"}));
  ASSERT_TRUE(ztTest::WaitListening(port));
  ztTcpUpload::Settings s;
  s.host = "127.0.0.1";
  s.port = port;
  s.user = "u";
  s.password = "in clear";
  ztTcpUpload run;
  ASSERT_TRUE(run.Start(s, {"4001"}, "x"));
  EXPECT_EQ(RunToEnd(run), State::Failed);
  EXPECT_EQ(run.FailText(),
            "Could not establish a TCP connection! No login challenge received: the password is not sent without one!");
  ztTest::WaitUntil([] { return false; }, 200);
  EXPECT_FALSE(p.Output().contains("LOGIN")) << p.Output().toStdString();
}

// Stopping while the connect still runs on its worker leaves nothing behind.
TEST(TcpUpload, StopWhileConnecting) {
  Collector c;
  ASSERT_TRUE(c.Start());
  ztTcpUpload run;
  ASSERT_TRUE(run.Start(SettingsFor(c, false, "site.cfg"), {"4001"}, "x"));
  run.Tick();
  run.Stop();
  EXPECT_EQ(run.Driver(), nullptr);
  // The run can start again from there.
  ASSERT_TRUE(run.Start(SettingsFor(c, false, "site.cfg"), {"4001"}, "x"));
  EXPECT_EQ(RunToEnd(run), State::Completed);
  EXPECT_EQ(c.Stored("4001", "site.cfg"), "x");
}

}  // namespace
