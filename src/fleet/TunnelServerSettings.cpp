/*
 * Reads and writes the tunnel server settings in the program's settings file. Load fills every
 * field and takes the installation's defaults when a key is missing, when the port is out of
 * range, or when the stored token cannot be opened; in that last case it records why in
 * tokenProblem. Save seals the token first, then writes host, port and the sealed token in one
 * batch, which is cancelled if any write fails.
 */
#include "fleet/TunnelServerSettings.h"

#include "common/IniFile.h"
#include "common/Paths.h"
#include "common/SecretStore.h"
#include "common/TextUtil.h"

ztTunnelServerSettings ztTunnelServerSettings::Load() { return Load(ztIniFile(ztPaths::SettingsFile())); }

ztTunnelServerSettings ztTunnelServerSettings::Load(const ztIniFile& ini) {
  ztTunnelServerSettings s;
  const QByteArray host = ini.ReadString(kSection, "TUNNELSERVER", "");
  // An existing but empty TUNNELSERVER key keeps an empty host; only a missing key falls back to
  // the installation default.
  s.host = ini.ValueExists(kSection, "TUNNELSERVER")
               ? ztText::FromWin1252(host)
               : ztPaths::InstallDefault("TUNNELSERVER", ztPaths::kDefaultTunnelServer);
  s.port = ini.ReadInteger(kSection, "TUNNELPORT", kDefaultPort);
  // For example a stored port of 70000 or -1 becomes kDefaultPort.
  if (s.port < 0 || s.port > 65535) s.port = kDefaultPort;
  QByteArray token;
  if (ini.ValueExists(kSection, "TUNNELTOKEN")) {
    ztSecretStore store;
    // When opening the token fails, token stays empty, so the default below is used and
    // tokenProblem tells the user why.
    if (!store.Unprotect("TUNNELTOKEN", ini.ReadString(kSection, "TUNNELTOKEN", ""), token))
      s.tokenProblem = QStringLiteral("The stored access token cannot be opened: %1 (%2). The installation's "
                                      "default token is used until the token is entered again.")
                           .arg(store.LastError(), store.KeyFile());
  }
  // A token that is missing, or sealed under another key, counts as not set.
  s.token = token.isEmpty() ? ztText::ToWin1252(ztPaths::InstallDefault("TUNNELTOKEN", ztPaths::kDefaultTunnelToken))
                            : token;
  return s;
}

bool ztTunnelServerSettings::Save(QString* error) const {
  QByteArray sealed;
  ztSecretStore store;
  // The token is sealed before the file is opened, so a sealing failure writes nothing.
  if (!store.Protect("TUNNELTOKEN", token, sealed)) {
    if (error) *error = store.LastError();
    return false;
  }
  ztIniFile ini(ztPaths::SettingsFile());
  ini.BeginBatch();
  const bool ok = ini.WriteString(kSection, "TUNNELSERVER", ztText::ToWin1252(host)) &&
                  ini.WriteInteger(kSection, "TUNNELPORT", port) && ini.WriteString(kSection, "TUNNELTOKEN", sealed) &&
                  ini.CommitBatch();
  if (!ok) {
    // The batch is cancelled before the error is read, so nothing from a partial write reaches the
    // file.
    ini.CancelBatch();
    if (error) *error = ini.LastError();
  }
  return ok;
}
