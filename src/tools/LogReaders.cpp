/*
 * Turns logger files into ztLogData. ztLineSource yields lines from a whole text or from a device
 * read one megabyte at a time. The native and CSV readers walk those lines through ForEachLine,
 * which checks for cancellation and publishes progress every 4096 lines. The JSON reader works on
 * byte spans of a ztJsonStream instead, finding "device", "channels" and "data" by key and walking
 * the array items. Every reader registers parameters through SeriesForCode and adds one time per
 * record, followed by that record's values. The native and JSON readers also append a record row:
 * the time text, a message field (possibly empty), then one field per parameter in ParamCodes
 * order.
 */
#include "tools/LogReaders.h"

#include "common/DateTimeStr2Double.h"
#include "common/RegularFile.h"
#include "common/TextSplit.h"
#include "tools/JsonPathReader.h"

#include <QDate>
#include <QFile>
#include <QTime>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace {

// Tab through carriage return (the range '\t' to '\r') counts as blank, together with space.
inline bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// atoi of a short text: leading blanks, a sign, digits.
int SmallInt(QByteArrayView s) {
  qsizetype i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  int v = 0;
  // Digits stop being taken once v reaches 100000000, so the int cannot overflow: "12345678901"
  // gives 123456789.
  for (; i < s.size() && IsDigit(s[i]) && v < 100000000; ++i) v = v * 10 + (s[i] - '0');
  return neg ? -v : v;
}

// Calls f(line) for each line; false when cancelled.
template <class F>
bool ForEachLine(ztLineSource& lines, ztLogProgress* progress, F f) {
  QByteArray line;
  unsigned count = 0;
  while (lines.Next(line)) {
    f(line);
    // The low 12 bits of the count wrap to zero once every 4096 lines, which keeps the atomic
    // accesses off the per-line path.
    if ((++count & 0xFFF) == 0 && progress) {
      if (progress->cancel.load(std::memory_order_relaxed)) return false;
      progress->permille.store(lines.Permille(), std::memory_order_relaxed);
    }
  }
  return true;
}

// Remembers the spellings of codes met so far, so that a record's codes are
// found without folding their case each time.
class CodeCache {
 public:
  explicit CodeCache(ztLogData& d) : d_(d) {}
  // The exact spelling is tried first. On a miss, SeriesForCode folds the case and finds or
  // creates the series. The spelling is stored as a deep copy because code may be a raw view into
  // the line buffer. An empty code gives -1 and is not cached.
  int Series(const QByteArray& code) {
    auto it = exact_.constFind(code);
    if (it != exact_.constEnd()) return it.value();
    int i = d_.SeriesForCode(code, QByteArray(), QByteArray());
    if (i >= 0) exact_.insert(QByteArray(code.constData(), code.size()), i);
    return i;
  }

 private:
  ztLogData& d_;
  QHash<QByteArray, int> exact_;
};

}  // namespace

// eof_ keeps its default of true here, so More is never called and Next serves the whole text from
// buf_.
ztLineSource::ztLineSource(const QByteArray& text) : buf_(text), total_(text.size()) {}

// When the device reports a size of 0, Permille stays at 0.
ztLineSource::ztLineSource(QIODevice* device) : device_(device), eof_(false) {
  total_ = device->size();
}

bool ztLineSource::More() {
  if (eof_) return false;
  // Lines already handed out are dropped before more data is read. This invalidates the line last
  // returned by Next, which is why a line is valid only until the next call.
  if (pos_ > 0) {
    buf_.remove(0, pos_);
    pos_ = 0;
  }
  // Only a part of a line is left: keep no more of it than a line may hold.
  if (buf_.size() > kMaxLine) {
    // The dropped tail of the partial line counts as consumed, so progress still moves forward.
    consumed_ += buf_.size() - kMaxLine;
    buf_.truncate(kMaxLine);
  }
  for (;;) {
    if (cancel_ && cancel_->load(std::memory_order_relaxed)) {
      eof_ = true;
      return false;
    }
    QByteArray block = device_->read(1 << 20);
    // Both the end of the device and a read error give an empty block, and either ends the input.
    if (block.isEmpty()) {
      eof_ = true;
      return false;
    }
    if (buf_.size() >= kMaxLine) {
      // The rest of an over-long line is passed over up to its line end.
      qsizetype e = 0;
      while (e < block.size() && block[e] != '\n' && block[e] != '\r') ++e;
      // The passed-over bytes count as consumed. A block that holds no line end is dropped whole,
      // and the loop reads the next block.
      consumed_ += e;
      if (e == block.size()) continue;
      block.remove(0, e);
    }
    buf_.append(block);
    return true;
  }
}

