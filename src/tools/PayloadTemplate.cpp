/*
 * Turns template text into compiled bytes, and compiled bytes back into payload text. MatchTag
 * looks up the tag that follows a "<" in the kTags table. CompileTemplate puts each match's
 * one-byte code in its place and copies every other character. ExpandTemplate walks those bytes
 * and replaces each code with a text from ztPayloadValues or a number formatted from its
 * broken-down time, so expansion only works on compiled bytes.
 */
#include "tools/PayloadTemplate.h"

#include <cstdio>
#include <cstring>

namespace {

struct Tag {
  const char* text;  // after "<", ending with ">"
  unsigned char code;
};

// Each entry ends with ">", so it matches only a whole tag, and shorter entries such as "y>" never
// catch "yy>"; "<y>" and "<yyyy>" give the same code.
const Tag kTags[] = {
    {"model>", kTagModel},     {"sysname>", kTagSysName}, {"sn>", kTagSn},          {"drvname>", kTagDrvName},
    {"parname>", kTagParName}, {"parcode>", kTagParCode}, {"parval>", kTagParVal},  {"parunit>", kTagParUnit},
    {"tab>", kTagTab},         {"lf>", kTagLf},           {"parstat>", kTagParStat}, {"cr>", kTagCr},
    {"fw>", kTagFw},           {"msg>", kTagMsg},         {"yyyy>", kTagYear},      {"y>", kTagYear},
    {"yy>", kTagYear2},        {"m>", kTagMonth},         {"mm>", kTagMonth2},      {"d>", kTagDay},
    {"dd>", kTagDay2},         {"h>", kTagHour},          {"hh>", kTagHour2},       {"n>", kTagMinute},
    {"nn>", kTagMinute2},      {"s>", kTagSecond},        {"ss>", kTagSecond2},     {"zzz>", kTagMillis},
    {"ts>", kTagTimestamp},
};

// Lower-cases ASCII A-Z only; the table texts are already lower case, so "<SysName>" matches
// "sysname>".
inline char Fold(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// The tag that the characters at text[from..] start with, 0 for none.
unsigned char MatchTag(QByteArrayView text, qsizetype from, qsizetype* length) {
  for (const Tag& t : kTags) {
    const qsizetype n = qsizetype(std::strlen(t.text));
    if (n > 16 || from + n > text.size()) continue;
    qsizetype i = 0;
    while (i < n && Fold(text[from + i]) == t.text[i]) ++i;
    if (i == n) {
      *length = n;
      return t.code;
    }
  }
  return 0;
}

}  // namespace

int CompileTemplate(QByteArrayView text, char* out, int capacity) {
  if (out && capacity > 0) std::memset(out, 0, size_t(capacity));
  int count = 0;
  qsizetype i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0 || c >= 128) break;
    // Once out is full, the rest is counted uncompiled, so the caller learns the excess without a
    // larger buffer. For example, capacity 10 with 5 characters still to read gives 15, and a tag
    // in that rest counts by its full spelling.
    if (count >= capacity) return count + int(text.size() - i);
    if (c == '<') {
      qsizetype len = 0;
      // A "<" that starts no known tag is copied as a plain character, so "<foo>" stays five
      // bytes.
      if (unsigned char code = MatchTag(text, i + 1, &len)) {
        out[count++] = char(code);
        i += 1 + len;
        continue;
      }
    }
    out[count++] = char(c);
    ++i;
  }
  return count;
}

bool ExpandTemplate(const char* compiled, int count, const ztPayloadValues& v, char* out, int capacity) {
  if (!out || capacity <= 0) return true;
  out[0] = 0;
  int n = 0;
  char num[48];
  // Stops at count, at a 0 byte (the cleared tail of a compiled buffer), or when only the
  // terminator's place is left.
  for (int i = 0; i < count && n < capacity - 1 && compiled[i] != 0; ++i) {
    const unsigned char c = static_cast<unsigned char>(compiled[i]);
    QByteArrayView piece;
    // Formats into num; a negative snprintf result becomes an empty piece, and formats with one
    // conversion ignore b.
    auto number = [&](const char* format, long a, int b = 0) {
      int len = std::snprintf(num, sizeof num, format, a, b);
      piece = QByteArrayView(num, len < 0 ? 0 : len);
    };
    switch (c) {
      case kTagModel: piece = v.model; break;
      case kTagSysName: piece = v.stationName; break;
      case kTagSn: number("%ld", v.serialNumber); break;
      case kTagDrvName: piece = v.driverName; break;
      case kTagParName: piece = v.parName; break;
      case kTagParCode: piece = v.parCode; break;
      case kTagParVal: piece = v.parValue; break;
      case kTagParUnit: piece = v.parUnit; break;
      case kTagTab: piece = QByteArrayView("\t", 1); break;
      case kTagLf: piece = QByteArrayView("\n", 1); break;
      case kTagParStat: piece = v.parState; break;
      case kTagCr: piece = QByteArrayView("\r", 1); break;
      case kTagFw: piece = v.firmware; break;
      case kTagMsg: piece = v.message; break;
      case kTagYear: number("%ld", long(v.time.tm_year) + 1900); break;
      case kTagYear2: number("%02ld", (long(v.time.tm_year) + 1900) % 100); break;
      case kTagMonth: number("%ld", long(v.time.tm_mon) + 1); break;
      // The padded forms add a leading zero: tm_mon 0 gives "1" for "<m>" and "01" for "<mm>".
      case kTagMonth2: number("%02ld", long(v.time.tm_mon) + 1); break;
      case kTagDay: number("%ld", v.time.tm_mday); break;
      case kTagDay2: number("%02ld", v.time.tm_mday); break;
      case kTagHour: number("%ld", v.time.tm_hour); break;
      case kTagHour2: number("%02ld", v.time.tm_hour); break;
      case kTagMinute: number("%ld", v.time.tm_min); break;
      case kTagMinute2: number("%02ld", v.time.tm_min); break;
      case kTagSecond: number("%ld", v.time.tm_sec); break;
      case kTagSecond2: number("%02ld", v.time.tm_sec); break;
      // std::tm has no fraction of a second, so milliseconds print as 000.
      case kTagMillis: number("%03ld", 0); break;
      case kTagTimestamp: {
        std::tm t = v.time;
        t.tm_isdst = -1;  // daylight saving from the zone's rules
        // Prints seconds since the epoch followed by three zeros, that is milliseconds: a mktime
        // result of 1000 prints as "1000000". The copy t lets mktime normalise its fields.
        number("%ld%03d", long(std::mktime(&t)), 0);
        break;
      }
      // Any byte without a tag code is a literal character of the template.
      default: piece = QByteArrayView(&compiled[i], 1); break;
    }
    qsizetype room = qsizetype(capacity - 1 - n);
    qsizetype take = piece.size() < room ? piece.size() : room;
    if (take > 0) std::memcpy(out + n, piece.data(), size_t(take));
    n += int(take);
    out[n] = 0;
    // A piece cut short has filled the buffer, so nothing after it could fit.
    if (take < piece.size()) break;
  }
  return true;
}
