#include "tools/ChartThinning.h"

#include "common/DateTimeStr2Double.h"

#include <algorithm>
#include <cmath>

QList<QPointF> ztThinPoints(const QList<QPointF>& points, double xmin, double xmax, int buckets) {
  // Indices of the points inside the range, plus a neighbour on each side.
  const qsizetype n = points.size();
  std::vector<qsizetype> keep;
  bool wholeRange = true;
  for (qsizetype i = 0; i < n; ++i) {
    double x = points[i].x();
    bool in = x >= xmin && x <= xmax;
    bool near = in || (i + 1 < n && points[i + 1].x() >= xmin && points[i + 1].x() <= xmax) ||
                (i > 0 && points[i - 1].x() >= xmin && points[i - 1].x() <= xmax);
    if (!in) wholeRange = false;
    if (near) keep.push_back(i);
  }
  buckets = std::max(buckets, 1);
  const qsizetype m = qsizetype(keep.size());
  if (m <= 4 * qsizetype(buckets)) {
    if (wholeRange) return points;
    QList<QPointF> out;
    out.reserve(m);
    for (qsizetype i : keep) out.append(points[i]);
    return out;
  }
  QList<QPointF> out;
  out.reserve(4 * buckets);
  for (int b = 0; b < buckets; ++b) {
    qsizetype from = m * b / buckets, to = m * (b + 1) / buckets;
    if (from >= to) continue;
    qsizetype lo = keep[from], hi = keep[from];
    for (qsizetype k = from; k < to; ++k) {
      const QPointF& p = points[keep[k]];
      if (p.y() < points[lo].y()) lo = keep[k];
      if (p.y() > points[hi].y()) hi = keep[k];
    }
    qsizetype first = keep[from], last = keep[to - 1];
    qsizetype order[4] = {first, std::min(lo, hi), std::max(lo, hi), last};
    qsizetype prev = -1;
    for (qsizetype i : order) {
      if (i != prev) out.append(points[i]);
      prev = i;
    }
  }
  return out;
}

std::vector<double> ztTimeTicks(double min, double max, int maxTicks) {
  std::vector<double> out;
  if (!(max > min) || maxTicks < 1 || !std::isfinite(min) || !std::isfinite(max)) return out;
  static const double steps[] = {1,     2,     5,     10,     15,     30,      60,      120,     300,
                                 600,   900,   1800,  3600,   7200,   10800,   21600,   43200,   86400,
                                 172800, 432000, 604800, 1209600, 2592000, 7776000, 15552000, 31536000};
  const double spanSec = (max - min) * 86400.0;
  double step = steps[std::size(steps) - 1];
  for (double s : steps) {
    if (spanSec / s <= maxTicks) {
      step = s;
      break;
    }
  }
  // Steps count from midnight of the value's day, so ticks sit on whole
  // minutes, hours and days of the wall clock.
  const double stepDays = step / 86400.0;
  double first = std::ceil(min / stepDays - 1e-9) * stepDays;
  for (double t = first; t <= max + 1e-12 && int(out.size()) <= maxTicks; t += stepDays) {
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
