#pragma once
#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QTime>

#include <cstdint>

// Date-time values are doubles: whole days since 1899-12-30 plus the fraction
// of the day. They count linearly on both sides of that day, so a value is
// always "date + time" and floor() gives the day.
namespace ztDateTime {

// Days of the date plus the time's fraction of a day; NaN for an invalid date
// (an invalid time counts as midnight).
double FromDateAndTime(const QDate& date, const QTime& time);
// The date and wall-clock time of dt as it stands; no time zone conversion.
double FromQDateTime(const QDateTime& dt);
// Local date-time with the same wall-clock reading; rounded to the
// millisecond. Invalid for NaN, infinities and values outside years 1..9999.
QDateTime ToQDateTime(double value);
QDate ToDate(double value);
QTime ToTime(double value);
// The current local time as a value.
double Now();

}  // namespace ztDateTime

// Reads date-time texts under a pattern of the letters y (year), m (month),
// d (day), h (hour), n (minute) and s (second); any other character is a
// separator. With at most one separator the fields sit at fixed columns and
// the text must be as long as the pattern ("yyyymmddhhnnss"); with two or
// more the text is cut into runs of digits and each field takes the run at its
// place ("yyyy/mm/dd hh:nn:ss" also reads "2024/3/5 4:05:09"). Case does not
// matter; "AM"/"PM" in the text shift the hour; two-digit years are 20xx.
// When the pattern has "h" but no "n", the first "m" after the "h" is the
// minutes. One object prepares one pattern and parses any number of texts.
class DateTimeStr2Double {
 public:
  // Prepares "yyyy/mm/dd hh:nn:ss".
  DateTimeStr2Double();

  // Prepares a pattern; false (and the object unusable for parsing) when it
  // lacks y, m or d.
  bool SetFormat(const QByteArray& pattern);

  // True with the value when the text matches and holds a valid date and
  // time; false otherwise, value untouched.
  bool Parse(const QByteArray& text, double& value) const;

  // Date and time kept apart (two CSV columns), parsed as one text.
  bool ParseDateAndTime(const QByteArray& date, const QByteArray& time, double& value) const;

  // Character at the 1-based position of the pattern; 0 for a pattern letter
  // (either case) or a position outside it.
  static char SeparatorOf(const QByteArray& pattern, int position);

 private:
  QByteArray separators_;
  QByteArray pattern_;
  bool fourDigitYear_ = false;
  int32_t yearPos_ = 0;
  int32_t monthPos_ = 0;
  int32_t dayPos_ = 0;
  int32_t hourPos_ = 0;
  int32_t minutePos_ = 0;
  int32_t secondPos_ = 0;
  int32_t width_ = 0;
  bool ready_ = false;
};
