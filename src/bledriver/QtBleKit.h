#pragma once
#include "bledriver/BleKit.h"

#include <memory>
#include <mutex>
#include <string>

class QThread;
class ztQtBleWorker;

// The kit over Qt Bluetooth and BlueZ. Its Qt objects live on a thread the
// kit owns, with its own event loop: the program's handshake loop blocks the
// caller's thread, so objects living there would never see their signals.
// Every call is posted to that thread; only HasRadio waits for an answer.
class ztQtBleKit : public ztBleKit {
 public:
  ztQtBleKit();
  ~ztQtBleKit() override;

  void Start(ztBleKitEvents* events) override;
  void Shutdown() override;
  bool HasRadio() override;
  void StartScanning(const std::string& serviceUuid) override;
  void StopScanning() override;
  void Connect(const std::string& deviceId) override;
  void Disconnect() override;
  void Discover(const std::string& serviceUuid, const std::string& characteristicUuid, bool withDescriptors) override;
  void ReadValue(const std::string& serviceId, const std::string& characteristicId) override;
  void Subscribe(const std::string& serviceId, const std::string& characteristicId) override;
  void WriteValue(const std::string& serviceId, const std::string& characteristicId,
                  const std::vector<uint8_t>& value) override;
  std::string ServerName() override;

  // "AA:BB:CC:DD:EE:FF" -> "AABBCCDDEEFF"; and back, accepting either form.
  // An unreadable identifier gives an empty text.
  static std::string IdFromAddress(const std::string& address);
  static std::string AddressFromId(const std::string& id);
  // The name a device advertises: BlueZ gives a device without a name its
  // address as alias ("A0-B1-..."), which Qt reports as the name; that is no
  // name, so the name is read from the device later.
  static std::string AdvertisedName(const std::string& name, const std::string& address);

 private:
  template <typename F>
  void Post(F&& f);

  std::unique_ptr<QThread> thread_;
  ztQtBleWorker* worker_ = nullptr;  // lives on thread_
  bool stopped_ = false;
};
