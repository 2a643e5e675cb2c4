#pragma once
#include <QString>

// The one place that knows where the program's files live.
namespace ztPaths {

// Per-user configuration folder (ZAVOTERMINAL_CONFIG_DIR wins), created 0700;
// an existing one is closed to group and others (TightenFolder).
QString ConfigDir();
// Removes group and other access from a folder the user owns, unless it is a
// shared (sticky) folder; true when it ends up closed to others.
bool TightenFolder(const QString& dir);
// zavoTerminal.ini in the configuration folder.
QString SettingsFile();
// zavoTerminal.ztc in the configuration folder.
QString LastConnectionFile();
// secret.key in the configuration folder.
QString SecretKeyFile();
// Read-only installation defaults beside the program.
QString DefaultsFile();
// Stands in for "the program folder" as a default working, download and upload folder.
QString HomeDir();

// A value of the installation defaults file (section DEFAULTS), or fallback.
QString InstallDefault(const QString& key, const QString& fallback);

// Built-in installation defaults, used when the defaults file lacks them.
inline constexpr const char* kDefaultTunnelServer = "tunnel.zavo.example";
inline constexpr const char* kDefaultTunnelToken = "kPortal";
inline constexpr const char* kDefaultCfgCheckPrefix = "ZAVO";

}  // namespace ztPaths
