/*
 * Turns a session's settings into a driver with the texts the session shows. The kind comes from
 * the emulated and secure-tunnel flags first, then from TYPE, and each kind reads its own settings
 * keys, with defaults where a key may be missing. The result holds the driver, its status-line
 * description, its serial number, whether it is a serial port and whether its open may wait on the
 * network. A BLE driver that cannot be made leaves the driver null and sets an error instead. The
 * last two functions act only on emulated drivers, which they find by dynamic_cast.
 */
#include "session/SessionDriverFactory.h"

#include "common/DefaultPorts.h"
#include "common/DateTimeStr2Double.h"
#include "drivers/DriverBLE.h"
#include "drivers/DriverCOM.h"
#include "drivers/DriverTCP.h"
#include "drivers/TunnelLink.h"
#include "emulator/DriverEMU.h"

// The flags win over TYPE: an emulated session whose TYPE is TCP is still Emulated.
ztSessionKind ztSessionKindOf(const ztSessionSettings& s, bool emulated, bool secureTunnel) {
  if (emulated) return ztSessionKind::Emulated;
  if (secureTunnel) return ztSessionKind::SecureTunnel;
  QByteArray type = s.Value("TYPE");
  if (type.compare("TCP", Qt::CaseInsensitive) == 0) return ztSessionKind::Tcp;
  if (type.compare("BLE", Qt::CaseInsensitive) == 0) return ztSessionKind::Ble;
  // Any other TYPE, including none, means a serial port.
  return ztSessionKind::Serial;
}

ztSessionDriver ztCreateSessionDriver(const ztSessionSettings& s, bool emulated, const QString& file,
                                      const QByteArray& password, bool secureTunnel,
                                      const ztDriverEMU::NewConfigFn& newConfig) {
  ztSessionDriver out;
  switch (ztSessionKindOf(s, emulated, secureTunnel)) {
    case ztSessionKind::Emulated: {
      // The model and edition are known once the file is open.
      out.description = "Emulator: ";
      out.driver = std::make_unique<ztDriverEMU>(file, newConfig);
      break;
    }
    case ztSessionKind::SecureTunnel: {
      out.serialNumber = s.Value("SN");
      out.description = s.Value("SERVER") + ',' + s.Value("TCPPORT");
      // Expected link time from TIME (local time "yyyyMMddHHmmss"); a missing
      // or bad value leaves it unset, which the driver treats as "now".
      out.slowOpen = true;
      double linkTime = 0;
      DateTimeStr2Double parser;
      if (!parser.SetFormat("yyyymmddhhnnss") || !parser.Parse(s.Value("TIME"), linkTime)) linkTime = 0;
      // The same TCP driver as below, given SID and TOKEN where TCP gives USR and the password,
      // false where TCP gives the AES test, kCmdSecureTunnel, KEY and the link time.
      out.driver = std::make_unique<ztDriverTCP>(s.Value("SERVER"), s.IntValue("TCPPORT", ztPorts::kLoggerTcp),
                                                 out.serialNumber, s.Value("SID"), s.Value("TOKEN"), false,
                                                 ztTunnel::kCmdSecureTunnel, 0, QByteArray(),
                                                 s.Value("KEY"), linkTime);
      break;
    }
    case ztSessionKind::Tcp: {
      out.serialNumber = s.Value("SN");
      out.description = s.Value("SERVER") + ',' + s.Value("TCPPORT");
      out.slowOpen = true;
      out.driver = std::make_unique<ztDriverTCP>(s.Value("SERVER"), s.IntValue("TCPPORT", ztPorts::kLoggerTcp),
                                                 out.serialNumber, s.Value("USR"), password,
                                                 s.IntValue("AES", 128) == 128, ztTunnel::kCmdLink, 0,
                                                 QByteArray(), QByteArray(), 0.0);
      break;
    }
    case ztSessionKind::Ble: {
      out.description = "BLE: " + s.Value("ID") + " (" + s.Value("NAME") + ')';
      auto ble = std::make_unique<ztDriverBLE>(s.Value("ID"));
      // When the client is not bound, ble is destroyed as the case ends and only the error is
      // returned.
      if (ble->Client().Bound) {
        out.slowOpen = false;  // the library's own thread does the waiting
        out.driver = std::move(ble);
      } else {
        out.error = "Bluetooth LE is not available";
      }
      break;
    }
    case ztSessionKind::Serial: {
      out.serialPort = true;
      // The description shows the raw COMPORT and BAUDRATE texts, while the driver falls back to
      // COM1 at 19200 when they are missing.
      out.description = "COM" + s.Value("COMPORT") + ',' + s.Value("BAUDRATE");
      out.driver = std::make_unique<ztDriverCOM>(
          QStringLiteral("COM%1").arg(s.IntValue("COMPORT", 1)), uint32_t(s.IntValue("BAUDRATE", 19200)),
          s.IntValue("PARITY", 0), uint32_t(s.IntValue("DATABITS", 8)), uint32_t(s.IntValue("STOPBITS", 1)),
          s.IntValue("FLOWCONTROL", 0));
      break;
    }
  }
  return out;
}

QByteArray ztEmulatedDescription(ztDriver& driver) {
  auto* emu = dynamic_cast<ztDriverEMU*>(&driver);
  // Any other driver still gets the bare "Emulator: " prefix.
  return emu ? "Emulator: " + emu->ModelText() + emu->EditionText() : QByteArray("Emulator: ");
}

bool ztSaveEmulatedConfiguration(ztDriver& driver, const QString& file, QString* error) {
  auto* emu = dynamic_cast<ztDriverEMU*>(&driver);
  // error may be null; the result alone then tells of the failure.
  if (!emu) {
    if (error) *error = QStringLiteral("Not an emulated logger");
    return false;
  }
  if (emu->SaveConfiguration(file)) return true;
  if (error) *error = emu->SaveError();
  return false;
}
