// The TCP driver through the tunnel link, against the Python test server.
#include "common/Md5.h"
#include "drivers/DriverTCP.h"
#include "drivers/LinkCipher.h"
#include "support/Peer.h"
#include "support/TestClock.h"

#include <QThread>

#include <poll.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include <gtest/gtest.h>

using ztTest::PeerProcess;

namespace {

struct TunnelServer {
  PeerProcess proc;
  quint16 port = 0;
  QByteArray host;
  bool Start(const QStringList& script, bool ipv6 = false) {
    port = ztTest::FreePort(ipv6);
    host = ipv6 ? "::1" : "127.0.0.1";
    QStringList args{ztTest::PeerScript("tunnel_server.py"), "--bind", QString::fromLatin1(host), "--port",
                     QString::number(port)};
    if (!proc.Start(ztTest::Python3(), args + script)) return false;
    return Saw("LISTENING", ztTest::kWaitMs);
  }
  bool Saw(const QByteArray& text, int ms = ztTest::kWaitMs) {
    return ztTest::WaitUntil([&] { return proc.Output().contains(text); }, ms);
  }
  // The login line exactly as the server received it.
  QByteArray Login() {
    if (!Saw("LOGIN ")) return {};
    QByteArray out = proc.Output();
    qsizetype at = out.indexOf("LOGIN ") + 6;
    return QByteArray::fromHex(out.mid(at, out.indexOf('\n', at) - at));
  }
};

struct Options {
  QByteArray sn = "A1234567";
  QByteArray user = "op";
  QByteArray password = "pw";
  bool encryption = false;
  int command = 2;
  int size = 0;
  QByteArray suffix;
  QByteArray key;
  double expected = 0;
};

std::unique_ptr<ztDriverTCP> Client(const TunnelServer& s, const Options& o) {
  return std::make_unique<ztDriverTCP>(s.host, s.port, o.sn, o.user, o.password, o.encryption, o.command, o.size,
                                       o.suffix, o.key, o.expected);
}

// Polls and asks LinkState until it answers 0; the answers in order.
std::vector<int> WaitLinked(ztDriverTCP& d, int ms = ztTest::kWaitMs) {
  std::vector<int> answers;
  ztTest::WaitUntil(
      [&] {
        if (d.Poll() == -1) return true;
        answers.push_back(d.LinkState());
        return answers.back() == 0;
      },
      ms);
  return answers;
}

QByteArray Drain(ztDriverTCP& d, int want, int ms = ztTest::kWaitMs) {
  QByteArray got;
  ztTest::WaitUntil(
      [&] {
        uint8_t b;
        int r;
        while ((r = d.ReadByte(b)) == 1) got.append(char(b));
        return r == -1 || got.size() >= want;
      },
      ms);
  return got;
}

// Polls until the driver reports the link lost.
bool WaitLost(ztDriverTCP& d, int ms = ztTest::kWaitMs) {
  return ztTest::WaitUntil(
      [&] {
        d.LinkState();
        return d.Poll() == -1;
      },
      ms);
}

const QByteArray kKeyHex = "00112233445566778899aabbccddeeff";

// A secure tunnel session's login with the test key.
Options SecureTunnel() {
  Options o;
  o.command = 17;
  o.user = "sid-1";
  o.password = "tok";
  o.key = kKeyHex;
  return o;
}

// Connects within the shared far limit. The driver's own 3 s wait for a
// challenge stands still meanwhile: the server's challenge comes whenever a
// loaded machine gets to it, and these tests are not about that wait.
bool Connect(ztDriverTCP& d, const QByteArray& sn) {
  ztTest::TestClock held(ztSteadyClock().NowMs());
  d.SetClock(held);
  const bool ok = ztConnectDriver(d, sn, ztSteadyClock(), ztTest::kWaitMs);
  d.SetClock(ztSteadyClock());
  return ok;
}

}  // namespace

TEST(TcpTunnel, PlainLoginWhenNoChallengeComes) {
  TunnelServer s;
  ASSERT_TRUE(s.Start({"--reply", "ACK+TLA", "--reply", "ACK+TLE", "--hold", "--trailer", "hello"}));
  ztTest::TestClock clock(500000);
  auto d = Client(s, {});
  d->SetClock(clock);
  ASSERT_TRUE(d->Open());
  // The challenge wait: nothing goes out for 3 s after the open.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(d->Handshake(), 1);
    QThread::msleep(5);
  }
  clock.now += 3000;
  EXPECT_EQ(d->Handshake(), 1);
  EXPECT_FALSE(d->LoginSent());
  clock.now += 1;
  EXPECT_EQ(d->Handshake(), 1);  // the step that sends the login
  EXPECT_TRUE(d->LoginSent());
  EXPECT_EQ(d->Handshake(), 0);
  EXPECT_EQ(s.Login(), QByteArray("MODULE=ZAVO&INT=3600&SN=A1234567&NAME=Terminal&CMD=2&SIZE=0&USR=\"op\"&PSW=\"pw\"\r\n"));
  EXPECT_FALSE(d->EncryptionOn());

  ASSERT_TRUE(ztTest::WaitUntil(
      [&] {
        d->Poll();
        return d->IsTunnelAccepted();
      },
      ztTest::kWaitMs));
  EXPECT_EQ(d->StatusText, QByteArray("ACK+TLA"));
  EXPECT_EQ(d->LinkState(), 1);
  s.proc.Write("go\n");  // now the link line
  std::vector<int> answers = WaitLinked(*d);
  ASSERT_GE(answers.size(), 2u);
  EXPECT_EQ(answers.back(), 0);
  EXPECT_EQ(answers[answers.size() - 2], 1);  // the call that sees the link line still says pending
  EXPECT_EQ(d->LinkState(), 0);
  EXPECT_EQ(d->StatusText, QByteArray("ACK+TLE"));
  // The logger's first bytes came in the same write as the link line.
  EXPECT_EQ(Drain(*d, 5), QByteArray("hello"));
  ASSERT_EQ(d->WriteAndFlush(QByteArray("ping")), 1);
  clock.now += 100;
  EXPECT_TRUE(s.Saw("DATA 4"));
}

