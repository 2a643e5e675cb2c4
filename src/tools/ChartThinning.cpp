/*
 * Computes the time axis ticks, their two-line labels and the value axis range for the viewer's
 * chart; each function stands alone and takes date-time values in days.
 */
#include "tools/ChartThinning.h"

#include "common/DateTimeStr2Double.h"

#include <algorithm>
#include <cmath>
#include <limits>

std::vector<double> ztTimeTicks(double min, double max, int maxTicks) {
  std::vector<double> out;
  if (!(max > min) || maxTicks < 1 || !std::isfinite(min) || !std::isfinite(max)) return out;
  static const double steps[] = {1,       2,       5,       10,       15,       30,       60,
                                 120,     300,     600,     900,      1800,     3600,     7200,
                                 10800,   21600,   43200,   86400,    172800,   432000,   604800,
                                 1209600, 2592000, 5184000, 7776000, 10368000, 15552000, 31536000};
  const double spanSec = (max - min) * 86400.0;
  double step = steps[std::size(steps) - 1];
  for (double s : steps) {
    // Takes the finest step that gives at most maxTicks intervals: a one-hour span (3600 s) with
    // maxTicks 12 passes over 1 to 120 s and stops at 300 s, which gives 12 intervals.
    if (spanSec / s <= maxTicks) {
      step = s;
      break;
    }
  }
  // Steps count from midnight of the value's day, so ticks sit on whole
  // minutes, hours and days of the wall clock.
  const double stepDays = step / 86400.0;
  // The epsilon keeps a min that already sits on a step boundary from being pushed a whole step
  // later by rounding.
  double first = std::ceil(min / stepDays - 1e-9) * stepDays;
  for (double t = first; t <= max + 1e-12 && int(out.size()) <= maxTicks; t += stepDays) {
    // Rounds each tick to the millisecond so that repeated addition does not drift off whole
    // seconds.
    out.push_back(std::round(t * 86400000.0) / 86400000.0);
  }
  return out;
}

QString ztTimeLabel(double value) {
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  QDate d = ztDateTime::ToDate(value);
  QTime t = ztDateTime::ToTime(value);
  if (!d.isValid()) return QString();
  return QString::asprintf("%02d:%02d:%02d\n%d-%s-%02d", t.hour(), t.minute(), t.second(), d.day(),
                           months[d.month() - 1], d.year() % 100);
}

std::pair<double, double> ztValueAxisRange(const std::vector<ztValueSpan>& series) {
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (const ztValueSpan& s : series) {
    // Skips hidden series, series with no value (lo is still infinite, so hi >= lo fails) and
    // series with non-finite bounds.
    if (!s.shown || !(s.hi >= s.lo) || !std::isfinite(s.lo) || !std::isfinite(s.hi)) continue;
    lo = std::min(lo, s.lo);
    hi = std::max(hi, s.hi);
  }
  if (!(hi >= lo)) {
    lo = 0;
    hi = 1;
  }
  // For example, lo = hi = 5 becomes 4..6 and then 3.96..6.04 after padding, while 10..20 gives
  // 9.8..20.2.
  if (hi - lo < 1e-9) {
    lo -= 1;
    hi += 1;
  }
  const double pad = (hi - lo) * 0.02;
  return {lo - pad, hi + pad};
}
