#include "common/Paths.h"

#include "common/IniFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <sys/stat.h>
#include <unistd.h>

namespace ztPaths {

bool TightenFolder(const QString& dir) {
  // Settings and the last connection are the user's own; an older folder
  // made with the default umask is closed to others too. A folder that is not
  // ours, or a shared one (sticky, like /tmp), is left alone.
  const QByteArray path = QFile::encodeName(dir);
  struct stat st {};
  if (::stat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != ::geteuid() || (st.st_mode & S_ISVTX)) return false;
  if ((st.st_mode & 077) == 0) return true;
  return ::chmod(path.constData(), st.st_mode & 07700) == 0;
}

QString ConfigDir() {
  QString dir = qEnvironmentVariable("ZAVOTERMINAL_CONFIG_DIR");
  if (dir.isEmpty()) {
    dir = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/zavoTerminal";
  }
  if (!QDir(dir).exists()) {
    QDir().mkpath(dir);
    ::chmod(QFile::encodeName(dir).constData(), 0700);
  } else {
    TightenFolder(dir);
  }
  return dir;
}

QString SettingsFile() { return ConfigDir() + "/zavoTerminal.ini"; }
QString LastConnectionFile() { return ConfigDir() + "/zavoTerminal.ztc"; }
QString SecretKeyFile() { return ConfigDir() + "/secret.key"; }

QString DefaultsFile() {
  QString dir = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QDir::currentPath();
  return dir + "/zavoTerminal.defaults.ini";
}

QString HomeDir() { return QDir::homePath(); }

QString InstallDefault(const QString& key, const QString& fallback) {
  ztIniFile ini(DefaultsFile());
  QByteArray v = ini.ReadString("DEFAULTS", key.toLatin1(), QByteArray());
  return v.isEmpty() ? fallback : QString::fromLatin1(v);
}

}  // namespace ztPaths
