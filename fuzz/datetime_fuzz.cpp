// Date-time patterns and texts from arbitrary bytes: the first line is the
// pattern, the rest the texts to parse.
#include "common/DateTimeStr2Double.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QByteArray in(reinterpret_cast<const char*>(data), qsizetype(size));
  qsizetype nl = in.indexOf('\n');
  QByteArray pattern = nl < 0 ? QByteArray() : in.left(nl);
  QByteArray rest = nl < 0 ? in : in.mid(nl + 1);

  DateTimeStr2Double p;
  if (!pattern.isEmpty()) p.SetFormat(pattern);
  for (int i = -1; i <= pattern.size() + 1; ++i) DateTimeStr2Double::SeparatorOf(pattern, i);

  const QList<QByteArray> texts = rest.split('\n');
  for (const QByteArray& t : texts) {
    double v = 0;
    if (p.Parse(t, v)) {
      // Whatever parses is a real date-time that converts back unchanged.
      if (!std::isfinite(v)) std::abort();
      QDateTime dt = QDateTime(ztDateTime::ToDate(v), ztDateTime::ToTime(v));
      if (!dt.date().isValid() || !dt.time().isValid()) std::abort();
      if (std::fabs(ztDateTime::FromQDateTime(dt) - v) > 1e-6) std::abort();
    }
  }
  if (texts.size() >= 2) {
    double v = 0;
    p.ParseDateAndTime(texts[0], texts[1], v);
  }
  return 0;
}