// With a challenge required, a silent server gets no login: the password
// would otherwise go out in clear after the 3 s wait.
TEST(TcpTunnel, ChallengeRequiredSendsNoPlainLogin) {
  TunnelServer s;
  ASSERT_TRUE(s.Start({"--reply", "ACK"}));
  ztTest::TestClock clock(500000);
  for (int command : {7, 17}) {
    Options o;
    o.command = command;
    auto d = Client(s, o);
    d->SetClock(clock);
    d->SetChallengeRequired(true);
    ASSERT_TRUE(d->Open());
    EXPECT_EQ(d->Handshake(), 1);
    clock.now += 3001;
    EXPECT_EQ(d->Handshake(), -1);
    EXPECT_EQ(d->LastError, command == 17
                                ? QByteArray("No login challenge received: the access token is not sent without one!")
                                : QByteArray("No login challenge received: the password is not sent without one!"));
    EXPECT_FALSE(d->LoginSent());
  }
  // Both connections have ended at the server; a login would have been read first.
  ASSERT_TRUE(ztTest::WaitUntil([&] { return s.proc.Output().count("CLOSED") == 2; }, 30000));
  EXPECT_FALSE(s.proc.Output().contains("LOGIN"));
}

// "NACK" is no acknowledgement; a later "ACK" line is.
TEST(TcpTunnel, NackIsNoAcknowledgement) {
  TunnelServer s;
  ASSERT_TRUE(s.Start({"--challenge", "q", "--password", "pw", "--reply", "NACK", "--reply", "ACK 12", "--hold"}));
  Options o;
  o.command = 8;
  auto d = Client(s, o);
  ASSERT_TRUE(Connect(*d, o.sn));
  // The "ACK 12" line is held back until the test has looked at "NACK".
  ASSERT_TRUE(ztTest::WaitUntil(
      [&] {
        d->Poll();
        return d->AckReceived() == 1 && d->StatusText == "NACK";
      },
      ztTest::kWaitMs))
      << d->StatusText.constData();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(d->AckReceived(), 1);
  s.proc.Write("go\n");
  ASSERT_TRUE(ztTest::WaitUntil(
      [&] {
        d->Poll();
        return d->AckReceived() == 0;
      },
      ztTest::kWaitMs));
  EXPECT_EQ(d->StatusText, QByteArray("ACK 12"));
}

