// A session's connect never holds the event loop: a TCP connect that hangs
// (the peer's accept queue is full) and a tunnel login whose server never
// sends its challenge both leave timers firing, and Disconnect gives them up.
#include "drivers/DriverTCP.h"
#include "session/Session.h"
#include "session/SessionDriverFactory.h"

#include "support/FakeDriver.h"
#include "support/Peer.h"
#include "support/SessionHosts.h"
#include "support/TestClock.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using QuietHost = ztTest::RecordingHost;

struct Rows : ztScheduleList {
  QList<QByteArray> deleted;
  void DeleteRowOf(const QByteArray& sn) override { deleted << sn; }
};

// A listener on 127.0.0.1 that never accepts: the kernel completes connects
// for it. With backlog 0 and its queue filled by a few idle clients, a
// further connect gets no answer at all.
struct DeafListener {
  int fd = -1;
  int port = 0;
  std::vector<int> fillers;
  bool Start(bool fill) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, fill ? 0 : 16) != 0) return false;
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    if (fill) {
      for (int i = 0; i < 4; ++i) {
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(c);
      }
    }
    return true;
  }
  ~DeafListener() {
    for (int c : fillers) ::close(c);
    if (fd >= 0) ::close(fd);
  }
};

ztSessionSettings TcpSettings(int port, const char* sn) {
  return ztSessionSettings({"TYPE=TCP", "SERVER=127.0.0.1", "TCPPORT=" + QByteArray::number(port),
                            "SN=" + QByteArray(sn), "USR=u", "PSW=p", "AES=128"});
}