bool ztLineSource::Next(QByteArray& line) {
  for (;;) {
    const char* b = buf_.constData();
    const qsizetype n = buf_.size();
    qsizetype e = pos_;
    while (e < n && b[e] != '\n' && b[e] != '\r') ++e;
    // A line without its end, or one whose CR is the last buffered byte, waits for more data while
    // input remains. At the end, a trailing partial line is still returned; only an empty
    // remainder ends the reading.
    if (e == n || (b[e] == '\r' && e + 1 == n)) {
      // No line end yet, or a CR whose LF may be in the next block.
      if (!eof_) {
        More();
        continue;
      }
      if (pos_ >= n) return false;
    }
    const qsizetype m = n;
    // CR LF consumes two bytes, and a lone CR or LF consumes one. At the end of the input e equals
    // n, and the min below clamps next back to n. For "a\n", the first call returns "a" and moves
    // pos_ to 2; the next call finds pos_ >= n and returns false, so no empty line follows.
    qsizetype next = (e + 1 < m && b[e] == '\r' && b[e + 1] == '\n') ? e + 2 : e + 1;
    // fromRawData makes the line point into buf_ without a copy.
    line = QByteArray::fromRawData(b + pos_, e - pos_);
    consumed_ += std::min(next, m) - pos_;
    pos_ = std::min(next, m);
    return true;
  }
}

// The ratio is capped at 1000 because the device size can be smaller than what is actually read.
int ztLineSource::Permille() const { return total_ > 0 ? int(std::min<qint64>(1000, consumed_ * 1000 / total_)) : 0; }

double ztDecimalNumber(QByteArrayView s) {
  const char* p = s.data();
  const char* e = p + s.size();
  while (p < e && IsBlank(*p)) ++p;
  bool neg = false;
  // The sign is handled here because std::from_chars does not accept a leading '+'.
  if (p < e && (*p == '+' || *p == '-')) neg = *p++ == '-';
  const char* m = p;
  int digits = 0;
  while (p < e && IsDigit(*p)) ++p, ++digits;
  if (p < e && *p == '.') {
    ++p;
    while (p < e && IsDigit(*p)) ++p, ++digits;
  }
  // Text with no digits, such as "." or "-", gives 0 before from_chars is called.
  if (digits == 0) return 0;
  if (p < e && (*p == 'e' || *p == 'E')) {
    const char* x = p + 1;
    // An exponent is taken only when digits follow it, so "1e" and "1e+" read as 1.
    if (x < e && (*x == '+' || *x == '-')) ++x;
    if (x < e && IsDigit(*x)) {
      while (x < e && IsDigit(*x)) ++x;
      p = x;
    }
  }
  double v = 0;
  auto r = std::from_chars(m, p, v, std::chars_format::general);
  // A value outside the double range makes from_chars report an error, and that also gives 0.
  if (r.ec != std::errc()) return 0;
  return neg ? -v : v;
}

double ParseCompactTimestamp(QByteArrayView text) {
  // A field that starts past the end of the text is empty, so SmallInt gives 0 for it and the
  // month or day check then fails. Only six characters of seconds are read.
  auto part = [&](qsizetype at, qsizetype len) {
    return at < text.size() ? text.sliced(at, std::min(len, text.size() - at)) : QByteArrayView();
  };
  auto pair = [&](qsizetype at) { return SmallInt(part(at, 2)); };
  int year = 2000 + pair(0);
  int month = pair(2), day = pair(4), hour = pair(6), minute = pair(8);
  double sec = ztDecimalNumber(part(10, 6));
  if (!std::isfinite(sec) || sec < 0 || sec >= 60) return 0;
  int whole = int(sec);
  // The fraction's binary error must not cost a millisecond (05.001 is 1 ms).
  int ms = int(std::floor((sec - whole) * 1000.0 + 1e-6));
  if (ms > 999) ms = 999;
  QDate d(year, month, day);
  QTime t(hour, minute, whole, ms);
  if (!d.isValid() || !t.isValid()) return 0;
  return ztDateTime::FromDateAndTime(d, t);
}

