// Station list values from arbitrary bytes, and the write/read round trip.
#include "session/StationList.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QByteArray in(reinterpret_cast<const char*>(data), qsizetype(size));
  const QList<QByteArray> fields = ztStationList::Read(in);
  if (fields.size() < ztStationList::kFieldCount) std::abort();

  // Any fields without a NUL read back as written.
  QList<QByteArray> out;
  for (const QByteArray& f : in.split('\x1f')) {
    if (!f.contains('\0')) out.append(f);
  }
  while (out.size() < 6) out.append(QByteArray());
  out = out.mid(0, 6);
  const QList<QByteArray> back = ztStationList::Read(ztStationList::Write(1, out));
  if (back.size() != 7 || back[0] != "1" || back.mid(1) != out) std::abort();
  return 0;
}
