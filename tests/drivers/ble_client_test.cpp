// The binding of the BLE driver library and the BLE session driver, against
// test builds of the library: stubs that lack one function each, and one on
// a kit that plays two loggers and echoes what is written.
#include "drivers/BleClient.h"
#include "drivers/DriverBLE.h"
#include "support/Peer.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <dlfcn.h>

namespace {

QString Stub(int omitted) { return QString(ZT_BLE_STUB_DIR "/libzt_ble_stub_%1.so").arg(omitted); }
bool Loaded(const QString& path) {
  void* h = dlopen(path.toLocal8Bit().constData(), RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);  // drops only the reference taken here
  return h != nullptr;
}
BLE_CLIENT::Probe Probe(bool answer) {
  return [answer] { return answer; };
}
std::unique_ptr<BLE_CLIENT> EchoClient() { return std::make_unique<BLE_CLIENT>(ZT_BLE_ECHO_LIBRARY, Probe(true)); }

void ExpectUnbound(BLE_CLIENT& c) {
  EXPECT_FALSE(c.Bound);
  EXPECT_FALSE(c.Initialize());
  EXPECT_FALSE(c.StartScanning());
  QByteArray id, name;
  int32_t rssi = 0;
  EXPECT_FALSE(c.GetNextDevice(id, name, rssi));
  EXPECT_EQ(c.IsConnected(), -1);
  EXPECT_EQ(c.IsDiscovered(), -1);
  uint8_t buffer[244];
  EXPECT_EQ(c.Read(buffer), -1);
  EXPECT_FALSE(c.Write(buffer, 1));
  EXPECT_FALSE(c.GetDeviceName(name));
}

}  // namespace

TEST(BleClient, WithoutBluezTheLibraryIsNeverLoaded) {
  ASSERT_FALSE(Loaded(Stub(13)));
  BLE_CLIENT c(Stub(13), Probe(false));
  ExpectUnbound(c);
  EXPECT_FALSE(Loaded(Stub(13)));
  // The same library binds once BlueZ answers.
  BLE_CLIENT bound(Stub(13), Probe(true));
  EXPECT_TRUE(bound.Bound);
}

TEST(BleClient, ALibraryLackingAnyFunctionStaysUnboundAndUnloaded) {
  for (int omitted = 0; omitted < 13; ++omitted) {
    SCOPED_TRACE(ztBleApi::kFunctionNames[omitted]);
    BLE_CLIENT c(Stub(omitted), Probe(true));
    ExpectUnbound(c);
    EXPECT_FALSE(Loaded(Stub(omitted)));
  }
  BLE_CLIENT missing("/nonexistent/libzavoTerminalBLE.so", Probe(true));
  ExpectUnbound(missing);
  BLE_CLIENT relative("libzavoTerminalBLE.so", Probe(true));  // never through the search path
  ExpectUnbound(relative);
}

TEST(BleClient, ScanReportsEachDeviceOnce) {
  auto c = EchoClient();
  ASSERT_TRUE(c->Bound);
  ASSERT_TRUE(c->Initialize());
  ASSERT_TRUE(c->StartScanning());
  QMap<QByteArray, QPair<QByteArray, int>> seen;
  int reports = 0;
  // The kit advertises one device every 10 ms and two others every 200 ms;
  // each is reported once, however long the scan goes on after all three.
  auto collect = [&] {
    QByteArray id, name;
    int32_t rssi = 0;
    while (c->GetNextDevice(id, name, rssi)) {
      ++reports;
      seen[id] = {name, rssi};
    }
    return seen.size() >= 3;
  };
  ASSERT_TRUE(ztTest::WaitUntil(collect, ztTest::kWaitMs));
  ztTest::WaitUntil([&] { return !collect(); }, 600);
  c->StopScanning();
  EXPECT_EQ(reports, 3);
  ASSERT_EQ(seen.size(), 3);
  EXPECT_EQ(seen["A0B1C2D3E4F5"].first, "Logger QX-15");
  EXPECT_EQ(seen["A0B1C2D3E4F5"].second, -61);
  EXPECT_EQ(seen["0A1B2C3D4E5F"].first, "");
  EXPECT_EQ(seen["0C0C0C0C0C0C"].second, -90);
  EXPECT_EQ(c->ReportedIds.size(), 3);
}

