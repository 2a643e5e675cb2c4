// The TCP driver as a plain TCP client (no serial number), against socat.
#include "drivers/DriverTCP.h"
#include "support/Peer.h"
#include "support/TestClock.h"

#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

using ztTest::PeerProcess;

namespace {

std::unique_ptr<ztDriverTCP> Direct(const QByteArray& host, int port) {
  return std::make_unique<ztDriverTCP>(host, port, QByteArray(), QByteArray(), QByteArray(), false, 2, 0,
                                       QByteArray(), QByteArray(), 0.0);
}

// Reads what arrives within ms (real time), polling the driver.
QByteArray Drain(ztDriverTCP& d, int ms, int want = -1) {
  QByteArray got;
  ztTest::WaitUntil(
      [&] {
        uint8_t b;
        while (d.ReadByte(b) == 1) got.append(char(b));
        return want >= 0 && got.size() >= want;
      },
      ms);
  return got;
}

struct Socat {
  PeerProcess proc;
  quint16 port = 0;
  // An echo server (or another program that runs until it is stopped) on loopback.
  bool Start(bool ipv6, const QString& exec = "cat") { return Listen(ipv6, {}, "EXEC:" + exec); }
  // Sends the file to each connection, reads nothing, and hangs up. socat
  // reads the file itself: the output of a program behind it that ends
  // before the transfer starts can be dropped.
  bool SendFile(const QString& path) { return Listen(false, {"-U"}, "OPEN:" + path + ",rdonly"); }

 private:
  bool Listen(bool ipv6, QStringList args, const QString& second) {
    port = ztTest::FreePort(ipv6);
    args << (ipv6 ? QString("TCP6-LISTEN:%1,bind=[::1],reuseaddr,fork").arg(port)
                  : QString("TCP4-LISTEN:%1,bind=127.0.0.1,reuseaddr,fork").arg(port))
         << second;
    return proc.Start("socat", args) && proc.WaitForPort(port, ztTest::kWaitMs, ipv6 ? "::1" : "127.0.0.1");
  }
};

// Bytes that wait in the driver's socket, not yet read.
int Unread(const ztDriverTCP& d) {
  int n = -1;
  return ioctl(d.SocketDescriptor(), FIONREAD, &n) == 0 ? n : -1;
}

// Whether the peer's end of stream has arrived (all it sent is here).
bool PeerHungUp(const ztDriverTCP& d) {
  pollfd p{d.SocketDescriptor(), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLRDHUP);
}

QByteArray Pattern(int n) {
  QByteArray b(n, '\0');
  for (int i = 0; i < n; ++i) b[i] = char((i * 7 + i / 251) & 0xFF);
  return b;
}

}  // namespace

TEST(TcpDriver, DirectSessionBothFamilies) {
  for (bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "::1" : "127.0.0.1");
    Socat peer;
    ASSERT_TRUE(peer.Start(ipv6));
    auto d = Direct(ipv6 ? "::1" : "127.0.0.1", peer.port);
    ASSERT_TRUE(d->Open());
    EXPECT_TRUE(d->Open());  // already open: nothing changes
    EXPECT_EQ(d->Handshake(), 1);
    EXPECT_EQ(d->Handshake(), 0);
    EXPECT_EQ(d->LinkState(), 0);
    EXPECT_TRUE(d->LoginSent());
    // Nothing was sent by the handshake: the first bytes back are ours.
    ASSERT_EQ(d->WriteAndFlush(QByteArray("hello\x00\xff", 7)), 1);
    EXPECT_EQ(Drain(*d, ztTest::kWaitMs, 7), QByteArray("hello\x00\xff", 7));
    d->Close();
    EXPECT_FALSE(d->IsOpen());
    uint8_t b;
    EXPECT_EQ(d->ReadByte(b), -1);
    EXPECT_EQ(d->Poll(), -1);
    EXPECT_FALSE(d->Write(QByteArray("x")));
  }
}

