#pragma once
#include "bledriver/BleApi.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>

// The run-time binding of the Bluetooth LE driver library: loads it from the
// program's own folder by absolute path, binds its thirteen functions by
// name and holds one driver handle. Unbound (silently) when BlueZ does not
// answer, the library is missing or any function is missing; every wrapper
// then answers as if no device were there. User-interface thread only.
class BLE_CLIENT {
 public:
  // Whether the computer can have Bluetooth LE at all.
  using Probe = std::function<bool()>;

  // The library beside the program, and the BlueZ probe on the system bus.
  BLE_CLIENT();
  BLE_CLIENT(const QString& libraryPath, Probe probe);
  ~BLE_CLIENT();
  BLE_CLIENT(const BLE_CLIENT&) = delete;
  BLE_CLIENT& operator=(const BLE_CLIENT&) = delete;

  static QString DefaultLibraryPath();
  // True when org.bluez has an owner on the system D-Bus (answer within ~0.5 s).
  static bool BluezAnswers();

  bool Initialize();
  bool StartScanning();
  void StopScanning();
  // A device not reported before by this client; false for none or a repeat.
  bool GetNextDevice(QByteArray& id, QByteArray& name, int32_t& rssi);
  // The same, telling a repeat from an empty list.
  enum class Next { None, Repeat, New };
  Next NextDevice(QByteArray& id, QByteArray& name, int32_t& rssi);
  void Connect(const QByteArray& deviceId);
  int IsConnected();
  void Disconnect();
  bool GetDeviceName(QByteArray& name);
  void Discover();
  int IsDiscovered();
  // buffer of at least 244 bytes: bytes read, 0 none, -1 not discovered.
  int Read(uint8_t* buffer);
  bool Write(const uint8_t* data, int count);

  bool Bound = false;
  void* Handle = nullptr;
  QStringList ReportedIds;

  // How long the destructor waits for a link to go down; the window keeps
  // painting meanwhile.
  static constexpr int kCloseWaitMs = 4000;

 private:
  void Load(const QString& path);

  void* library_ = nullptr;
  ztBleApi::InitializeDriverFn initializeDriver_ = nullptr;
  ztBleApi::ShutdownDriverFn shutdownDriver_ = nullptr;
  ztBleApi::StartScanningFn startScanning_ = nullptr;
  ztBleApi::GetNextDeviceFn getNextDevice_ = nullptr;
  ztBleApi::StopScanningFn stopScanning_ = nullptr;
  ztBleApi::ConnectFn connect_ = nullptr;
  ztBleApi::IsConnectedFn isConnected_ = nullptr;
  ztBleApi::DisconnectFn disconnect_ = nullptr;
  ztBleApi::GetDeviceNameFn getDeviceName_ = nullptr;
  ztBleApi::DiscoverFn discover_ = nullptr;
  ztBleApi::IsDiscoveredFn isDiscovered_ = nullptr;
  ztBleApi::ReadFn read_ = nullptr;
  ztBleApi::WriteFn write_ = nullptr;
};
