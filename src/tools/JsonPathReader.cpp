/*
 * Reads values out of JSON text without building a tree, by scanning bytes of a stream that is
 * either an in-memory buffer or a file read through one aligned 64 KiB window. Every scan counts
 * object and array depth and skips string contents with the same backslash rule, so only commas,
 * colons and brackets at the wanted depth count. JsonFindKey, JsonFindItem and JsonFindPath narrow
 * a byte span (start, length) to the span of one value, and JsonFindPath chains them over path
 * segments such as "a/b[2]/c". JsonReadValue copies such a span out as text, JsonGetInt and
 * JsonGetString combine both steps, and ztJsonItemWalker yields one array's items in turn.
 */
#include "tools/JsonPathReader.h"

#include <cstring>
#include <limits>

namespace {

// Fill reads blocks of this size aligned to multiples of it, so one read serves every position
// inside the same block.
constexpr uint64_t kWindow = 64 * 1024;

// The escape rule every scan shares: a backslash after a backslash is
// forgotten, so a quote after an escaped backslash still closes a string.
inline int NextPrev(int prev, int c) { return (c == '\\' && prev == '\\') ? 0 : c; }

// Leading blanks, an optional sign, then digits up to the first other
// character; no digits give 0. Saturates instead of overflowing.
int64_t DecimalPrefix(const char* s) {
  while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
  bool neg = false;
  // The sign is taken before the digits, so "  -12abc" gives -12 and "-" alone gives 0.
  if (*s == '+' || *s == '-') neg = *s++ == '-';
  int64_t v = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    // Once v exceeds (max - 9) / 10 one more digit could overflow, so v sticks at the int64
    // maximum; a negative overflow gives minus that maximum.
    v = v > (std::numeric_limits<int64_t>::max() - 9) / 10 ? std::numeric_limits<int64_t>::max()
                                                            : v * 10 + (*s - '0');
  }
  return neg ? -v : v;
}

}  // namespace

// The window buffer is allocated once at kWindow bytes; this constructor does not read the file.
ztJsonStream::ztJsonStream(std::FILE* file) : file_(file), buf_(kWindow) {}

// The whole buffer is the window from offset 0, and Fill refuses memory streams, so every byte is
// reached without reading.
ztJsonStream::ztJsonStream(QByteArray data) : mem_(std::move(data)), isMem_(true) {
  win_ = mem_.constData();
  winStart_ = 0;
  winLen_ = uint64_t(mem_.size());
}

uint64_t ztJsonStream::Size() {
  if (isMem_) return uint64_t(mem_.size());
  // The file offset is left at the end; Fill seeks before every read, so this does not disturb
  // later reads. 0 means no file or a failed seek.
  if (!file_ || fseeko(file_, 0, SEEK_END) != 0) return 0;
  off_t end = ftello(file_);
  return end < 0 ? 0 : uint64_t(end);
}

// For pos 70000 the block starts at 65536 and the byte comes from offset 4464 of the window,
// returned as 0 to 255.
int ztJsonStream::Fill(uint64_t pos) {
  if (isMem_ || !file_ || pos > uint64_t(std::numeric_limits<off_t>::max())) return -1;
  uint64_t start = pos - pos % kWindow;
  if (fseeko(file_, off_t(start), SEEK_SET) != 0) return -1;
  size_t got = std::fread(buf_.data(), 1, buf_.size(), file_);
  win_ = buf_.data();
  winStart_ = start;
  winLen_ = got;
  // A short read near the end of the file leaves fewer bytes than kWindow; a pos beyond them gives
  // -1 though the window was already replaced.
  if (pos - start >= got) return -1;
  return uint8_t(win_[size_t(pos - start)]);
}

// Returns 9 without a stream and 1 beyond the int64 range; nothing is read, so a position past the
// end is accepted here.
int JsonSeek(ztJsonStream* s, uint64_t position) {
  if (!s) return 9;
  if (position > uint64_t(std::numeric_limits<int64_t>::max())) return 1;
  s->pos = position;
  return 0;
}

int JsonReadBytes(ztJsonStream* s, char* buffer, uint64_t count, uint64_t* countRead) {
  if (countRead) *countRead = 0;
  if (!s) return 9;
  uint64_t n = 0;
  // Reading starts at s->pos and advances it per byte, stopping at the first unreadable byte; a
  // short read returns 1 with countRead telling how many arrived.
  for (; n < count; ++n) {
    int c = s->At(s->pos);
    if (c < 0) break;
    buffer[n] = char(c);
    ++s->pos;
  }
  if (countRead) *countRead = n;
  return n == count ? 0 : 1;
}

