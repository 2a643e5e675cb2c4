#include "drivers/DriverBLE.h"

#include <cstring>

ztDriverBLE::ztDriverBLE(const QByteArray& deviceId, std::unique_ptr<BLE_CLIENT> client)
    : DeviceId(deviceId), client_(client ? std::move(client) : std::make_unique<BLE_CLIENT>()) {
  client_->Initialize();
}

ztDriverBLE::~ztDriverBLE() {
  if (open_) Close();
  client_.reset();  // waits (bounded) for the link to drop, then ends the handle
}

bool ztDriverBLE::Open() {
  if (!open_) {
    client_->Connect(DeviceId);
    open_ = true;
  }
  return true;
}

int ztDriverBLE::Handshake() {
  const int discovered = client_->IsDiscovered();
  if (discovered == 0 || discovered == 1) return discovered;
  if (discovered != -1) return -1;
  const int connected = client_->IsConnected();
  if (connected == 1 || connected == -1) return connected;
  if (connected != 0) return -1;
  client_->Discover();
  return 1;
}

int ztDriverBLE::Poll() {
  if (!open_) return -1;
  // Room is made at the front instead of moving the buffer for every byte.
  if (head_ > 0 && count_ + kPacketSize >= kBufferSize) {
    std::memmove(buffer_, buffer_ + head_, size_t(count_ - head_));
    count_ -= head_;
    head_ = 0;
  }
  while (count_ + kPacketSize < kBufferSize) {
    const int n = client_->Read(buffer_ + count_);
    // A peer's last bytes often come just before its hang-up: they are
    // handed out first, and the loss is reported once they are gone.
    if (n < 0) return count_ > head_ ? 1 : -1;
    if (n == 0) break;
    count_ += n;
  }
  return count_ > head_ ? 1 : 0;
}

int ztDriverBLE::ReadByte(uint8_t& byte) {
  if (!open_) return -1;
  if (count_ == head_) {
    head_ = count_ = 0;
    if (Poll() < 0) return -1;
    if (count_ == head_) return 0;
  }
  byte = buffer_[head_++];
  if (head_ == count_) head_ = count_ = 0;
  return 1;
}

bool ztDriverBLE::Write(const uint8_t* data, int count) {
  if (!open_ || client_->IsDiscovered() != 0) return false;
  return client_->Write(data, count);
}

void ztDriverBLE::Close() {
  if (client_->IsConnected() != -1) client_->Disconnect();
  head_ = count_ = 0;
  ztDriver::Close();
}
