/*
 * Tests how payload templates turn into text. CompileTemplate turns "<tag>" names into single-byte
 * codes in a bounded buffer and returns the full length it needs. ExpandTemplate replaces those
 * codes with values from ztPayloadValues and cuts the output at its capacity. The Compile and
 * Expand helpers chain the two steps.
 */
#include "tools/PayloadTemplate.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// The buffer has 8 spare bytes, and the returned length can exceed the capacity, so the copy takes
// at most the capacity.
QByteArray Compile(const QByteArray& text, int capacity, int* result = nullptr) {
  std::string buf(size_t(capacity) + 8, 'X');
  int n = CompileTemplate(text, buf.data(), capacity);
  if (result) *result = n;
  return QByteArray(buf.data(), std::min(n, capacity));
}

QByteArray Expand(const QByteArray& text, const ztPayloadValues& v, int capacity = 512) {
  QByteArray compiled = Compile(text, 241);
  std::string out(size_t(capacity), 'X');
  EXPECT_TRUE(ExpandTemplate(compiled.constData(), int(compiled.size()), v, out.data(), capacity));
  // Reads up to the terminator ExpandTemplate writes; with capacity 1 that leaves "".
  return QByteArray(out.c_str());
}

// Applies the std::tm offsets: years since 1900, and months from 0.
std::tm Time(int y, int mo, int d, int h, int mi, int s) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return t;
}

}  // namespace

// Tag names match regardless of case, and "<yyyy>" and "<y>" share code 0x10.
TEST(PayloadTemplate, CompilesTagsAsCodes) {
  struct Case {
    QByteArray text;
    QByteArray compiled;
  } cases[] = {
      {"<CR><TAB><lf>", "\x0d\x09\x0a"},
      {"<SysName>=<parval>", QByteArray("\x02=\x07")},
      {"<yyyy><y><yy><m><mm><d><dd><h><hh><n><nn><s><ss><zzz><ts>",
       QByteArray("\x10\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d")},
      {"<model><sn><drvname><parname><parcode><parunit><parstat><fw><msg>",
       QByteArray("\x01\x03\x04\x05\x06\x08\x0b\x0e\x0f")},
      {"<sys name>", "<sys name>"},  // a blank inside: literal
      {"<x<cr>", "<x\x0d"},         // an unknown tag is copied, the next "<" still starts one
      {"a<ss", "a<ss"},              // not closed: literal
      {"<>", "<>"},
      {QByteArray("ab\xb0<cr>"), "ab"},  // stops at a character of 128 or more
  };
  for (const Case& c : cases) {
    int n = 0;
    EXPECT_EQ(Compile(c.text, 241, &n), c.compiled) << c.text.constData();
    EXPECT_EQ(n, c.compiled.size()) << c.text.constData();
  }
}

TEST(PayloadTemplate, CapacityGivesAnUpperBound) {
  int n = 0;
  EXPECT_EQ(Compile("12345678", 10, &n), "12345678");
  EXPECT_EQ(n, 8);
  Compile("123456789012345", 10, &n);
  // The full length needed is returned even past the capacity: "<sysname>" is one code, plus 12
  // more bytes, giving 13.
  EXPECT_EQ(n, 15);
  Compile("<sysname>123456789012", 10, &n);
  EXPECT_EQ(n, 13);
  EXPECT_EQ(Compile("1234567890", 10, &n), "1234567890");
  EXPECT_EQ(n, 10);
  // The output is cleared over its capacity first.
  char buf[6] = {'X', 'X', 'X', 'X', 'X', 'X'};
  EXPECT_EQ(CompileTemplate("ab", buf, 5), 2);
  // The buffer is zeroed up to its capacity of 5, and the sixth byte is left as it was.
  EXPECT_EQ(QByteArray(buf, 6), QByteArray("ab\0\0\0X", 6));
}

TEST(PayloadTemplate, ExpandsValuesAndTimes) {
  ztPayloadValues v;
  v.stationName = "North";
  v.model = "LX4";
  v.firmware = "2.14";
  v.serialNumber = 1234;
  v.parName = "Temperature";
  v.parCode = "T1";
  v.parValue = "12.5";
  v.parUnit = "C";
  v.parState = "A";
  v.message = "Power on";
  v.time = Time(2024, 3, 5, 8, 4, 9);
  // Fields are zero-padded to their width, and "<zzz>" is 000 because std::tm carries no
  // milliseconds.
  EXPECT_EQ(Expand("<yyyy>-<mm>-<dd> <hh>:<nn>:<ss>.<zzz>", v), "2024-03-05 08:04:09.000");
  EXPECT_EQ(Expand("<yy>/<m>/<d> <h>:<n>:<s> <y>", v), "24/3/5 8:4:9 2024");
  EXPECT_EQ(Expand("<sysname>;<model>;<fw>;<sn>;[<drvname>]", v), "North;LX4;2.14;1234;[]");
  EXPECT_EQ(Expand("<parcode>=<parval><parunit>*<parstat> <parname><tab><msg><cr><lf>", v),
            "T1=12.5C*A Temperature\tPower on\r\n");
  EXPECT_EQ(Expand("<unknown>", v), "<unknown>");
}

TEST(PayloadTemplate, CutsAtTheCapacity) {
  QByteArray longName(600, 'n');
  ztPayloadValues v;
  v.stationName = longName;
  QByteArray out = Expand("<sysname>", v);
  // With capacity 512, the 600-character name keeps 511 bytes and leaves one for the terminator.
  EXPECT_EQ(out.size(), 511);
  EXPECT_EQ(Expand("ab<sysname>cd", v, 10), "abnnnnnnn");
  v.stationName = "xy";
  EXPECT_EQ(Expand("abc<sysname>def", v, 6), "abcxy");
  EXPECT_EQ(Expand("abcdefgh", v, 1), "");
}

// "<ts>" gives epoch milliseconds, reading the std::tm as local time in TZ. For example, 08:04:09
// on 2024-03-05 at UTC+1 is 07:04:09 UTC, or 1709622249000.
TEST(PayloadTemplate, TimestampFollowsTheTimeZone) {
  QByteArray tz = qgetenv("TZ");
  auto restore = [&] {
    if (tz.isNull()) qunsetenv("TZ");
    else qputenv("TZ", tz);
    // tzset makes the C library read the changed TZ before the next conversion.
    tzset();
  };
  ztPayloadValues v;
  qputenv("TZ", "Etc/GMT-1");  // one hour east of UTC, no daylight saving
  tzset();
  v.time = Time(1970, 1, 1, 1, 0, 0);
  EXPECT_EQ(Expand("<ts>", v), "0000");
  v.time = Time(2024, 3, 5, 8, 4, 9);
  EXPECT_EQ(Expand("<ts>", v), "1709622249000");
  // Summer time from the zone's rules: 12:00 in Berlin in July is 10:00 UTC.
  qputenv("TZ", "Europe/Berlin");
  tzset();
  v.time = Time(2024, 7, 1, 12, 0, 0);
  EXPECT_EQ(Expand("<ts>", v), "1719828000000");
  restore();
}