// For "[10, 20]" and index 1, the comma at 3 makes item 4 and the "]" at 7 returns 3, the span "
// 20" with its blank. An index past the last item, "[]" with index 0, or an unreadable byte all
// give 0.
uint64_t JsonFindItem(ztJsonStream* s, uint64_t start, uint64_t length, uint64_t index, uint64_t* itemStart) {
  uint64_t item = 0;
  if (itemStart) *itemStart = 0;
  if (!s || JsonSeek(s, start) != 0) return 0;
  uint64_t counter = 0;
  int prev = 0;
  bool inString = false;
  int64_t od = 0, ad = 0;
  const uint64_t end = start + length;
  for (uint64_t p = start; p < end; ++p) {
    int c = s->At(p);
    if (c < 0) return 0;
    if (inString) {
      // Inside a string only an unescaped quote matters; brackets and commas there are ignored.
      if (c == '"' && prev != '\\') inString = false;
    } else {
      switch (c) {
        case '"':
          if (prev != '\\') inString = true;
          break;
        case '{': ++od; break;
        case '}': --od; break;
        case '[':
          // Item 0 starts just after the "[" that opens depth 1; later items start after each
          // top-level comma.
          if (++ad == 1 && index == 0) {
            item = p + 1;
            if (itemStart) *itemStart = item;
          }
          break;
        case ']':
          // Closing the array ends the last item; if fewer items than index + 1 were seen the
          // result is 0.
          if (--ad == 0 && od == 0) return counter == index ? p - item : 0;
          break;
        case ',':
          if (ad == 1 && od == 0) {
            if (counter == index) return p - item;
            ++counter;
            item = p + 1;
            if (itemStart) *itemStart = item;
          }
          break;
        default: break;
      }
    }
    prev = NextPrev(prev, c);
  }
  return 0;
}

namespace {

// The key scan's state for one key.
struct KeyState {
  // found: a key string matched; colon: its ":" was seen and valueStart set; done: already passed
  // to finish.
  bool found = false;
  bool colon = false;
  bool done = false;
  uint64_t valueStart = 0;
};

// The shared scan of JsonFindKey and JsonFindKeys. match(text, len) is asked
// at each string that could be a key and says which waiting keys it names;
// finish(k, start, length) receives each result. Stops when want reaches 0.
template <class Match, class Finish>
void ScanKeys(ztJsonStream* s, uint64_t start, uint64_t length, std::vector<KeyState>& st, size_t maxKey,
              Match match, Finish finish) {
  // want counts keys not yet reported, so the scan stops once every key has been finished.
  size_t want = st.size();
  size_t active = 0;  // found and not yet finished
  int prev = 0;
  int lastSig = 0;  // last byte above 0x20
  bool inString = false, valuePos = false;
  int64_t od = 0, ad = 0;
  char text[256];
  size_t textLen = 0;
  bool textOver = false;
  const uint64_t end = start + length;
  for (uint64_t p = start; p < end && want > 0; ++p) {
    int c = s->At(p);
    if (c < 0) break;
    if (inString) {
      if (c == '"' && prev != '\\') {
        inString = false;
        // Only strings in the scanned object itself (depth 0 or 1), not in value position and not
        // longer than the buffer, are offered to match.
        if (!valuePos && !textOver && od + ad <= 1) {
          match(text, textLen, active);
        }
      } else if (!textOver) {
        // A string longer than maxKey cannot equal any waiting key, so textOver drops it.
        if (textLen < maxKey && textLen < sizeof text) {
          text[textLen++] = char(c);
        } else {
          textOver = true;
        }
      }
    } else {
      switch (c) {
        case '"':
          if (prev != '\\') {
            inString = true;
            valuePos = lastSig == ':';
            textLen = 0;
            textOver = false;
          }
          break;
        case ':':
          // The first ":" after a matched key starts its value just after the colon, so the value
          // span keeps any leading blanks.
          if (active) {
            for (KeyState& k : st) {
              if (k.found && !k.colon && !k.done) {
                k.colon = true;
                k.valueStart = p + 1;
              }
            }
          }
          break;
        case '{': ++od; break;
        case '[': ++ad; break;
        case '}':
        case ']':
        case ',': {
          if (c == '}') --od;
          if (c == ']') --ad;
          int64_t depth = od + ad;
          if (active && depth <= 1) {
            for (size_t i = 0; i < st.size(); ++i) {
              KeyState& k = st[i];
              if (!k.found || k.done) continue;
              k.done = true;
              --active;
              --want;
              uint64_t len = 0;
              // In {"a":{"b":1},"c":2} the inner "}" leaves depth 1, so "a" gets {"b":1} with its
              // brace; the outer "}" leaves depth 0, so "c" gets 2 without it.
              if (k.colon) len = (c != ',' && depth == 1) ? p + 1 - k.valueStart : p - k.valueStart;
              finish(i, k.colon ? k.valueStart : 0, len);
            }
          }
          break;
        }
        default: break;
      }
    }
    // Blanks and control bytes do not change lastSig, so a string after ": " still counts as a
    // value.
    if (c > 0x20) lastSig = c;
    prev = NextPrev(prev, c);
  }
}

}  // namespace

