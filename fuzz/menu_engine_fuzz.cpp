// The menu engine under random key streams on a record made from the input:
// the line editor stays within its buffer, the stack within its depth, and
// the committed record changes only when "Save changes?" is answered "Y".
#include "emulator/MenuEngine.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace ztMenu;

namespace {

// Hands out the fuzz keys one per call and returns 0 once they run out. It keeps the last key it
// gave so the step loop can tell which key answered the save question. Each emitted length is
// counted, and a negative length or a null pointer with a nonzero length aborts.
class Io : public MenuIo {
 public:
  bool EmitText(const char* bytes, int length) override {
    if (length < 0 || (length > 0 && !bytes)) std::abort();
    emitted += length;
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
  long emitted = 0;
  uint8_t last = 0;
};

// Declared ahead because Edit pushes Inner before Inner's body appears.
void Inner(MenuContext& c, int level);

// Edits inside the top level's block, wherever that lies.
void Edit(MenuContext& c, int level) {
  int s = c.Dispatch(level, [](MenuContext& c, int) {
    c.Emit(Format("\fEdit %d\r\n>", c.depth));
    c.state = kMenuKey;
  });
  MenuLevel& t = c.Top();
  LoggerConfig& w = c.Working();
  // The key taken modulo the block size picks a byte inside the block, and the max with 1 keeps a
  // zero-size block from dividing by zero. For example, blockOffset 100, blockSize 16 and key 'A'
  // (65) give 65 % 16 = 1, so the byte at 101.
  int at = t.blockOffset + (c.key % std::max<int>(1, t.blockSize));
  switch (s) {
    case kMenuKey:
      switch (c.key) {
        case '0': c.ExitLevel(); break;
        // Cases 1 to 4 start line input with their own return states 1025 to 1027, which come back
        // in s once the line is finished. '3' and '4' both land in 1027, so integer and decimal
        // text both go through ParseNumber.
        case '1': c.StartLineInput(w.Text(t.blockOffset, std::min<int>(32, t.blockSize)), 32, kLineText, 1025); break;
        case '2': c.StartLineInput(IntervalText(w.U32(t.blockOffset), 0, false), 10, kLineTime, 1026); break;
        case '3': c.StartLineInput("-12", 0, kLineInteger, 1027); break;
        case '4': c.StartLineInput(Fixed(w.F32(t.blockOffset), 3), 0, kLineDecimal, 1027); break;
        case '5': c.Push(Inner, t.blockOffset, t.blockSize, false); break;
        case '6': c.PressAnyKey(kRedraw); break;
        case '7': c.AskRemove(); break;
        case '8': c.Push(Edit, ztCfg::kGeneral, ztCfg::kGeneralSize, true); break;
        case '9': c.Push(Edit, ztCfg::kParameters, ztCfg::kParametersSize, true); break;
        case 'C':
          // Writes the previous key into a channel chosen by that same key, in the working record
          // only, and flags the channels as changed.
          w.SetU8(ztCfg::Channel(c.previousKey % ztCfg::kMaxChannels), c.previousKey);
          c.channelsChanged = true;
          break;
        case 'R': c.Replace(Edit); break;
        // Any other key writes the previous key into the working record at `at`. This is how
        // random keys reach record bytes without touching the committed record.
        default: w.SetU8(at, uint8_t(c.previousKey)); break;
      }
      break;
    case kSaveQuestion: c.AnswerSaveQuestion(); break;
    case kRemoveQuestion:
      if (c.key == 'Y') {
        w.SetU8(t.blockOffset, 0);
        c.Pop();
      } else if (c.key == 'N') {
        c.state = kRedraw;
      }
      break;
    case 1025:
      w.SetText(t.blockOffset, std::min<int>(32, t.blockSize), c.Line());
      c.state = kRedraw;
      break;
    case 1026:
      // The size check keeps the four-byte write inside the level's block.
      if (t.blockSize >= 4) w.SetU32(t.blockOffset, ParseTime(c.Line(), 1000, 0, 86400000));
      c.state = kRedraw;
      break;
    case 1027:
      if (t.blockSize >= 4) w.SetF32(t.blockOffset, float(ParseNumber(c.Line(), 0, -1e9, 1e9)));
      c.state = kRedraw;
      break;
  }
}

void Inner(MenuContext& c, int level) {
  int s = c.Dispatch(level, [](MenuContext& c, int) {
    c.Emit("\fInner\r\n>");
    c.state = kMenuKey;
  });
  if (s == kMenuKey && c.key == 'V') c.Top().requiredVersion = uint8_t(c.previousKey);
  if (s == kMenuKey && c.key == '0') c.ExitLevel();
  if (s == kMenuKey && c.key == '5') c.Push(Inner, c.Top().blockOffset, c.Top().blockSize, false);
  if (s == kMenuKey && c.key == 'X') c.Working().SetU8(c.Top().blockOffset, c.previousKey);
}

void Root(MenuContext& c, int level) {
  int s = c.Dispatch(level, [](MenuContext& c, int) {
    c.Emit("\fRoot\r\n>");
    c.state = kMenuKey;
  });
  if (s == kMenuKey && c.key == 'E') c.Push(Edit, ztCfg::kGeneral, ztCfg::kGeneralSize, true);
  if (s == kMenuKey && c.key == 'W') c.Push(Edit, 0, ztCfg::kSize, true);
  if (s == kMenuKey && c.key == 'H') c.Push(Edit, ztCfg::kEntries, ztCfg::kEntriesSize, true);
  if (s == kSaveQuestion) c.AnswerSaveQuestion();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // First byte: how much of the input seeds the record; the rest are keys.
  if (size < 1) return 0;
  // The first byte times 16 is how many following bytes seed the record, capped by what is there.
  // For example, data[0] = 3 with 100 bytes in all gives 48 record bytes and 51 keys.
  size_t seed = std::min<size_t>(size - 1, size_t(data[0]) * 16);
  LoggerConfig committed, working;
  committed.SetBytes(QByteArray(reinterpret_cast<const char*>(data + 1), qsizetype(seed)));
  Io io;
  io.keys = data + 1 + seed;
  io.size = std::min<size_t>(size - 1 - seed, 20000);
  MenuContext c;
  c.Initialise(&io, &working, &committed, Root);
  // Initialise must start the working record as an equal copy of the committed one.
  if (!(working == committed)) std::abort();
  LoggerConfig before = committed;
  for (size_t steps = 0; steps < io.size + 2; ++steps) {
    int stateBefore = c.state;
    bool modifiedBefore = c.modified;
    size_t taken = io.at;
    c.Step();
    // The answer clears the input area, so the key is the one the io handed out.
    bool confirmed = stateBefore == kSaveQuestion && io.at == taken + 1 && (io.last == 'Y' || io.last == 'y');
    // The committed record may differ from the previous step only on the step that took a "Y" or
    // "y" at the save question.
    if (!(committed == before) && !confirmed) std::abort();
    // The modified flag may turn on only on that same confirmed step.
    if (c.modified && !modifiedBefore && !confirmed) std::abort();
    before = committed;
    if (c.depth < 0 || c.depth > kMaxDepth) std::abort();
    if (c.cursor < 0 || c.cursor > c.length || c.length > kLineSize - 1 || c.line[c.length] != 0) std::abort();
    // A nonempty line must hold no NUL before its length.
    if (c.length > 0 && std::strlen(c.line) != size_t(c.length)) std::abort();
  }
  return 0;
}
