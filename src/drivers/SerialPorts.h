#pragma once
#include <QList>
#include <QString>

// Serial port names: COM n keeps its number in connection files and maps to a
// Linux device by a fixed rule, unless the settings file pins it
// (section SERIALPORTS, key COM<n>, value an absolute device path).
struct ztSerialPortInfo {
  int number = 0;   // n of "COMn"
  QString name;     // "COMn"
  QString device;   // device path, e.g. /dev/ttyUSB0
};

// The device path that "COM<n>" opens: the pin when there is one, else the rule
// (COM1-99 ttyS, 100-199 ttyUSB, 200-299 ttyACM, 300-399 ttyAMA, 400-499 rfcomm).
// Empty for a number outside the rule without a pin.
QString ztSerialDevicePath(int comNumber);

// The COM number of a device path under the rule, or 0.
int ztSerialPortNumber(const QString& device);

// Present serial ports and pinned ports, in COM-number order, each once.
QList<ztSerialPortInfo> ztListSerialPorts();

class ztIniFile;

// What kind of terminal a character device is, by the kernel's table of tty
// drivers (/proc/tty/drivers: name, node, major, minor range, type).
enum class ztTtyKind {
  Unknown,         // the table could not be read
  NotATty,         // no tty driver owns the device number, or not a character device
  Serial,          // a serial line (UART, USB, ACM, RFCOMM, ...)
  PseudoTerminal,  // the slave end of a pty
  System,          // /dev/tty, consoles, the pty masters: no port to open
};
ztTtyKind ztTtyKindOf(unsigned major, unsigned minor, const QByteArray& driversTable);
// Of an open descriptor / of a path (symbolic links followed), with the table
// of this machine.
ztTtyKind ztTtyKindOf(int fd);
ztTtyKind ztTtyKindOf(const QString& path);

// The n of a port name "COMn" (any case, decimal n of 1 or more), or 0.
int ztComPortNumber(const QString& portName);

// As ztSerialDevicePath(int), with the pins taken from the given settings file
// and the rule's devices under devDir instead of /dev.
QString ztSerialDevicePath(int comNumber, const ztIniFile& settings, const QString& devDir = QStringLiteral("/dev"));

// As ztListSerialPorts(), over a sysfs tty class folder (normally /sys/class/tty),
// a device folder (normally /dev) and a settings file, so fixtures can stand in.
QList<ztSerialPortInfo> ztListSerialPorts(const QString& sysClassTty, const QString& devDir,
                                          const QString& settingsFile);