TEST(TcpDriver, FlushRuleWithDrivenClock) {
  Socat peer;
  ASSERT_TRUE(peer.Start(false));
  ztTest::TestClock clock(100000);
  auto d = Direct("127.0.0.1", peer.port);
  d->SetClock(clock);
  ASSERT_TRUE(d->Open());
  const QByteArray data = Pattern(3000);

  // Two full buffers go at once, 942 bytes wait for the next flush.
  ASSERT_TRUE(d->Write(data));
  EXPECT_EQ(d->SendCount(), 3000 - 2 * 1029);
  QByteArray got = Drain(*d, ztTest::kWaitMs, 2058);
  EXPECT_EQ(got, data.left(2058));
  clock.now += 20;
  d->Poll();
  EXPECT_EQ(d->SendCount(), 942);  // 20 ms after the flush: still held back
  clock.now += 31;                 // 51 ms after it
  got += Drain(*d, ztTest::kWaitMs, 942);
  EXPECT_EQ(got, data);
  EXPECT_EQ(d->SendCount(), 0);

  // Right after a flush: 10 bytes, a poll 20 ms later sends nothing, one
  // more than 50 ms after the flush sends them.
  d->Flush();
  ASSERT_TRUE(d->Write(data.left(10)));
  clock.now += 20;
  d->Poll();
  EXPECT_EQ(d->SendCount(), 10);
  clock.now += 31;
  EXPECT_EQ(Drain(*d, ztTest::kWaitMs, 10), data.left(10));

  // A clock that goes backwards flushes at once.
  ASSERT_TRUE(d->Write(data.left(5)));
  clock.now -= 1000;
  EXPECT_EQ(Drain(*d, ztTest::kWaitMs, 5), data.left(5));

  // The receive buffer holds at most 1029 bytes; the rest waits in the socket.
  ASSERT_EQ(d->WriteAndFlush(data), 1);
  ASSERT_TRUE(ztTest::WaitUntil(
      [&] {
        d->Poll();
        return d->ReceiveCount() == 1029;
      },
      30000));
  ASSERT_TRUE(ztTest::WaitUntil([&] { return Unread(*d) == 3000 - 1029; }, 30000)) << Unread(*d);
  EXPECT_EQ(d->Poll(), 1);
  EXPECT_EQ(d->ReceiveCount(), 1029);
  EXPECT_EQ(Unread(*d), 3000 - 1029);  // the poll left the socket alone
  EXPECT_EQ(Drain(*d, ztTest::kWaitMs, 3000), data);
}

TEST(TcpDriver, PeerClosingDeliversBufferedBytesFirst) {
  QTemporaryDir dir;
  ASSERT_TRUE(ztTest::WriteFile(dir.filePath("hello"), "hello"));
  Socat peer;
  ASSERT_TRUE(peer.SendFile(dir.filePath("hello")));
  auto d = Direct("127.0.0.1", peer.port);
  ASSERT_TRUE(d->Open());
  // A failure from before this connection must not stand for its end.
  d->LastError = "No encryption challenge received!";
  ASSERT_TRUE(ztTest::WaitUntil(
      [&] {
        d->Poll();
        return d->PeerClosed();
      },
      ztTest::kWaitMs));
  EXPECT_EQ(d->Poll(), 1);
  QByteArray got;
  uint8_t b;
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(d->ReadByte(b), 1);
    got.append(char(b));
  }
  EXPECT_EQ(got, QByteArray("hello"));
  EXPECT_EQ(d->ReadByte(b), -1);
  EXPECT_EQ(d->Poll(), -1);
  EXPECT_EQ(d->LastError, QByteArray("Connection closed by the peer"));
  EXPECT_TRUE(d->IsOpen());  // the owner closes
  EXPECT_EQ(d->ReadyDescriptor(), -1);

  // Once the end was told, writes fail (and raise no SIGPIPE).
  EXPECT_FALSE(d->Write(Pattern(1029)));
  EXPECT_EQ(d->WriteByteAndFlush('x'), 0);
  EXPECT_EQ(d->LastError, QByteArray("Connection closed by the peer"));
}

