/*
 * Wraps each call on the connection so that no exception escapes, mapping failures to false, 0 or
 * nothing. The handle owns the device list and the two packet lists, and the connection holds
 * references to them. connection_ is declared after the lists, so it is built after them and
 * destroyed before them.
 */
#include "bledriver/BleDriverHandle.h"

#include "bledriver/BleApi.h"
#include "bledriver/BleText.h"

#include <algorithm>
#include <cstring>

BleDriverHandle::BleDriverHandle(std::unique_ptr<ztBleKit> kit, BleConnection::Clock clock)
    : connection_(std::make_unique<BleConnection>(scanResults_, outgoing_, incoming_, std::move(kit),
                                                  std::move(clock))) {}

BleDriverHandle::~BleDriverHandle() { Shutdown(); }

bool BleDriverHandle::StartScanning() {
  try {
    if (!connection_->HasRadio()) return false;
    // Results of an earlier scan go before the new scan starts.
    scanResults_.Clear();
    connection_->StartScanning();
    return true;
  } catch (...) {
    return false;
  }
}

void BleDriverHandle::StopScanning() {
  try {
    connection_->StopScanning();
  } catch (...) {
  }
  // The list is cleared even when stopping failed.
  scanResults_.Clear();
}

bool BleDriverHandle::GetNextDevice(char* id, char* name, int32_t* rssi) {
  try {
    auto device = scanResults_.TakeFirst();
    if (!device) return false;
    ztBleText::CopyOut(device->id, id, ztBleApi::kIdBufferSize);
    ztBleText::CopyOut(device->name, name, ztBleApi::kNameBufferSize);
    // rssi may be null; the identifier and name are still copied.
    if (rssi) *rssi = device->rssi;
    return true;
  } catch (...) {
    return false;
  }
}

int32_t BleDriverHandle::Read(uint8_t* buffer) {
  try {
    connection_->CheckTimeouts();
    // The state is read before the packet is taken. After a link drops, its packets are still
    // handed out, and -1 comes only once the queue is empty.
    const bool discovered = connection_->DiscoveryState() != -1;
    auto packet = incoming_.TakeFirst();
    if (!packet) return discovered ? 0 : -1;
    size_t n = std::min(packet->data.size(), size_t(ztBleApi::kMaxPacket));
    // With a null buffer the packet is still consumed and its size returned.
    if (buffer) std::memcpy(buffer, packet->data.data(), n);
    return int32_t(n);
  } catch (...) {
    return 0;
  }
}

bool BleDriverHandle::Write(const uint8_t* data, int32_t length) {
  // A zero length succeeds with nothing queued, even without a link.
  if (length == 0) return true;
  if (length < 0 || !data) return false;
  const int state = connection_->DiscoveryState();
  // Accepted while discovering (1) as well as ready (0). Packets queued during discovery go out at
  // OnSubscribed.
  if (state != 0 && state != 1) return false;
  try {
    connection_->CheckTimeouts();
    std::vector<BLE_VALUE> packets;
    // For example, 600 bytes become packets of 244, 244 and 112.
    for (int32_t at = 0; at < length; at += ztBleApi::kMaxPacket) {
      int32_t n = std::min(length - at, int32_t(ztBleApi::kMaxPacket));
      packets.push_back(BLE_VALUE{std::vector<uint8_t>(data + at, data + at + n)});
    }
    outgoing_.AppendAll(packets);
    connection_->SendNextPacket();
    return true;
  } catch (...) {
    return false;
  }
}

void BleDriverHandle::Connect(const char* id) {
  try {
    // A null id becomes an empty identifier.
    connection_->Connect(id ? std::string(id) : std::string());
  } catch (...) {
  }
}

int32_t BleDriverHandle::IsConnected() { return connection_->ConnectionState(); }

void BleDriverHandle::Disconnect() {
  try {
    connection_->Disconnect();
  } catch (...) {
  }
}

bool BleDriverHandle::GetDeviceName(char* name) {
  try {
    std::string text;
    if (!connection_->DeviceName(text)) return false;
    ztBleText::CopyOut(text, name, ztBleApi::kNameBufferSize);
    return true;
  } catch (...) {
    return false;
  }
}

void BleDriverHandle::Discover() {
  try {
    connection_->Discover();
  } catch (...) {
  }
}

int32_t BleDriverHandle::IsDiscovered() {
  try {
    connection_->CheckTimeouts();
  } catch (...) {
  }
  // The state is returned even when CheckTimeouts threw.
  return connection_->DiscoveryState();
}

void BleDriverHandle::Shutdown() {
  connection_->Shutdown();
  scanResults_.Clear();
  outgoing_.Clear();
  incoming_.Clear();
}