// Lines the server sent apart may come in one read: an acknowledgement, an
// accepted tunnel or a link followed by another line is not lost.
TEST(TcpTunnel, LinesInOneReadAreEachSeen) {
  const struct {
    const char* name;
    int command;
    const char* replies;  // one write
    std::function<bool(ztDriverTCP&)> seen;
  } cases[] = {
      {"acknowledged", 8, "NACK\rACK 12\rBUSY", [](ztDriverTCP& d) { return d.AckReceived() == 0; }},
      {"tunnel accepted", 2, "ACK+TLA\rBUSY", [](ztDriverTCP& d) { return d.IsTunnelAccepted(); }},
      {"request linked", 16, "ACK\rBUSY", [](ztDriverTCP& d) { return d.LinkState() == 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelServer s;
    ASSERT_TRUE(s.Start({"--challenge", "q", "--password", "pw", "--reply", c.replies}));
    Options o;
    o.command = c.command;
    auto d = Client(s, o);
    ASSERT_TRUE(Connect(*d, o.sn));
    EXPECT_TRUE(ztTest::WaitUntil(
        [&] {
          d->Poll();
          return c.seen(*d);
        },
        ztTest::kWaitMs))
        << d->StatusText.constData();
    // The line after it came too.
    EXPECT_TRUE(ztTest::WaitUntil(
        [&] {
          d->Poll();
          d->ProcessInput();
          return d->StatusText == "BUSY";
        },
        ztTest::kWaitMs));
  }
}

TEST(TcpTunnel, ChallengedEncryptedLinkEchoes100KB) {
  for (bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "::1" : "127.0.0.1");
    TunnelServer s;
    ASSERT_TRUE(s.Start({"--challenge", "C7f3&x", "--password", "pw", "--reply", "ACK+TLE", "--trailer", "hi>",
                         "--echo"},
                        ipv6));
    Options o;
    o.encryption = true;
    auto d = Client(s, o);
    ASSERT_TRUE(Connect(*d, o.sn)) << d->LastError.constData();
    EXPECT_EQ(d->StatusText, QByteArray("LINKING_TO: A1234567"));
    EXPECT_TRUE(d->EncryptionOn());
    EXPECT_EQ(d->Challenge(), QByteArray("C7f3&x"));
    EXPECT_EQ(s.Login(), "MODULE=ZAVO&INT=3600&SN=A1234567&NAME=Terminal&CMD=2&SIZE=0&USR=\"op\"&PSW=\"" +
                             Md5Hex("pwC7f3&x") + "\"&AES=128\r\n");
    EXPECT_TRUE(s.Saw("AUTH OK"));

    EXPECT_EQ(WaitLinked(*d).back(), 0);
    EXPECT_EQ(d->StatusText, QByteArray("ACK+TLE"));
    EXPECT_EQ(Drain(*d, 3), QByteArray("hi>"));

    QByteArray data(100 * 1024, '\0');
    for (int i = 0; i < data.size(); ++i) data[i] = char((i * 31 + i / 256) & 0xFF);
    ASSERT_EQ(d->WriteAndFlush(data), 1);
    // Blocks are decoded only while a whole payload still fits the buffer.
    ASSERT_TRUE(ztTest::WaitUntil(
        [&] {
          d->Poll();
          return d->ReceiveCount() > 1013;
        },
        ztTest::kWaitMs));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(d->Poll(), 1);
    EXPECT_LE(d->ReceiveCount(), 1029);
    EXPECT_GT(d->ReceiveCount(), 1013);
    QByteArray back = Drain(*d, int(data.size()));
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data);
    EXPECT_FALSE(s.proc.Output().contains("SEQ BAD"));
  }
}

TEST(TcpTunnel, ChallengeWithoutEncryption) {
  TunnelServer s;
  ASSERT_TRUE(s.Start({"--challenge", "abc", "--password", "pw", "--reply", "LINK_ESTABLISHED", "--echo"}));
  auto d = Client(s, {});
  ASSERT_TRUE(Connect(*d, "A1234567"));
  EXPECT_EQ(s.Login(), "MODULE=ZAVO&INT=3600&SN=A1234567&NAME=Terminal&CMD=2&SIZE=0&USR=\"op\"&PSW=\"" +
                           Md5Hex("pwabc") + "\"&AES=0\r\n");
  EXPECT_TRUE(s.Saw("AUTH OK"));
  EXPECT_FALSE(d->EncryptionOn());
  EXPECT_EQ(WaitLinked(*d).back(), 0);
  EXPECT_TRUE(d->IsTunnelAccepted());  // "LINK_" counts as accepted
  ASSERT_EQ(d->WriteAndFlush(QByteArray("plain")), 1);
  EXPECT_EQ(Drain(*d, 5), QByteArray("plain"));
}

TEST(TcpTunnel, LateChallengeIsIgnored) {
  TunnelServer s;
  ASSERT_TRUE(s.Start({"--challenge", "late", "--late-challenge", "--password", "pw"}));
  ztTest::TestClock clock(500000);
  auto d = Client(s, {});
  d->SetClock(clock);
  ASSERT_TRUE(d->Open());
  clock.now += 3001;
  EXPECT_EQ(d->Handshake(), 1);
  EXPECT_EQ(s.Login(), QByteArray("MODULE=ZAVO&INT=3600&SN=A1234567&NAME=Terminal&CMD=2&SIZE=0&USR=\"op\"&PSW=\"pw\"\r\n"));
  ASSERT_TRUE(ztTest::WaitUntil(
      [&] {
        d->Poll();
        d->LinkState();
        return d->StatusText == "CHL=late";
      },
      ztTest::kWaitMs));
  EXPECT_EQ(d->Handshake(), 0);
  EXPECT_TRUE(d->Challenge().isEmpty());
  EXPECT_FALSE(d->EncryptionOn());
}

TEST(TcpTunnel, EncryptionRequiredButNoChallenge) {
  TunnelServer s;
  ASSERT_TRUE(s.Start({"--reply", "ACK+TLE"}));
  ztTest::TestClock clock(500000);
  Options o;
  o.encryption = true;
  auto d = Client(s, o);
  d->SetClock(clock);
  ASSERT_TRUE(d->Open());
  EXPECT_EQ(d->Handshake(), 1);
  clock.now += 3001;
  EXPECT_EQ(d->Handshake(), -1);
  EXPECT_EQ(d->LastError, QByteArray("No encryption challenge received!"));
  d->Close();
  // A login would have been read before the end of the connection.
  ASSERT_TRUE(s.Saw("CLOSED", 30000));
  EXPECT_FALSE(s.proc.Output().contains("LOGIN"));  // the password never left
}

