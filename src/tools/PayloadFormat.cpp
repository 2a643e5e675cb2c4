/*
 * Describes a payload format as ten text templates and four state marks, writes it to and reads it
 * from a small JSON file under a "cdf" object, and expands it over the record rows of a log.
 * CompilePayloadFormat passes each template through CompileTemplate within one byte budget that
 * the marks also draw on. Build refreshes data.LastValues, compiles the format, and gives up if
 * compiling fails. It then walks the rows in whole-log, per-record or per-field mode, fills a
 * ztPayloadValues for each template, and hands the output to a sink in pieces.
 */
#include "tools/PayloadFormat.h"

#include "common/DateTimeStr2Double.h"
#include "common/RegularFile.h"
#include "common/TextSplit.h"
#include "tools/JsonPathReader.h"
#include "tools/LogReaders.h"
#include "tools/PayloadTemplate.h"

#include <QFile>

#include <cstdio>

#include <unistd.h>

namespace {

// The order gives the template indices 0 to TemplateCount-1, and the same strings serve as the
// JSON keys; Example lists its templates in this order.
const char* const kTemplateKeys[] = {"pp", "hp", "hi", "ht", "rp", "fp", "fi", "ft", "rt", "pt"};
const char* const kMarkKeys[] = {"sg", "sa", "si", "st"};

// An invalid date gives an all-zero tm. Otherwise the year counts from 1900 and the month from 0,
// as std::tm requires.
std::tm Broken(double value) {
  std::tm t{};
  QDate d = ztDateTime::ToDate(value);
  QTime c = ztDateTime::ToTime(value);
  if (!d.isValid()) return t;
  t.tm_year = d.year() - 1900;
  t.tm_mon = d.month() - 1;
  t.tm_mday = d.day();
  t.tm_hour = c.hour();
  t.tm_min = c.minute();
  t.tm_sec = c.second();
  return t;
}

// Reads an optional leading integer without reporting errors: whitespace, then a sign, then digits
// up to the first non-digit, so " -12ab" gives -12 and text with no digits gives 0. The running
// value is capped at 2^31 so the long long cannot overflow, and the result is clamped:
// "99999999999" gives 2147483647 and its negative gives -2147483648.
int LeadingInt(const QByteArray& s) {
  qsizetype i = 0;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  long long v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) v = std::min<long long>(v * 10 + (s[i] - '0'), 1LL << 31);
  v = neg ? -v : v;
  return int(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
}

}  // namespace

ztPayloadFormat ztPayloadFormat::Example() {
  ztPayloadFormat f;
  f.templates = {
      "<?xml version=\"1.0\"?><CR><LF><LOGDATA><CR><LF>",
      "<DEVICE name=\"<sysname>\" sn=\"<sn>\"/><CR><LF><CHANNELS><CR><LF>",
      "<TAB><CH code=\"<parcode>\"><NAME><parname></NAME><UNIT><parunit></UNIT></CH><CR><LF>",
      "</CHANNELS><CR><LF><RECORDS><CR><LF>",
      "<TAB><REC TS=\"<yyyy>/<mm>/<dd> <hh>:<nn>:<ss>\">",
      "<CH code=\"<parcode>\">",
      "<parval>",
      "</CH>",
      "</REC><CR><LF>",
      "</RECORDS><CR><LF></LOGDATA><CR><LF>",
  };
  f.marks = {"", "*A", "*I", "*T"};
  return f;
}

// t is not checked; it must lie in 0 to TemplateCount-1, and m likewise below MarkCount.
const char* ztPayloadFormat::TemplateKey(int t) { return kTemplateKeys[t]; }
const char* ztPayloadFormat::MarkKey(int m) { return kMarkKeys[m]; }

