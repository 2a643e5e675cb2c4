#pragma once
#include "drivers/BleClient.h"
#include "drivers/Driver.h"

#include <QByteArray>

#include <memory>

// Connection driver of a Bluetooth LE session: connects through its own
// BLE_CLIENT, discovers the logger's serial service within the owner's
// handshake and moves the byte stream in packets of at most 244 bytes.
class ztDriverBLE : public ztDriver {
 public:
  static constexpr int kBufferSize = 1024;
  static constexpr int kPacketSize = 244;

  // The client defaults to the library beside the program.
  explicit ztDriverBLE(const QByteArray& deviceId, std::unique_ptr<BLE_CLIENT> client = nullptr);
  ~ztDriverBLE() override;

  bool Open() override;
  // 1 connecting or discovering, 0 ready, -1 failed (also for a state the
  // library should never report).
  int Handshake() override;
  // Bytes received before the link was lost are delivered before the loss
  // is reported (-1).
  int Poll() override;
  int ReadByte(uint8_t& byte) override;
  // False when not open or the link is not ready yet.
  bool Write(const uint8_t* data, int count) override;
  using ztDriver::Write;
  void Close() override;

  QByteArray DeviceId;
  BLE_CLIENT& Client() { return *client_; }
  int ReceiveCount() const { return count_ - head_; }

 private:
  std::unique_ptr<BLE_CLIENT> client_;
  uint8_t buffer_[kBufferSize] = {};
  int head_ = 0;   // next byte to deliver
  int count_ = 0;  // end of the received bytes
};