// A logger that prints its last lines and hangs up while the operator types:
// the send into the dead connection fails, and what the logger sent before
// is still delivered before the loss is told.
TEST(TcpDriver, FailedSendDeliversWhatWasReceivedFirst) {
  QTemporaryDir dir;
  const QByteArray last = Pattern(60000);
  ASSERT_TRUE(ztTest::WriteFile(dir.filePath("last"), last));
  Socat peer;
  ASSERT_TRUE(peer.SendFile(dir.filePath("last")));
  auto d = Direct("127.0.0.1", peer.port);
  ASSERT_TRUE(d->Open());
  ASSERT_EQ(d->Handshake(), 1);
  // The peer's end of stream is here, so all it sent waits in this end's socket.
  ASSERT_TRUE(ztTest::WaitUntil([&] { return PeerHungUp(*d); }, 30000));

  // Typing into the closed connection: the peer answers with a reset.
  ASSERT_TRUE(ztTest::WaitUntil(
      [&] {
        EXPECT_TRUE(d->Write(QByteArray("typed")));  // taken: the loss is told by the reads
        d->Flush();
        return d->Lost();
      },
      30000));
  const QByteArray why = d->LastError;
  EXPECT_TRUE(why.startsWith("Connection lost: ")) << why.constData();
  EXPECT_TRUE(d->Write(QByteArray("more")));

  QByteArray got;
  uint8_t b;
  int r;
  while ((r = d->ReadByte(b)) == 1) got.append(char(b));
  EXPECT_EQ(r, -1);
  EXPECT_EQ(got.size(), last.size());
  EXPECT_TRUE(got == last);
  EXPECT_EQ(d->Poll(), -1);
  EXPECT_EQ(d->LastError, why);
  EXPECT_FALSE(d->Write(QByteArray("x")));  // told: writes fail now
}

// An owner may wait on the socket only while nothing else needs a poll.
TEST(TcpDriver, ReadyDescriptorOnlyWhileQuiet) {
  Socat peer;
  ASSERT_TRUE(peer.Start(false));
  ztTest::TestClock clock(100000);
  auto d = Direct("127.0.0.1", peer.port);
  d->SetClock(clock);
  EXPECT_EQ(d->ReadyDescriptor(), -1);
  ASSERT_TRUE(d->Open());
  EXPECT_EQ(d->ReadyDescriptor(), -1);  // the handshake is not done
  ASSERT_EQ(d->Handshake(), 1);
  ASSERT_EQ(d->Handshake(), 0);
  ASSERT_EQ(d->Poll(), 0);
  const int fd = d->ReadyDescriptor();
  ASSERT_GE(fd, 0);
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 50), 0);

  ASSERT_TRUE(d->Write(QByteArray("echo")));
  EXPECT_EQ(d->ReadyDescriptor(), -1);  // output held back for the 50 ms flush
  clock.now += 51;
  // Flushed by the poll; on a quick line the echo may be back in the same poll.
  const int r = d->Poll();
  ASSERT_GE(r, 0);
  if (r == 0) {
    EXPECT_EQ(d->ReadyDescriptor(), fd);
    p.revents = 0;
    EXPECT_EQ(::poll(&p, 1, ztTest::kWaitMs), 1);  // the echo makes it readable
  }
  EXPECT_EQ(Drain(*d, ztTest::kWaitMs, 4), QByteArray("echo"));
  d->Close();
  EXPECT_EQ(d->ReadyDescriptor(), -1);
}

