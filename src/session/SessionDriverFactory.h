#pragma once
#include "common/SessionSettings.h"
#include "drivers/Driver.h"
#include "emulator/DriverEMU.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

// The driver a session's settings call for, with the texts the session shows.
struct ztSessionDriver {
  std::unique_ptr<ztDriver> driver;  // null when the kind cannot be made
  QByteArray description;            // status line prefix, e.g. "COM3,19200"
  QByteArray serialNumber;           // SN of a TCP or secure-tunnel session
  bool serialPort = false;           // runs over the serial driver
  QByteArray error;                  // why there is no driver
  bool slowOpen = false;             // Open may wait on the network: run it off the UI thread
};

// Session kinds by the settings; TYPE compares ignoring case.
enum class ztSessionKind { Emulated, SecureTunnel, Tcp, Ble, Serial };
ztSessionKind ztSessionKindOf(const ztSessionSettings& settings, bool emulated, bool secureTunnel);

// Makes the driver for a session: emulated logger (file = its configuration
// file), secure tunnel, TCP, BLE or serial port, with the defaults of the
// settings keys. password is the PSW taken out of the settings at connect;
// newConfig fills the record of a new emulated logger (the app asks the user).
ztSessionDriver ztCreateSessionDriver(const ztSessionSettings& settings, bool emulated, const QString& file,
                                      const QByteArray& password, bool secureTunnel,
                                      const ztDriverEMU::NewConfigFn& newConfig = {});

// "Emulator: " with the model and edition of an open emulated logger.
QByteArray ztEmulatedDescription(ztDriver& driver);

// Saves the configuration of an emulated logger's driver. False with *error
// when it cannot.
bool ztSaveEmulatedConfiguration(ztDriver& driver, const QString& file, QString* error);

using ztSessionDriverFactory = std::function<ztSessionDriver(const ztSessionSettings&, bool emulated,
                                                             const QString& file, const QByteArray& password,
                                                             bool secureTunnel)>;
