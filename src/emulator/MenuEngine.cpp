/*
 * Holds the helpers that screens use to parse and format typed values, and the MenuContext that
 * runs the menu one key per step. Each handler's Dispatch forwards to the next level's handler
 * until it reaches the top level. The top level redraws when due, takes a key and passes it
 * through the line editor. A level with a committed copy owns a block that AnswerSaveQuestion
 * commits or restores.
 */
#include "emulator/MenuEngine.h"

#include <QList>

#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

using namespace ztMenu;

namespace ztMenu {

int RowOfKey(uint8_t key) {
  if (key >= '1' && key <= '9') return key - '1';
  if (key >= 'A' && key <= 'G') return key - 'A' + 9;
  if (key >= 'a' && key <= 'g') return key - 'a' + 9;
  return -1;
}

char KeyOfRow(int row) {
  if (row >= 0 && row <= 8) return char('1' + row);
  if (row >= 9 && row <= 15) return char('A' + row - 9);
  return '-';
}

namespace {

// Leading decimal number in the C locale; false when there is none, or, with
// whole set, when anything but blanks follows it.
bool ReadDouble(const QByteArray& text, double& out, bool whole = false) {
  QByteArray t = text;
  // std::from_chars accepts no comma, leading blank or '+', so these are dealt with before the
  // call; it does read exponents, "inf" and "nan", and NaN is refused at the end.
  t.replace(',', '.');
  const char* p = t.constData();
  const char* end = p + t.size();
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  if (p < end && *p == '+') ++p;
  auto r = std::from_chars(p, end, out, std::chars_format::general);
  // With whole set, trailing text other than blanks fails the read, so ParseNumber gives low for
  // "12abc"; text with no number skips this check and fails at the end.
  if (whole && r.ec != std::errc::invalid_argument) {
    const char* q = r.ptr;
    while (q < end && (*q == ' ' || *q == '\t')) ++q;
    if (q != end) return false;
  }
  if (r.ec == std::errc::result_out_of_range) {
    // A magnitude beyond double: huge when a non-zero digit comes before the point.
    bool neg = p < end && *p == '-';
    bool big = false;
    for (const char* q = p; q < end && *q != '.'; ++q) {
      if (*q >= '1' && *q <= '9') {
        big = true;
        break;
      }
    }
    out = big ? (neg ? -HUGE_VAL : HUGE_VAL) : 0.0;
    return true;
  }
  return r.ec == std::errc() && !std::isnan(out);
}

// Leading whole number, saturated to the 64-bit range; 0 when there is none.
int64_t ReadInt64(const QByteArray& text) {
  // No blank skipping and no '+': " 5" and "+5" read as 0, "07" reads as 7, and twenty nines read
  // as INT64_MAX.
  const char* p = text.constData();
  const char* end = p + text.size();
  int64_t v = 0;
  auto r = std::from_chars(p, end, v);
  if (r.ec == std::errc::result_out_of_range) {
    return (p < end && *p == '-') ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return r.ec == std::errc() ? v : 0;
}

}  // namespace

double ParseNumber(const QByteArray& text, double def, double low, double high) {
  if (text.isEmpty()) return def;
  double v = 0;
  // Example with def 2 and limits 0..6: "1,5" gives 1.5, "" gives 2, "-3" and "x" give 0, "9"
  // gives 6.
  if (!ReadDouble(text, v, true) || v < low) return low;
  if (v > high) return high;
  return v;
}

uint32_t ParseTime(const QByteArray& text, uint32_t def, uint32_t low, uint32_t high) {
  if (text.isEmpty()) return def;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t ms = 0;
  if (text.contains(':')) {
    // Example: "1:30" gives (3600 + 1800) * 1000 = 5,400,000 ms, and "0:75:10" reads 75 as 59 and
    // gives 3,550,000; a missing part counts as 0.
    QList<QByteArray> parts = text.split(':');
    int64_t h = ReadInt64(parts[0]);
    auto minsec = [&](int i) -> int64_t {
      if (parts.size() <= i) return 0;
      int64_t v = ReadInt64(parts[i]);
      return (v < 0 || v > 59) ? 59 : v;
    };
    // secs is at most 3599, and h is compared with the largest value for which (h * 3600 + secs) *
    // 1000 fits in int64, so the product below cannot overflow.
    int64_t secs = minsec(1) * 60 + minsec(2);
    // Hours beyond what 64 bits of milliseconds hold saturate instead of wrapping.
    if (h > (kMax / 1000 - secs) / 3600) {
      ms = kMax;
    } else if (h < -(kMax / 1000 / 3600)) {
      ms = -kMax;
    } else {
      ms = (h * 3600 + secs) * 1000;
    }
  } else {
    double secs = 0;
    // Without ':' the text is decimal seconds, read without the whole check: "1.5" gives 1500 ms,
    // "0.0009" truncates to 0 and unreadable text gives 0.
    if (!ReadDouble(text, secs)) secs = 0;
    double v = std::trunc(secs * 1000.0);
    if (v >= 9.2e18) {
      ms = kMax;
    } else if (v <= -9.2e18) {
      ms = -kMax;
    } else {
      ms = int64_t(v);
    }
  }
  if (ms < int64_t(low)) return low;
  if (ms > int64_t(high)) return high;
  return uint32_t(ms);
}

QByteArray IntervalText(uint32_t ms, int kind, bool disabled) {
  if (disabled) return "Disabled";
  if (ms == 0) {
    if (kind == 0) return "00:00:00";
    if (kind == 16) return "Data log interval";
    return "Not used";
  }
  // Hours do not wrap at 24: 90,000,000 ms gives "25:00:00" and the largest uint32 gives
  // "1193:02:47".
  uint32_t rest = (ms / 1000) % 3600;
  return Format("%02u:%02u:%02u", unsigned(ms / 3600000), unsigned(rest / 60), unsigned(rest % 60));
}

void MoveInList(uint8_t* list, int size, int from, int to) {
  if (!list || from < 0 || to < 0 || from >= size || to >= size || from == to) return;
  // Example with {a,b,c,d}: from 0 to 2 gives {b,c,a,d}; from 3 to 1 gives {a,d,b,c}.
  uint8_t v = list[from];
  if (from < to) {
    std::memmove(list + from, list + from + 1, size_t(to - from));
  } else {
    std::memmove(list + to + 1, list + to, size_t(from - to));
  }
  list[to] = v;
}

QByteArray Format(const char* fmt, ...) {
  char small[256];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) return QByteArray();
  // vsnprintf returns the full length even when it truncated, so a text of 256 bytes or more is
  // formatted again into a buffer of that size, with a fresh va_start because the first pass used
  // up ap.
  if (size_t(n) < sizeof small) return QByteArray(small, n);
  QByteArray big(n + 1, '\0');
  va_start(ap, fmt);
  std::vsnprintf(big.data(), size_t(n) + 1, fmt, ap);
  va_end(ap);
  big.resize(n);
  return big;
}

QByteArray Fixed(double value, int decimals) {
  char buf[400];  // the longest double in fixed notation with 9 decimals
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, std::clamp(decimals, 0, 9));
  if (r.ec != std::errc()) return QByteArray();
  return QByteArray(buf, r.ptr - buf);
}

}  // namespace ztMenu

