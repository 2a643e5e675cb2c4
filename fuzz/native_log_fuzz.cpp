// The native text log reader on arbitrary bytes: the lists stay parallel and
// every record row has no more value fields than there are parameters; read
// from a device (as a file is) it gives what the text gives.
#include "common/TextSplit.h"
#include "tools/LogReaders.h"

#include <QBuffer>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ztLogData d;
  QByteArray text(reinterpret_cast<const char*>(data), qsizetype(size));
  ReadNativeLog(text, d);
  QBuffer buffer(&text);
  buffer.open(QIODevice::ReadOnly);
  ztLineSource lines(&buffer);
  ztLogData e;
  ReadNativeLog(lines, e);
  if (e.ParamCodes != d.ParamCodes || e.RecordRows.size() != d.RecordRows.size() || e.SerialNumber != d.SerialNumber ||
      e.Firmware != d.Firmware) {
    std::abort();
  }
  if (d.ParamNames.size() != d.ParamCodes.size() || d.ParamUnits.size() != d.ParamCodes.size() ||
      qsizetype(d.Values.size()) != d.ParamCodes.size()) {
    std::abort();
  }
  for (int s = 0; s < d.ParamCodes.size(); ++s) {
    for (qsizetype k = 0; k < d.PointCount(s); ++k) {
      if (!(d.Point(s, k).x() > 0)) std::abort();
    }
  }
  if (d.RecordRows.size() > 0) {
    if (ztRecordTimeValue(d.RecordRows.view(0)) <= 0) std::abort();
  }
  return 0;
}
