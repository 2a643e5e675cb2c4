#pragma once
#include <QByteArray>
#include <QList>
#include <QPointF>
#include <QString>

#include <vector>

// What the viewer's chart draws: a large series thinned to a few points per
// pixel column, and the time axis ticks. Plain logic, no widgets.

// The points of `points` that lie in [xmin, xmax] (and the one just outside
// each end, so the line runs to the border), in their own order. When more
// than 4 * buckets remain, each run of consecutive points is replaced by its
// first, lowest, highest and last point, so peaks survive the thinning.
QList<QPointF> ztThinPoints(const QList<QPointF>& points, double xmin, double xmax, int buckets);

// Tick positions (date-time values in days) for a time axis over [min, max]:
// a whole step of seconds, minutes, hours or days chosen so that at most
// maxTicks ticks fall in the range.
std::vector<double> ztTimeTicks(double min, double max, int maxTicks);

// A tick label: the wall-clock time as "hh:mm:ss" and the date as
// "d-MMM-yy" on a second line (English month names, whatever the locale).
QString ztTimeLabel(double value);
