#pragma once
#include <QByteArray>

#include <cstdint>
#include <cstdio>
#include <vector>

// A tolerant JSON reader that finds values straight in a file by byte
// positions, without loading the file. It does not validate: it tracks only
// quotes, escapes and bracket depth, so slightly malformed files (members
// without commas between them) still read.
//
// Positions are absolute 64-bit file offsets; a span is (start, length).
// Every search takes a span and returns a span inside it: the start through
// an out-parameter, the length as the result, 0 meaning "not found".

// The byte source: an open file (not owned, never closed here) or a block of
// memory. Reads go through a window of the file so that a scan costs one
// system call per window, not per byte; results do not depend on the window.
class ztJsonStream {
 public:
  explicit ztJsonStream(std::FILE* file);
  explicit ztJsonStream(QByteArray data);

  // Total size in bytes (seeking to the end of the file).
  uint64_t Size();
  // Byte at an absolute position; -1 past the end or on a read failure.
  inline int At(uint64_t pos) {
    if (pos - winStart_ < winLen_) return uint8_t(win_[size_t(pos - winStart_)]);
    return Fill(pos);
  }

  // Current position for JsonSeek / JsonReadBytes.
  uint64_t pos = 0;

 private:
  int Fill(uint64_t pos);

  std::FILE* file_ = nullptr;
  QByteArray mem_;
  bool isMem_ = false;
  std::vector<char> buf_;
  const char* win_ = nullptr;
  uint64_t winStart_ = 0;
  uint64_t winLen_ = 0;
};

// 0 success, 1 seek or read failure (also a short read), 9 no stream.
int JsonSeek(ztJsonStream* s, uint64_t position);
int JsonReadBytes(ztJsonStream* s, char* buffer, uint64_t count, uint64_t* countRead);

// Item `index` (0-based) of the array span; the item text includes the
// blanks after the separator. 0 when there is no such item.
uint64_t JsonFindItem(ztJsonStream* s, uint64_t start, uint64_t length, uint64_t index, uint64_t* itemStart);
// Value of the first member of the object span whose key equals `key` byte
// for byte; 0 when absent.
uint64_t JsonFindKey(ztJsonStream* s, uint64_t start, uint64_t length, const char* key, uint64_t keyLength,
                     uint64_t* valueStart);
// A path of keys, "/" between keys and "[n]" item selections.
uint64_t JsonFindPath(ztJsonStream* s, uint64_t start, uint64_t length, const char* path, uint64_t* valueStart);
// The value as text (unquoted, escapes reduced to their letter), cut to
// capacity - 1 bytes and always terminated. 0, 1 or 9.
int JsonReadValue(ztJsonStream* s, uint64_t valueStart, uint64_t valueLength, char* buffer, uint64_t capacity);
bool JsonGetInt(ztJsonStream* s, uint64_t start, uint64_t length, const char* path, int* value);
bool JsonGetString(ztJsonStream* s, uint64_t start, uint64_t length, const char* path, char* buffer,
                   uint64_t capacity);

// One pass over an object span that answers JsonFindKey for several keys at
// once, with exactly JsonFindKey's results (a record of a log has a dozen
// members; asking for each one separately rescans the record each time).
struct ztJsonKeyHit {
  uint64_t start = 0;
  uint64_t length = 0;  // 0: absent
};
void JsonFindKeys(ztJsonStream* s, uint64_t start, uint64_t length, const std::vector<QByteArray>& keys,
                  std::vector<ztJsonKeyHit>& hits);

// Walks the items of an array span in one pass, giving the same spans as
// JsonFindItem with indexes 0, 1, 2, ... (which rescans from the start for
// each item and so takes quadratic time over a whole array).
class ztJsonItemWalker {
 public:
  ztJsonItemWalker(ztJsonStream* s, uint64_t start, uint64_t length);
  // The next item's span: false when JsonFindItem would answer 0 for the
  // next index (and for every later one), so a loop stops where an index loop
  // over JsonFindItem stops.
  bool Next(uint64_t* itemStart, uint64_t* itemLength);
  // Bytes scanned so far within the span (for progress).
  uint64_t Scanned() const { return p_ - start_; }

 private:
  ztJsonStream* s_;
  uint64_t start_, end_, p_;
  uint64_t itemStart_ = 0;
  uint64_t counter_ = 0;
  int prev_ = 0;
  bool inString_ = false;
  int64_t objDepth_ = 0, arrDepth_ = 0;
  bool done_ = false;
};
