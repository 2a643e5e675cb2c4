#include "common/Paths.h"

#include "common/IniFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <sys/stat.h>

namespace ztPaths {

QString ConfigDir() {
  QString dir = qEnvironmentVariable("ZAVOTERMINAL_CONFIG_DIR");
  if (dir.isEmpty()) {
    dir = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/zavoTerminal";
  }
  if (!QDir(dir).exists()) {
    QDir().mkpath(dir);
    ::chmod(QFile::encodeName(dir).constData(), 0700);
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
