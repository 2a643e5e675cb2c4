/*
 * Checks the conversions between Qt dates and a double that counts days, with zero at midnight
 * starting 30 December 1899 and the time of day as the fraction. It also checks
 * DateTimeStr2Double, which turns text into such a value. The parse table runs each case on a
 * fresh parser, calling SetFormat first when the row has a pattern. SetFormat, ParseDateAndTime
 * and SeparatorOf are then checked on their own. Every expected number comes from Value.
 */
#include "common/DateTimeStr2Double.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Expected values built independently of the code under test.
double Value(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  // Julian day difference from the origin: for 1900-01-01 it is 2. At 12:00 the seconds add 43200
  // / 86400 = 0.5, giving the 2.5 that FromDateAndTime must return.
  qint64 days = QDate(y, mo, d).toJulianDay() - QDate(1899, 12, 30).toJulianDay();
  return double(days) + (h * 3600 + mi * 60 + s) / 86400.0;
}

// One row of the parse table; a null pattern keeps the parser's default, and value is compared
// only when ok is true.
struct ParseCase {
  const char* pattern;
  const char* text;
  bool ok;
  double value;
};

}  // namespace

// 18:00 on the day before the origin is -1 + 0.75 = -0.25, a negative whole day plus a positive
// fraction. ToDate and ToTime must read -0.25 back the same way. An invalid date gives NaN.
TEST(DateTimeValue, OriginAndConversions) {
  EXPECT_EQ(ztDateTime::FromDateAndTime(QDate(1899, 12, 30), QTime(0, 0)), 0.0);
  EXPECT_EQ(ztDateTime::FromDateAndTime(QDate(1900, 1, 1), QTime(12, 0)), 2.5);
  EXPECT_EQ(ztDateTime::FromDateAndTime(QDate(1899, 12, 29), QTime(18, 0)), -0.25);
  EXPECT_TRUE(std::isnan(ztDateTime::FromDateAndTime(QDate(), QTime(1, 0))));

  // The 250 ms must survive the trip through the double, so the conversion has to keep millisecond
  // resolution.
  QDateTime dt(QDate(2024, 3, 15), QTime(14, 5, 9, 250), Qt::LocalTime);
  double v = ztDateTime::FromQDateTime(dt);
  EXPECT_EQ(ztDateTime::ToQDateTime(v), dt);
  EXPECT_EQ(ztDateTime::ToDate(-0.25), QDate(1899, 12, 29));
  EXPECT_EQ(ztDateTime::ToTime(-0.25), QTime(18, 0));
  // A fraction that rounds up to a whole day moves to the next midnight.
  EXPECT_EQ(ztDateTime::ToQDateTime(Value(2024, 3, 15) + 0.9999999999),
            QDateTime(QDate(2024, 3, 16), QTime(0, 0), Qt::LocalTime));
  // NaN, infinity and 1e12 days each must give an invalid QDateTime rather than some wrapped date.
  EXPECT_FALSE(ztDateTime::ToQDateTime(NAN).isValid());
  EXPECT_FALSE(ztDateTime::ToQDateTime(INFINITY).isValid());
  EXPECT_FALSE(ztDateTime::ToQDateTime(1e12).isValid());
  // Now lies between two readings of the system clock taken around it (a
  // millisecond either side for the rounding of the day fraction).
  const double before = ztDateTime::FromQDateTime(QDateTime::currentDateTime());
  const double now = ztDateTime::Now();
  const double after = ztDateTime::FromQDateTime(QDateTime::currentDateTime());
  // 1.0 / 86400000 is one millisecond expressed as a fraction of a day.
  EXPECT_GE(now, before - 1.0 / 86400000);
  EXPECT_LE(now, after + 1.0 / 86400000);
}

