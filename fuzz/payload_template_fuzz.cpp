// The payload template compiler and expander on arbitrary bytes: the first
// byte chooses the capacity. A compiled form within the capacity holds only
// bytes 1-127, and an expansion is always terminated within its buffer.
#include "tools/PayloadTemplate.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int capacity = 1 + data[0] % 250;
  QByteArrayView text(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
  std::vector<char> out(size_t(capacity) + 1, 'X');
  int n = CompileTemplate(text, out.data(), capacity);
  if (n < 0) std::abort();
  if (out[size_t(capacity)] != 'X') std::abort();
  if (n <= capacity) {
    for (int i = 0; i < n; ++i) {
      const unsigned char c = static_cast<unsigned char>(out[size_t(i)]);
      if (c == 0 || c >= 128) std::abort();
    }
    for (int i = n; i < capacity; ++i) {
      if (out[size_t(i)] != 0) std::abort();
    }
  } else if (n > capacity + int(text.size())) {
    std::abort();
  }
  ztPayloadValues v;
  v.stationName = text;
  v.parValue = "12.5";
  v.time.tm_year = 124;
  v.time.tm_mday = 1;
  char expanded[64];
  std::memset(expanded, 'X', sizeof expanded);
  const int outCap = 1 + data[0] % 63;
  ExpandTemplate(out.data(), n < capacity ? n : capacity, v, expanded, outCap);
  if (std::memchr(expanded, 0, size_t(outCap)) == nullptr) std::abort();
  if (expanded[outCap] != 'X') std::abort();
  return 0;
}