void MenuContext::Initialise(MenuIo* io_, LoggerConfig* working_, LoggerConfig* committed_, MenuHandler root_) {
  *this = MenuContext();
  io = io_;
  working = working_;
  committed = committed_;
  root = root_;
  if (working && committed) *working = *committed;
  levels[0].hasCommitted = true;
  levels[0].blockOffset = 0;
  levels[0].blockSize = ztCfg::kSize;
  state = kRedraw;
  modified = false;
}

void MenuContext::Step() {
  if (root && working && committed) root(*this, 0);
}

void MenuContext::ClearInputArea() {
  state = 0;
  key = 0;
  previousKey = 0;
  resumeState = 0;
  cursor = 0;
  length = 0;
  maximum = 0;
  std::memset(line, 0, sizeof line);
}

bool MenuContext::Emit(const QByteArray& text) {
  if (!io) return false;
  // Texts are zero-terminated pieces: nothing after a zero byte goes out.
  int n = int(strnlen(text.constData(), size_t(text.size())));
  return io->EmitText(text.constData(), n);
}

int MenuContext::Dispatch(int level, MenuHandler drawer) {
  // Levels below the top only forward: handlers[level] holds the handler of level + 1, and 0 is
  // returned so the forwarding handler does nothing this step.
  if (level < depth) {
    MenuHandler h = handlers[size_t(std::clamp(level, 0, kMaxDepth - 1))];
    if (h) h(*this, level + 1);
    return 0;
  }
  // The drawer runs whether or not a key is waiting; it sets state to kMenuKey, so it runs once
  // per redraw.
  if (state == kRedraw && drawer) drawer(*this, level);
  uint8_t k = 0;
  if (!io || io->TakeKey(k) != 1) return 0;
  previousKey = key;
  key = k;
  LineEditor();
  // After Enter in line input this is already the resume state, so the handler stores Line() in
  // the same step as the Enter key.
  return state;
}