TEST(TcpTunnel, SecureTunnelChallengedCountdownAndSub) {
  TunnelServer s;
  ASSERT_TRUE(s.Start({"--challenge", "Z9", "--password", "tok", "--reply", "ACK", "--hold", "--sub", "--key",
                       QString::fromLatin1(kKeyHex), "--trailer", "logger>", "--echo"}));
  const double expected = 46000.5;
  Options o;
  o.command = 17;
  o.user = "sid-1";
  o.password = "tok";
  o.encryption = true;  // ignored for a secure tunnel
  o.key = kKeyHex.toUpper();
  o.expected = expected;
  auto d = Client(s, o);
  d->SetLocalNow([&] { return expected - 90.0 / 86400.0; });
  ASSERT_TRUE(Connect(*d, o.sn));
  EXPECT_EQ(s.Login(), "SN=A1234567&NAME=Terminal&CMD=17&SID=sid-1&TOKEN=" + Md5Hex("tokZ9") + "\r\n");
  EXPECT_TRUE(s.Saw("AUTH OK"));
  EXPECT_FALSE(d->EncryptionOn());

  ASSERT_TRUE(ztTest::WaitUntil(
      [&] {
        d->Poll();
        return d->AckReceived() == 0;
      },
      ztTest::kWaitMs));
  EXPECT_EQ(d->StatusText, QByteArray("ACK"));
  d->ProcessInput();  // nothing waiting: the countdown
  EXPECT_EQ(d->StatusText, QByteArray("LINK_EXPECTED_IN: 0d+00:01:30, SN=A1234567\r\n"));
  EXPECT_TRUE(d->IsTunnelAccepted());

  s.proc.Write("go\n");  // now the SUB byte
  EXPECT_EQ(WaitLinked(*d).back(), 0);
  EXPECT_EQ(d->StatusText, QByteArray("LINK_ESTABLISHED"));
  EXPECT_TRUE(d->EncryptionOn());
  // The first block came in the same write as the SUB byte.
  EXPECT_EQ(Drain(*d, 7), QByteArray("logger>"));
  ASSERT_EQ(d->WriteAndFlush(QByteArray("ping 17")), 1);
  EXPECT_EQ(Drain(*d, 7), QByteArray("ping 17"));
  EXPECT_TRUE(s.Saw("DATA 7"));
}

// ACK, SUB and the first block in one write: the server's lines, then
// LINK_ESTABLISHED once the block brings the link up, never a countdown
// (before the expected time or after it), and the countdown does not come back.
TEST(TcpTunnel, SecureTunnelAckSubAndBlockInOneRead) {
  const double expected = 46000.5;
  for (double offset : {-90.0, 120.0}) {
    SCOPED_TRACE(offset);
    TunnelServer s;
    ASSERT_TRUE(s.Start({"--challenge", "Z9", "--password", "tok", "--reply", "ACK", "--sub", "--one-write", "--key",
                         QString::fromLatin1(kKeyHex), "--trailer", "logger>"}));
    Options o = SecureTunnel();
    o.expected = expected;
    auto d = Client(s, o);
    d->SetLocalNow([&] { return expected + offset / 86400.0; });
    ASSERT_TRUE(Connect(*d, o.sn));
    QList<QByteArray> shown;  // the status text after each LinkState call
    ASSERT_TRUE(ztTest::WaitUntil(
        [&] {
          if (d->Poll() == -1) return true;
          const int r = d->LinkState();
          shown.append(d->StatusText);
          return r == 0;
        },
        ztTest::kWaitMs));
    ASSERT_EQ(d->LinkState(), 0) << d->LastError.constData();
    for (const QByteArray& text : shown) EXPECT_TRUE(text == "CHL=Z9" || text == "ACK" || text == "LINK_ESTABLISHED") << text.constData();
    d->ProcessInput();  // nothing waiting
    EXPECT_EQ(d->StatusText, QByteArray("LINK_ESTABLISHED"));
    EXPECT_TRUE(d->IsTunnelAccepted());
    EXPECT_EQ(Drain(*d, 7), QByteArray("logger>"));
  }
}

