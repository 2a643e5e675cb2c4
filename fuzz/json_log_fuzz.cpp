// The JSON log reader on arbitrary bytes: parallel lists and one value field
// per parameter in every record row.
#include "common/TextSplit.h"
#include "tools/JsonPathReader.h"
#include "tools/LogReaders.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ztJsonStream s(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
  ztLogData d;
  bool ok = ReadJsonLog(s, d);
  if (ok != (size > 0)) std::abort();
  if (d.ParamNames.size() != d.ParamCodes.size() || qsizetype(d.Values.size()) != d.ParamCodes.size()) std::abort();
  for (qsizetype i = 0; i < d.RecordRows.size(); ++i) {
    // The time field and the message field come first; values follow.
    if (ztRecordTimeValue(d.RecordRows.view(i)) <= 0) std::abort();
  }
  return 0;
}
