/*
 * Converts between dates and times and a double counting days from 1899-12-30, with the time of
 * day as the fraction, and parses date texts against a pattern. SetFormat compiles a pattern
 * either into token indexes, when it has two or more separators, or into fixed 1-based columns.
 * Parse then reads a text in the same mode. The constructor installs a default pattern. A failed
 * SetFormat leaves the parser unready, so Parse fails until a pattern is accepted.
 */
#include "common/DateTimeStr2Double.h"

#include <cmath>
#include <limits>

namespace {

constexpr qint64 kMsPerDay = 86400000;

// Day 0 of the double scale: 1899-12-30 00:00 is 0.0, and 1899-12-31 12:00 is 1.5.
qint64 OriginJulianDay() {
  static const qint64 origin = QDate(1899, 12, 30).toJulianDay();
  return origin;
}

QByteArray TrimBlanks(const QByteArray& s) {
  qsizetype b = 0, e = s.size();
  while (b < e && uchar(s[b]) <= ' ') ++b;
  while (e > b && uchar(s[e - 1]) <= ' ') --e;
  return s.mid(b, e - b);
}

// The pattern letters, in either case: y year, m month, d day, h hour, n minute, s second.
bool IsPatternLetter(char c) {
  switch (c | 0x20) {
    case 'y': case 'm': case 'd': case 'h': case 'n': case 's':
      return true;
    default:
      return false;
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Decimal value of the leading digits; 0 when there are none. Saturates, so
// an overlong run can never wrap into a valid field.
uint32_t LeadingDigits(const QByteArray& s) {
  uint32_t v = 0;
  for (char c : s) {
    if (!IsDigit(c)) break;
    // Once past 100000000 the value sticks at 1000000000, so "99999999999" reads as 1000000000 and
    // fails the year check instead of wrapping.
    v = v > 100000000u ? 1000000000u : v * 10 + uint32_t(c - '0');
  }
  return v;
}

// A fixed-width field: optional leading blanks and sign, then only digits.
bool FieldValue(const QByteArray& s, uint32_t& out) {
  qsizetype i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return false;
  uint32_t v = 0;
  for (; i < s.size(); ++i) {
    if (!IsDigit(s[i])) return false;
    v = v * 10 + uint32_t(s[i] - '0');
  }
  // A negative field reads as a large unsigned number and fails validation.
  out = neg && v ? 0xFFFFu : v;
  return true;
}

}  // namespace

namespace ztDateTime {

double FromDateAndTime(const QDate& date, const QTime& time) {
  if (!date.isValid()) return std::numeric_limits<double>::quiet_NaN();
  double days = double(date.toJulianDay() - OriginJulianDay());
  int ms = time.isValid() ? time.msecsSinceStartOfDay() : 0;
  // The time adds its share of a day: 2024-03-05 at 12:00 adds 0.5 to the day count.
  return days + double(ms) / double(kMsPerDay);
}

double FromQDateTime(const QDateTime& dt) {
  if (!dt.isValid()) return std::numeric_limits<double>::quiet_NaN();
  return FromDateAndTime(dt.date(), dt.time());
}

static bool Split(double value, QDate& date, QTime& time) {
  // NaN and infinities fail, so the To functions return invalid values for them.
  if (!std::isfinite(value)) return false;
  // Years 1..9999, the range the parser accepts.
  if (value < -693593.0 || value >= 2958466.0) return false;
  double days = std::floor(value);
  // Rounding can reach a whole day: a fraction such as 0.9999999999 rounds to 86400000 ms and is
  // carried into the next day at 00:00.
  qint64 ms = std::llround((value - days) * double(kMsPerDay));
  qint64 d = qint64(days);
  if (ms >= kMsPerDay) {
    ++d;
    ms -= kMsPerDay;
  }
  date = QDate::fromJulianDay(OriginJulianDay() + d);
  time = QTime::fromMSecsSinceStartOfDay(int(ms));
  return date.isValid() && time.isValid();
}

QDateTime ToQDateTime(double value) {
  QDate d;
  QTime t;
  if (!Split(value, d, t)) return QDateTime();
  // The value holds no zone, so it is read as local time, matching Now.
  return QDateTime(d, t, Qt::LocalTime);
}

QDate ToDate(double value) {
  QDate d;
  QTime t;
  return Split(value, d, t) ? d : QDate();
}

QTime ToTime(double value) {
  QDate d;
  QTime t;
  return Split(value, d, t) ? t : QTime();
}

double Now() { return FromQDateTime(QDateTime::currentDateTime()); }

}  // namespace ztDateTime

// Six tokens: yyyy, mm, dd, hh, nn and ss at indexes 0 to 5.
DateTimeStr2Double::DateTimeStr2Double() { SetFormat("yyyy/mm/dd hh:nn:ss"); }

bool DateTimeStr2Double::SetFormat(const QByteArray& pattern) {
  ready_ = false;
  QByteArray p = TrimBlanks(pattern).toLower();
  qsizetype y = p.indexOf('y'), m = p.indexOf('m'), d = p.indexOf('d');
  // A pattern without year, month or day is refused and leaves the parser unready.
  if (y < 0 || m < 0 || d < 0) return false;
  qsizetype h = p.indexOf('h'), n = p.indexOf('n');
  // Without an 'n', the first 'm' after the hour is taken as minutes: in "yyyy-mm-dd hh:mm" the
  // second "mm" becomes "nn".
  if (n < 0 && h >= 0) {
    n = p.indexOf('m', h);
    if (n >= 0) p[n] = 'n';
  }
  qsizetype s = p.indexOf('s');

  separators_.clear();
  // Each separator is recorded and replaced by '\r', so the pattern splits into letter runs just
  // as Parse splits the text.
  for (qsizetype i = 0; i < p.size(); ++i) {
    if (!IsPatternLetter(p[i])) {
      separators_.append(p[i]);
      p[i] = '\r';
    }
  }
  pattern_ = p;
  fourDigitYear_ = p.contains("yyyy");

  // With two or more separators, fields are counted by run index. Example: "dd.mm.yyyy" gives day
  // 0, month 1, year 2.
  if (separators_.size() > 1) {
    width_ = 0;
    yearPos_ = monthPos_ = dayPos_ = 0;
    // A time letter missing from the pattern is not read at all (rather than
    // taking whatever run comes first).
    hourPos_ = h >= 0 ? 0 : -1;
    minutePos_ = n >= 0 ? 0 : -1;
    secondPos_ = -1;
    const QList<QByteArray> lines = p.split('\r');
    for (int i = 0; i < lines.size(); ++i) {
      if (lines[i].isEmpty()) continue;
      switch (lines[i][0]) {
        case 'y': yearPos_ = i; break;
        case 'm': monthPos_ = i; break;
        case 'd': dayPos_ = i; break;
        case 'h': hourPos_ = i; break;
        case 'n': minutePos_ = i; break;
        case 's': secondPos_ = i; break;
        default: break;
      }
    }
  } else {
    // With at most one separator, fields are fixed 1-based columns and a missing letter gives 0:
    // "yyyymmdd" gives year 1, month 5 and day 7, with no hour, minute or second.
    width_ = int32_t(p.size());
    yearPos_ = int32_t(y + 1);
    monthPos_ = int32_t(m + 1);
    dayPos_ = int32_t(d + 1);
    hourPos_ = int32_t(h + 1);
    minutePos_ = int32_t(n + 1);
    secondPos_ = int32_t(s + 1);
  }
  ready_ = true;
  return true;
}

bool DateTimeStr2Double::Parse(const QByteArray& text, double& value) const {
  if (!ready_) return false;
  QByteArray t = TrimBlanks(text).toUpper();
  // AM and PM are noted before the letters are turned into separators.
  const bool am = t.contains("AM");
  const bool pm = t.contains("PM");

  bool haveYear = false;
  uint32_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;

  if (width_ == 0) {
    for (qsizetype i = 0; i < t.size(); ++i) {
      // A space after a non-digit becomes a zero-padding digit, while other non-digits split
      // tokens. "2024/ 3/ 5" becomes "2024", "03" and "05".
      if (t[i] == ' ' && (i == 0 || !IsDigit(t[i - 1])))
        t[i] = '0';
      else if (!IsDigit(t[i]))
        t[i] = '\r';
    }
    // A final line end adds no empty token; empty ones inside keep their place.
    QList<QByteArray> tokens;
    if (!t.isEmpty()) {
      tokens = t.split('\r');
      if (t.endsWith('\r')) tokens.removeLast();
    }
    auto take = [&tokens](int32_t pos, uint32_t& field) {
      if (pos < 0 || pos >= tokens.size()) return false;
      field = LeadingDigits(tokens[pos]);
      return true;
    };
    haveYear = take(yearPos_, year);
    take(monthPos_, month);
    take(dayPos_, day);
    take(hourPos_, hour);
    take(minutePos_, minute);
    take(secondPos_, second);
  } else {
    // The text must be as wide as the pattern, separator column included; that column is not
    // checked.
    if (t.size() != width_) return false;
    auto take = [&t](int32_t pos, int len, uint32_t& field) {
      return FieldValue(t.mid(pos - 1, len), field);
    };
    if (!take(yearPos_, fourDigitYear_ ? 4 : 2, year) || !take(monthPos_, 2, month) ||
        !take(dayPos_, 2, day))
      return false;
    haveYear = true;
    if (hourPos_ > 0 && !take(hourPos_, 2, hour)) return false;
    if (minutePos_ > 0 && !take(minutePos_, 2, minute)) return false;
    if (secondPos_ > 0 && !take(secondPos_, 2, second)) return false;
  }

  // Example: "01:30 PM" gives hour 13, and "12:10 AM" gives hour 0.
  if (pm && hour < 12)
    hour += 12;
  else if (am && hour == 12)
    hour = 0;

  if (!haveYear || month == 0 || day == 0) return false;
  // Two-digit years fall in 2000-2099: "24" gives 2024.
  if (year < 100) year += 2000;

  if (year > 9999 || month > 12 || day > 31) return false;
  const QDate date{int(year), int(month), int(day)};
  if (!date.isValid()) return false;
  if (hour > 23 || minute > 59 || second > 59) return false;
  const QTime time{int(hour), int(minute), int(second), 0};
  value = ztDateTime::FromDateAndTime(date, time);
  return true;
}

bool DateTimeStr2Double::ParseDateAndTime(const QByteArray& date, const QByteArray& time,
                                          double& value) const {
  // With no separator the parts are joined directly. Otherwise '\r' separates them: in token mode
  // it splits tokens, and in fixed mode it fills the one separator column, so "20240305" and
  // "1330" fit "yyyymmdd hhnn".
  if (separators_.isEmpty()) return Parse(date + time, value);
  return Parse(date + '\r' + time, value);
}

// The position is 1-based, like the fixed columns. It gives 0 when the position is out of range or
// holds a pattern letter.
char DateTimeStr2Double::SeparatorOf(const QByteArray& pattern, int position) {
  if (position < 1 || position > pattern.size()) return 0;
  char c = pattern[position - 1];
  return IsPatternLetter(c) ? 0 : c;
}
