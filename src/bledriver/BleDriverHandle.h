#pragma once
#include "bledriver/BleConnection.h"

#include <cstdint>
#include <memory>

// What _InitializeDriver hands out: the three lists and the connection that
// fills and drains them. Each member is one exported function; none lets an
// exception out.
class BleDriverHandle {
 public:
  BleDriverHandle(std::unique_ptr<ztBleKit> kit, BleConnection::Clock clock = {});
  ~BleDriverHandle();
  BleDriverHandle(const BleDriverHandle&) = delete;
  BleDriverHandle& operator=(const BleDriverHandle&) = delete;

  bool StartScanning();
  void StopScanning();
  // id: 16 bytes, name: 64 bytes.
  bool GetNextDevice(char* id, char* name, int32_t* rssi);
  // buffer: at least 244 bytes. -1 no discovery on this link (once what the
  // link received has been read), 0 nothing queued, else the byte count.
  int32_t Read(uint8_t* buffer);
  // False when the bytes were not queued: no discovery on this link, or a
  // negative length.
  bool Write(const uint8_t* data, int32_t length);
  void Connect(const char* id);
  int32_t IsConnected();
  void Disconnect();
  bool GetDeviceName(char* name);
  void Discover();
  int32_t IsDiscovered();
  // Ends the kit before anything it could still reach is freed.
  void Shutdown();

  BleConnection& Connection() { return *connection_; }

 private:
  ztBleDeviceList scanResults_;
  ztBlePacketList outgoing_;
  ztBlePacketList incoming_;
  int32_t reserved_ = 0;
  std::unique_ptr<BleConnection> connection_;
};
