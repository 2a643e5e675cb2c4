#include "common/IniFile.h"
#include "common/Paths.h"
#include "drivers/DriverCOM.h"
#include "drivers/RedirectServer.h"
#include "support/FakeDriver.h"
#include "support/Peer.h"
#include "support/TestClock.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

const QByteArray kFailText = "Redirect TCP-Server failed to create socket: ";

QString Host(bool ipv6) { return ipv6 ? QStringLiteral("::1") : QStringLiteral("127.0.0.1"); }

// A port that is free on both loopback addresses right now.
quint16 FreeBothPort() {
  for (int i = 0; i < 50; ++i) {
    quint16 p = ztTest::FreePort(false);
    QTcpServer s6;
    if (p && s6.listen(QHostAddress::LocalHostIPv6, p)) return p;
  }
  return 0;
}

// True when this process could listen on host:port, i.e. nobody holds it.
bool PortFree(bool ipv6, quint16 port) {
  QTcpServer s;
  return s.listen(ipv6 ? QHostAddress::LocalHostIPv6 : QHostAddress::LocalHost, port);
}

// A socat client on one loopback address: stdin goes to the redirect, what
// comes back collects in Output().
struct Client {
  ztTest::PeerProcess proc;
  bool Start(bool ipv6, quint16 port) {
    QString addr = ipv6 ? QStringLiteral("TCP6:[::1]:%1").arg(port) : QStringLiteral("TCP:127.0.0.1:%1").arg(port);
    return proc.Start(QStringLiteral("socat"), {QStringLiteral("-"), addr});
  }
};