QByteArray ReplaceAllText(const QByteArray& text, const QByteArray& search, const QByteArray& replacement) {
  // Equality is checked ignoring case, so replacing "a" with "A" also returns the text unchanged.
  if (search.isEmpty() || qstricmp(search.constData(), replacement.constData()) == 0) return text;
  QByteArray out;
  qsizetype p = 0;
  const qsizetype n = search.size();
  bool any = false;
  // Matching runs left to right and resumes after each match, so matches never overlap. The output
  // is reserved only when the first match is found.
  for (qsizetype i = 0; i + n <= text.size();) {
    if (qstrnicmp(text.constData() + i, search.constData(), n) == 0) {
      if (!any) out.reserve(text.size());
      any = true;
      out.append(text.constData() + p, i - p);
      out.append(replacement);
      i += n;
      p = i;
    } else {
      ++i;
    }
  }
  // With no match, the input text itself is returned.
  if (!any) return text;
  out.append(text.constData() + p, text.size() - p);
  return out;
}

QByteArray ztRecordTimeText(double time) {
  char buf[64];
  // Ten decimals of a day are about 8.64 microseconds, so the millisecond survives a round trip
  // through ztRecordTimeValue. A conversion failure gives an empty text.
  auto r = std::to_chars(buf, buf + sizeof buf, time, std::chars_format::fixed, 10);
  return QByteArray(buf, r.ec == std::errc() ? int(r.ptr - buf) : 0);
}

double ztRecordTimeValue(QByteArrayView text) {
  double v = ztDecimalNumber(text);
  // There are 86400000 milliseconds in a day, so this rounds to the nearest millisecond.
  return std::round(v * 86400000.0) / 86400000.0;
}

bool ReadNativeLog(const QByteArray& text, ztLogData& data, QString* error, ztLogProgress* progress) {
  ztLineSource lines(text);
  return ReadNativeLog(lines, data, error, progress);
}

bool ReadCsvLog(const QByteArray& text, ztLogData& data, QString* error, ztLogProgress* progress) {
  ztLineSource lines(text);
  return ReadCsvLog(lines, data, error, progress);
}

bool ReadNativeLog(ztLineSource& lines, ztLogData& data, QString*, ztLogProgress* progress) {
  bool charted = false;
  QList<QByteArray> f;
  CodeCache codes(data);
  std::vector<int> pairSeries;
  std::vector<int> valueOf;  // per parameter: index of its first pair, -1
  QByteArray row;
  // The line's first field is a single type letter, and OR 0x20 makes it lower case. Any other
  // kind of line is ignored.
  bool done = ForEachLine(lines, progress, [&](const QByteArray& line) {
    if (line.size() <= 2) return;
    int n = SplitFields(line, ";", "\"", f);
    if (n < 1 || f[0].size() != 1) return;
    switch (f[0][0] | 0x20) {
      case 'i': {
        if (n < 3) return;
        // Each field splits at its last blank. Without a blank the firmware
        // field reads as if the blank stood first ("V2.1" gives "2.1"); the
        // station field is then the serial number whole, every digit of it.
        auto cut = [](const QByteArray& s, QByteArray& before, QByteArray& after, int skip, int skipNoBlank) {
          qsizetype b = s.lastIndexOf(' ');
          before = s.left(std::max<qsizetype>(b, 0));
          after = s.mid(b < 0 ? skipNoBlank : b + skip);
        };
        cut(f[1], data.Model, data.Firmware, 2, 2);
        // "North 1042" gives station "North" and serial number "1042".
        cut(f[2], data.StationName, data.SerialNumber, 1, 0);
        return;
      }
      case 'l':
        if (n < 4) return;
        // Fields come in code, name, unit triples; an incomplete last triple is ignored.
        for (int i = 1; i + 2 < n; i += 3) data.SeriesForCode(f[i], f[i + 1], f[i + 2]);
        return;
      case 'd': {
        if (n < 4) return;
        double t = ParseCompactTimestamp(f[1]);
        // A line whose time is invalid is skipped whole, with no time and no row added.
        if (!(t > 0)) return;
        data.AddTime(t);
        pairSeries.clear();
        // Fields after the time come in code, value pairs. An empty code yields -1, which keeps
        // its place in pairSeries.
        for (int i = 2; i + 1 < n; i += 2) {
          int s = f[i].isEmpty() ? -1 : codes.Series(f[i]);
          pairSeries.push_back(s);
          if (s < 0) continue;
          data.AddValue(s, ztDecimalNumber(f[i + 1]));
          charted = true;
        }
        // Sized after the pairs are handled, so codes first met in this line are included. Pair k
        // has its value at field 2 + 2k + 1. For "D;2403151230;T;21.5;H;40", T maps to field 3 and
        // H to field 5, giving the row "time;;21.5;40". A repeated code adds one series value per
        // occurrence, but the row keeps only its first value.
        valueOf.assign(size_t(data.ParamCodes.size()), -1);
        for (size_t k = 0; k < pairSeries.size(); ++k) {
          int s = pairSeries[k];
          if (s >= 0 && valueOf[size_t(s)] < 0) valueOf[size_t(s)] = int(2 + 2 * k + 1);
        }
        row = ztRecordTimeText(t);
        row += ';';
        for (int v : valueOf) {
          row += ';';
          if (v >= 0) row += f[v];
        }
        data.RecordRows.append(row);
        return;
      }
      case 's': {
        if (n < 3) return;
        double t = ParseCompactTimestamp(f[1]);
        if (!(t > 0)) return;
        row = ztRecordTimeText(t);
        // The fields after f[2] are joined back with ';' inside one quoted field. One empty field
        // per known parameter then follows.
        row += ";\"";
        row += f[2];
        for (int i = 3; i < n; ++i) {
          row += ';';
          row += f[i];
        }
        row += '"';
        row += QByteArray(data.ParamCodes.size(), ';');
        data.RecordRows.append(row);
        return;
      }
      default: return;
    }
  });
  // A file read to its end but with no value stored still returns false.
  return done && charted;
}

