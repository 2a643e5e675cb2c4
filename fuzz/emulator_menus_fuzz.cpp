// The emulated logger's screens under random key streams on a record the
// input shapes: no step may leave the record with counts, order lists or
// channel references that are unusable as indices, the committed record
// changes only when "Save changes?" is answered "Y", and the line editor and
// the stack stay within their bounds.
#include "emulator/MainMenu.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace ztMenu;
using namespace ztCfg;

namespace {

class Io : public MenuIo {
 public:
  bool EmitText(const char* bytes, int length) override {
    if (length < 0 || (length > 0 && !bytes)) std::abort();
    return true;
  }
  int TakeKey(uint8_t& k) override {
    if (at >= size) return 0;
    k = keys[at++];
    last = k;
    return 1;
  }
  const uint8_t* keys = nullptr;
  size_t size = 0, at = 0;
  uint8_t last = 0;
};

// Makes an order list name distinct slots below max, as the driver's open
// check demands of a file.
void RepairOrder(LoggerConfig& r, int countOff, int orderOff, int max) {
  int count = std::min<int>(r.U16(countOff), max);
  r.SetU16(countOff, uint16_t(count));
  bool seen[256] = {};
  for (int i = 0; i < count; ++i) {
    int s = r.U8(orderOff + i);
    if (s >= max || seen[s]) {
      s = 0;
      while (seen[s]) ++s;
      r.SetU8(orderOff + i, uint8_t(s));
    }
    seen[s] = true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Byte 0: modem and edition; bytes 1-2: how many (offset, offset, value)
  // triples follow to set record bytes; the rest are keys.
  if (size < 3) return 0;
  LoggerConfig committed, working;
  static const char* const editions[] = {"D", "AD", "DS", "ADS"};
  ztCfgFile::NewHeader(committed, data[0] & 1, editions[(data[0] >> 1) & 3], QUuid());
  committed.SetU8(kIdentity, 1);
  size_t triples = std::min<size_t>((size_t(data[1]) | size_t(data[2]) << 8), (size - 3) / 3);
  const uint8_t* p = data + 3;
  for (size_t i = 0; i < triples; ++i, p += 3) {
    int off = kGeneral + (p[0] | p[1] << 8) % (kSize - kGeneral);
    committed.SetU8(off, p[2]);
  }
  RepairOrder(committed, kParamCount, kParamOrder, kMaxParams);
  RepairOrder(committed, kEntryCount, kEntryOrder, kMaxEntries);
  for (int i = 0; i < kMaxChannels; ++i) {
    int ch = Channel(i);
    if (committed.U8(ch + kChState) != 0 && (committed.U8(ch + kChOwner) >= kMaxEntries || committed.U8(ch + kChParam) >= kMaxParams)) {
      committed.SetU8(ch + kChState, 0);
    }
  }
  if (!committed.StructureError().isEmpty()) std::abort();

  Io io;
  io.keys = p;
  io.size = std::min<size_t>(size - 3 - triples * 3, 4000);
  MenuContext c;
  c.Initialise(&io, &working, &committed, ztEmuScreens::MainMenu);
  LoggerConfig before = committed;
  for (size_t steps = 0; steps < 2 * io.size + 2; ++steps) {
    int stateBefore = c.state;
    size_t taken = io.at;
    c.Step();
    bool confirmed = stateBefore == kSaveQuestion && io.at == taken + 1 && (io.last == 'Y' || io.last == 'y');
    if (!(committed == before) && !confirmed) std::abort();
    before = committed;
    if (!working.StructureError().isEmpty() || !committed.StructureError().isEmpty()) std::abort();
    if (c.depth < 0 || c.depth > kMaxDepth) std::abort();
    if (c.cursor < 0 || c.cursor > c.length || c.length > kLineSize - 1 || c.line[c.length] != 0) std::abort();
  }
  return 0;
}