// Token mode reads digit runs split by any non-digits, so widths and separators may differ from
// the pattern. Fixed columns need exactly the pattern's length after trimming. Short years land in
// 2000 to 2099 (0 gives 2000, 99 gives 2099). Out-of-range fields, impossible days and wrong leap
// days fail.
TEST(DateTimeStr2Double, ParseTable) {
  const ParseCase cases[] = {
      // Default pattern, token mode: widths do not matter.
      {nullptr, "2024/03/15 14:05:09", true, Value(2024, 3, 15, 14, 5, 9)},
      {nullptr, "2024/3/5 4:05:09", true, Value(2024, 3, 5, 4, 5, 9)},
      {nullptr, "  2024-03-15T14:05:09  ", true, Value(2024, 3, 15, 14, 5, 9)},
      {nullptr, "2024/03/15", true, Value(2024, 3, 15)},
      {nullptr, "2024/ 3/15 14:05:09", true, Value(2024, 3, 15, 14, 5, 9)},
      {nullptr, "2024/02/30 10:00:00", false, 0},
      {nullptr, "2024/03/15 24:00:00", false, 0},
      {nullptr, "2024/03/15 23:60:00", false, 0},
      {nullptr, "2024/03/15 23:59:60", false, 0},
      {nullptr, "2024/13/01 00:00:00", false, 0},
      {nullptr, "2024/04/31 00:00:00", false, 0},
      {nullptr, "2024/02/29 00:00:00", true, Value(2024, 2, 29)},
      {nullptr, "2023/02/29 00:00:00", false, 0},
      {nullptr, "2024/00/10", false, 0},
      {nullptr, "2024/03", false, 0},       // no day token
      {nullptr, "2024", false, 0},          // no month token
      {nullptr, "", false, 0},
      {nullptr, "abc", false, 0},
      {nullptr, "99/12/31 23:59:59", true, Value(2099, 12, 31, 23, 59, 59)},
      {nullptr, "0/1/1", true, Value(2000, 1, 1)},
      // An overlong run must not wrap round into a valid field.
      {nullptr, "67536/01/01", false, 0},
      {nullptr, "2024/65537/01", false, 0},
      {nullptr, "99999999999999999999/01/01", false, 0},
      // Fixed columns.
      {"yyyymmddhhnnss", "20240315140509", true, Value(2024, 3, 15, 14, 5, 9)},
      {"yyyymmddhhnnss", "2024031514050", false, 0},
      {"yyyymmddhhnnss", "202403151405099", false, 0},
      {"yyyymmddhhnnss", "20241315140509", false, 0},
      {"yyyymmddhhnnss", "2024031514050x", false, 0},
      {"yyyymmddhhnnss", "20240315-10509", false, 0},
      {"yyyymmddhhnnss", "  20240315140509 ", true, Value(2024, 3, 15, 14, 5, 9)},
      {"YYYYMMDD", "20240315", true, Value(2024, 3, 15)},
      {"yymmdd hhnn", "240315 1405", true, Value(2024, 3, 15, 14, 5)},
      {"ddmmyy", "150399", true, Value(2099, 3, 15)},
      // AM/PM and two-digit years in token mode.
      {"dd.mm.yy hh:nn:ss", "15.03.24 02:05:09 PM", true, Value(2024, 3, 15, 14, 5, 9)},
      {"dd.mm.yy hh:nn:ss", "15.03.24 12:00:00 AM", true, Value(2024, 3, 15)},
      {"dd.mm.yy hh:nn:ss", "15.03.24 12:30:00 pm", true, Value(2024, 3, 15, 12, 30)},
      {"dd.mm.yy hh:nn:ss", "15.03.24 11:30:00 am", true, Value(2024, 3, 15, 11, 30)},
      {"dd.mm.yy hh:nn:ss", "15.03.99 00:00:00", true, Value(2099, 3, 15)},
      {"dd.mm.yy hh:nn:ss", "31.04.24 00:00:00", false, 0},
      {"dd.mm.yy hh:nn:ss", "15.03.2024 01:02:03", true, Value(2024, 3, 15, 1, 2, 3)},
      // "mm" after the hours reads minutes.
      {"yyyy/mm/dd hh:mm:ss", "2024/03/15 14:05:09", true, Value(2024, 3, 15, 14, 5, 9)},
      {"mm/dd/yyyy hh:mm", "03/15/2024 14:05", true, Value(2024, 3, 15, 14, 5)},
      // No time letters: the time is midnight, not a date run read as hours.
      {"dd/mm/yyyy", "15/03/2024", true, Value(2024, 3, 15)},
      {"dd/mm/yyyy", "15/03/2024 22:10", true, Value(2024, 3, 15)},
  };
  for (const ParseCase& c : cases) {
    DateTimeStr2Double p;
    if (c.pattern) ASSERT_TRUE(p.SetFormat(c.pattern)) << c.pattern;
    // -12345 is a sentinel: a failed parse must leave the output untouched, which the else branch
    // checks.
    double v = -12345;
    bool ok = p.Parse(c.text, v);
    EXPECT_EQ(ok, c.ok) << (c.pattern ? c.pattern : "default") << " / " << c.text;
    if (c.ok)
      EXPECT_NEAR(v, c.value, 1e-9) << c.text;
    else
      EXPECT_EQ(v, -12345) << "value written on failure: " << c.text;
  }
}

