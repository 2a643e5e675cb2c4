#include "app/SessionDriverFactory.h"

#include <QDateTime>

// The concrete drivers are plugged in here, one branch each; until a driver
// class is part of the build its branch returns no driver and says why.

ztSessionKind ztSessionKindOf(const ztSessionSettings& s, bool emulated, bool secureTunnel) {
  if (emulated) return ztSessionKind::Emulated;
  if (secureTunnel) return ztSessionKind::SecureTunnel;
  QByteArray type = s.Value("TYPE");
  if (type.compare("TCP", Qt::CaseInsensitive) == 0) return ztSessionKind::Tcp;
  if (type.compare("BLE", Qt::CaseInsensitive) == 0) return ztSessionKind::Ble;
  return ztSessionKind::Serial;
}

ztSessionDriver ztCreateSessionDriver(const ztSessionSettings& s, bool emulated, const QString& file,
                                      const QByteArray& password, bool secureTunnel) {
  ztSessionDriver out;
  switch (ztSessionKindOf(s, emulated, secureTunnel)) {
    case ztSessionKind::Emulated: {
      // ztDriverEMU(file): description "Emulator: " + ModelText() + EditionText().
      out.description = "Emulator: ";
      out.error = "The emulated logger is not available";
      break;
    }
    case ztSessionKind::SecureTunnel: {
      out.serialNumber = s.Value("SN");
      out.description = s.Value("SERVER") + ',' + s.Value("TCPPORT");
      // Expected link time from TIME (local time "yyyyMMddHHmmss"); a missing
      // or bad value leaves it unset, which the driver treats as "now".
      QDateTime linkTime = QDateTime::fromString(QString::fromLatin1(s.Value("TIME")), QStringLiteral("yyyyMMddHHmmss"));
      (void)linkTime;
      // ztDriverTCP(SERVER, TCPPORT or 37, SN, SID, TOKEN, encryption required
      // false, command 17, size 0, login suffix empty, KEY, linkTime).
      out.error = "The TCP driver is not available";
      break;
    }
    case ztSessionKind::Tcp: {
      out.serialNumber = s.Value("SN");
      out.description = s.Value("SERVER") + ',' + s.Value("TCPPORT");
      // ztDriverTCP(SERVER, TCPPORT or 37, SN, USR, password, AES or 128 == 128,
      // command 2, size 0, login suffix empty, key empty, link time 0).
      (void)password;
      out.error = "The TCP driver is not available";
      break;
    }
    case ztSessionKind::Ble: {
      out.description = "BLE: " + s.Value("ID") + " (" + s.Value("NAME") + ')';
      // ztDriverBLE(ID).
      out.error = "The BLE driver is not available";
      break;
    }
    case ztSessionKind::Serial: {
      out.serialPort = true;
      out.description = "COM" + s.Value("COMPORT") + ',' + s.Value("BAUDRATE");
      // ztDriverCOM("COM%d" of COMPORT or 1, BAUDRATE or 19200, PARITY or 0,
      // DATABITS or 8, STOPBITS or 1, FLOWCONTROL or 0).
      out.error = "The serial driver is not available";
      break;
    }
  }
  (void)file;
  return out;
}

bool ztSaveEmulatedConfiguration(ztDriver& driver, const QString& file, QString* error) {
  // ztDriverEMU::SaveConfiguration(file) once the emulated logger is built.
  (void)driver;
  (void)file;
  if (error) *error = QStringLiteral("The emulated logger is not available");
  return false;
}