TEST(TcpDriver, PeerThatStopsReadingEndsTheLink) {
  Socat peer;
  ASSERT_TRUE(peer.Start(false, "sleep 60"));
  ztTest::TestClock clock(100000);
  auto d = Direct("127.0.0.1", peer.port);
  d->SetClock(clock);
  d->SetSendLimits(10000, 1 << 20);
  ASSERT_TRUE(d->Open());
  // Fill until the socket no longer takes everything at once.
  const QByteArray block = Pattern(1029);
  bool ok = true;
  for (int i = 0; i < 20000 && ok; ++i) ok = d->Write(block);
  // Either the queue limit ended it, or the stall rule will.
  if (ok) {
    clock.now += 10001;
    EXPECT_EQ(d->Poll(), -1);
  }
  EXPECT_TRUE(d->Lost());
  EXPECT_EQ(d->Poll(), -1);
  EXPECT_EQ(d->LastError, QByteArray("Connection lost: the peer does not take any more data"));
  EXPECT_FALSE(d->Write(block));
}

TEST(TcpDriver, StallRuleWithDrivenClock) {
  Socat peer;
  ASSERT_TRUE(peer.Start(false, "sleep 60"));
  ztTest::TestClock clock(100000);
  auto d = Direct("127.0.0.1", peer.port);
  d->SetClock(clock);
  d->SetSendLimits(10000, 64 << 20);
  ASSERT_TRUE(d->Open());
  const QByteArray block = Pattern(1029);
  // Until the kernel's buffers are full and output queues up.
  for (int i = 0; i < 40000; ++i) ASSERT_TRUE(d->Write(block));
  clock.now += 9000;
  EXPECT_NE(d->Poll(), -1);  // slow, not yet lost
  clock.now += 2000;
  EXPECT_EQ(d->Poll(), -1);
  EXPECT_EQ(d->LastError, QByteArray("Connection lost: the peer does not take any more data"));
}

TEST(TcpDriver, FailedConnects) {
  quint16 nobody = ztTest::FreePort(false);
  // The text names host and port, then the system's reason.
  struct Case {
    QByteArray host;
    int port;
    QByteArray reason;  // empty: whatever the name lookup says
  } cases[] = {{"127.0.0.1", nobody, "Connection refused"},
               {"::1", ztTest::FreePort(true), "Connection refused"},
               {"nohost.invalid", 37, ""},
               {"", 37, "no host name"},
               {"127.0.0.1", 70000, "the port is out of range"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host.constData());
    auto d = Direct(c.host, c.port);
    d->SetConnectLimits(3000, 2000, 4000);
    EXPECT_FALSE(d->Open());
    EXPECT_FALSE(d->IsOpen());
    const QByteArray head = "Failed to connect to " + c.host + " on TCP-port " + QByteArray::number(c.port) + ": ";
    if (c.reason.isEmpty()) {
      EXPECT_TRUE(d->LastError.startsWith(head) && d->LastError.size() > head.size()) << d->LastError.constData();
    } else {
      EXPECT_EQ(d->LastError, head + c.reason);
    }
    EXPECT_EQ(d->Poll(), -1);
  }
}

TEST(TcpDriver, FirstAddressThatAcceptsWins) {
  Socat peer;
  ASSERT_TRUE(peer.Start(false));
  std::vector<ztTcp::Address> refused, open, all;
  ASSERT_TRUE(ztTcp::Resolve("::1", ztTest::FreePort(true), 2000, refused));
  ASSERT_TRUE(ztTcp::Resolve("127.0.0.1", peer.port, 2000, open));
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].family, AF_INET6);
  all = refused;
  all.insert(all.end(), open.begin(), open.end());
  int fd = ztTcp::ConnectFirst(all, 2000, 5000);
  ASSERT_GE(fd, 0);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ASSERT_EQ(getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
  EXPECT_EQ(ss.ss_family, AF_INET);
  EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port), peer.port);
  ::close(fd);
  QByteArray why;
  EXPECT_EQ(ztTcp::ConnectFirst(refused, 2000, 5000, &why), -1);
  EXPECT_EQ(why, "Connection refused");
  EXPECT_EQ(ztTcp::ConnectFirst({}, 2000, 5000), -1);
}