uint64_t JsonFindKey(ztJsonStream* s, uint64_t start, uint64_t length, const char* key, uint64_t keyLength,
                     uint64_t* valueStart) {
  if (valueStart) *valueStart = 0;
  if (!s || !key || JsonSeek(s, start) != 0) return 0;
  // A key longer than any string we compare can never match.
  if (keyLength > 255) return 0;
  std::vector<KeyState> st(1);
  uint64_t result = 0;
  ScanKeys(
      s, start, length, st, size_t(keyLength),
      [&](const char* text, size_t len, size_t& active) {
        // Only the first matching string counts; found stays set, so later duplicates are ignored.
        // A key with no ":" finishes with start and length 0.
        if (!st[0].found && len == keyLength && std::memcmp(text, key, len) == 0) {
          st[0].found = true;
          ++active;
        }
      },
      [&](size_t, uint64_t vs, uint64_t len) {
        if (valueStart) *valueStart = vs;
        result = len;
      });
  return result;
}

void JsonFindKeys(ztJsonStream* s, uint64_t start, uint64_t length, const std::vector<QByteArray>& keys,
                  std::vector<ztJsonKeyHit>& hits) {
  // Hits are reset first, so keys never found stay at start 0, length 0.
  hits.assign(keys.size(), ztJsonKeyHit{});
  if (!s || keys.empty()) return;
  size_t maxKey = 0;
  for (const QByteArray& k : keys) maxKey = std::max(maxKey, size_t(k.size()));
  std::vector<KeyState> st(keys.size());
  // Keys longer than the compare buffer are never found; mark them finished.
  size_t unsearchable = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].size() > 255) {
      // Marked found and done, these keys are skipped by match and never passed to finish.
      st[i].found = st[i].done = true;
      ++unsearchable;
    }
  }
  if (unsearchable == keys.size()) return;
  ScanKeys(
      s, start, length, st, std::min<size_t>(maxKey, 255),
      [&](const char* text, size_t len, size_t& active) {
        for (size_t i = 0; i < keys.size(); ++i) {
          if (st[i].found || size_t(keys[i].size()) != len) continue;
          if (std::memcmp(text, keys[i].constData(), len) == 0) {
            st[i].found = true;
            ++active;
          }
        }
      },
      [&](size_t i, uint64_t vs, uint64_t len) { hits[i] = ztJsonKeyHit{vs, len}; });
}

// Segments end at "/" or "["; after "[" the segment is an index closed by "]". For "a/b[1]", "a"
// and "b" are found as keys and the final character parses index 1 from "1]".
uint64_t JsonFindPath(ztJsonStream* s, uint64_t start, uint64_t length, const char* path, uint64_t* valueStart) {
  if (valueStart) *valueStart = 0;
  if (!s || !path) return 0;
  const size_t n = std::strlen(path);
  if (n == 0) return 0;
  uint64_t curStart = start, curLen = length;
  size_t seg = 0;
  bool indexMode = false;
  auto item = [&](size_t from, uint64_t* out) -> uint64_t {
    int64_t idx = DecimalPrefix(path + from);
    if (idx < 0) {
      if (out) *out = 0;
      return 0;
    }
    return JsonFindItem(s, curStart, curLen, uint64_t(idx), out);
  };
  for (size_t i = 0; i < n; ++i) {
    // A failed lookup yields length 0 and ends the walk with 0.
    if (curLen == 0) return 0;
    char ch = path[i];
    // The last character closes the last segment; in index mode DecimalPrefix stops at the "]".
    if (i == n - 1) {
      if (indexMode) return item(seg, valueStart);
      return JsonFindKey(s, curStart, curLen, path + seg, i - seg + 1, valueStart);
    }
    if (ch == '/' || ch == '[') {
      if (i > seg) {
        uint64_t ns = 0;
        curLen = JsonFindKey(s, curStart, curLen, path + seg, i - seg, &ns);
        curStart = ns;
      }
      indexMode = ch == '[';
      seg = i + 1;
    } else if (ch == ']') {
      uint64_t ns = 0;
      curLen = item(seg, &ns);
      curStart = ns;
      indexMode = false;
      seg = i + 1;
    }
  }
  return 0;
}

