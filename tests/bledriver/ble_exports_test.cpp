// The built library as the program loads it: exactly the thirteen functions
// leave it, and they work without a Bluetooth radio.
#include "bledriver/BleApi.h"

#include <gtest/gtest.h>

#include "support/Spawn.h"
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cstdlib>
#include <dlfcn.h>

namespace {
QStringList ExportedNames() {
  const ztTest::RunResult nm = ztTest::Run("nm", {"-D", "--defined-only", ZT_BLE_LIBRARY});
  EXPECT_TRUE(nm.finished);
  EXPECT_EQ(nm.exitCode, 0) << nm.err.toStdString();
  QStringList names;
  for (const QString& line : QString::fromUtf8(nm.out).split('\n', Qt::SkipEmptyParts)) {
    QStringList parts = line.split(' ', Qt::SkipEmptyParts);
    names << parts.last();
  }
  names.sort();
  return names;
}
}  // namespace

TEST(BleExports, ExactlyTheThirteenFunctions) {
  QStringList expected;
  for (const char* name : ztBleApi::kFunctionNames) expected << name;
  expected.sort();
  EXPECT_EQ(ExportedNames(), expected);
}

TEST(BleExports, LoadedByNameItWorksWithoutARadio) {
  // No system bus: the Qt kit finds no adapter, as on this machine anyway.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/zavoTerminal-test-bus", 1);
  // Kept loaded: a library that pulled in Qt Bluetooth and D-Bus is not unloaded.
  void* lib = dlopen(ZT_BLE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  void* fn[13];
  for (int i = 0; i < 13; ++i) {
    fn[i] = dlsym(lib, ztBleApi::kFunctionNames[i]);
    ASSERT_NE(fn[i], nullptr) << ztBleApi::kFunctionNames[i];
  }
  using namespace ztBleApi;
  auto init = reinterpret_cast<InitializeDriverFn>(fn[0]);
  auto shutdown = reinterpret_cast<ShutdownDriverFn>(fn[1]);
  auto startScanning = reinterpret_cast<StartScanningFn>(fn[2]);
  auto nextDevice = reinterpret_cast<GetNextDeviceFn>(fn[3]);
  auto isConnected = reinterpret_cast<IsConnectedFn>(fn[6]);
  auto connect = reinterpret_cast<ConnectFn>(fn[5]);
  auto deviceName = reinterpret_cast<GetDeviceNameFn>(fn[8]);
  auto isDiscovered = reinterpret_cast<IsDiscoveredFn>(fn[10]);
  auto read = reinterpret_cast<ReadFn>(fn[11]);
  auto write = reinterpret_cast<WriteFn>(fn[12]);

  // A null handle is refused quietly by every function.
  EXPECT_FALSE(startScanning(nullptr));
  EXPECT_EQ(isConnected(nullptr), -1);
  EXPECT_EQ(read(nullptr, nullptr), -1);
  shutdown(nullptr);

  void* handle = init();
  ASSERT_NE(handle, nullptr);
  EXPECT_FALSE(startScanning(handle));
  char id[16], name[64];
  int32_t rssi = 0;
  EXPECT_FALSE(nextDevice(handle, id, name, &rssi));
  uint8_t buffer[244];
  EXPECT_EQ(read(handle, buffer), -1);
  EXPECT_FALSE(write(handle, buffer, 10));
  EXPECT_EQ(isDiscovered(handle), -1);
  EXPECT_FALSE(deviceName(handle, name));
  // An identifier that is no address fails the connect at once.
  connect(handle, "not an address");
  for (int i = 0; i < 200 && isConnected(handle) != -1; ++i) usleep(10000);
  EXPECT_EQ(isConnected(handle), -1);
  shutdown(handle);
}
