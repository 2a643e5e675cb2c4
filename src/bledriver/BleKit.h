#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The narrow interface between the driver library's logic and a Bluetooth LE
// stack: calls go down, events come up. Calls may be made from any thread and
// never block for long; events arrive on the kit's own thread, one at a time
// and in order. After Shutdown returns no event arrives any more.

// What a discovery event reports.
enum class ztBleGattType { Service = 0, Characteristic = 1, Descriptor = 2 };

class ztBleKitEvents {
 public:
  virtual ~ztBleKitEvents() = default;
  // One advertisement of a device offering the scan filter's service.
  // Identifier and name are UTF-8.
  virtual void OnAdvertisement(const std::string& id, const std::string& name, int rssi) = 0;
  virtual void OnError(int code, const std::string& description) = 0;
  virtual void OnConnected() = 0;
  // Also after a connect that failed.
  virtual void OnDisconnected() = 0;
  virtual void OnDiscovered(ztBleGattType type, const std::string& serviceId, const std::string& characteristicId,
                            const std::string& descriptorId) = 0;
  virtual void OnSubscribed() = 0;
  // A notification or the result of ReadValue.
  virtual void OnValue(const std::string& characteristicId, const std::vector<uint8_t>& value) = 0;
  // ReadValue gave no value.
  virtual void OnReadFailed(const std::string& characteristicId) = 0;
  // The end of one WriteValue: ok false when the device refused it.
  virtual void OnWriteResponse(bool ok) = 0;
};

class ztBleKit {
 public:
  virtual ~ztBleKit() = default;
  // Events go to this sink from now on; called once, before any other call.
  virtual void Start(ztBleKitEvents* events) = 0;
  // Stops scanning, drops the link and ends the kit's thread; no event
  // arrives after it returns.
  virtual void Shutdown() = 0;

  // Whether the computer has a Bluetooth radio.
  virtual bool HasRadio() = 0;
  // Advertisements of devices offering this service only.
  virtual void StartScanning(const std::string& serviceUuid) = 0;
  virtual void StopScanning() = 0;
  virtual void Connect(const std::string& deviceId) = 0;
  virtual void Disconnect() = 0;
  virtual void Discover(const std::string& serviceUuid, const std::string& characteristicUuid,
                        bool withDescriptors) = 0;
  virtual void ReadValue(const std::string& serviceId, const std::string& characteristicId) = 0;
  virtual void Subscribe(const std::string& serviceId, const std::string& characteristicId) = 0;
  virtual void WriteValue(const std::string& serviceId, const std::string& characteristicId,
                          const std::vector<uint8_t>& value) = 0;
  // The connected device's name as the stack knows it (UTF-8). A name that
  // begins with "Bluetooth" is a placeholder: the real one must be read.
  virtual std::string ServerName() = 0;
};
