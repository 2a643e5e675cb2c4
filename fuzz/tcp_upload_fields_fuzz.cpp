// The checks a TCP upload makes before anything reaches a login line: what
// they let through must make a login the tunnel link accepts, with nothing
// that could add a field or end the line.
#include "drivers/TunnelLink.h"
#include "fleet/UploadRules.h"

#include <QList>
#include <QString>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QList<QByteArray> parts = QByteArray(reinterpret_cast<const char*>(data), int(size)).split('\0');
  const QString host = QString::fromLatin1(parts.value(0));
  const QString name = QString::fromLatin1(parts.value(1));
  const QString user = QString::fromLatin1(parts.value(2));
  const QString sn = QString::fromLatin1(parts.value(3));

  if (ztUpload::HostProblem(host).isEmpty()) {
    if (host.isEmpty()) std::abort();
    for (QChar c : host)
      if (c.unicode() <= 0x20 || c == '/' || c == '&' || c == '"' || c == '[') std::abort();
  }
  const bool fieldsOk = ztUpload::LoginValueProblem(name).isEmpty() && ztUpload::LoginValueProblem(user).isEmpty() &&
                        ztUpload::LoginValueProblem(sn).isEmpty() && ztUpload::SerialNumberProblem(sn.trimmed()).isEmpty();
  if (fieldsOk) {
    ztTunnel::LoginFields f;
    f.serialNumber = sn.trimmed().toLatin1();
    f.name = name.toLatin1();
    f.user = user.toLatin1();
    f.password = parts.value(4);
    f.command = ztTunnel::kCmdConfigUpload;
    f.size = int(size);
    if (!ztTunnel::CheckLoginFields(f, false).isEmpty()) std::abort();
    const QByteArray line = ztTunnel::ChallengedLoginLine(f, parts.value(5), true);
    if (line.count('&') != 8 || line.indexOf('\n') != line.size() - 1) std::abort();
  }
  return 0;
}
