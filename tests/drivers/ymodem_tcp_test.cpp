// YMODEM over the TCP driver (a direct link, no serial number) to lrzsz
// behind socat, stepped like the session's 1 ms pump.
#include "drivers/DriverTCP.h"
#include "support/Peer.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

namespace {

// Each pass polls the driver, then steps the transfer once, pausing 1 ms. It returns the first
// non-zero step result, or 0 if limitMs runs out first.
int RunTransfer(ztDriverTCP& d, int limitMs) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < limitMs) {
    d.Poll();
    int r = d.TransferStep();
    if (r != 0) return r;
    QThread::msleep(1);
  }
  return 0;
}

}  // namespace

TEST(YModemOverTcp, ReceiveBatchAndSendFromTheTcpDriver) {
  QTemporaryDir src, dst;
  // An empty file, one byte past a 1 KB block, and many blocks. Seeds 7, 8 and 9 give each file
  // different contents.
  const QList<int> sizes = {0, 1025, 100000};
  QStringList names;
  for (int i = 0; i < sizes.size(); ++i) {
    QString name = QString("f%1.bin").arg(sizes[i]);
    ASSERT_TRUE(ztTest::WriteFile(src.filePath(name), ztTest::RandomBytes(sizes[i], 7 + i)));
    names << name;
  }

  // Receive: sb sends a batch with 1 KB blocks.
  quint16 port = ztTest::FreePort();
  ztTest::PeerProcess sb;
  ASSERT_TRUE(sb.ServeOnce(port, "EXEC:sb --ymodem -k " + names.join(' '), src.path()));
  ztDriverTCP in("127.0.0.1", port, "", "", "", false, 2, 0, "", "", 0);
  ASSERT_TRUE(ztConnectDriver(in, "")) << in.LastError.toStdString();
  // Mode 1 receives the batch into dst; below, mode 2 sends one file from src.
  ASSERT_TRUE(in.StartTransfer(1, dst.path(), 0)) << in.LastError.toStdString();
  // A result of 1 means the whole batch ended with success. Only then are the files compared byte
  // for byte.
  ASSERT_EQ(RunTransfer(in, 60000), 1) << in.LastError.toStdString();
  for (const QString& n : names) {
    QFile a(src.filePath(n)), b(dst.filePath(n));
    ASSERT_TRUE(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly)) << n.toStdString();
    EXPECT_EQ(a.readAll(), b.readAll()) << n.toStdString();
  }

  // Send: rb takes one file.
  QTemporaryDir got;
  quint16 port2 = ztTest::FreePort();
  ztTest::PeerProcess rb;
  ASSERT_TRUE(rb.ServeOnce(port2, "EXEC:rb --ymodem", got.path()));
  ztDriverTCP out("127.0.0.1", port2, "", "", "", false, 2, 0, "", "", 0);
  ASSERT_TRUE(ztConnectDriver(out, ""));
  ASSERT_TRUE(out.StartTransfer(2, src.filePath("f100000.bin"), 0)) << out.LastError.toStdString();
  ASSERT_EQ(RunTransfer(out, 60000), 1) << out.LastError.toStdString();
  out.Flush();
  // rb writes the file in its own process. Its size is polled until it reaches 100000 before the
  // contents are compared.
  ASSERT_TRUE(ztTest::WaitUntil([&] { return QFileInfo(got.filePath("f100000.bin")).size() == 100000; }, ztTest::kWaitMs));
  QFile a(src.filePath("f100000.bin")), b(got.filePath("f100000.bin"));
  ASSERT_TRUE(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
  EXPECT_EQ(a.readAll(), b.readAll());
}