bool ReadCsvLog(ztLineSource& lines, ztLogData& data, QString* error, ztLogProgress* progress) {
  QList<QByteArray> head;
  QByteArray line;
  while (head.size() < 4 && lines.Next(line)) head.append(QByteArray(line.constData(), line.size()));
  if (head.size() < 4 || head[3].size() <= 10) return false;
  // The delimiter is the character right after the first ten characters of the first data line.
  const char delim = head[3][10];
  if (delim != ';' && delim != ',') return false;
  DateTimeStr2Double parser;
  // When the units line also has the delimiter at position 10, its first ten characters become the
  // date part of the parser's format. Otherwise the parser keeps its own format.
  if (head[1].indexOf(delim) == 10) {
    if (!parser.SetFormat(head[1].left(10) + " hh:nn:ss")) return false;
  }
  const QByteArray d(1, delim);
  QList<QByteArray> names, units, codeLine;
  SplitFields(head[0], d, "\"", names);
  SplitFields(head[1], d, "\"", units);
  SplitFields(head[2], d, "\"", codeLine);
  if (names.size() < codeLine.size() || units.size() < codeLine.size()) {
    if (error) {
      *error = QStringLiteral("The %1 line has fewer columns than the codes line.")
                   .arg(names.size() < codeLine.size() ? "names" : "units");
    }
    return false;
  }
  // Each column keeps its own series, so an empty or repeated code leaves the
  // later columns where they are.
  std::vector<int> column(size_t(std::max<qsizetype>(codeLine.size(), 2)), -1);
  qsizetype minFields = 0;
  for (qsizetype c = 2; c < codeLine.size(); ++c) {
    column[size_t(c)] = data.SeriesForCode(codeLine[c], names[c], units[c]);
    // minFields is one past the last column that has a series. Shorter lines are skipped, and the
    // columns after it are never read.
    if (column[size_t(c)] >= 0) minFields = c + 1;
  }
  // A header with no usable code leaves the series lists as they were and returns false.
  if (minFields == 0) return false;
  bool charted = false;
  QList<QByteArray> f;
  auto record = [&](const QByteArray& line) {
    int n = SplitFields(line, d, "\"", f);
    if (n < minFields) return;
    double t = 0;
    if (!parser.ParseDateAndTime(f[0], f[1], t)) return;
    data.AddTime(t);
    for (qsizetype c = 2; c < minFields; ++c) {
      int s = column[size_t(c)];
      if (s < 0 || f[c].isEmpty()) continue;
      double v;
      if (delim == ';') {
        // With ';' as the delimiter, the numbers use a decimal comma and '.' as a grouping mark:
        // "1.234,5" becomes "1234,5", then "1234.5".
        v = ztDecimalNumber(ReplaceAllText(ReplaceAllText(f[c], ".", ""), ",", "."));
      } else {
        v = ztDecimalNumber(f[c]);
      }
      data.AddValue(s, v);
      charted = true;
    }
  };
  // The fourth header line is the first record, so it is handled before the rest of the lines.
  record(head[3]);
  bool done = ForEachLine(lines, progress, record);
  return done && charted;
}

