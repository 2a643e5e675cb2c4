#include "drivers/YModem.h"
#include "support/FakeDriver.h"
#include "support/ProcessDriver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace ztYModem;

namespace {

// Steps a transfer as the data pump does: one step per 1 ms tick.
int Pump(ztDriver& d, int limitMs = 60000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (std::chrono::steady_clock::now() < until) {
    int r = d.TransferStep();
    if (r != 0) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 0;
}

QByteArray RandomData(int size, quint32 seed) {
  QRandomGenerator g(seed);
  QByteArray b(size, 0);
  for (char& c : b) c = char(g.bounded(256));
  return b;
}

bool WriteFile(const QString& path, const QByteArray& data) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

QByteArray ReadFile(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return "<missing>";
  return f.readAll();
}

QByteArray Text(const QString& path) { return ReadFile(path); }

const int kSizes[] = {0, 1, 1024, 1025, 2049, 100000};

}  // namespace

TEST(YModemLrzsz, Smoke) {
  QTemporaryDir src, dst;
  ASSERT_TRUE(WriteFile(src.path() + "/a.bin", RandomData(3000, 1)));
  ztProcessDriver d("sb", {"--ymodem", "a.bin"}, src.path(), src.path() + "/err.txt");
  ASSERT_TRUE(d.Open());
  ASSERT_TRUE(d.StartTransfer(ztTransferYModemReceive, dst.path(), 0));
  EXPECT_EQ(Pump(d, 20000), 1) << d.LastError.constData() << Text(src.path() + "/err.txt").constData();
  EXPECT_EQ(d.WaitForExit(5000), 0);
  EXPECT_EQ(ReadFile(dst.path() + "/a.bin"), RandomData(3000, 1));
}
