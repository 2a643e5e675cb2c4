#pragma once
#include "common/DefaultPorts.h"

#include <QByteArray>
#include <QString>

// Where scheduled remote connections reach the tunnel server: section
// SCHEDULER of the settings file, keys TUNNELSERVER, TUNNELPORT and
// TUNNELTOKEN. The access token is stored protected (ztSecretStore); a plain
// token from an older file is still read. Missing values come from the
// installation defaults (host, token) and the loggers' TCP port.
struct ztTunnelServerSettings {
  static constexpr const char* kSection = "SCHEDULER";
  static constexpr int kDefaultPort = ztPorts::kLoggerTcp;

  QString host;
  int port = kDefaultPort;
  QByteArray token;  // plain, in memory only
  // Set by Load when the stored token does not open and the installation's
  // default stands in: what the user is told.
  QString tokenProblem;

  // Reads the settings file; never fails (defaults stand in).
  static ztTunnelServerSettings Load();
  static ztTunnelServerSettings Load(const class ztIniFile& ini);
  // Writes all three keys, the token sealed. False with the reason when the
  // token cannot be sealed or the file cannot be written; the token is never
  // written in clear.
  bool Save(QString* error) const;
};