bool ReadJsonLog(ztJsonStream& s, ztLogData& data, ztLogProgress* progress) {
  const uint64_t size = s.Size();
  if (size == 0) return false;
  char buf[128];
  auto text = [&](const ztJsonKeyHit& h) {
    // Each value is cut to 127 bytes plus the terminator.
    JsonReadValue(&s, h.start, h.length, buf, sizeof buf);
    return QByteArray(buf);
  };
  std::vector<ztJsonKeyHit> hits;
  uint64_t vs = 0;
  uint64_t len = JsonFindKey(&s, 0, size, "device", 6, &vs);
  if (len) {
    // hits follows the order of the keys, so hits[0] is "name" and hits[3] is "v".
    JsonFindKeys(&s, vs, len, {"name", "sn", "model", "v"}, hits);
    if (hits[0].length) data.StationName = text(hits[0]);
    if (hits[1].length) data.SerialNumber = text(hits[1]);
    if (hits[2].length) data.Model = text(hits[2]);
    if (hits[3].length) data.Firmware = text(hits[3]);
  }
  len = JsonFindKey(&s, 0, size, "channels", 8, &vs);
  if (len) {
    ztJsonItemWalker w(&s, vs, len);
    uint64_t is = 0, il = 0;
    const std::vector<QByteArray> keys{"code", "name", "unit"};
    while (w.Next(&is, &il)) {
      JsonFindKeys(&s, is, il, keys, hits);
      // An item without a "code" member is skipped, and the series follow the order of the channel
      // items.
      if (!hits[0].length) continue;
      QByteArray code = text(hits[0]);
      data.SeriesForCode(code, hits[1].length ? text(hits[1]) : QByteArray(),
                         hits[2].length ? text(hits[2]) : QByteArray());
    }
  }
  len = JsonFindKey(&s, 0, size, "data", 4, &vs);
  if (len) {
    std::vector<QByteArray> keys{"$ts", "$msg"};
    // hits[k] for k >= 2 belongs to series k - 2, because ParamCodes is in series order. Keys
    // match byte for byte, so a value is found only under the exact spelling stored in ParamCodes.
    for (const QByteArray& c : data.ParamCodes) keys.push_back(c);
    ztJsonItemWalker w(&s, vs, len);
    uint64_t is = 0, il = 0;
    QByteArray row;
    unsigned count = 0;
    while (w.Next(&is, &il)) {
      if ((++count & 0xFFF) == 0 && progress) {
        if (progress->cancel.load(std::memory_order_relaxed)) return false;
        // Progress is the share of the data array scanned, not of the whole file.
        progress->permille.store(int(w.Scanned() * 1000 / len), std::memory_order_relaxed);
      }
      JsonFindKeys(&s, is, il, keys, hits);
      if (!hits[0].length) continue;
      double t = ParseCompactTimestamp(text(hits[0]));
      // An item without a valid "$ts" adds neither a time nor a row.
      if (!(t > 0)) continue;
      data.AddTime(t);
      row = ztRecordTimeText(t);
      row += ';';
      if (hits[1].length) {
        row += '"';
        row += text(hits[1]);
        row += '"';
      }
      for (size_t k = 2; k < hits.size(); ++k) {
        row += ';';
        if (!hits[k].length) continue;
        QByteArray v = text(hits[k]);
        row += v;
        data.AddValue(int(k - 2), ztDecimalNumber(v));
      }
      data.RecordRows.append(row);
    }
  }
  // The result is true even when nothing was read.
  return true;
}

bool ReadJsonLog(const QString& fileName, ztLogData& data, ztLogProgress* progress, QString* error) {
  QString why;
  int fd = ztOpenRegularFile(fileName, -1, nullptr, &why);
  std::FILE* f = fd >= 0 ? ::fdopen(fd, "rb") : nullptr;
  if (!f) {
    // When fdopen fails the descriptor is still open and must be closed here. After a successful
    // fdopen, fclose closes it instead.
    if (fd >= 0) ::close(fd);
    if (error) *error = QStringLiteral("Cannot open %1: %2").arg(fileName, why);
    return false;
  }
  ztJsonStream s(f);
  bool ok = ReadJsonLog(s, data, progress);
  // The stream does not own the file, so it is closed here after reading.
  std::fclose(f);
  return ok;
}