// A logger may turn the secure tunnel away in the clear right after the SUB
// byte: that is its refusal, not a damaged block, and the link never stood.
// So the SUB alone brings the link up only once the settle time has passed
// on the driver's clock (which stands still here); a block brings it up at
// once, and after a block the same clear bytes are a block like any other.
// A whole refusal line is one however short, whatever its line end, and
// whether or not the server hangs up after it. Until the link counts the
// status text keeps what it showed before the SUB.
TEST(TcpTunnel, SecureTunnelStandsOnlyWhenNoRefusalFollowsTheSub) {
  const struct {
    const char* name;
    bool blockFirst;      // a block right after the SUB
    QByteArray refusal;   // then this line in the clear; empty: none
    QStringList options;  // how the server sends it
  } cases[] = {
      {"refused right after the SUB", false, "ERROR: access denied", {}},
      {"refused after the first block", true, "ERROR: access denied", {}},
      {"a block after the SUB", true, "", {}},
      {"nothing after the SUB", false, "", {}},
      {"a short NACK, the server stays open", false, "NACK", {"--refusal-waits"}},
      {"a short NACK in the SUB's write", false, "NACK", {"--refusal-waits", "--one-write"}},
      {"a short NACK ended by CR LF", false, "NACK", {"--refusal-waits", "--refusal-end", "crlf"}},
      {"a short ERROR ended by LF", false, "ERROR", {"--refusal-waits", "--refusal-end", "lf"}},
      {"a long refusal ended by LF, the server stays open", false, "ERROR: access denied",
       {"--refusal-waits", "--refusal-end", "lf"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool refused = !c.refusal.isEmpty();
    const bool oneWrite = c.options.contains("--one-write");
    TunnelServer s;
    QStringList script{"--challenge", "Z9", "--password", "tok", "--reply", "ACK", "--hold", "--sub", "--key",
                       QString::fromLatin1(kKeyHex)};
    if (c.blockFirst) script << "--trailer" << "x";
    if (refused) script << "--refuse-after-sub" << QString::fromLatin1(c.refusal) << c.options;
    ASSERT_TRUE(s.Start(script));
    ztTest::TestClock clock(500000);
    Options o = SecureTunnel();
    auto d = Client(s, o);
    d->SetClock(clock);  // stands still: the challenge wait too
    ASSERT_TRUE(ztConnectDriver(*d, o.sn, ztSteadyClock(), ztTest::kWaitMs));
    if (!oneWrite) {  // else the ACK comes with the SUB
      ASSERT_TRUE(ztTest::WaitUntil(
          [&] {
            d->Poll();
            return d->AckReceived() == 0;
          },
          ztTest::kWaitMs));
      d->ProcessInput();  // nothing waiting: the countdown
    }
    s.proc.Write("go\n");  // the SUB
    if (c.blockFirst) {
      EXPECT_EQ(WaitLinked(*d).back(), 0);
      EXPECT_EQ(d->StatusText, QByteArray("LINK_ESTABLISHED"));
      EXPECT_TRUE(Drain(*d, 1).startsWith("x"));
    } else if (!oneWrite) {
      ASSERT_TRUE(ztTest::WaitUntil(
          [&] {
            d->Poll();
            return d->LinkState() == 1 && d->EncryptionOn();
          },
          ztTest::kWaitMs));
      EXPECT_EQ(d->Poll(), 0);
      EXPECT_EQ(d->LinkState(), 1);  // the refusal may yet come
      EXPECT_TRUE(d->StatusText.startsWith("LINK_EXPECTED_IN: ")) << d->StatusText.constData();
    }
    if (!refused) {
      if (!c.blockFirst) {
        clock.now += ztDriverTCP::kSubSettleMs - 1;
        EXPECT_EQ(d->LinkState(), 1);
        EXPECT_NE(d->StatusText, QByteArray("LINK_ESTABLISHED"));
        clock.now += 1;
        EXPECT_EQ(d->LinkState(), 1);  // the link's text is told once before it is up
        EXPECT_EQ(d->StatusText, QByteArray("LINK_ESTABLISHED"));
      }
      EXPECT_EQ(d->LinkState(), 0);
      EXPECT_EQ(d->StatusText, QByteArray("LINK_ESTABLISHED"));
      continue;
    }
    if (!oneWrite) s.proc.Write("go\n");  // the refusal
    std::vector<int> answers;
    ASSERT_TRUE(ztTest::WaitUntil(
        [&] {
          answers.push_back(d->LinkState());
          return d->Poll() == -1;
        },
        ztTest::kWaitMs));
    if (c.blockFirst) {
      EXPECT_NE(d->LastError, c.refusal);
      EXPECT_EQ(d->StatusText, QByteArray("LINK_ESTABLISHED"));
    } else {
      EXPECT_EQ(d->LastError, c.refusal);
      EXPECT_EQ(d->StatusText, c.refusal);
      EXPECT_EQ(std::count(answers.begin(), answers.end(), 0), 0);
      EXPECT_EQ(d->LinkState(), 1);
      if (c.options.contains("--refusal-waits")) {
        EXPECT_FALSE(s.proc.Output().contains("CLOSED"));  // the refusal alone ended it
      }
    }
  }
}

// A server that turns the login away says why in its last line and hangs
// up: the driver's error is that line, not the hang-up. A server that hangs
// up after other lines, or none, gave no reason. Each case runs twice: the
// lines taken in as they come (the close noticed later), and everything,
// the close included, waiting in the socket before the first look. On an
// encrypted link a readable line in the clear, where a block was due, is
// the server's word too, and a "NACK" in a block is no "ACK".
TEST(TcpTunnel, RefusedLoginIsTheErrorHangUpIsNot) {
  const QByteArray closed = "Connection closed by the peer";
  const struct {
    const char* name;
    int command;
    bool encrypted;
    QStringList script;
    QByteArray error;
    bool refused;  // the error is also the last status line
  } cases[] = {
      {"secure tunnel refused before the SUB", 17, false,
       {"--reply", "ACK", "--refuse-before-sub", "ERROR: access denied"}, "ERROR: access denied", true},
      {"secure tunnel refused at once", 17, false, {"--refuse-before-sub", "ERROR: no such session"},
       "ERROR: no such session", true},
      {"secure tunnel hung up after its ACK", 17, false, {"--reply", "ACK", "--hang-up"}, closed, false},
      {"link refused by the tunnel server", 2, false, {"--error", "ERROR: logger not connected"},
       "ERROR: logger not connected", true},
      {"link turned away with NACK", 2, false, {"--refuse-before-sub", "NACK unknown logger"}, "NACK unknown logger",
       true},
      {"link hung up after it was accepted", 2, false, {"--reply", "ACK+TLA", "--hang-up"}, closed, false},
      {"a refusal followed by another line", 2, false,
       {"--reply", "ERROR: busy", "--reply", "ACK+TLA", "--hang-up"}, closed, false},
      {"encrypted link turned away with NACK in the clear", 2, true, {"--error", "NACK"}, "NACK", true},
      {"encrypted link: a block's worth of text in the clear", 2, true, {"--error", "BUSY: try later"},
       "BUSY: try later", true},
      {"encrypted link turned away with NACK in a block", 2, true, {"--reply", "NACK", "--hang-up"}, "NACK", true},
      {"request turned away with NACK in a block", 16, true, {"--reply", "NACK", "--hang-up"}, "NACK", true},
      {"request turned away with ERROR in a block", 16, true, {"--reply", "ERROR: no such logger", "--hang-up"},
       "ERROR: no such logger", true},
      {"encrypted link turned away with a short NACK, the server stays open", 2, true,
       {"--error", "NACK", "--error-waits"}, "NACK", true},
      {"encrypted link turned away with ERROR ended by LF, the server stays open", 2, true,
       {"--refuse-before-sub", "ERROR", "--refusal-end", "lf", "--refusal-waits"}, "ERROR", true},
      {"request turned away with a short NACK, the server stays open", 16, true, {"--error", "NACK", "--error-waits"},
       "NACK", true},
  };
  for (const auto& c : cases) {
    const bool staysOpen = c.script.contains("--error-waits") || c.script.contains("--refusal-waits");
    for (bool closedFirst : {false, true}) {
      if (closedFirst && staysOpen) continue;
      SCOPED_TRACE(std::string(c.name) + (closedFirst ? ", all in one read" : ", as it comes"));
      TunnelServer s;
      ASSERT_TRUE(s.Start(QStringList{"--challenge", "Z9", "--password", "tok"} + c.script));
      Options o;
      o.command = c.command;
      o.encryption = c.encrypted;
      o.password = "tok";
      if (c.command == 17) {
        o.user = "sid-1";
        o.key = kKeyHex;
      }
      auto d = Client(s, o);
      ASSERT_TRUE(Connect(*d, o.sn)) << d->LastError.constData();
      if (closedFirst) {
        const int fd = d->SocketDescriptor();
        ASSERT_TRUE(ztTest::WaitUntil(
            [&] {
              pollfd p{fd, POLLRDHUP, 0};
              return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP));
            },
            ztTest::kWaitMs));
      }
      ASSERT_TRUE(WaitLost(*d));
      EXPECT_EQ(d->LastError, c.error);
      if (c.refused) {
        EXPECT_EQ(d->StatusText, c.error);
      }
      if (staysOpen) {
        EXPECT_FALSE(s.proc.Output().contains("CLOSED"));  // the refusal alone ended it
      }
      EXPECT_EQ(d->LinkState(), 1);  // never linked
      uint8_t b;
      EXPECT_EQ(d->ReadByte(b), -1);  // nothing of the status lines reaches the owner
    }
  }
}

