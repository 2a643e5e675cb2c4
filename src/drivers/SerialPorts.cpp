#include "drivers/SerialPorts.h"

#include "common/IniFile.h"
#include "common/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <map>

#include <sys/stat.h>

namespace {

// The fixed rule: a device family, the COM number of its index 0 and the
// highest index it reaches.
struct Family {
  const char* prefix;
  int base;
  int maxIndex;
};
constexpr Family kFamilies[] = {
    {"ttyS", 1, 98}, {"ttyUSB", 100, 99}, {"ttyACM", 200, 99}, {"ttyAMA", 300, 99}, {"rfcomm", 400, 99},
};

// A plain decimal number without sign or leading zeros (so names map back and
// forth one to one), or -1.
int ParseIndex(QStringView digits, int max) {
  if (digits.isEmpty() || digits.size() > 4) return -1;
  if (digits.size() > 1 && digits[0] == u'0') return -1;
  int v = 0;
  for (QChar c : digits) {
    if (c < u'0' || c > u'9') return -1;
    v = v * 10 + (c.unicode() - u'0');
  }
  return v <= max ? v : -1;
}

// COM number of a device name without its folder ("ttyUSB3" -> 103), or 0.
int NumberOfName(QStringView name) {
  for (const Family& f : kFamilies) {
    QLatin1StringView prefix(f.prefix);
    if (!name.startsWith(prefix)) continue;
    int index = ParseIndex(name.mid(prefix.size()), f.maxIndex);
    if (index >= 0) return f.base + index;
  }
  return 0;
}

QString RulePath(int comNumber, const QString& devDir) {
  for (const Family& f : kFamilies) {
    if (comNumber >= f.base && comNumber <= f.base + f.maxIndex)
      return devDir + '/' + QLatin1StringView(f.prefix) + QString::number(comNumber - f.base);
  }
  return QString();
}

bool IsCharDevice(const QString& path) {
  struct stat st {};
  return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISCHR(st.st_mode);
}

// A serial-core port without a UART behind it reports type 0 (unknown);
// the 8250 driver makes such phantom ttyS ports for every legacy slot.
// Bound Bluetooth RFCOMM ports are virtual devices: there the entry itself counts.
bool HasHardware(const QString& sysEntry, QStringView name) {
  if (!name.startsWith(QLatin1StringView("rfcomm")) && !QFileInfo::exists(sysEntry + "/device")) return false;
  QFile type(sysEntry + "/type");
  if (type.open(QIODevice::ReadOnly)) {
    if (type.read(32).trimmed() == "0") return false;
  }
  return true;
}

}  // namespace

int ztComPortNumber(const QString& portName) {
  if (portName.size() < 4 || !portName.startsWith(QLatin1StringView("COM"), Qt::CaseInsensitive)) return 0;
  int n = ParseIndex(QStringView(portName).mid(3), 9999);
  return n > 0 ? n : 0;
}

QString ztSerialDevicePath(int comNumber, const ztIniFile& settings, const QString& devDir) {
  if (comNumber <= 0) return QString();
  QByteArray key = "COM" + QByteArray::number(comNumber);
  QByteArray pin = settings.ReadString("SERIALPORTS", key, QByteArray()).trimmed();
  if (!pin.isEmpty()) {
    // A pin that is not an absolute path opens nothing rather than some other device.
    QString path = QFile::decodeName(pin);
    return QDir::isAbsolutePath(path) ? path : QString();
  }
  return RulePath(comNumber, devDir);
}

QString ztSerialDevicePath(int comNumber) {
  if (comNumber <= 0) return QString();
  return ztSerialDevicePath(comNumber, ztIniFile(ztPaths::SettingsFile()));
}

int ztSerialPortNumber(const QString& device) {
  static const QLatin1StringView kDev("/dev/");
  if (!device.startsWith(kDev)) return 0;
  QStringView name = QStringView(device).mid(kDev.size());
  if (name.contains(u'/')) return 0;
  return NumberOfName(name);
}

QList<ztSerialPortInfo> ztListSerialPorts(const QString& sysClassTty, const QString& devDir,
                                          const QString& settingsFile) {
  std::map<int, QString> ports;
  ztIniFile settings(settingsFile);

  // Pins first: a pinned number opens its pin, whatever the rule's device is.
  std::map<int, QString> pins;
  for (const QByteArray& key : settings.ReadSection("SERIALPORTS")) {
    int n = ztComPortNumber(QString::fromLatin1(key));
    if (n <= 0) continue;
    QString path = ztSerialDevicePath(n, settings, devDir);
    pins[n] = path;
    // A dangling pin (adapter unplugged, peer gone) is not a present port.
    if (!path.isEmpty() && IsCharDevice(path)) ports[n] = path;
  }

  const QStringList names =
      QDir(sysClassTty).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
  for (const QString& name : names) {
    int n = NumberOfName(name);
    if (n <= 0) continue;  // not a name of the rule: skip it, the others still count
    if (pins.count(n)) continue;
    if (!HasHardware(sysClassTty + '/' + name, name)) continue;
    QString device = devDir + '/' + name;
    if (!IsCharDevice(device)) continue;
    ports[n] = device;
  }

  QList<ztSerialPortInfo> list;
  for (const auto& [n, device] : ports) list.append({n, "COM" + QString::number(n), device});
  return list;
}

QList<ztSerialPortInfo> ztListSerialPorts() {
  return ztListSerialPorts(QStringLiteral("/sys/class/tty"), QStringLiteral("/dev"), ztPaths::SettingsFile());
}
