// YMODEM both ways over a BLE session, through a test build of the driver
// library whose logger end is lrzsz behind socat; and the end of a link
// whose peer hangs up right after its last bytes. Kept apart from the
// binding's tests: under ThreadSanitizer this one reports races without
// any happens-before even for thread start, once the peer has been forked.
#include "drivers/BleClient.h"
#include "drivers/DriverBLE.h"
#include "support/Peer.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

namespace {
std::unique_ptr<BLE_CLIENT> EchoClient() {
  return std::make_unique<BLE_CLIENT>(ZT_BLE_ECHO_LIBRARY, [] { return true; });
}
}  // namespace

namespace {
int RunTransfer(ztDriverBLE& d, int limitMs) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < limitMs) {
    if (d.Poll() < 0) return -2;
    int r = d.TransferStep();
    if (r != 0) return r;
    QThread::msleep(1);
  }
  return 0;
}
}  // namespace

TEST(DriverBLE, YModemOverTheLink) {
  QTemporaryDir src, dst, got;
  const QList<int> sizes = {1025, 100000};
  QStringList names;
  for (int i = 0; i < sizes.size(); ++i) {
    QString name = QString("f%1.bin").arg(sizes[i]);
    ASSERT_TRUE(ztTest::WriteFile(src.filePath(name), ztTest::RandomBytes(sizes[i], 11 + i)));
    names << name;
  }

  quint16 port = ztTest::FreePort();
  ztTest::PeerProcess sb;
  ASSERT_TRUE(sb.ServeOnce(port, "EXEC:sb --ymodem -k " + names.join(' '), src.path()));
  qputenv("ZT_BLE_BRIDGE_PORT", QByteArray::number(port));
  {
    ztDriverBLE in("B0B0B0B0B0B0", EchoClient());
    ASSERT_TRUE(ztConnectDriver(in, QByteArray()));
    ASSERT_TRUE(in.StartTransfer(ztTransferYModemReceive, dst.path(), 0)) << in.LastError.toStdString();
    ASSERT_EQ(RunTransfer(in, 60000), 1) << in.LastError.toStdString();
  }
  for (const QString& n : names) EXPECT_EQ(ztTest::ReadFile(dst.filePath(n)), ztTest::ReadFile(src.filePath(n))) << n.toStdString();

  quint16 port2 = ztTest::FreePort();
  ztTest::PeerProcess rb;
  ASSERT_TRUE(rb.ServeOnce(port2, "EXEC:rb --ymodem", got.path()));
  qputenv("ZT_BLE_BRIDGE_PORT", QByteArray::number(port2));
  ztDriverBLE out("B0B0B0B0B0B0", EchoClient());
  ASSERT_TRUE(ztConnectDriver(out, QByteArray()));
  ASSERT_TRUE(out.StartTransfer(ztTransferYModemSend, src.filePath("f100000.bin"), 0)) << out.LastError.toStdString();
  ASSERT_EQ(RunTransfer(out, 60000), 1) << out.LastError.toStdString();
  ASSERT_TRUE(ztTest::WaitUntil([&] { return QFileInfo(got.filePath("f100000.bin")).size() == 100000; }, ztTest::kWaitMs));
  EXPECT_EQ(ztTest::ReadFile(got.filePath("f100000.bin")), ztTest::ReadFile(src.filePath("f100000.bin")));
  qunsetenv("ZT_BLE_BRIDGE_PORT");
}

// lrzsz ends a batch with its last ACK and exits at once: those bytes must
// reach the reader before the lost link does.
TEST(DriverBLE, BytesSentJustBeforeTheHangUpComeBeforeTheLoss) {
  quint16 port = ztTest::FreePort();
  ztTest::PeerProcess peer;
  ASSERT_TRUE(peer.ServeOnce(port, "SYSTEM:read line; printf hello"));
  qputenv("ZT_BLE_BRIDGE_PORT", QByteArray::number(port));
  ztDriverBLE d("B0B0B0B0B0B0", EchoClient());
  ASSERT_TRUE(ztConnectDriver(d, QByteArray()));
  ASSERT_TRUE(d.Write(QByteArray("go\n")));
  // Both the bytes and the hang-up are in before the first poll.
  ASSERT_TRUE(ztTest::WaitUntil([&] { return d.Client().IsConnected() == -1; }, ztTest::kWaitMs));
  EXPECT_EQ(d.Poll(), 1);
  QByteArray got;
  uint8_t b;
  int r;
  while ((r = d.ReadByte(b)) == 1) got.append(char(b));
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(r, -1);
  EXPECT_EQ(d.Poll(), -1);
  qunsetenv("ZT_BLE_BRIDGE_PORT");
}
