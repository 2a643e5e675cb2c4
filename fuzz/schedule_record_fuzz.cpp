// Stored schedule records and saved-server values from arbitrary bytes: the
// secret fields are rewritten without touching the rest, and reading a
// SCHEDULES section never loses the remarks or crashes.
#include "common/IniFile.h"
#include "common/SecretStore.h"
#include "fleet/ScheduleBook.h"
#include "fleet/ScheduleRequest.h"

#include <QDateTime>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray in(reinterpret_cast<const char*>(data), qsizetype(size));
  // Identity mapping gives the record back unchanged.
  const QByteArray same =
      ztScheduleBook::MapSecrets(in, [](const QByteArray&, const QByteArray& v) { return v; });
  if (same != in) std::abort();
  // Whatever is mapped, the part from "&REMARKS=" on stays as it was.
  const QByteArray mapped =
      ztScheduleBook::MapSecrets(in, [](const QByteArray&, const QByteArray&) { return QByteArray("X"); });
  const int cut = in.indexOf("&REMARKS=");
  if (cut >= 0 && !mapped.endsWith(in.mid(cut))) std::abort();

  const auto saved = ztSchedule::SplitSaved(in);
  if (saved.certificates.size() > 3) std::abort();
  const QByteArray sn = ztSchedule::CanonicalSerialNumber(QString::fromLatin1(in));
  if (!sn.isEmpty() && (sn.toULongLong() < 100000 || sn.startsWith('0'))) std::abort();

  ztIniFile ini("/nonexistent/fuzz.ini", "[SCHEDULES]\n123456=" + in.left(in.indexOf('\n')) + "\n");
  ztSecretStore secrets("/nonexistent/secret.key");
  ztScheduleBook book;
  book.Load(ini, secrets, QDateTime(QDate(2025, 7, 15), QTime(12, 0)));
  if (book.Rows().size() > 1) std::abort();
  return 0;
}
