#pragma once
#include <QByteArray>
#include <QList>
#include <QPointF>
#include <QString>

#include <limits>
#include <utility>
#include <vector>

// What the viewer's chart draws: a large series thinned to a few points per
// pixel column, and the time axis ticks. Plain logic, no widgets.

// The points of `points` that lie in [xmin, xmax] (and the one just outside
// each end, so the line runs to the border), in their own order. When more
// than 4 * buckets remain, each run of consecutive points is replaced by its
// first, lowest, highest and last point, so peaks survive the thinning.
// at(i) gives point i of n.
template <class At>
QList<QPointF> ztThinPoints(qsizetype n, At at, double xmin, double xmax, int buckets) {
  auto inside = [&](qsizetype i) {
    double x = at(i).x();
    return x >= xmin && x <= xmax;
  };
  // Indices of the points inside the range, plus a neighbour on each side.
  std::vector<qsizetype> keep;
  bool prevIn = false;
  bool curIn = n > 0 && inside(0);
  for (qsizetype i = 0; i < n; ++i) {
    bool nextIn = i + 1 < n && inside(i + 1);
    if (curIn || prevIn || nextIn) keep.push_back(i);
    prevIn = curIn;
    curIn = nextIn;
  }
  buckets = buckets < 1 ? 1 : buckets;
  const qsizetype m = qsizetype(keep.size());
  QList<QPointF> out;
  if (m <= 4 * qsizetype(buckets)) {
    out.reserve(m);
    for (qsizetype i : keep) out.append(at(i));
    return out;
  }
  out.reserve(4 * buckets);
  for (int b = 0; b < buckets; ++b) {
    qsizetype from = m * b / buckets, to = m * (b + 1) / buckets;
    if (from >= to) continue;
    qsizetype lo = keep[size_t(from)], hi = lo;
    double loY = at(lo).y(), hiY = loY;
    for (qsizetype k = from; k < to; ++k) {
      double y = at(keep[size_t(k)]).y();
      if (y < loY) loY = y, lo = keep[size_t(k)];
      if (y > hiY) hiY = y, hi = keep[size_t(k)];
    }
    qsizetype order[4] = {keep[size_t(from)], lo < hi ? lo : hi, lo < hi ? hi : lo, keep[size_t(to - 1)]};
    qsizetype prev = -1;
    for (qsizetype i : order) {
      if (i != prev) out.append(at(i));
      prev = i;
    }
  }
  return out;
}

inline QList<QPointF> ztThinPoints(const QList<QPointF>& points, double xmin, double xmax, int buckets) {
  return ztThinPoints(points.size(), [&points](qsizetype i) { return points[i]; }, xmin, xmax, buckets);
}

// Tick positions (date-time values in days) for a time axis over [min, max]:
// a whole step of seconds, minutes, hours or days chosen so that at most
// maxTicks ticks fall in the range.
std::vector<double> ztTimeTicks(double min, double max, int maxTicks);

// A tick label: the wall-clock time as "hh:mm:ss" and the date as
// "d-MMM-yy" on a second line (English month names, whatever the locale).
QString ztTimeLabel(double value);

// The lowest and highest value of one series, and whether it is shown.
struct ztValueSpan {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  bool shown = true;
  void Add(double v) {
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
};

// The value axis range for the shown series: from their lowest to their
// highest value, with 2 % of the span added at each end. A flat span is
// widened by 1 each way first; no shown value gives the range around 0 to 1.
std::pair<double, double> ztValueAxisRange(const std::vector<ztValueSpan>& series);