void MenuContext::LineEditor() {
  // Without the 0x200 bit, as in kMenuKey 257 or kSaveQuestion 258, letters are upper-cased, so
  // handlers only need to test 'Y', 'N' and 'A'..'G'.
  if (!(state & kLineBit)) {
    if (key >= 'a' && key <= 'z') key = uint8_t(key - 'a' + 'A');
    return;
  }
  // kAnyKey 520 carries the line bit, so in that state any key resumes, not only Enter.
  if (key == 13 || state == kAnyKey) {
    state = resumeState;
    return;
  }
  if (key == '[') return;
  if (previousKey == '[' && key == 'D') {
    if (cursor > 0) {
      Emit("\b");
      --cursor;
    }
    return;
  }
  if (previousKey == '[' && key == 'C') {
    if (cursor < length) {
      Emit(QByteArray(1, line[cursor]));
      ++cursor;
    }
    return;
  }
  // Example: "abc" with the cursor at 1 becomes "bc" with the cursor at 0, and "\bbc \b\b\b" is
  // emitted to repaint the tail, blank the freed column and step back.
  if (key == 8 && cursor > 0) {
    std::memmove(line + cursor - 1, line + cursor, size_t(length - cursor));
    --cursor;
    --length;
    line[length] = 0;
    QByteArray rest(line + cursor, length - cursor);
    Emit("\b" + rest + " " + QByteArray(rest.size() + 1, '\b'));
    return;
  }
  if (key < 32 || key > 126) return;
  bool digit = key >= '0' && key <= '9';
  bool ok = false;
  switch (state) {
    case kLineText: ok = true; break;
    case kLineInteger: ok = digit || key == '-'; break;
    case kLineDecimal: ok = digit || key == '-' || key == '.'; break;
    case kLineTime: ok = digit || key == ':' || key == '.'; break;
    default: ok = false; break;
  }
  if (!ok) return;
  if (length >= kLineSize - 1 || (maximum > 0 && length >= maximum)) return;
  QByteArray out(1, char(key));
  // Inserting mid-line: "ac" with the cursor at 1 and key 'b' emits "bc\b", which leaves the
  // terminal cursor after the b.
  if (cursor < length) {
    std::memmove(line + cursor + 1, line + cursor, size_t(length - cursor));
    out += QByteArray(line + cursor + 1, length - cursor);
    out += QByteArray(length - cursor, '\b');
  }
  line[cursor] = char(key);
  ++cursor;
  ++length;
  line[length] = 0;
  Emit(out);
}

bool MenuContext::Push(MenuHandler handler, int offset, int size, bool withCommitted) {
  if (depth >= kMaxDepth || !working || !committed) return false;
  if (offset < 0 || size <= 0 || offset > ztCfg::kSize - size) return false;
  // Entry depth, taken before the increment, belongs to the new level depth + 1, as Dispatch
  // expects.
  handlers[size_t(depth)] = handler;
  ++depth;
  if (withCommitted) std::memcpy(working->Data() + offset, committed->Data() + offset, size_t(size));
  MenuLevel& l = levels[size_t(depth)];
  l = MenuLevel();
  l.hasCommitted = withCommitted;
  l.blockOffset = offset;
  l.blockSize = int16_t(size);
  ClearInputArea();
  state = kRedraw;
  return true;
}

