// Device names and identifiers from the air, as the BLE driver library cleans
// and copies them into the caller's fixed buffers.
#include "bledriver/BleText.h"
#include "bledriver/QtBleKit.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
// Whether s is well-formed UTF-8 without control characters.
bool CleanUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    unsigned c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (n == 0 || i + n > s.size()) return false;
    unsigned cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      unsigned b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || (cp >= 0xD800 && cp <= 0xDFFF) ||
        cp > 0x10FFFF)
      return false;
    i += n;
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  const std::string clean = ztBleText::Clean(in);
  if (!CleanUtf8(clean)) std::abort();
  if (ztBleText::Clean(clean) != clean) std::abort();

  for (size_t bufferSize : {size_t(1), size_t(16), size_t(64)}) {
    char buffer[65];
    std::memset(buffer, '#', sizeof buffer);
    size_t n = ztBleText::CopyOut(clean, buffer, bufferSize);
    if (n > bufferSize - 1 || buffer[n] != '\0' || buffer[bufferSize] != '#') std::abort();
    const std::string copied(buffer, n);
    if (clean.compare(0, n, copied) != 0 || !CleanUtf8(copied)) std::abort();
    // Cut only where the next character would not fit.
    if (n < clean.size() && n + 4 <= bufferSize - 1) std::abort();
  }

  const std::string address = ztQtBleKit::AddressFromId(in);
  if (!address.empty()) {
    if (address.size() != 17) std::abort();
    const std::string id = ztQtBleKit::IdFromAddress(address);
    if (id.size() != 12 || ztQtBleKit::AddressFromId(id) != address) std::abort();
  }
  return 0;
}