// A logger's first block after the SUB may hold any bytes (a form feed
// starts its screens), and about one block in two hundred reads as a short
// line once enciphered: such a block is still the logger's data.
TEST(TcpTunnel, FirstBlockAfterTheSubThatReadsAsALineIsData) {
  uint8_t key[16];
  ASSERT_TRUE(ztLinkCipher::KeyFromHex(kKeyHex, key));
  ztLinkCipher::Aes128 aes;
  ASSERT_TRUE(aes.SetKey(key));
  QByteArray screen;
  for (int i = 0; i < 100000 && screen.isEmpty(); ++i) {
    const QByteArray candidate = "\fMenu " + QByteArray::number(i);
    QByteArray sealed;
    ASSERT_TRUE(ztLinkCipher::Seal(aes, reinterpret_cast<const uint8_t*>(candidate.constData()),
                                   int(candidate.size()), sealed));
    const qsizetype end = std::min(sealed.indexOf('\r') < 0 ? 99 : sealed.indexOf('\r'),
                                   sealed.indexOf('\n') < 0 ? 99 : sealed.indexOf('\n'));
    const auto printable = [](char c) { return uint8_t(c) >= 0x20 && uint8_t(c) <= 0x7E; };
    if (end > 0 && end < 99 && std::all_of(sealed.begin(), sealed.begin() + end, printable)) screen = candidate;
  }
  ASSERT_FALSE(screen.isEmpty());
  TunnelServer s;
  ASSERT_TRUE(s.Start({"--challenge", "Z9", "--password", "tok", "--reply", "ACK", "--sub", "--key",
                       QString::fromLatin1(kKeyHex), "--trailer", QString::fromLatin1(screen)}));
  Options o = SecureTunnel();
  auto d = Client(s, o);
  ASSERT_TRUE(Connect(*d, o.sn));
  EXPECT_EQ(WaitLinked(*d).back(), 0) << d->LastError.constData();
  EXPECT_EQ(Drain(*d, int(screen.size())), screen) << d->LastError.constData();
}

