#pragma once
#include "bledriver/BleKit.h"
#include "support/Peer.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// A kit without a radio link: it records every call, and the test raises the
// events, from a thread of its own as the real kit does.
class ztFakeBleKit : public ztBleKit {
 public:
  struct Call {
    std::string op;  // "StartScanning", "Connect", "Discover", "WriteValue", ...
    std::string a, b;
    std::vector<uint8_t> bytes;
    bool flag = false;
    Call(std::string o, std::string x = {}, std::string y = {}, std::vector<uint8_t> v = {}, bool f = false)
        : op(std::move(o)), a(std::move(x)), b(std::move(y)), bytes(std::move(v)), flag(f) {}
  };

  // Runs after each recorded call, on the caller's thread, without locks.
  std::function<void(const Call&)> onCall;

  void SetRadio(bool present) { radio_ = present; }
  void SetServerName(const std::string& name);

  // Raises events on a new thread and waits for it to end.
  void FireFromThread(const std::function<void(ztBleKitEvents&)>& events);
  // Raises events on the calling thread (which must not be the caller of the
  // flat functions when a test is about threads). Dropped after Shutdown.
  void Fire(const std::function<void(ztBleKitEvents&)>& events);

  std::vector<Call> Calls(const std::string& op = {}) const;
  size_t Count(const std::string& op) const;
  // Waits until at least n calls of op were made; false after timeoutMs.
  bool WaitFor(const std::string& op, size_t n, int timeoutMs = ztTest::kWaitMs) const;
  bool IsShutDown() const;

  // ztBleKit
  void Start(ztBleKitEvents* events) override;
  void Shutdown() override;
  bool HasRadio() override { return radio_; }
  void StartScanning(const std::string& serviceUuid) override { Record({"StartScanning", serviceUuid}); }
  void StopScanning() override { Record({"StopScanning"}); }
  void Connect(const std::string& deviceId) override { Record({"Connect", deviceId}); }
  void Disconnect() override { Record({"Disconnect"}); }
  void Discover(const std::string& service, const std::string& characteristic, bool descriptors) override {
    Record({"Discover", service, characteristic, {}, descriptors});
  }
  void ReadValue(const std::string& service, const std::string& characteristic) override {
    Record({"ReadValue", service, characteristic});
  }
  void Subscribe(const std::string& service, const std::string& characteristic) override {
    Record({"Subscribe", service, characteristic});
  }
  void WriteValue(const std::string& service, const std::string& characteristic,
                  const std::vector<uint8_t>& value) override {
    Record({"WriteValue", service, characteristic, value});
  }
  std::string ServerName() override;

 private:
  void Record(Call call);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Call> calls_;
  std::string serverName_;
  bool radio_ = true;

  mutable std::mutex fireMutex_;  // held while events run; Shutdown waits for it
  ztBleKitEvents* events_ = nullptr;
  bool shutDown_ = false;
};
