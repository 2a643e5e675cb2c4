// The TCP driver as a plain TCP client (no serial number), against socat.
#include "drivers/DriverTCP.h"
#include "support/Peer.h"

#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

using ztTest::PeerProcess;

namespace {

class DrivenClock : public ztClock {
 public:
  qint64 NowMs() override { return now; }
  qint64 now = 100000;
};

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
  // An echo server (or another program behind the socket) on loopback.
  bool Start(bool ipv6, const QString& exec = "cat") {
    port = ztTest::FreePort(ipv6);
    QString listen = ipv6 ? QString("TCP6-LISTEN:%1,bind=[::1],reuseaddr,fork").arg(port)
                          : QString("TCP4-LISTEN:%1,bind=127.0.0.1,reuseaddr,fork").arg(port);
    return proc.Start("socat", {listen, "EXEC:" + exec}) &&
           proc.WaitForPort(port, 10000, ipv6 ? "::1" : "127.0.0.1");
  }
};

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
    EXPECT_EQ(Drain(*d, 5000, 7), QByteArray("hello\x00\xff", 7));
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
  DrivenClock clock;
  auto d = Direct("127.0.0.1", peer.port);
  d->SetClock(clock);
  ASSERT_TRUE(d->Open());
  const QByteArray data = Pattern(3000);

  // Two full buffers go at once, 942 bytes wait for the next flush.
  ASSERT_TRUE(d->Write(data));
  EXPECT_EQ(d->SendCount(), 3000 - 2 * 1029);
  QByteArray got = Drain(*d, 5000, 2058);
  EXPECT_EQ(got, data.left(2058));
  clock.now += 20;
  got += Drain(*d, 300);
  EXPECT_EQ(got.size(), 2058);  // 20 ms after the flush: still held back
  clock.now += 31;              // 51 ms after it
  got += Drain(*d, 5000, 942);
  EXPECT_EQ(got, data);
  EXPECT_EQ(d->SendCount(), 0);

  // Right after a flush: 10 bytes, a poll 20 ms later sends nothing, one
  // more than 50 ms after the flush sends them.
  d->Flush();
  ASSERT_TRUE(d->Write(data.left(10)));
  clock.now += 20;
  EXPECT_EQ(Drain(*d, 300).size(), 0);
  EXPECT_EQ(d->SendCount(), 10);
  clock.now += 31;
  EXPECT_EQ(Drain(*d, 5000, 10), data.left(10));

  // A clock that goes backwards flushes at once.
  ASSERT_TRUE(d->Write(data.left(5)));
  clock.now -= 1000;
  EXPECT_EQ(Drain(*d, 5000, 5), data.left(5));

  // The receive buffer holds at most 1029 bytes; the rest waits in the socket.
  ASSERT_EQ(d->WriteAndFlush(data), 1);
  ASSERT_TRUE(ztTest::WaitUntil(
      [&] {
        d->Poll();
        return d->ReceiveCount() == 1029;
      },
      5000));
  QThread::msleep(100);
  EXPECT_EQ(d->Poll(), 1);
  EXPECT_EQ(d->ReceiveCount(), 1029);
  EXPECT_EQ(Drain(*d, 5000, 3000), data);
}

TEST(TcpDriver, PeerClosingDeliversBufferedBytesFirst) {
  Socat peer;
  ASSERT_TRUE(peer.Start(false, "printf hello"));
  auto d = Direct("127.0.0.1", peer.port);
  ASSERT_TRUE(d->Open());
  ASSERT_TRUE(ztTest::WaitUntil(
      [&] {
        d->Poll();
        return d->PeerClosed();
      },
      5000));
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
  EXPECT_TRUE(d->IsOpen());  // the owner closes

  // Writing into the reset connection ends in a lost link, not in SIGPIPE.
  bool failed = false;
  for (int i = 0; i < 200 && !failed; ++i) {
    failed = !d->Write(Pattern(1029));
    QThread::msleep(2);
  }
  EXPECT_TRUE(failed);
  EXPECT_TRUE(d->Lost());
  EXPECT_TRUE(d->LastError.startsWith("Connection lost: ")) << d->LastError.constData();
}

TEST(TcpDriver, PeerThatStopsReadingEndsTheLink) {
  Socat peer;
  ASSERT_TRUE(peer.Start(false, "sleep 60"));
  DrivenClock clock;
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
  DrivenClock clock;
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
  struct Case {
    QByteArray host;
    int port;
  } cases[] = {{"127.0.0.1", nobody}, {"::1", ztTest::FreePort(true)}, {"nohost.invalid", 37},
               {"", 37}, {"127.0.0.1", 70000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host.constData());
    auto d = Direct(c.host, c.port);
    d->SetConnectLimits(3000, 2000, 4000);
    EXPECT_FALSE(d->Open());
    EXPECT_FALSE(d->IsOpen());
    EXPECT_EQ(d->LastError, "Failed to connect to " + c.host + " on TCP-port " + QByteArray::number(c.port));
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
  EXPECT_EQ(ztTcp::ConnectFirst(refused, 2000, 5000), -1);
  EXPECT_EQ(ztTcp::ConnectFirst({}, 2000, 5000), -1);
}
