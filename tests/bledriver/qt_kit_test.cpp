// The Qt Bluetooth kit behind the flat functions, against a mocked BlueZ on a
// private D-Bus (python3-dbusmock's bluez5 template with the logger's GATT
// objects added by tests/peers/bluez_mock.py). No radio is involved: what the
// mock cannot show (advertisement timing, link loss, real write responses)
// is covered on the fake kit only.
#include "bledriver/BleDriverHandle.h"
#include "bledriver/QtBleKit.h"
#include "support/Peer.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QThread>

#include <cstdlib>
#include <map>
#include <cstring>
#include <string>

namespace {

class QtKitOnMockedBluez : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!QFile::exists("/usr/lib/python3/dist-packages/dbusmock/__init__.py")) return;
    peer_ = new ztTest::PeerProcess;
    if (!peer_->Start(ztTest::Python3(), {ztTest::PeerScript("bluez_mock.py")})) return;
    ztTest::WaitUntil([] { return peer_->Output().contains("READY"); }, ztTest::kWaitMs);
    const QByteArray out = peer_->Output();
    const int at = out.indexOf("ADDRESS=");
    if (at < 0 || !out.contains("READY")) return;
    const QByteArray address = out.mid(at + 8, out.indexOf('\n', at) - at - 8).trimmed();
    // The system bus of this process is the private one from here on; the
    // LE link goes through BlueZ's D-Bus interface as on any current BlueZ.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.constData(), 1);
    setenv("BLUETOOTH_FORCE_DBUS_LE_VERSION", "5.66", 1);
    ready_ = true;
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "python3-dbusmock missing or the mocked BlueZ did not start";
    handle = std::make_unique<BleDriverHandle>(std::make_unique<ztQtBleKit>());
  }

  bool Poll(const std::function<bool()>& done, int ms = ztTest::kWaitMs) { return ztTest::WaitUntil(done, ms); }

  std::unique_ptr<BleDriverHandle> handle;
  static ztTest::PeerProcess* peer_;
  static bool ready_;
};
ztTest::PeerProcess* QtKitOnMockedBluez::peer_ = nullptr;
bool QtKitOnMockedBluez::ready_ = false;

TEST_F(QtKitOnMockedBluez, ScanListsOnlyLoggersWithTheSerialService) {
  ASSERT_TRUE(handle->StartScanning());
  char id[16], name[64];
  int32_t rssi = 0;
  std::map<std::string, std::pair<std::string, int>> seen;
  ASSERT_TRUE(Poll([&] {
    while (handle->GetNextDevice(id, name, &rssi)) seen[id] = {name, rssi};
    return seen.size() >= 2;
  }));
  EXPECT_EQ(seen["A0B1C2D3E4F5"], std::make_pair(std::string("Logger QX-15"), -61));
  // A logger without a name: Qt reports the alias BlueZ made of its address,
  // which is no name (the name is read from the device later).
  ASSERT_TRUE(seen.count("708090A0B0C0"));
  EXPECT_EQ(seen["708090A0B0C0"].first, "");
  // The other device offers another service and is never listed.
  QThread::msleep(300);
  while (handle->GetNextDevice(id, name, &rssi)) seen[id] = {name, rssi};
  EXPECT_EQ(seen.size(), 2u);
  handle->StopScanning();
}

TEST_F(QtKitOnMockedBluez, ConnectDiscoverAndEchoBothWays) {
  handle->Connect("A0:B1:C2:D3:E4:F5");
  ASSERT_TRUE(Poll([&] { return handle->IsConnected() == 0; })) << "state " << handle->IsConnected();
  char name[64];
  ASSERT_TRUE(handle->GetDeviceName(name));
  EXPECT_STREQ(name, "Logger QX-15");

  handle->Discover();
  ASSERT_TRUE(Poll([&] { return handle->IsDiscovered() == 0; })) << "state " << handle->IsDiscovered();

  const std::string text = "S\r";
  ASSERT_TRUE(handle->Write(reinterpret_cast<const uint8_t*>(text.data()), int(text.size())));
  uint8_t buffer[244];
  int n = 0;
  ASSERT_TRUE(Poll([&] { return (n = handle->Read(buffer)) > 0; }));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), size_t(n)), text);

  // 300 bytes leave as two writes, each after the last one's answer, and
  // come back as two notifications.
  std::string big(300, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
  ASSERT_TRUE(handle->Write(reinterpret_cast<const uint8_t*>(big.data()), int(big.size())));
  std::string echoed;
  ASSERT_TRUE(Poll([&] {
    int k = handle->Read(buffer);
    if (k > 0) echoed.append(reinterpret_cast<char*>(buffer), size_t(k));
    return echoed.size() >= big.size();
  }));
  EXPECT_EQ(echoed, big);

  handle->Disconnect();
  ASSERT_TRUE(Poll([&] { return handle->IsConnected() == -1; }));
  EXPECT_EQ(handle->Read(buffer), -1);
}

// BlueZ does not know the device: the kit looks for it for a while (within
// the program's handshake by its setting) and then reports the link down.
TEST_F(QtKitOnMockedBluez, UnknownDeviceFailsToConnect) {
  handle->Connect("112233445566");
  EXPECT_TRUE(Poll([&] { return handle->IsConnected() == -1; }));
}

TEST_F(QtKitOnMockedBluez, ShutdownWhileConnected) {
  handle->Connect("A0B1C2D3E4F5");
  ASSERT_TRUE(Poll([&] { return handle->IsConnected() == 0; }));
  handle->Discover();
  handle.reset();  // no event may arrive after this
}

}  // namespace
