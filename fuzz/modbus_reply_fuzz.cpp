// The Modbus master's reply parsing from arbitrary slave bytes, RTU and
// ASCII, through every exchange; and the terminal's stored tag lines. The
// first byte picks the framing and the operation.
#include "tools/ModbusMaster.h"
#include "tools/ModbusTags.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace {

// Time moves only through Idle, so response timeouts expire without real waiting.
struct Clock : ztClock {
  qint64 now = 0;
  qint64 NowMs() override { return now; }
};

// Hands out the fuzz bytes as the slave's answer; swallows the requests.
class Replay : public ztDriver {
 public:
  Replay(const uint8_t* d, size_t n) : data_(d), size_(n) { open_ = true; }
  // Once the bytes run out, reads return 0 and the master is left to reach its response timeout.
  int ReadByte(uint8_t& b) override {
    if (pos_ >= size_) return 0;
    b = data_[pos_++];
    return 1;
  }
  bool Write(const uint8_t*, int count) override { return count >= 0; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t op = data[0];
  Replay drv(data + 1, size - 1);
  Clock clock;
  ModBusClass m(drv, (op & 1) != 0, clock);
  m.Idle = [&clock](int ms) {
    // Each wait moves the clock by at least 1 ms, so even a zero-length wait brings the timeout
    // closer.
    clock.now += std::max(ms, 1);
    return true;
  };
  m.ResponseTimeout = 0.02;
  const bool holding = (op & 2) != 0;
  const bool rev = (op & 4) != 0;
  bool ok = true;
  // Bit 0 goes to the master's constructor, bit 1 picks holding registers, bit 2 reverses word
  // order, and bits 3 to 5 pick the operation. For example, op 0x2B (43) gives 43 >> 3 = 5, so
  // ReadBlock with holding set. Values 6 and 7 fall to the tag line case.
  switch ((op >> 3) % 8) {
    case 0: {
      uint16_t w[40];
      ok = m.ReadWords(1, 0, w, 40, holding);
      // A failed read must leave every output word zero.
      if (!ok)
        for (uint16_t v : w)
          if (v) std::abort();
      break;
    }
    case 1: {
      double d[2];
      ok = m.ReadDoubles(1, 100, d, 2, rev, holding);
      if (!ok && (d[0] != 0 || d[1] != 0)) std::abort();
      break;
    }
    case 2: {
      float f = 1;
      int32_t i = 1;
      m.ReadFloats(1, 7, &f, 1, rev, holding);
      ok = m.ReadInts(1, 7, &i, 1, rev, holding);
      if (!ok && i != 0) std::abort();
      break;
    }
    case 3: {
      const uint16_t w = 0x1234;
      ok = m.WriteWords(1, 5, &w, 1);
      break;
    }
    case 4: {
      const double d = 2.5;
      ok = m.WriteDoubles(1, 5, &d, 1, rev);
      break;
    }
    case 5: {
      uint8_t out[70];
      // 0xFFC0 is 65472, so 70 bytes of two-byte registers would run past 65535.
      ok = m.ReadBlock(1, 0xFFC0, out, int(sizeof out), holding);
      break;
    }
    default: {
      // A stored tag line: its reading is stable once written back.
      const QByteArray line(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
      ztModbusTag tag;
      if (ztModbusTags::ParseTagLine(line, 1, tag)) {
        if (tag.address < 0 || tag.address > 65535 || tag.dataType < 0 || tag.dataType >= ztModbusTags::kDataTypes)
          std::abort();
        const QByteArray once = ztModbusTags::TagLine(tag);
        ztModbusTag again;
        if (!ztModbusTags::ParseTagLine(once, 1, again)) std::abort();
        if (ztModbusTags::TagLine(again) != once) std::abort();
      }
      double sent = 0;
      QString why;
      // The data type is taken from op, so every type is tried with the parsed value.
      const int type = op % ztModbusTags::kDataTypes;
      if (ztModbusTags::ValueToWrite(type, tag.value, sent, why) && ztModbusTags::IsInteger(type) && !std::isfinite(sent))
        std::abort();
      return 0;
    }
  }
  // Success must not come with an exception code, and any code must fit in a byte.
  if (ok && m.ExceptionCode != 0) std::abort();
  if (m.ExceptionCode < 0 || m.ExceptionCode > 255) std::abort();
  m.ErrorText();
  return 0;
}
