#include "common/Paths.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

TEST(Paths, ConfigFolderFromEnvironmentAndPrivate) {
  QTemporaryDir tmp;
  QString dir = tmp.path() + "/cfg/sub";
  qputenv("ZAVOTERMINAL_CONFIG_DIR", QFile::encodeName(dir));
  EXPECT_EQ(ztPaths::ConfigDir(), dir);
  EXPECT_TRUE(QFileInfo(dir).isDir());
  EXPECT_EQ(QFile::permissions(dir) & 0x0077, 0);
  EXPECT_EQ(ztPaths::SettingsFile(), dir + "/zavoTerminal.ini");
  EXPECT_EQ(ztPaths::LastConnectionFile(), dir + "/zavoTerminal.ztc");
}

TEST(Paths, InstallDefaultsFileAndBuiltInFallback) {
  QString file = ztPaths::DefaultsFile();
  ASSERT_FALSE(QFile::exists(file));
  EXPECT_EQ(ztPaths::InstallDefault("TUNNELTOKEN", ztPaths::kDefaultTunnelToken), QString("kPortal"));
  {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[DEFAULTS]\r\nTUNNELTOKEN=siteToken\r\nTUNNELSERVER=\r\n");
  }
  EXPECT_EQ(ztPaths::InstallDefault("TUNNELTOKEN", "x"), QString("siteToken"));
  EXPECT_EQ(ztPaths::InstallDefault("TUNNELSERVER", "builtin"), QString("builtin"));  // empty counts as missing
  QFile::remove(file);
}