int JsonReadValue(ztJsonStream* s, uint64_t valueStart, uint64_t valueLength, char* buffer, uint64_t capacity) {
  if (buffer && capacity) std::memset(buffer, 0, size_t(capacity));
  // An empty span reads as empty text, returning 0, or 9 without a stream.
  if (valueLength == 0) return s ? 0 : 9;
  int r = JsonSeek(s, valueStart);
  if (r != 0) return r;
  // The buffer was zeroed and receives at most capacity - 1 bytes, so it always ends in a zero
  // byte.
  uint64_t taken = 0;  // bytes the value holds, also those dropped over capacity
  bool quoted = false;
  int prev = 0;
  auto store = [&](int c) {
    if (buffer && capacity && taken < capacity - 1) buffer[taken] = char(c);
    ++taken;
  };
  const uint64_t end = valueStart + valueLength;
  for (uint64_t p = valueStart; p < end; ++p) {
    int c = s->At(p);
    if (c < 0) return 1;
    // Leading blanks are skipped even just inside the opening quote.
    if (taken == 0 && c <= 0x20) {
      // leading blanks, also right after an opening quote
    } else if (taken == 0 && !quoted && c == '"') {
      quoted = true;
    } else if (quoted) {
      if (c == '"' && prev != '\\') return 0;
      // A backslash is dropped and the byte after it kept as typed, so \n gives n and a doubled
      // backslash gives one.
      if (c != '\\' || prev == '\\') store(c);
    } else {
      // An unquoted value ends at its first blank or control byte.
      if (c <= 0x20) return 0;
      store(c);
    }
    prev = NextPrev(prev, c);
  }
  return 0;
}

bool JsonGetInt(ztJsonStream* s, uint64_t start, uint64_t length, const char* path, int* value) {
  uint64_t vs = 0;
  uint64_t len = JsonFindPath(s, start, length, path, &vs);
  if (len == 0) return false;
  char buf[32];
  if (JsonReadValue(s, vs, len, buf, sizeof buf) != 0) return false;
  // "12.5" gives 12 and non-numeric text gives 0 while still returning true; the result is clamped
  // to the int range.
  int64_t v = DecimalPrefix(buf);
  if (value) {
    *value = v > std::numeric_limits<int>::max()   ? std::numeric_limits<int>::max()
             : v < std::numeric_limits<int>::min() ? std::numeric_limits<int>::min()
                                                   : int(v);
  }
  return true;
}

bool JsonGetString(ztJsonStream* s, uint64_t start, uint64_t length, const char* path, char* buffer,
                   uint64_t capacity) {
  uint64_t vs = 0;
  uint64_t len = JsonFindPath(s, start, length, path, &vs);
  if (len == 0) return false;
  if (buffer && capacity) std::memset(buffer, 0, size_t(capacity));
  // True also when the value was cut to fit capacity.
  return JsonReadValue(s, vs, len, buffer, capacity) == 0;
}

ztJsonItemWalker::ztJsonItemWalker(ztJsonStream* s, uint64_t start, uint64_t length)
    : s_(s), start_(start), end_(start + length), p_(start) {
  // Without a stream the walker is finished at once and Next always returns false.
  done_ = s == nullptr;
}

// The scan resumes at p_ with depth, string state and counter kept between calls. It ends at the
// closing "]" or at an empty item, so "[]" yields nothing and "[1,,2]" yields only 1.
bool ztJsonItemWalker::Next(uint64_t* itemStart, uint64_t* itemLength) {
  while (!done_ && p_ < end_) {
    const uint64_t p = p_++;
    int c = s_->At(p);
    if (c < 0) break;
    int prev = prev_;
    prev_ = NextPrev(prev, c);
    if (inString_) {
      if (c == '"' && prev != '\\') inString_ = false;
      continue;
    }
    switch (c) {
      case '"':
        if (prev != '\\') inString_ = true;
        break;
      case '{': ++objDepth_; break;
      case '}': --objDepth_; break;
      case '[':
        // Only the "[" opening depth 1 before any comma sets the first item's start.
        if (++arrDepth_ == 1 && counter_ == 0) itemStart_ = p + 1;
        break;
      case ']':
        if (--arrDepth_ == 0 && objDepth_ == 0) {
          done_ = true;
          if (p == itemStart_) return false;
          *itemStart = itemStart_;
          *itemLength = p - itemStart_;
          return true;
        }
        break;
      case ',':
        if (arrDepth_ == 1 && objDepth_ == 0) {
          uint64_t from = itemStart_;
          ++counter_;
          itemStart_ = p + 1;
          if (p == from) {
            done_ = true;
            return false;
          }
          *itemStart = from;
          *itemLength = p - from;
          return true;
        }
        break;
      default: break;
    }
  }
  done_ = true;
  return false;
}
