/*
 * Turns the caller's calls into kit calls, and the kit's events into states and list contents. A
 * link goes from Connect through OnConnected to connected. Discover then leads through
 * OnDiscovered, service, characteristic and descriptor, to Subscribe, and OnSubscribed marks it
 * ready and flushes the queued output. Output goes out one packet at a time: writePending_, tested
 * and set under outgoing_'s lock, holds the next packet back until OnWriteResponse arrives or the
 * write times out. DeviceName reuses discoveryState_ value 2 to steer OnDiscovered and OnValue
 * into a name read. textMutex_ guards the identifier texts shared between the two threads.
 */
#include "bledriver/BleConnection.h"

#include "bledriver/BleText.h"

#include <algorithm>
#include <chrono>

namespace {
// The default clock: monotonic milliseconds, so changes to the wall clock cannot stretch or
// shorten a timeout.
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

BleConnection::BleConnection(ztBleDeviceList& scanResults, ztBlePacketList& outgoing, ztBlePacketList& incoming,
                             std::unique_ptr<ztBleKit> kit, Clock clock)
    : scanResults_(scanResults),
      outgoing_(outgoing),
      incoming_(incoming),
      kit_(std::move(kit)),
      clock_(clock ? std::move(clock) : Clock(SteadyMs)) {
  // The kit receives its event sink before any other call, as its interface requires.
  kit_->Start(this);
}

BleConnection::~BleConnection() { Shutdown(); }

bool BleConnection::HasRadio() { return kit_->HasRadio(); }

void BleConnection::StartScanning() {
  // The exchange lets only a change from false to true reach the kit, so a second start does
  // nothing.
  if (scanning_.exchange(true)) return;
  kit_->StartScanning(kSerialService);
}

void BleConnection::StopScanning() {
  if (!scanning_.exchange(false)) return;
  kit_->StopScanning();
}

void BleConnection::Connect(const std::string& id) {
  int idle = -1;
  // Only moves from idle (-1) to connecting (1). A Connect while connecting or connected is
  // ignored.
  if (!connectionState_.compare_exchange_strong(idle, 1)) return;
  // Nothing of an earlier link may reach this one.
  {
    std::lock_guard<std::mutex> lock(outgoing_.Mutex());
    outgoing_.ItemsLocked().clear();
    writePending_ = false;
  }
  incoming_.Clear();
  kit_->Connect(id);
}

void BleConnection::Disconnect() {
  // Also reaches the kit while the state is still connecting (1).
  if (connectionState_.load() != -1) kit_->Disconnect();
}

void BleConnection::Discover() {
  // A discovery without a link would leave the state at "discovering" and
  // hide the lost link from the reader.
  if (connectionState_.load() != 0) return;
  {
    std::lock_guard<std::mutex> lock(textMutex_);
    serviceId_.clear();
    characteristicId_.clear();
    descriptorId_.clear();
  }
  discoveryState_ = 1;
  // Checked again because OnDisconnected may have run between the first check and setting the
  // state to 1. Without this the state would stay at 1 on a dead link.
  if (connectionState_.load() != 0) {
    int discovering = 1;
    discoveryState_.compare_exchange_strong(discovering, -1);
    return;
  }
  // Descriptors are asked for because the Descriptor event is what triggers Subscribe.
  kit_->Discover(kSerialService, kSerialData, true);
}

bool BleConnection::DeviceName(std::string& name) {
  CheckTimeouts();
  if (connectionState_.load() != 0) return false;
  const std::string server = kit_->ServerName();
  // A name whose first nine characters are not "Bluetooth", an empty one included, is returned at
  // once.
  if (server.compare(0, 9, "Bluetooth") != 0) {
    name = ztBleText::Clean(server);
    return true;
  }
  int state = discoveryState_.load();
  if (state == -1) {
    // The compare-exchange lets only one caller start the read. State 2 makes OnDiscovered read
    // the characteristic's value instead of storing its identifier.
    if (discoveryState_.compare_exchange_strong(state, 2)) {
      nameReadStarted_ = Now();
      kit_->Discover(kGenericAccess, kDeviceName, false);
    }
    return false;
  }
  if (state == 0) {
    std::lock_guard<std::mutex> lock(textMutex_);
    name = deviceName_;
    return true;
  }
  // States 1 and 2: discovery or the name read is still running.
  return false;
}

void BleConnection::SendNextPacket() {
  // Packets wait until the data characteristic is subscribed.
  if (discoveryState_.load() != 0 || connectionState_.load() != 0) return;
  std::vector<uint8_t> bytes;
  {
    std::lock_guard<std::mutex> lock(outgoing_.Mutex());
    auto& items = outgoing_.ItemsLocked();
    if (writePending_.load() || items.empty()) return;
    bytes = std::move(items.front().data);
    items.pop_front();
    if (bytes.size() > size_t(kMaxPacket)) bytes.resize(kMaxPacket);
    // The flag is set under the same lock that tested it, so two callers cannot both start a
    // write.
    writePending_ = true;
    writeStarted_ = Now();
  }
  // The kit is called without any lock held: its answer may come back on
  // another thread before the call returns.
  std::string service, characteristic;
  {
    std::lock_guard<std::mutex> lock(textMutex_);
    service = serviceId_;
    characteristic = characteristicId_;
  }
  try {
    kit_->WriteValue(service, characteristic, bytes);
  } catch (...) {
    std::lock_guard<std::mutex> lock(outgoing_.Mutex());
    writePending_ = false;
  }
}

void BleConnection::CheckTimeouts() {
  bool expired = false;
  {
    std::lock_guard<std::mutex> lock(outgoing_.Mutex());
    // For example, a write started at 1000 ms counts as ended at 4000 ms, since 3000 ms have
    // passed.
    if (writePending_.load() && Now() - writeStarted_.load() >= kWriteTimeoutMs) {
      writePending_ = false;
      expired = true;
    }
  }
  // Called after the lock is released, because SendNextPacket takes the same non-recursive mutex.
  if (expired) SendNextPacket();
  // A name read running for 4000 ms ends with an empty name and the state goes back to 0.
  if (discoveryState_.load() == 2 && Now() - nameReadStarted_.load() >= kNameTimeoutMs) EndNameRead({});
}

void BleConnection::Shutdown() {
  // The exchange makes the body run once, so the destructor after an explicit Shutdown does
  // nothing.
  if (shutDown_.exchange(true)) return;
  try {
    StopScanning();
    Disconnect();
  } catch (...) {
  }
  kit_->Shutdown();
}

void BleConnection::EndWrite() {
  {
    std::lock_guard<std::mutex> lock(outgoing_.Mutex());
    writePending_ = false;
  }
  SendNextPacket();
}

void BleConnection::EndNameRead(const std::string& name) {
  {
    std::lock_guard<std::mutex> lock(textMutex_);
    deviceName_ = ztBleText::Clean(name);
  }
  int reading = 2;
  // Moves only from 2 to 0, so a -1 set meanwhile by OnDisconnected is not overwritten.
  discoveryState_.compare_exchange_strong(reading, 0);
}

void BleConnection::OnAdvertisement(const std::string& id, const std::string& name, int rssi) {
  // An advertisement posted before the scan stopped must not refill the list.
  if (id.empty() || !scanning_.load()) return;
  try {
    // If appending throws, this advertisement is dropped.
    scanResults_.Append(BLE_DEVICE{ztBleText::Clean(id), ztBleText::Clean(name), rssi});
  } catch (...) {
  }
}

void BleConnection::OnError(int, const std::string&) {}

void BleConnection::OnConnected() {
  {
    std::lock_guard<std::mutex> lock(outgoing_.Mutex());
    outgoing_.ItemsLocked().clear();
    writePending_ = false;
  }
  incoming_.Clear();
  // No discovery has run on the new link, so Discover has to be called before any output can go
  // out.
  discoveryState_ = -1;
  connectionState_ = 0;
}

void BleConnection::OnDisconnected() {
  connectionState_ = -1;
  discoveryState_ = -1;
  // Output of the dropped link is gone; what it received stays to be read,
  // and _Read reports the loss once it has been handed out.
  std::lock_guard<std::mutex> lock(outgoing_.Mutex());
  outgoing_.ItemsLocked().clear();
  writePending_ = false;
}

void BleConnection::OnDiscovered(ztBleGattType type, const std::string& serviceId,
                                 const std::string& characteristicId, const std::string& descriptorId) {
  switch (type) {
    case ztBleGattType::Service: {
      std::lock_guard<std::mutex> lock(textMutex_);
      serviceId_ = serviceId;
      break;
    }
    case ztBleGattType::Characteristic: {
      // State 2 means this discovery came from DeviceName, so the characteristic's value is read
      // rather than kept as the serial data characteristic.
      if (discoveryState_.load() == 2) {
        std::string service;
        {
          std::lock_guard<std::mutex> lock(textMutex_);
          service = serviceId_;
        }
        kit_->ReadValue(service, characteristicId);
      } else {
        std::lock_guard<std::mutex> lock(textMutex_);
        characteristicId_ = characteristicId;
      }
      break;
    }
    case ztBleGattType::Descriptor: {
      std::string service, characteristic;
      {
        std::lock_guard<std::mutex> lock(textMutex_);
        descriptorId_ = descriptorId;
        service = serviceId_;
        characteristic = characteristicId_;
      }
      // The subscription completes in OnSubscribed, which marks the link ready.
      kit_->Subscribe(service, characteristic);
      break;
    }
  }
}

void BleConnection::OnSubscribed() {
  {
    std::lock_guard<std::mutex> lock(outgoing_.Mutex());
    writePending_ = false;
  }
  discoveryState_ = 0;
  // Packets written while discovering go out now.
  SendNextPacket();
}

void BleConnection::OnValue(const std::string&, const std::vector<uint8_t>& value) {
  int state = discoveryState_.load();
  // During a name read, any value is taken as the name.
  if (state == 2) {
    EndNameRead(std::string(value.begin(), value.end()));
    return;
  }
  // Values count only on a connected link that is discovering or ready. Empty values are dropped.
  if (value.empty() || (state != 0 && state != 1) || connectionState_.load() != 0) return;
  try {
    std::vector<BLE_VALUE> packets;
    // For example, 500 bytes become packets of 244, 244 and 12.
    for (size_t at = 0; at < value.size(); at += kMaxPacket) {
      size_t n = std::min(value.size() - at, size_t(kMaxPacket));
      packets.push_back(BLE_VALUE{std::vector<uint8_t>(value.begin() + at, value.begin() + at + n)});
    }
    incoming_.AppendAll(packets);
  } catch (...) {
  }
}

void BleConnection::OnReadFailed(const std::string&) {
  // A failed read ends the name read with an empty name.
  if (discoveryState_.load() == 2) EndNameRead({});
}

void BleConnection::OnWriteResponse(bool) {
  // A refused write ends that write as well; its bytes are not sent again.
  EndWrite();
}