TEST(BleClient, NameOfADeviceThatAdvertisesNone) {
  auto c = EchoClient();
  ASSERT_TRUE(c->Initialize());
  c->Connect("0A1B2C3D4E5F");
  ASSERT_TRUE(ztTest::WaitUntil([&] { return c->IsConnected() == 0; }, ztTest::kWaitMs));
  QByteArray name;
  ASSERT_TRUE(ztTest::WaitUntil([&] { return c->GetDeviceName(name); }, ztTest::kWaitMs));
  EXPECT_EQ(name, "Logger 2");
  c->Disconnect();
  EXPECT_TRUE(ztTest::WaitUntil([&] { return c->IsConnected() == -1; }, ztTest::kWaitMs));
}

TEST(DriverBLE, SessionExchangesBytesBothWays) {
  ztDriverBLE drv("A0B1C2D3E4F5", EchoClient());
  ASSERT_TRUE(drv.Open());
  EXPECT_FALSE(drv.Write(QByteArray("early"))) << "written before the link is ready";
  QElapsedTimer t;
  t.start();
  int state = 1;
  while ((state = drv.Handshake()) == 1 && t.elapsed() < 60000) ztTest::WaitUntil([] { return false; }, 2);
  ASSERT_EQ(state, 0);

  // Larger than the receive buffer: comes back whole and in order.
  const QByteArray sent = ztTest::RandomBytes(3000, 7);
  ASSERT_TRUE(drv.Write(sent));
  QByteArray got;
  ASSERT_TRUE(ztTest::WaitUntil(
      [&] {
        uint8_t b;
        int r;
        while ((r = drv.ReadByte(b)) == 1) got.append(char(b));
        EXPECT_NE(r, -1);
        return got.size() >= sent.size();
      },
      ztTest::kWaitMs));
  EXPECT_EQ(got, sent);
  EXPECT_EQ(drv.Poll(), 0);

  drv.Close();
  EXPECT_FALSE(drv.IsOpen());
  uint8_t b;
  EXPECT_EQ(drv.ReadByte(b), -1);
  EXPECT_FALSE(drv.Write(QByteArray("x")));
}

TEST(DriverBLE, HandshakeFailsForAnUnknownDeviceAndAnUnboundLibrary) {
  {
    // Failed by the kit, not by the owner's time limit (far off here).
    ztDriverBLE drv("112233445566", EchoClient());
    EXPECT_FALSE(ztConnectDriver(drv, QByteArray(), ztSteadyClock(), 60000));
    EXPECT_EQ(drv.LastError, "Disconnected");
  }
  ztDriverBLE unbound("A0B1C2D3E4F5", std::make_unique<BLE_CLIENT>(Stub(12), Probe(true)));
  ASSERT_TRUE(unbound.Open());
  EXPECT_EQ(unbound.Handshake(), -1);
}

TEST(DriverBLE, AStateOutsideTheTableFailsTheHandshake) {
  ztDriverBLE drv("0A1B2C3D4E5F", EchoClient());
  ASSERT_TRUE(drv.Open());
  ASSERT_TRUE(ztTest::WaitUntil([&] { return drv.Client().IsConnected() == 0; }, ztTest::kWaitMs));
  QByteArray name;
  EXPECT_FALSE(drv.Client().GetDeviceName(name));  // starts the name read: state 2
  ASSERT_EQ(drv.Client().IsDiscovered(), 2);
  EXPECT_EQ(drv.Handshake(), -1);
}

TEST(DriverBLE, ClosingAConnectedSessionDoesNotHang) {
  // The library's end waits for the link to drop: the link must say so,
  // or the wait runs to its limit.
  auto drv = std::make_unique<ztDriverBLE>("A0B1C2D3E4F5", EchoClient());
  ASSERT_TRUE(ztConnectDriver(*drv, QByteArray(), ztSteadyClock(), 60000));
  drv->Close();
  EXPECT_TRUE(ztTest::WaitUntil([&] { return drv->Client().IsConnected() == -1; }, 60000));
  drv.reset();
}

