/*
 * Implements the fake driver's overrides on top of its public script and record fields. Open sets
 * open_, and most other calls fail or report -1 until it is set.
 */
#include "support/FakeDriver.h"

bool ztFakeDriver::Open() {
  ++opens;
  if (!openResult) {
    LastError = openError;
    return false;
  }
  open_ = true;
  return true;
}

int ztFakeDriver::Handshake() {
  ++handshakes;
  if (!open_) return -1;
  if (handshakeScript.isEmpty()) return 0;
  // The last scripted result is read, not taken, so it repeats. Example: {2,5} gives 2, then 5 on
  // every later call.
  return handshakeScript.size() == 1 ? handshakeScript.first() : handshakeScript.takeFirst();
}

bool ztFakeDriver::BeginSession(const QByteArray& sn) {
  began = true;
  beganWith = sn;
  return open_;
}

int ztFakeDriver::LinkState() {
  if (!open_) return -1;
  if (linkPendingPolls > 0) {
    --linkPendingPolls;
    return 1;
  }
  return 0;
}

int ztFakeDriver::ReadByte(uint8_t& byte) {
  if (!open_ || linkLost) return -1;
  if (incoming.isEmpty()) return 0;
  byte = uint8_t(incoming[0]);
  incoming.remove(0, 1);
  return 1;
}

bool ztFakeDriver::Write(const uint8_t* data, int count) {
  if (!open_ || writeFails) return false;
  // When WritingForTransfer() is true, a new write clears the dropped mark that Expire set.
  if (WritingForTransfer()) transferDropped = false;
  (stopped ? held : written).append(reinterpret_cast<const char*>(data), count);
  return true;
}

void ztFakeDriver::Flush() {
  ++flushes;
  flushedUpTo = written;
}

int ztFakeDriver::Poll() {
  ++polls;
  if (!open_ || linkLost) return -1;
  return incoming.isEmpty() ? 0 : 1;
}

void ztFakeDriver::Close() {
  ++closes;
  // The base class's Close still runs after the count.
  ztDriver::Close();
}