void MenuContext::Replace(MenuHandler handler) {
  if (depth == 0) {
    root = handler;
  } else {
    handlers[size_t(depth - 1)] = handler;
  }
  ClearInputArea();
  state = kRedraw;
}

void MenuContext::Pop() {
  if (depth > 0) --depth;
  ClearInputArea();
  state = kRedraw;
}

bool MenuContext::BlockChanged(const MenuLevel& l) const {
  return std::memcmp(working->Data() + l.blockOffset, committed->Data() + l.blockOffset, size_t(l.blockSize)) != 0;
}

void MenuContext::ExitLevel() {
  ClearInputArea();
  MenuLevel& l = Top();
  if (l.hasCommitted) {
    // channelsChanged brings the whole channel table into the question, because AnswerSaveQuestion
    // copies it separately from the block.
    if (channelsChanged || BlockChanged(l)) {
      Emit("\r\nSave changes?\r\nChoose yes/no >");
      state = kSaveQuestion;
    } else {
      Pop();
    }
  } else if (depth > 0) {
    // A level without a committed copy leaves its edits in working and passes its required version
    // to the parent, which keeps the larger of the two.
    MenuLevel& parent = levels[size_t(depth - 1)];
    parent.requiredVersion = std::max(parent.requiredVersion, l.requiredVersion);
    Pop();
  } else {
    state = kRedraw;
  }
}

void MenuContext::CopyChunked(uint8_t* dst, const uint8_t* src, int size) {
  // Chunk by chunk, writing only what differs.
  for (int at = 0; at < size; at += 2048) {
    size_t n = size_t(std::min(2048, size - at));
    if (std::memcmp(dst + at, src + at, n) != 0) std::memcpy(dst + at, src + at, n);
  }
}

void MenuContext::AnswerSaveQuestion() {
  MenuLevel& l = Top();
  uint8_t* w = working->Data();
  uint8_t* c = committed->Data();
  // Keys arrive upper-cased here; any key but N or Y keeps state at kSaveQuestion, and the
  // question waits without being shown again.
  if (key == 'N') {
    if (l.hasCommitted) {
      if (channelsChanged) std::memcpy(w + ztCfg::kChannels, c + ztCfg::kChannels, ztCfg::kChannelsSize);
      std::memcpy(w + l.blockOffset, c + l.blockOffset, size_t(l.blockSize));
    }
    channelsChanged = false;
    Pop();
  } else if (key == 'Y') {
    if (l.hasCommitted) {
      // The version byte only rises, and both records get it so they stay equal there.
      if (committed->Version() < l.requiredVersion) {
        committed->SetU8(ztCfg::kVersion, l.requiredVersion);
        working->SetU8(ztCfg::kVersion, l.requiredVersion);
      }
      if (channelsChanged) CopyChunked(c + ztCfg::kChannels, w + ztCfg::kChannels, ztCfg::kChannelsSize);
      CopyChunked(c + l.blockOffset, w + l.blockOffset, l.blockSize);
      channelsChanged = false;
      modified = true;
    }
    Pop();
  }
}

void MenuContext::PressAnyKey(int resume) {
  Emit("\r\nPress any key to continue! >");
  std::memset(line, 0, sizeof line);
  cursor = 0;
  length = 0;
  state = kAnyKey;
  resumeState = int16_t(resume);
}

void MenuContext::AskRemove() {
  Emit("\r\nReally want to remove?\r\nChoose yes/no >");
  state = kRemoveQuestion;
}

void MenuContext::StartLineInput(const QByteArray& initial, int maxSize, int inputState, int resume) {
  std::memset(line, 0, sizeof line);
  int n = int(std::min<size_t>(strnlen(initial.constData(), size_t(initial.size())), kLineSize - 1));
  std::memcpy(line, initial.constData(), size_t(n));
  cursor = int16_t(n);
  length = int16_t(n);
  // maxSize 16 allows 15 characters, matching SetText's width - 1; maxSize 0 gives -1, which
  // LineEditor treats as no limit.
  maximum = int16_t(maxSize - 1);
  state = int16_t(inputState);
  resumeState = int16_t(resume);
  if (n > 0) Emit(QByteArray(line, n));
}
