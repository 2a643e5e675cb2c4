// The MQTT receive machine fed arbitrary broker bytes in arbitrary pieces.
// The first byte sets how often the link has nothing for one read, the second
// the packet identifier awaited; the rest is what the broker sends before it
// hangs up.
#include "fleet/MqttClient.h"

#include <cstdint>
#include <cstdlib>

namespace {

class FuzzLink : public ztMqttConnection {
 public:
  FuzzLink(const uint8_t* data, size_t size, int gapEvery) : data_(data), size_(size), gapEvery_(gapEvery) {}
  bool IsConnected() override { return pos_ < size_; }
  int ReadByte(uint8_t& byte) override {
    if (pos_ >= size_) return -1;
    if (gapEvery_ > 0 && ++reads_ % gapEvery_ == 0) return 0;
    byte = data_[pos_++];
    return 1;
  }
  bool Write(const uint8_t*, int count) override {
    if (count <= 0) std::abort();
    written_ += count;
    return true;
  }
  size_t written_ = 0;

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  int gapEvery_;
  unsigned reads_ = 0;
};

void CheckState() {
  const MqttReceiveState& st = MqttState();
  if (st.fill < 0 || st.fill > MqttReceiveState::kBufferSize) std::abort();
  if (st.consumed < 0 || st.remainingLength < 0) std::abort();
  if (st.remainingLength > 0 && st.consumed > st.remainingLength) std::abort();
  if (st.topicFill < 0 || st.topicFill > MqttReceiveState::kTopicKept) std::abort();
  if (st.topicClass < 0 || st.topicClass > 4) std::abort();
  if (st.complete && st.consumed != st.remainingLength) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  MqttClearState();
  int gapEvery = data[0] % 17;
  if (gapEvery == 1) gapEvery = 0;  // a link that never delivers is not a broker
  FuzzLink link(data + 2, size - 2, gapEvery);
  const int awaited = data[1];
  // Every call reads at most 511 bytes, so the loop ends once the link is gone.
  for (size_t calls = 0; calls < size * 2 + 16; ++calls) {
    int rc = 0;
    const int r = calls % 2 ? MqttWaitConnAck(&link, rc) : MqttWaitPubAck(&link, awaited);
    if (r < -1 || r > 2) std::abort();
    if (r == -1 && !link.IsConnected()) {
      if (MqttState().packetType != 0) std::abort();
      return 0;
    }
    if (r == 0 && calls % 2 && rc != 0) std::abort();
    if (r == -1 && calls % 2 && rc <= 0) std::abort();
    CheckState();
  }
  std::abort();  // the link ended but no waiter noticed
}
