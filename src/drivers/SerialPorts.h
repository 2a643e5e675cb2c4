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