// Runs the event loop until a 5 ms timer fired a few times: true when it
// did, however slowly; the deadline only ends a loop that does not turn.
bool LoopTurns(int ticks = 3) {
  int fired = 0;
  QTimer t;
  QObject::connect(&t, &QTimer::timeout, [&] { ++fired; });
  t.start(5);
  QElapsedTimer e;
  e.start();
  while (fired < ticks && e.elapsed() < 60000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  return fired >= ticks;
}

TEST(SessionConnect, HangingTcpConnectKeepsTheEventLoopTurningAndCanBeCancelled) {
  DeafListener deaf;
  ASSERT_TRUE(deaf.Start(true));
  QuietHost host;
  ztSession s(host, false, nullptr, false, TcpSettings(deaf.port, ""));
  s.Start();
  // The old connect waited here until it gave up; now Start returns at once
  // and the connect goes on while the loop turns.
  EXPECT_TRUE(s.Connecting());
  EXPECT_TRUE(LoopTurns());
  EXPECT_TRUE(s.Connecting());
  EXPECT_EQ(s.Driver(), nullptr);  // the worker's until its open returns
  ztActiveWindowState st;
  s.FillState(st);
  EXPECT_TRUE(st.connected);  // Disconnect is offered while connecting

  s.Disconnect();
  EXPECT_FALSE(s.Connecting());
  EXPECT_FALSE(s.Connected());
  EXPECT_EQ(s.Driver(), nullptr);  // it went with the open still running
  EXPECT_EQ(s.StatusLine(), "127.0.0.1,"+ QString::number(deaf.port) + " [NOT CONNECTED]");
  EXPECT_TRUE(LoopTurns());
}

TEST(SessionConnect, SilentTunnelServerFailsAfterItsChallengeWaitWithoutBlocking) {
  DeafListener deaf;  // accepts in the kernel, never says a word
  ASSERT_TRUE(deaf.Start(false));
  QuietHost host;
  ztSession s(host, false, nullptr, false, TcpSettings(deaf.port, "4711"));
  s.Start();
  EXPECT_TRUE(s.Connecting());
  EXPECT_TRUE(ztTest::WaitUntil([&] { return !s.Connecting(); }, ztTest::kWaitMs));
  EXPECT_EQ(s.ErrorLine(), "No encryption challenge received!");
  EXPECT_FALSE(s.PumpRunning());
  EXPECT_NE(s.Driver(), nullptr);
  EXPECT_FALSE(s.Driver()->IsOpen());

  // Given up half-way, the same connect closes its driver at once.
  s.Connect();
  ASSERT_TRUE(ztTest::WaitUntil([&] { return s.Driver() && s.Driver()->IsOpen(); }, ztTest::kWaitMs));
  EXPECT_TRUE(s.Connecting());
  s.Disconnect();
  EXPECT_FALSE(s.Connecting());
  ASSERT_NE(s.Driver(), nullptr);
  EXPECT_FALSE(s.Driver()->IsOpen());
}

TEST(SessionConnect, DestroyingASessionWhileItConnectsIsClean) {
  DeafListener deaf;
  ASSERT_TRUE(deaf.Start(true));
  QuietHost host;
  {
    ztSession s(host, false, nullptr, false, TcpSettings(deaf.port, ""));
    s.Start();
    ASSERT_TRUE(s.Connecting());
    QCoreApplication::processEvents();
  }
  EXPECT_TRUE(LoopTurns());
}

// A session through the test tunnel server. The driver's clock stands still
// until the test moves it, so a SUB alone never brings a secure tunnel up by
// itself. Every status screen and status line shown is kept.
struct TunnelSession {
  static constexpr char kKey[] = "00112233445566778899aabbccddeeff";
  ztTest::PeerProcess server;
  ztTest::TestClock driverClock{500000};
  QuietHost host;
  Rows rows;
  std::unique_ptr<ztSession> session;
  QList<QByteArray> screens;
  QStringList statusLines;

  bool Start(bool secure, const QByteArray& aes, const QStringList& script) {
    const quint16 port = ztTest::FreePort();
    if (!server.Start(ztTest::Python3(), QStringList{ztTest::PeerScript("tunnel_server.py"), "--port",
                                                     QString::number(port), "--challenge", "Z9", "--password", "tok",
                                                     "--key", kKey} +
                                             script))
      return false;
    if (!ztTest::WaitUntil([&] { return server.Output().contains("LISTENING"); }, ztTest::kWaitMs)) return false;
    const QByteArray serverLine = "SERVER=127.0.0.1", tcpPort = "TCPPORT=" + QByteArray::number(port);
    ztSessionSettings settings =
        secure ? ztSessionSettings(
                     {serverLine, tcpPort, "SID=sid-1", "TOKEN=tok", "KEY=" + QByteArray(kKey), "SN=A1", "TYPE=TCP"})
               : ztSessionSettings({"TYPE=TCP", serverLine, tcpPort, "SN=A1", "USR=op", "PSW=tok", aes});
    auto factory = [this](const ztSessionSettings& st, bool emulated, const QString& file, const QByteArray& psw,
                          bool secureTunnel) {
      ztSessionDriver made = ztCreateSessionDriver(st, emulated, file, psw, secureTunnel);
      if (auto* tcp = dynamic_cast<ztDriverTCP*>(made.driver.get())) tcp->SetClock(driverClock);
      return made;
    };
    session = std::make_unique<ztSession>(host, false, &rows, secure, settings, factory);
    QObject::connect(session.get(), &ztSession::StatusScreen, [this](const QByteArray& t) { screens << t; });
    QObject::connect(session.get(), &ztSession::StateChanged, [this] { statusLines << session->StatusLine(); });
    session->Start();
    return true;
  }
  // The SUB (held by the server until now) has been taken in, and the pump
  // has had its turns since.
  bool Sub() {
    server.Write("\n");
    return ztTest::WaitUntil(
               [&] {
                 auto* d = dynamic_cast<ztDriverTCP*>(session->Driver());
                 return d && d->EncryptionOn();
               },
               ztTest::kWaitMs) &&
           LoopTurns();
  }
  bool Shown(const QByteArray& screen) const { return screens.contains(screen); }
  bool ToldOfALink() const {
    for (const QString& line : statusLines)
      if (line.contains("LINK ESTABLISHED")) return true;
    return false;
  }
};

// A tunnel login the server turns away: the error line gives the server's
// refusal, and the status screen keeps it; a server that hangs up without
// one leaves the hang-up as the error. A refused link never stood: the
// session's schedule row stays, and neither the status line nor the status
// screen ever tells of a link. A held refusal comes only after the pump has
// had its turns at the SUB; a short one, or one the server does not hang up
// after, is a refusal all the same.
TEST(SessionConnect, RefusedTunnelLoginShowsTheRefusal) {
  const struct {
    const char* name;
    bool secure;
    QByteArray aes;
    QStringList script;
    QString error;
    bool refused;
  } cases[] = {
      {"secure tunnel refused before the SUB", true, "",
       {"--reply", "ACK", "--refuse-before-sub", "ERROR: access denied"}, "ERROR: access denied", true},
      {"secure tunnel refused right after the SUB", true, "",
       {"--reply", "ACK", "--sub", "--refuse-after-sub", "ERROR: access denied"}, "ERROR: access denied", true},
      {"secure tunnel refused a while after the SUB", true, "",
       {"--reply", "ACK", "--hold", "--sub", "--refuse-after-sub", "ERROR: access denied"}, "ERROR: access denied",
       true},
      {"secure tunnel refused by a short NACK, the server stays open", true, "",
       {"--reply", "ACK", "--hold", "--sub", "--refuse-after-sub", "NACK", "--refusal-waits"}, "NACK", true},
      {"secure tunnel hung up after its ACK", true, "", {"--reply", "ACK", "--hang-up"},
       "Connection closed by the peer", false},
      {"link refused by the tunnel server", false, "AES=0", {"--error", "ERROR: logger not connected"},
       "ERROR: logger not connected", true},
      {"encrypted link turned away with NACK in the clear", false, "AES=128", {"--error", "NACK"}, "NACK", true},
      {"encrypted link turned away with NACK, the server stays open", false, "AES=128",
       {"--error", "NACK", "--error-waits"}, "NACK", true},
      {"encrypted link refused with an ERROR line", false, "AES=128", {"--error", "ERROR: access denied"},
       "ERROR: access denied", true},
      {"link turned away with NACK", false, "AES=0", {"--error", "NACK"}, "NACK", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelSession t;
    ASSERT_TRUE(t.Start(c.secure, c.aes, c.script));
    ztSession& s = *t.session;
    if (c.script.contains("--hold")) {
      ASSERT_TRUE(t.Sub());
      t.server.Write("\n");  // the refusal
    }
    ASSERT_TRUE(ztTest::WaitUntil(
        [&] { return !s.Connecting() && !s.Connected() && !s.PumpRunning() && !s.ErrorLine().isEmpty(); }, ztTest::kWaitMs))
        << s.ErrorLine().toStdString();
    EXPECT_TRUE(t.server.Output().contains("AUTH OK")) << t.server.Output().constData();
    EXPECT_EQ(s.ErrorLine(), c.error);
    if (c.refused) {
      ASSERT_FALSE(t.screens.isEmpty());
      EXPECT_EQ(t.screens.last(), c.error.toLatin1());
    }
    EXPECT_FALSE(s.Linked());
    EXPECT_TRUE(t.rows.deleted.isEmpty());
    EXPECT_FALSE(t.ToldOfALink());
    EXPECT_FALSE(t.Shown("LINK_ESTABLISHED"));
  }
}

// A secure tunnel whose logger stays silent after the SUB stands once the
// settle time has passed: only then does the status screen say so, the
// status line tell of the link and the schedule row go.
TEST(SessionConnect, SilentSecureTunnelStandsOnceTheSettleTimeHasPassed) {
  TunnelSession t;
  ASSERT_TRUE(t.Start(true, "", {"--reply", "ACK", "--hold", "--sub"}));
  ztSession& s = *t.session;
  ASSERT_TRUE(t.Sub());
  EXPECT_FALSE(s.Linked());
  EXPECT_FALSE(t.Shown("LINK_ESTABLISHED"));
  EXPECT_FALSE(t.ToldOfALink());
  EXPECT_TRUE(t.rows.deleted.isEmpty());

  t.driverClock.now += ztDriverTCP::kSubSettleMs;
  ASSERT_TRUE(ztTest::WaitUntil([&] { return s.Linked(); }, ztTest::kWaitMs)) << s.ErrorLine().toStdString();
  ASSERT_FALSE(t.screens.isEmpty());
  EXPECT_EQ(t.screens.last(), QByteArray("LINK_ESTABLISHED"));
  EXPECT_TRUE(s.StatusLine().endsWith(" [LINK ESTABLISHED to SN: A1]")) << s.StatusLine().toStdString();
  EXPECT_EQ(t.rows.deleted, QList<QByteArray>{"A1"});
  EXPECT_EQ(t.host.beeps, 1);
}

}  // namespace
