#include "drivers/SerialPorts.h"

#include "common/IniFile.h"
#include "common/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <map>
#include <set>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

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

QByteArray ReadDriversTable() {
  QByteArray out;
  int fd = ::open("/proc/tty/drivers", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || out.size() > (1 << 20)) break;
    out.append(buf, n);
  }
  ::close(fd);
  return out;
}

ztTtyKind KindOfStat(const struct stat& st, const QByteArray& table) {
  if (!S_ISCHR(st.st_mode)) return ztTtyKind::NotATty;
  if (table.isEmpty()) return ztTtyKind::Unknown;
  return ztTtyKindOf(major(st.st_rdev), minor(st.st_rdev), table);
}

// A device that the listing may offer: a serial line or a pty slave; any
// character device when the kernel's table cannot be read.
bool Listable(ztTtyKind k) {
  return k == ztTtyKind::Serial || k == ztTtyKind::PseudoTerminal || k == ztTtyKind::Unknown;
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

ztTtyKind ztTtyKindOf(unsigned maj, unsigned min, const QByteArray& driversTable) {
  if (driversTable.isEmpty()) return ztTtyKind::Unknown;
  for (const QByteArray& line : driversTable.split('\n')) {
    // name, node, major, minor range, type; read from the end, so that a
    // name with a blank in it does not shift the columns.
    const QList<QByteArray> f = line.simplified().split(' ');
    const qsizetype n = f.size();
    if (n < 5) continue;
    bool ok = false;
    unsigned m = f[n - 3].toUInt(&ok);
    if (!ok || m != maj) continue;
    unsigned lo = 0, hi = 0;
    const QList<QByteArray> range = f[n - 2].split('-');
    lo = range[0].toUInt(&ok);
    if (!ok) continue;
    hi = lo;
    if (range.size() == 2) {
      hi = range[1].toUInt(&ok);
      if (!ok) continue;
    }
    if (min < lo || min > hi) continue;
    const QByteArray& type = f[n - 1];
    if (type == "pty:slave") return ztTtyKind::PseudoTerminal;
    if (type.startsWith("system") || type == "console" || type == "pty:master") return ztTtyKind::System;
    return ztTtyKind::Serial;
  }
  return ztTtyKind::NotATty;
}

ztTtyKind ztTtyKindOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return ztTtyKind::NotATty;
  return KindOfStat(st, ReadDriversTable());
}

ztTtyKind ztTtyKindOf(const QString& path) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return ztTtyKind::NotATty;
  return KindOfStat(st, ReadDriversTable());
}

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
  std::set<dev_t> seen;  // each device once, under its first name
  const QByteArray table = ReadDriversTable();
  ztIniFile settings(settingsFile);

  // A present, openable terminal device not listed yet.
  auto take = [&](const QString& path) {
    struct stat st {};
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &st) != 0) return false;
    if (!Listable(KindOfStat(st, table))) return false;
    return seen.insert(st.st_rdev).second;
  };

  // Pins first: a pinned number opens its pin, whatever the rule's device
  // is, and a pinned device is not listed again under its rule number.
  std::map<int, QString> pins;
  for (const QByteArray& key : settings.ReadSection("SERIALPORTS")) {
    int n = ztComPortNumber(QString::fromLatin1(key));
    if (n <= 0) continue;
    pins[n] = ztSerialDevicePath(n, settings, devDir);
  }
  for (const auto& [n, path] : pins) {
    // A dangling pin (adapter unplugged, peer gone) is not a present port.
    if (take(path)) ports[n] = path;
  }

  const QStringList names =
      QDir(sysClassTty).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
  std::map<int, QString> rule;
  for (const QString& name : names) {
    int n = NumberOfName(name);
    if (n <= 0) continue;  // not a name of the rule: skip it, the others still count
    if (pins.count(n)) continue;
    if (!HasHardware(sysClassTty + '/' + name, name)) continue;
    rule[n] = devDir + '/' + name;
  }
  for (const auto& [n, device] : rule) {
    if (take(device)) ports[n] = device;
  }

  QList<ztSerialPortInfo> list;
  for (const auto& [n, device] : ports) list.append({n, "COM" + QString::number(n), device});
  return list;
}

QList<ztSerialPortInfo> ztListSerialPorts() {
  return ztListSerialPorts(QStringLiteral("/sys/class/tty"), QStringLiteral("/dev"), ztPaths::SettingsFile());
}