// Only quotes and backslashes get a backslash, so a"b is written as a\"b; every other byte is
// copied as it is.
QByteArray EscapeJsonText(const QByteArray& text) {
  QByteArray out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

QByteArray FormatFileText(const ztPayloadFormat& f, const QString& name) {
  QByteArray out = "{\r\n\"cdf\":{\r\n";
  // The name is escaped too, so a quote in a file name cannot break the file.
  out += "\"fn\":\"" + EscapeJsonText(name.toLocal8Bit()) + "\",\r\n";
  // Any mode other than 1 or 2 is written as 0.
  out += "\"fm\":" + QByteArray::number(f.mode == 1 ? 1 : f.mode == 2 ? 2 : 0) + ",\r\n";
  for (int t = 0; t < ztPayloadFormat::TemplateCount; ++t) {
    out += QByteArray("\"") + kTemplateKeys[t] + "\":\"" + EscapeJsonText(f.templates[size_t(t)]) + "\",\r\n";
  }
  for (int m = 0; m < ztPayloadFormat::MarkCount; ++m) {
    // The last mark has no trailing comma, which keeps the object valid JSON.
    out += QByteArray("\"") + kMarkKeys[m] + "\":\"" + EscapeJsonText(f.marks[size_t(m)]) + "\"" +
           (m + 1 < ztPayloadFormat::MarkCount ? ",\r\n" : "\r\n");
  }
  out += "}\r\n}\r\n";
  return out;
}

bool LoadFormatFile(const QString& path, ztPayloadFormat& f, QString* error) {
  QString why;
  int fd = ztOpenRegularFile(path, kMaxFormatFileBytes, nullptr, &why);
  // If fdopen fails the descriptor is still open and is closed here; once fdopen succeeds, the
  // fclose below closes it.
  std::FILE* file = fd >= 0 ? ::fdopen(fd, "rb") : nullptr;
  if (!file) {
    if (fd >= 0) ::close(fd);
    if (error) *error = why;
    return false;
  }
  ztJsonStream s(file);
  const uint64_t size = s.Size();
  uint64_t cs = 0;
  // The result is the length of the "cdf" object, with its start placed in cs; an empty file or a
  // missing object gives 0.
  uint64_t cl = size ? JsonFindPath(&s, 0, size, "cdf", &cs) : 0;
  if (cl) {
    char buf[512];
    // Keys absent from the file leave f's existing values in place.
    if (JsonGetString(&s, cs, cl, "fn", buf, sizeof buf)) f.name = QString::fromLocal8Bit(buf);
    int mode = 0;
    if (JsonGetInt(&s, cs, cl, "fm", &mode)) f.mode = (mode == 1 || mode == 2) ? mode : 0;
    for (int t = 0; t < ztPayloadFormat::TemplateCount; ++t) {
      if (JsonGetString(&s, cs, cl, kTemplateKeys[t], buf, sizeof buf)) f.templates[size_t(t)] = buf;
    }
    for (int m = 0; m < ztPayloadFormat::MarkCount; ++m) {
      if (JsonGetString(&s, cs, cl, kMarkKeys[m], buf, sizeof buf)) f.marks[size_t(m)] = buf;
    }
  }
  std::fclose(file);
  if (!cl && error) *error = QStringLiteral("it holds no payload format (no \"cdf\" object)");
  return cl != 0;
}

ztCompiledFormat CompilePayloadFormat(const ztPayloadFormat& f) {
  ztCompiledFormat c;
  // The marks take their share of the budget first, then each template takes its compiled length
  // in order.
  int remaining = kPayloadBudget;
  for (const QByteArray& m : f.marks) remaining -= int(m.size());
  char buf[kPayloadBudget + 1];
  for (int t = 0; t < ztPayloadFormat::TemplateCount; ++t) {
    const QByteArray& text = f.templates[size_t(t)];
    if (text.isEmpty()) continue;
    // cap never goes below 0, even when the marks alone use up the budget.
    int cap = std::max(remaining, 0);
    int n = CompileTemplate(text, buf, cap);
    // n can exceed cap, and excess is measured against the signed remainder: with 40 bytes left
    // and a template needing 50, excess is 10; with -5 left and a 3-byte template, excess is 8.
    if (n > cap) {
      c.failed = t;
      c.excess = n - remaining;
      return c;
    }
    c.compiled[size_t(t)] = QByteArray(buf, n);
    remaining -= n;
  }
  // used counts both the mark bytes and the compiled template bytes.
  c.used = kPayloadBudget - remaining;
  return c;
}

QByteArray SplitValueState(const QByteArray& text, const ztPayloadFormat& f, QByteArray* stateText, int* state) {
  // The first '*' splits the value from its state letter: "12.5*T" gives "12.5" with state 2 and
  // the Timeout mark. "7*" or an unknown letter gives state 0 with the Good mark.
  qsizetype star = text.indexOf('*');
  int st = 0;
  if (star >= 0 && star + 1 < text.size()) {
    switch (text[star + 1]) {
      case 'A': st = 1; break;
      case 'T': st = 2; break;
      case 'I': st = 3; break;
      default: break;
    }
  }
  if (state) *state = st;
  if (stateText) {
    *stateText = st == 1   ? f.marks[ztPayloadFormat::Alarm]
                 : st == 2 ? f.marks[ztPayloadFormat::Timeout]
                 : st == 3 ? f.marks[ztPayloadFormat::Invalid]
                           : f.marks[ztPayloadFormat::Good];
  }
  return star >= 0 ? text.left(star) : text;
}

ztPayloadBuilder::ztPayloadBuilder(const ztPayloadFormat& format, ztLogData& data)
    : format_(format), data_(data) {
  // now supplies every payload's time; this default reads local time through localtime_r.
  now = [] {
    std::time_t t = std::time(nullptr);
    std::tm out{};
    localtime_r(&t, &out);
    return out;
  };
}

void ztPayloadBuilder::RefreshLastValues() {
  const auto& names = data_.ParamNames;
  const auto& rows = data_.RecordRows;
  auto& last = data_.LastValues;
  // Fresh records: a parameter without a usable value stays unset, and the
  // same rows always give the same records.
  last.assign(size_t(names.size()), ztLastValue{});
  QList<QByteArray> fields;
  // The last row in file order with a usable value wins.
  for (qsizetype r = 0; r < rows.size(); ++r) {
    int n = SplitFields(rows.at(r), ";", "\"", fields);
    // Fields 0 and 1 hold the time and the message, so parameter j sits in field j + 2.
    for (int j = 0; j < names.size() && j < n - 2; ++j) {
      const QByteArray& v = fields[j + 2];
      if (v.isEmpty()) continue;
      QByteArray stateText;
      int state = 0;
      QByteArray value = SplitValueState(v, format_, &stateText, &state);
      // Values in state 3 (Invalid) are never kept, so an earlier usable value for that parameter
      // survives.
      if (state < 3) last[size_t(j)].Set(ztRecordTimeValue(fields[0]), value, stateText);
    }
  }
}

bool ztPayloadBuilder::Build(const std::function<bool(QByteArrayView)>& sink) {
  const auto& names = data_.ParamNames;
  const auto& codes = data_.ParamCodes;
  const auto& rows = data_.RecordRows;
  const auto& last = data_.LastValues;
  QList<QByteArray> fields;

  RefreshLastValues();

  compiled_ = CompilePayloadFormat(format_);
  // A failed compile returns before the sink is called; compiled_ records which template failed
  // and by how much.
  if (compiled_.failed >= 0) return false;
  const auto& c = compiled_.compiled;
  // When no record template uses the message tag, rows that carry a message are skipped entirely
  // (see skipped below).
  const bool useMsg = c[ztPayloadFormat::RecordsPrefix].contains(char(kTagMsg)) ||
                      c[ztPayloadFormat::RecordsTail].contains(char(kTagMsg));
  // Unless the field item shows the state, values in states 2 and 3 get no FieldItem, though their
  // FieldsPrefix and FieldsTail are still written.
  const bool useState = c[ztPayloadFormat::FieldItem].contains(char(kTagParStat));

  ztPayloadValues base;
  base.stationName = data_.StationName;
  base.model = data_.Model;
  base.firmware = data_.Firmware;
  base.serialNumber = LeadingInt(data_.SerialNumber);

  QByteArray out;  // pending output, handed over in pieces
  bool go = true;
  char buf[512];
  // Output goes to the sink once 64 KiB is pending, or when forced; a false answer from the sink
  // stops all later output and ends the loops.
  auto flush = [&](bool force) {
    if (go && (force || out.size() >= 64 * 1024)) {
      go = sink(out);
      out.clear();
    }
  };
  // Each expanded piece passes through the 512-byte buf and is appended as a NUL-ended string.
  auto put = [&](int t, const ztPayloadValues& v) {
    const QByteArray& bytes = c[size_t(t)];
    ExpandTemplate(bytes.constData(), int(bytes.size()), v, buf, sizeof buf);
    out += buf;
  };

  // r and f carry over between payloads, so in SingleField mode the next payload resumes at the
  // next field of the same row.
  qsizetype r = 0;
  int f = 0;
  QByteArray label = "Parameter1";
  // Each pass makes one payload: the whole log in AllRecords mode, one row in SingleRecord mode,
  // or one field in SingleField mode.
  while (r < rows.size() && go) {
    if (format_.mode == ztPayloadFormat::SingleRecord) out += "RECORD:" + QByteArray::number(r + 1) + "\r\n";
    if (f < names.size()) label = names[f];
    if (format_.mode == ztPayloadFormat::SingleField) {
      out += "RECORD:" + QByteArray::number(r + 1) + ", Field:" + label + "\r\n";
    }
    ztPayloadValues v = base;
    v.time = now();
    const std::tm payloadTime = v.time;
    put(ztPayloadFormat::PayloadPrefix, v);
    put(ztPayloadFormat::HeaderPrefix, v);
    for (int p = 0; p < codes.size(); ++p) {
      ztPayloadValues h = base;
      h.parName = names[p];
      h.parCode = codes[p];
      h.parUnit = data_.ParamUnits[p];
      const ztLastValue& lv = last[size_t(p)];
      if (lv.IsSet()) {
        h.parValue = lv.Value;
        h.parState = lv.StateText;
        h.time = Broken(lv.Time);
      } else {
        h.parState = format_.marks[ztPayloadFormat::Invalid];
        // A parameter with no usable last value is marked Invalid and takes this payload's time.
        h.time = payloadTime;
      }
      put(ztPayloadFormat::HeaderItem, h);
    }
    put(ztPayloadFormat::HeaderTail, v);
    do {
      int n = SplitFields(rows.at(r), ";", "\"", fields);
      const QByteArray msg = n > 1 ? fields[1] : QByteArray();
      ztPayloadValues rec = base;
      // A row without any field gets time 0.
      rec.time = Broken(n > 0 ? ztRecordTimeValue(fields[0]) : 0.0);
      const bool skipped = !msg.isEmpty() && !useMsg;
      if (!skipped) {
        ztPayloadValues rp = rec;
        rp.message = msg;
        put(ztPayloadFormat::RecordsPrefix, rp);
        while (f < codes.size() && f < n - 2) {
          ztPayloadValues fv = rec;
          fv.parName = names[f];
          fv.parCode = codes[f];
          fv.parUnit = data_.ParamUnits[f];
          put(ztPayloadFormat::FieldsPrefix, fv);
          const QByteArray& raw = fields[f + 2];
          if (!raw.isEmpty()) {
            QByteArray stateText;
            int state = 0;
            QByteArray value = SplitValueState(raw, format_, &stateText, &state);
            if (useState || state <= 1) {
              ztPayloadValues fi = fv;
              fi.parValue = value;
              fi.parState = stateText;
              put(ztPayloadFormat::FieldItem, fi);
            }
          }
          put(ztPayloadFormat::FieldsTail, fv);
          ++f;
          if (format_.mode == ztPayloadFormat::SingleField) break;
        }
        put(ztPayloadFormat::RecordsTail, rp);
      }
      // The row advances only when it is skipped or its fields are used up. In SingleField mode a
      // row with three parameter fields therefore yields three payloads, and r moves on after the
      // third.
      if (skipped || f >= codes.size() || f >= n - 2) {
        ++r;
        f = 0;
      }
      flush(false);
    } while (format_.mode == ztPayloadFormat::AllRecords && r < rows.size() && go);
    // The time is read again, so the tail can show a later time than the prefix.
    v.time = now();
    put(ztPayloadFormat::PayloadTail, v);
    if (format_.mode != ztPayloadFormat::AllRecords) out += "\r\n\r\n";
    flush(false);
  }
  // Returns true once compiling succeeded, whatever the sink answered.
  flush(true);
  return true;
}

// CR LF pairs and lone CRs both become LF: "a\r\nb\rc" gives "a\nb\nc".
QByteArray PreviewText(const QByteArray& payload) {
  QByteArray out;
  out.reserve(payload.size());
  for (qsizetype i = 0; i < payload.size(); ++i) {
    char ch = payload[i];
    if (ch == '\r') {
      out += '\n';
      if (i + 1 < payload.size() && payload[i + 1] == '\n') ++i;
    } else {
      out += ch;
    }
  }
  return out;
}
