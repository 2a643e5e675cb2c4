// The CSV log reader on arbitrary bytes: parallel lists, no record rows, and
// a result that says whether anything was charted.
#include "tools/LogReaders.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ztLogData d;
  QString error;
  bool ok = ReadCsvLog(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)), d, &error);
  if (d.ParamNames.size() != d.ParamCodes.size() || qsizetype(d.Values.size()) != d.ParamCodes.size()) std::abort();
  if (!d.RecordRows.isEmpty()) std::abort();
  if (ok != (d.ValueCount() > 0)) std::abort();
  return 0;
}