// Refused are a pattern with only time letters, an empty one, and one with year and day but no
// month.
TEST(DateTimeStr2Double, SetFormat) {
  DateTimeStr2Double p;
  EXPECT_FALSE(p.SetFormat("hh:nn:ss"));
  EXPECT_FALSE(p.SetFormat(""));
  EXPECT_FALSE(p.SetFormat("yyyy/dd"));
  double v = 0;
  // A refused pattern leaves nothing half-prepared to parse with.
  EXPECT_FALSE(p.Parse("2024/03/15 14:05:09", v));
  EXPECT_TRUE(p.SetFormat(" yyyy-mm-dd "));
  EXPECT_TRUE(p.Parse("2024-03-15", v));
  EXPECT_EQ(v, Value(2024, 3, 15));
}

// Date and time arrive as separate strings. With a fixed pattern each part must still have its
// columns' width, so a five-digit time fails.
TEST(DateTimeStr2Double, ParseDateAndTime) {
  DateTimeStr2Double tok;  // default pattern, separators: date and time apart by CR
  double v = 0;
  EXPECT_TRUE(tok.ParseDateAndTime("2024/03/15", "14:05:09", v));
  EXPECT_EQ(v, Value(2024, 3, 15, 14, 5, 9));

  DateTimeStr2Double fixed;
  ASSERT_TRUE(fixed.SetFormat("yyyymmddhhnnss"));
  EXPECT_TRUE(fixed.ParseDateAndTime("20240315", "140509", v));
  EXPECT_EQ(v, Value(2024, 3, 15, 14, 5, 9));

  DateTimeStr2Double oneSep;
  ASSERT_TRUE(oneSep.SetFormat("yyyymmdd hhnnss"));
  EXPECT_TRUE(oneSep.ParseDateAndTime("20240315", "140509", v));
  EXPECT_EQ(v, Value(2024, 3, 15, 14, 5, 9));
  EXPECT_FALSE(oneSep.ParseDateAndTime("20240315", "14050", v));
}

// The position counts from 1: position 5 of the first pattern is '/' and 11 is the space. A
// pattern letter, position 0 or a position past the end gives 0.
TEST(DateTimeStr2Double, SeparatorOf) {
  EXPECT_EQ(DateTimeStr2Double::SeparatorOf("yyyy/mm/dd hh:nn:ss", 5), '/');
  EXPECT_EQ(DateTimeStr2Double::SeparatorOf("yyyy/mm/dd hh:nn:ss", 11), ' ');
  EXPECT_EQ(DateTimeStr2Double::SeparatorOf("yyyy/mm/dd hh:nn:ss", 1), 0);
  EXPECT_EQ(DateTimeStr2Double::SeparatorOf("DD.MM.YY", 3), '.');
  EXPECT_EQ(DateTimeStr2Double::SeparatorOf("DD.MM.YY", 4), 0);
  EXPECT_EQ(DateTimeStr2Double::SeparatorOf("dd", 0), 0);
  EXPECT_EQ(DateTimeStr2Double::SeparatorOf("dd", 3), 0);
}