// A short answer in the clear where a block was due never fills a block:
// an owner whose wait ran out takes it as the server's answer. With nothing
// waiting there is no such answer and the link goes on.
TEST(TcpTunnel, ShortClearLineIsTheAnswerOnceTheWaitRunsOut) {
  const struct {
    const char* name;
    QStringList script;
    QByteArray line;  // empty: none
  } cases[] = {
      {"a short line, the server waits", {"--error", "BUSY", "--error-waits"}, "BUSY"},
      {"nothing said", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelServer s;
    ASSERT_TRUE(s.Start(QStringList{"--challenge", "Z9", "--password", "pw"} + c.script));
    Options o;
    o.command = 16;
    o.encryption = true;
    auto d = Client(s, o);
    ASSERT_TRUE(Connect(*d, o.sn));
    ASSERT_TRUE(s.Saw(c.line.isEmpty() ? "AUTH OK" : "SENT"));
    if (!c.line.isEmpty()) {
      pollfd p{d->SocketDescriptor(), POLLIN, 0};
      ASSERT_TRUE(ztTest::WaitUntil([&] { return ::poll(&p, 1, 0) == 1; }, ztTest::kWaitMs));
    }
    EXPECT_EQ(d->Poll(), 0);  // it waits for the rest of a block
    EXPECT_EQ(d->LinkState(), 1);
    EXPECT_EQ(d->TakeClearLine(), !c.line.isEmpty());
    if (c.line.isEmpty()) {
      EXPECT_EQ(d->Poll(), 0);
      continue;
    }
    EXPECT_EQ(d->StatusText, c.line);
    EXPECT_EQ(d->LastError, c.line);
    EXPECT_EQ(d->Poll(), -1);
  }
}

// A schedule without a usable TIME counts down from the moment the link opens,
// not from the zero date (which read "LINK_OVERDUE_BY: 46370d+...").
TEST(TcpTunnel, SecureTunnelWithoutExpectedTimeCountsFromNow) {
  const double now = 46000.25;
  struct Case {
    double given, used;
  } cases[] = {
      {0, now}, {-1, now}, {std::nan(""), now}, {HUGE_VAL, now}, {46000.5, 46000.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    TunnelServer s;
    ASSERT_TRUE(s.Start({"--challenge", "Z9", "--password", "tok", "--reply", "ACK", "--reply-delay", "0.1"}));
    Options o = SecureTunnel();
    o.expected = c.given;
    auto d = Client(s, o);
    double local = now;
    d->SetLocalNow([&] { return local; });
    ASSERT_TRUE(Connect(*d, o.sn));
    EXPECT_EQ(d->LinkTime(), c.used);
    if (c.used != now) continue;
    ASSERT_TRUE(ztTest::WaitUntil(
        [&] {
          d->Poll();
          return d->AckReceived() == 0;
        },
        ztTest::kWaitMs));
    d->ProcessInput();
    EXPECT_EQ(d->StatusText, QByteArray("LINK_EXPECTED_IN: 0d+00:00:01, SN=A1234567\r\n"));
    local = now + 120.0 / 86400.0;
    d->ProcessInput();
    EXPECT_EQ(d->StatusText, QByteArray("LINK_OVERDUE_BY: 0d+00:02:00, SN=A1234567\r\n"));
  }
}

TEST(TcpTunnel, SecureTunnelPlainLoginWithoutKeyFails) {
  TunnelServer s;
  ASSERT_TRUE(s.Start({"--reply", "ACK", "--sub", "--key", QString::fromLatin1(kKeyHex), "--trailer", "x"}));
  ztTest::TestClock clock(500000);
  Options o;
  o.command = 17;
  o.user = "sid-1";
  o.password = "tok";
  o.key = "0011";  // too short: no zero key, the link fails instead
  auto d = Client(s, o);
  d->SetClock(clock);
  ASSERT_TRUE(d->Open());
  clock.now += 3001;
  EXPECT_EQ(d->Handshake(), 1);
  EXPECT_EQ(s.Login(), QByteArray("SN=A1234567&NAME=Terminal&CMD=17&SID=\"sid-1\"&TOKEN=\"tok\"\r\n"));
  EXPECT_TRUE(WaitLost(*d));
  EXPECT_EQ(d->LastError, QByteArray("The secure tunnel has no valid session key"));
}

TEST(TcpTunnel, ErrorBlockEndsAnEncryptedLink) {
  for (const char* text : {"ERROR: access denied for this user", "ERROR x"}) {
    SCOPED_TRACE(text);
    TunnelServer s;
    ASSERT_TRUE(s.Start({"--challenge", "c", "--password", "pw", "--error", text}));
    Options o;
    o.encryption = true;
    auto d = Client(s, o);
    ASSERT_TRUE(Connect(*d, o.sn));
    ASSERT_TRUE(WaitLost(*d));
    EXPECT_EQ(d->LastError, QByteArray(text));
    EXPECT_EQ(d->StatusText, QByteArray(text));  // the last line the server sent
    EXPECT_TRUE(d->Lost());
    EXPECT_EQ(d->LinkState(), 1);  // never linked
  }
}

TEST(TcpTunnel, RefusalClosesTheLink) {
  TunnelServer s;
  ASSERT_TRUE(s.Start({"--refuse"}));
  ztTest::TestClock clock(500000);
  auto d = Client(s, {});
  d->SetClock(clock);
  ASSERT_TRUE(d->Open());
  clock.now += 3001;
  EXPECT_EQ(d->Handshake(), 1);
  EXPECT_TRUE(WaitLost(*d));
  EXPECT_FALSE(d->IsTunnelAccepted());
  EXPECT_EQ(d->LinkState(), 1);
}

TEST(TcpTunnel, SequenceMismatchEndsTheLink) {
  TunnelServer s;
  ASSERT_TRUE(s.Start({"--challenge", "c", "--password", "pw", "--reply", "ACK+TLE", "--bad-seq", "--hold"}));
  Options o;
  o.encryption = true;
  auto d = Client(s, o);
  ASSERT_TRUE(Connect(*d, o.sn));
  EXPECT_EQ(WaitLinked(*d).back(), 0);
  s.proc.Write("\n");  // the blocks come once the link is up
  // Blocks 0 and 1 are delivered, block 3 ends the link.
  EXPECT_EQ(Drain(*d, 100), QByteArray(30, 'A'));
  uint8_t b;
  EXPECT_EQ(d->ReadByte(b), -1);
  EXPECT_EQ(d->LastError, QByteArray("SeqNr mismatch in AES block, got: 03, but expected: 02"));
}

TEST(TcpTunnel, RequestAndUploadCommands) {
  {
    TunnelServer s;
    ASSERT_TRUE(s.Start({"--challenge", "q1", "--password", "pw", "--reply", "ACK"}));
    Options o;
    o.command = 16;
    o.encryption = true;
    o.suffix = "&HOST=h&PORT=37&UTC=20260101120000";
    auto d = Client(s, o);
    ASSERT_TRUE(Connect(*d, o.sn));
    EXPECT_EQ(s.Login(), "MODULE=ZAVO&INT=3600&SN=A1234567&NAME=Terminal&CMD=16&SIZE=0&USR=\"op\"&PSW=\"" +
                             Md5Hex("pwq1") + "\"&AES=128&HOST=h&PORT=37&UTC=20260101120000\r\n");
    EXPECT_EQ(WaitLinked(*d).back(), 0);  // "ACK" is the link for a request
  }
  {
    TunnelServer s;
    ASSERT_TRUE(s.Start({"--challenge", "u1", "--password", "pw", "--reply", "ACK", "--reply-delay", "0.3"}));
    Options o;
    o.command = 7;
    o.size = 5;
    auto d = Client(s, o);
    d->LoginName = "cfg.txt";
    ASSERT_TRUE(Connect(*d, o.sn));
    EXPECT_EQ(s.Login(), "MODULE=ZAVO&INT=3600&SN=A1234567&NAME=cfg.txt&CMD=7&SIZE=5&USR=\"op\"&PSW=\"" +
                             Md5Hex("pwu1") + "\"&AES=0\r\n");
    ASSERT_EQ(d->WriteAndFlush(QByteArray("12345")), 1);
    EXPECT_TRUE(s.Saw("DATA 5"));
    EXPECT_TRUE(ztTest::WaitUntil(
        [&] {
          d->Poll();
          return d->AckReceived() == 0;
        },
        ztTest::kWaitMs));
  }
}

TEST(TcpTunnel, UnsafeLoginFieldIsRefusedBeforeSending) {
  TunnelServer s;
  ASSERT_TRUE(s.Start({"--challenge", "c", "--password", "pw"}));
  Options o;
  o.user = "op\"&CMD=8";
  auto d = Client(s, o);
  EXPECT_FALSE(Connect(*d, o.sn));
  EXPECT_TRUE(d->LastError.startsWith("The user name must not contain")) << d->LastError.constData();
  EXPECT_FALSE(d->IsOpen());
  // A login would have been read before the end of the connection.
  ASSERT_TRUE(s.Saw("CLOSED", 30000));
  EXPECT_FALSE(s.proc.Output().contains("LOGIN"));
}
