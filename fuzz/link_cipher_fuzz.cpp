// Incoming AES link blocks from arbitrary wire bytes, and the framing round trip.
#include "drivers/LinkCipher.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ztLinkCipher;
  if (size < 17) return 0;
  Aes128 aes;
  if (!aes.SetKey(data)) std::abort();
  const uint8_t* wire = data + 17;
  size_t n = size - 17;
  const int chunk = 1 + data[16] % 40;

  // Arbitrary wire bytes in uneven pieces: never more than 15 payload bytes a
  // block, the counter rule holds, a rejected block stays in place.
  BlockDecoder dec;
  size_t fed = 0;
  bool stopped = false;
  while (fed < n && !stopped) {
    int take = int(std::min<size_t>(size_t(chunk), n - fed));
    dec.Feed(wire + fed, take);
    fed += size_t(take);
    for (;;) {
      int before = dec.Pending();
      int last = dec.LastSequence();
      QByteArray payload, error;
      auto r = dec.Next(aes, payload, error);
      if (r == BlockDecoder::kNeedMore) {
        if (before >= kBlock) std::abort();
        break;
      }
      if (r == BlockDecoder::kSeqError) {
        if (dec.Pending() != before || error.isEmpty() || dec.LastSequence() != last) std::abort();
        stopped = true;
        break;
      }
      if (payload.size() > kPayload || dec.Pending() != before - kBlock) std::abort();
      int seq = dec.LastSequence();
      if (seq != 0 && seq != last + 1) std::abort();
    }
  }

  // Whatever is sealed decodes to itself.
  if (n > 0) {
    int len = int(std::min<size_t>(n, 4000));
    QByteArray sealed;
    if (!Seal(aes, wire, len, sealed)) std::abort();
    if (sealed.size() != (len + 14) / 15 * kBlock) std::abort();
    BlockDecoder back;
    back.Feed(sealed);
    QByteArray all, payload, error;
    while (back.Next(aes, payload, error) == BlockDecoder::kBlockOk) all += payload;
    if (back.Pending() != 0 || all != QByteArray(reinterpret_cast<const char*>(wire), len)) std::abort();
  }

  uint8_t key[16];
  QByteArray text(reinterpret_cast<const char*>(wire), qsizetype(std::min<size_t>(n, 64)));
  KeyFromHex(text, key);
  return 0;
}
