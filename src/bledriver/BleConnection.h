#pragma once
#include "bledriver/BleKit.h"
#include "bledriver/LockedList.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// One advertisement, as the caller receives it.
struct BLE_DEVICE {
  std::string id;    // clean UTF-8
  std::string name;  // clean UTF-8
  int32_t rssi = 0;
};

// One packet of 1 to 244 bytes.
struct BLE_VALUE {
  std::vector<uint8_t> data;
};

using ztBleDeviceList = ztLockedList<BLE_DEVICE>;
using ztBlePacketList = ztLockedList<BLE_VALUE>;

// Drives one kit client and turns its events into the lists and states that
// the flat functions read. Events arrive on the kit's thread; the other
// members are called on the caller's thread.
class BleConnection : public ztBleKitEvents {
 public:
  static constexpr int kMaxPacket = 244;
  static constexpr const char* kSerialService = "2456e1b9-26e2-8f83-e744-f34f01e9d701";
  static constexpr const char* kSerialData = "2456e1b9-26e2-8f83-e744-f34f01e9d703";
  static constexpr const char* kGenericAccess = "00001800-0000-1000-8000-00805F9B34FB";
  static constexpr const char* kDeviceName = "00002A00-0000-1000-8000-00805F9B34FB";
  // A write whose response does not come in this time counts as ended, so
  // one lost response cannot hold up all later output.
  static constexpr int64_t kWriteTimeoutMs = 3000;
  // A name read that gives nothing in this time ends with an empty name.
  static constexpr int64_t kNameTimeoutMs = 4000;

  using Clock = std::function<int64_t()>;  // monotonic milliseconds

  BleConnection(ztBleDeviceList& scanResults, ztBlePacketList& outgoing, ztBlePacketList& incoming,
                std::unique_ptr<ztBleKit> kit, Clock clock = {});
  ~BleConnection() override;
  BleConnection(const BleConnection&) = delete;
  BleConnection& operator=(const BleConnection&) = delete;

  bool HasRadio();
  void StartScanning();
  void StopScanning();
  void Connect(const std::string& id);
  void Disconnect();
  void Discover();
  // The name when it is known; nothing while it is not (yet).
  bool DeviceName(std::string& name);
  void SendNextPacket();
  // Ends a write or name read whose answer is overdue.
  void CheckTimeouts();
  // Stops scanning, drops the link and ends the kit; no event arrives after.
  void Shutdown();

  int ConnectionState() const { return connectionState_.load(); }
  int DiscoveryState() const { return discoveryState_.load(); }
  bool WritePending() const { return writePending_.load(); }
  bool Scanning() const { return scanning_.load(); }

  // ztBleKitEvents
  void OnAdvertisement(const std::string& id, const std::string& name, int rssi) override;
  void OnError(int code, const std::string& description) override;
  void OnConnected() override;
  void OnDisconnected() override;
  void OnDiscovered(ztBleGattType type, const std::string& serviceId, const std::string& characteristicId,
                    const std::string& descriptorId) override;
  void OnSubscribed() override;
  void OnValue(const std::string& characteristicId, const std::vector<uint8_t>& value) override;
  void OnReadFailed(const std::string& characteristicId) override;
  void OnWriteResponse(bool ok) override;

 private:
  void EndWrite();
  void EndNameRead(const std::string& name);
  int64_t Now() const { return clock_(); }

  ztBleDeviceList& scanResults_;
  ztBlePacketList& outgoing_;
  ztBlePacketList& incoming_;
  std::atomic<bool> scanning_{false};
  std::atomic<int> connectionState_{-1};  // -1 idle, 1 connecting, 0 connected
  std::atomic<int> discoveryState_{-1};   // -1 none, 1 discovering, 2 reading the name, 0 ready
  std::atomic<bool> writePending_{false};  // tested and set under outgoing_'s lock
  std::atomic<int64_t> writeStarted_{0};
  std::atomic<int64_t> nameReadStarted_{0};

  mutable std::mutex textMutex_;  // the texts below, written by events
  std::string deviceName_;
  std::string serviceId_;
  std::string characteristicId_;
  std::string descriptorId_;

  std::unique_ptr<ztBleKit> kit_;
  Clock clock_;
  std::atomic<bool> shutDown_{false};
};
