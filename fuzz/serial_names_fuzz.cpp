// Port names, device paths and SERIALPORTS pins from arbitrary bytes.
#include "common/IniFile.h"
#include "drivers/SerialPorts.h"

#include <QFile>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QByteArray in(reinterpret_cast<const char*>(data), qsizetype(size));
  QString text = QString::fromLatin1(in);

  int com = ztComPortNumber(text);
  if (com < 0 || com > 9999) std::abort();
  if (com > 0 && ztComPortNumber("COM" + QString::number(com)) != com) std::abort();

  // A device the rule knows maps back to the same number, and only then.
  int n = ztSerialPortNumber(text);
  if (n < 0 || n >= 500) std::abort();
  const ztIniFile none{QString(), QByteArray()};
  if (n > 0 && ztSerialDevicePath(n, none) != text) std::abort();
  QString byRule = ztSerialDevicePath(n > 0 ? n : int(size), none);
  if (!byRule.isEmpty() && ztSerialPortNumber(byRule) != (n > 0 ? n : int(size))) std::abort();

  // The input as a settings file: a pin is absolute or opens nothing.
  ztIniFile ini(QString(), in);
  for (const QByteArray& key : ini.ReadSection("SERIALPORTS")) {
    int k = ztComPortNumber(QString::fromLatin1(key));
    QString path = ztSerialDevicePath(k, ini);
    if (!path.isEmpty() && !path.startsWith('/')) std::abort();
  }
  return 0;
}