// Aborts the test program when a step hangs (a deadlock must fail, not stall).
class Watchdog {
 public:
  explicit Watchdog(int seconds, const char* what)
      : thread_([this, seconds, what] {
          std::unique_lock<std::mutex> lock(m_);
          if (!cv_.wait_for(lock, std::chrono::seconds(seconds), [&] { return done_; })) {
            std::fprintf(stderr, "hung: %s\n", what);
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(m_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// A session on the fake driver: a 1 ms timer steps the redirect like the
// session's data pump while the tests turn the event loop.
class Redirect : public ::testing::Test {
 protected:
  void SetUp() override {
    drv = std::make_unique<ztFakeDriver>();
    ASSERT_TRUE(drv->Open());
    port = FreeBothPort();
    ASSERT_NE(port, 0);
    QObject::connect(&pump, &QTimer::timeout, [this] {
      if (drv && drv->TransferMode == ztTransferRedirect) lastStep = drv->TransferStep();
    });
    pump.start(1);
  }

  // Starts the redirect and takes its first step.
  int StartRedirect() {
    if (!drv->StartTransfer(ztTransferRedirect, QString(), port)) return -2;
    return lastStep = drv->TransferStep();
  }

  ztRedirectEngine* Engine() { return dynamic_cast<ztRedirectEngine*>(drv->Engine()); }

  // Waits until the driver has received `bytes` (and nothing else).
  bool DriverGot(const QByteArray& bytes, int ms = ztTest::kWaitMs) {
    return ztTest::WaitUntil([&] { return drv->written.size() >= bytes.size(); }, ms) && drv->written == bytes;
  }

  std::unique_ptr<ztFakeDriver> drv;
  QTimer pump;
  quint16 port = 0;
  int lastStep = 0;
};

TEST_F(Redirect, RelaysBothWaysOnEachLoopbackAddress) {
  for (bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
    drv->written.clear();
    ASSERT_EQ(StartRedirect(), 0) << drv->LastError.constData();
    EXPECT_TRUE(drv->TransferActive);

    Client c;
    ASSERT_TRUE(c.Start(ipv6, port));
    c.proc.Write("hello\r");
    EXPECT_TRUE(DriverGot("hello\r")) << drv->written.constData();

    // A short reply goes out within the send interval; a long one in full
    // batches, nothing lost or reordered.
    drv->Feed("world\n");
    EXPECT_TRUE(ztTest::WaitUntil([&] { return c.proc.Output().contains("world\n"); }, ztTest::kWaitMs));
    QByteArray big;
    for (int i = 0; i < 3000; ++i) big.append(char('A' + i % 26));
    drv->Feed(big);
    EXPECT_TRUE(ztTest::WaitUntil([&] { return c.proc.Output().size() >= 6 + big.size(); }, ztTest::kWaitMs));
    EXPECT_EQ(c.proc.Output(), "world\n" + big);

    // Bulk from the client arrives whole and in order.
    QByteArray up;
    for (int i = 0; i < 20000; ++i) up.append(char('a' + i % 26));
    drv->written.clear();
    c.proc.Write(up);
    EXPECT_TRUE(DriverGot(up));
    EXPECT_EQ(lastStep, 0);

    drv->AbortTransfer();
    EXPECT_GE(c.proc.WaitForExit(ztTest::kWaitMs), 0) << "client not disconnected by the abort";
    EXPECT_TRUE(PortFree(false, port));
    EXPECT_TRUE(PortFree(true, port));
  }
}

TEST_F(Redirect, ProgressBouncesBetweenZeroAndFull) {
  pump.stop();
  EXPECT_EQ(drv->TransferProgress(), 0);  // started, not stepped: not active
  ASSERT_TRUE(drv->StartTransfer(ztTransferRedirect, QString(), port));
  for (int k = 1; k <= 200; ++k) {
    ASSERT_EQ(drv->TransferStep(), 0);
    int c = k % 100;
    int expected = c < 50 ? c * 20 : (100 - c) * 20;
    ASSERT_EQ(drv->TransferProgress(), expected) << "step " << k;
  }
}

TEST_F(Redirect, PortBusyOnOneAddressFailsAndLeavesNoListener) {
  pump.stop();
  for (bool busyV6 : {false, true}) {
    SCOPED_TRACE(busyV6 ? "busy on ::1" : "busy on 127.0.0.1");
    quint16 p = FreeBothPort();
    ASSERT_NE(p, 0);
    ztTest::PeerProcess holder;
    QString listen = busyV6 ? QStringLiteral("TCP6-LISTEN:%1,bind=[::1],ipv6only=1,reuseaddr,fork").arg(p)
                            : QStringLiteral("TCP4-LISTEN:%1,bind=127.0.0.1,reuseaddr,fork").arg(p);
    ASSERT_TRUE(holder.Start(QStringLiteral("socat"), {listen, QStringLiteral("EXEC:/bin/cat")}));
    ASSERT_TRUE(holder.WaitForPort(p, 10000, Host(busyV6)));

    port = p;
    EXPECT_EQ(StartRedirect(), -1);
    EXPECT_TRUE(drv->LastError.startsWith(kFailText + QByteArray::number(p) + " (")) << drv->LastError.constData();
    EXPECT_TRUE(drv->LastError.contains("Address already in use")) << drv->LastError.constData();
    EXPECT_FALSE(drv->TransferActive);
    EXPECT_EQ(drv->TransferProgress(), 0);
    // The other address is not left listening.
    EXPECT_TRUE(PortFree(!busyV6, p));
    // Stepping on retries and keeps failing while the port stays busy.
    EXPECT_EQ(drv->TransferStep(), -1);
    EXPECT_TRUE(PortFree(!busyV6, p));
  }
}

TEST_F(Redirect, InvalidPortFails) {
  pump.stop();
  for (int p : {0, -1, 65536}) {
    ASSERT_TRUE(drv->StartTransfer(ztTransferRedirect, QString(), p));
    EXPECT_EQ(drv->TransferStep(), -1) << p;
    EXPECT_EQ(drv->LastError, kFailText + QByteArray::number(p) + " (invalid port)");
  }
}

TEST_F(Redirect, SecondClientWaitsForTheFirst) {
  ASSERT_EQ(StartRedirect(), 0);
  Client first, second;
  ASSERT_TRUE(first.Start(false, port));
  first.proc.Write("1");
  ASSERT_TRUE(DriverGot("1"));
  ASSERT_TRUE(second.Start(false, port));
  second.proc.Write("2");
  // The second connection sits in the backlog: nothing of it is relayed.
  ztTest::WaitUntil([] { return false; }, 300);
  EXPECT_EQ(drv->written, QByteArray("1"));
  first.proc.Stop();
  EXPECT_TRUE(DriverGot("12"));
  drv->Feed("to second");
  EXPECT_TRUE(ztTest::WaitUntil([&] { return second.proc.Output().contains("to second"); }, ztTest::kWaitMs));
}

TEST_F(Redirect, AbortDisconnectsAndRestartsOnTheSamePort) {
  ASSERT_EQ(StartRedirect(), 0);
  Client c;
  ASSERT_TRUE(c.Start(true, port));
  c.proc.Write("x");
  ASSERT_TRUE(DriverGot("x"));

  drv->AbortTransfer();
  EXPECT_EQ(drv->TransferMode, 0);
  EXPECT_FALSE(drv->TransferActive);
  EXPECT_EQ(drv->Engine(), nullptr);
  EXPECT_EQ(drv->written, QByteArray("x\x1a\r"));  // the end of a transfer
  EXPECT_GE(c.proc.WaitForExit(ztTest::kWaitMs), 0);

  // At once again on the same port, though the old connection is in TIME_WAIT.
  drv->written.clear();
  ASSERT_EQ(StartRedirect(), 0) << drv->LastError.constData();
  Client again;
  ASSERT_TRUE(again.Start(false, port));
  again.proc.Write("y");
  EXPECT_TRUE(DriverGot("y"));
  drv->Feed("z");
  EXPECT_TRUE(ztTest::WaitUntil([&] { return again.proc.Output() == "z"; }, ztTest::kWaitMs));

  // What the line still holds back from the client is not sent after the abort.
  drv->stopped = true;
  again.proc.Write("w");
  ASSERT_TRUE(ztTest::WaitUntil([&] { return drv->held == "w"; }, ztTest::kWaitMs));
  drv->written.clear();
  drv->AbortTransfer();
  EXPECT_EQ(drv->held, QByteArray("\x1a\r"));  // only the end of the transfer
  drv->Resume();
  EXPECT_EQ(drv->written, QByteArray("\x1a\r"));
}

TEST_F(Redirect, DestroyingTheDriverWithAClientAndAPendingExchange) {
  ASSERT_EQ(StartRedirect(), 0);
  Client v4, v6;
  ASSERT_TRUE(v4.Start(false, port));
  ASSERT_TRUE(v6.Start(true, port));
  v4.proc.Write("a");
  ASSERT_TRUE(DriverGot("a"));
  v6.proc.Write("b");
  ASSERT_TRUE(DriverGot("ab"));

  // Stop turning the loop: both relay threads end up waiting for an exchange
  // that the UI thread has not run.
  pump.stop();
  TRedirectServer* s4 = Engine()->Server(false);
  TRedirectServer* s6 = Engine()->Server(true);
  v4.proc.Write("more");
  for (int i = 0; i < 5000 && !(s4->ExchangePending() && s6->ExchangePending()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(s4->ExchangePending() && s6->ExchangePending());
  ASSERT_TRUE(s4->HasClient() && s6->HasClient());

  {
    Watchdog dog(ztTest::kWaitMs / 1000, "destroying a driver with a running redirect");
    drv.reset();
  }
  // Whatever was queued for the old driver must not reach it now.
  ztTest::WaitUntil([] { return false; }, 100);
  EXPECT_GE(v4.proc.WaitForExit(ztTest::kWaitMs), 0);
  EXPECT_GE(v6.proc.WaitForExit(ztTest::kWaitMs), 0);
  EXPECT_TRUE(PortFree(false, port));
  EXPECT_TRUE(PortFree(true, port));
}

TEST_F(Redirect, ClosedDriverDropsBytesAndKeepsTheClient) {
  ASSERT_EQ(StartRedirect(), 0);
  Client c;
  ASSERT_TRUE(c.Start(false, port));
  c.proc.Write("a");
  ASSERT_TRUE(DriverGot("a"));
  drv->Close();  // the link is lost under the redirect
  c.proc.Write("b");
  ztTest::WaitUntil([] { return false; }, 200);
  EXPECT_EQ(drv->written, QByteArray("a"));
  EXPECT_TRUE(c.proc.Running());
  EXPECT_EQ(lastStep, 0);
  Watchdog dog(ztTest::kWaitMs / 1000, "aborting a redirect on a closed driver");
  drv->AbortTransfer();
  EXPECT_GE(c.proc.WaitForExit(ztTest::kWaitMs), 0);
}

// Towards the client: whole batches of 1029 bytes go out as soon as they are
// there, a part batch once the send interval has passed since the last send.
TEST_F(Redirect, OutputGoesInWholeBatchesAndTheRestWhenDue) {
  ztTest::TestClock clock(1000000);  // read on the relay thread too
  drv->SetTransferClock(clock);
  ASSERT_EQ(StartRedirect(), 0);
  Client c;
  ASSERT_TRUE(c.Start(false, port));
  c.proc.Write("x");
  ASSERT_TRUE(DriverGot("x"));
  drv->Feed("abc");  // nothing went out for longer than the interval: at once
  EXPECT_TRUE(ztTest::WaitUntil([&] { return c.proc.Output() == "abc"; }, ztTest::kWaitMs));
  QByteArray big = ztTest::RandomBytes(3000, 5);
  drv->Feed(big);
  EXPECT_TRUE(ztTest::WaitUntil([&] { return c.proc.Output().size() >= 3 + 2 * 1029; }, ztTest::kWaitMs));
  ztTest::WaitUntil([] { return false; }, 100);
  EXPECT_EQ(c.proc.Output(), "abc" + big.left(2 * 1029));
  clock.now += TRedirectServer::kSendIntervalMs + 1;
  EXPECT_TRUE(ztTest::WaitUntil([&] { return c.proc.Output().size() >= 3003; }, ztTest::kWaitMs));
  EXPECT_EQ(c.proc.Output(), "abc" + big);
  drv->AbortTransfer();
}

// A bulk upload from the client arrives whole and in order.
TEST_F(Redirect, BulkFromTheClientArrivesWhole) {
  ASSERT_EQ(StartRedirect(), 0);
  Client c;
  ASSERT_TRUE(c.Start(true, port));
  QByteArray big = ztTest::RandomBytes(300 * 1024, 6);
  c.proc.Write(big);
  EXPECT_TRUE(DriverGot(big)) << drv->written.size();
  drv->AbortTransfer();
}

// A driver that turns the event loop while it writes: the pump's steps and
// the other listener's exchanges come back in meanwhile.
class LoopingDriver : public ztFakeDriver {
 public:
  bool Write(const uint8_t* data, int count) override {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 5) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return ztFakeDriver::Write(data, count);
  }
  using ztDriver::Write;
};

TEST_F(Redirect, DriverTurningTheEventLoopInAWrite) {
  drv = std::make_unique<LoopingDriver>();
  ASSERT_TRUE(drv->Open());
  ASSERT_EQ(StartRedirect(), 0);
  Client v4, v6;
  ASSERT_TRUE(v4.Start(false, port));
  ASSERT_TRUE(v6.Start(true, port));
  Watchdog dog(ztTest::kWaitMs / 1000, "an exchange re-entered from the driver");
  for (int i = 0; i < 20; ++i) {
    v4.proc.Write("4");
    v6.proc.Write("6");
  }
  EXPECT_TRUE(ztTest::WaitUntil([&] { return drv->written.size() >= 40; }, ztTest::kWaitMs));
  EXPECT_EQ(drv->written.count('4'), 20);
  EXPECT_EQ(drv->written.count('6'), 20);
  drv->AbortTransfer();
}

// A serial session on a socat pty pair: the client reaches the device behind
// the port, and the device reaches the client.
TEST(RedirectSerial, RelaysToARealPtyPeer) {
  ztTest::PtyPair pty;
  ASSERT_TRUE(pty.Start());
  ztIniFile ini(ztPaths::SettingsFile());
  ASSERT_TRUE(ini.WriteString("SERIALPORTS", "COM88", QFile::encodeName(pty.A())));
  int peer = ::open(QFile::encodeName(pty.B()).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(peer, 0);

  auto drv = std::make_unique<ztDriverCOM>(QStringLiteral("COM88"), ztSerialSettings{});
  ASSERT_TRUE(ztConnectDriver(*drv, "")) << drv->LastError.constData();
  quint16 port = FreeBothPort();
  ASSERT_TRUE(drv->StartTransfer(ztTransferRedirect, QString(), port));
  ASSERT_EQ(drv->TransferStep(), 0) << drv->LastError.constData();
  // Like the session's data pump: poll, then step.
  QTimer pump;
  QObject::connect(&pump, &QTimer::timeout, [&] {
    if (drv) {
      drv->Poll();
      drv->TransferStep();
    }
  });
  pump.start(1);

  Client c;
  ASSERT_TRUE(c.Start(true, port));
  c.proc.Write("AT?\r");
  QByteArray atPeer;
  EXPECT_TRUE(ztTest::WaitUntil(
      [&] {
        char buf[256];
        ssize_t n = ::read(peer, buf, sizeof buf);
        if (n > 0) atPeer.append(buf, n);
        return atPeer.size() >= 4;
      },
      ztTest::kWaitMs));
  EXPECT_EQ(atPeer, QByteArray("AT?\r"));

  ASSERT_EQ(::write(peer, "OK 42\r\n", 7), 7);
  EXPECT_TRUE(ztTest::WaitUntil([&] { return c.proc.Output() == "OK 42\r\n"; }, ztTest::kWaitMs)) << c.proc.Output().constData();

  // A bulk answer while the client stays silent: the owner's polls take some
  // of it into the driver and the relay waits on the port's descriptor; every
  // byte must still arrive, in order, with a part batch at the end.
  QByteArray bulk;
  for (int i = 0; i < 300000; ++i) bulk += char('0' + (i * 7 + i / 1000) % 75);
  qsizetype written = 0;
  EXPECT_TRUE(ztTest::WaitUntil(
      [&] {
        if (written < bulk.size()) {
          ssize_t n = ::write(peer, bulk.constData() + written, size_t(std::min<qsizetype>(4096, bulk.size() - written)));
          if (n > 0) written += n;
        }
        return c.proc.Output().size() >= 7 + bulk.size();
      },
      ztTest::kWaitMs));
  EXPECT_TRUE(c.proc.Output().mid(7) == bulk) << "got " << c.proc.Output().size() - 7 << " of " << bulk.size();

  // The session closes with the client still there.
  {
    Watchdog dog(ztTest::kWaitMs / 1000, "destroying a serial driver with a running redirect");
    drv.reset();
  }
  EXPECT_GE(c.proc.WaitForExit(ztTest::kWaitMs), 0);
  ::close(peer);
}

}  // namespace
