/*
 * Checks where the program keeps its settings files and how it treats the config folder, with
 * ZAVOTERMINAL_CONFIG_DIR pointing into temporary folders. ConfigDir must create a missing folder
 * and clear group and other access. A sticky folder is left as it is.
 */
#include "common/Paths.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>

TEST(Paths, ConfigFolderFromEnvironmentAndPrivate) {
  QTemporaryDir tmp;
  QString dir = tmp.path() + "/cfg/sub";
  qputenv("ZAVOTERMINAL_CONFIG_DIR", QFile::encodeName(dir));
  EXPECT_EQ(ztPaths::ConfigDir(), dir);
  EXPECT_TRUE(QFileInfo(dir).isDir());
  // 0x0077 covers Qt's group and other permission bits; none may be set.
  EXPECT_EQ(QFile::permissions(dir) & 0x0077, 0);
  EXPECT_EQ(ztPaths::SettingsFile(), dir + "/zavoTerminal.ini");
  EXPECT_EQ(ztPaths::LastConnectionFile(), dir + "/zavoTerminal.ztc");
}

TEST(Paths, InstallDefaultsFileAndBuiltInFallback) {
  QString file = ztPaths::DefaultsFile();
  // The defaults file must be absent first so that the built-in value comes back. After it is
  // written, its value wins unless it is empty.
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

// A folder left 0755 by an older version is closed to others when it is
// used; a folder that is shared (sticky) is not touched.
TEST(Paths, ExistingConfigFolderIsTightened) {
  QTemporaryDir tmp;
  struct Case {
    const char* name;
    mode_t before, after;
  } cases[] = {
      {"open", 0755, 0700}, {"group", 0770, 0700}, {"private", 0700, 0700}, {"shared", 01777, 01777},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString dir = tmp.path() + '/' + c.name;
    const QByteArray native = QFile::encodeName(dir);
    // chmod follows mkdir because mkdir's mode is reduced by the umask and could not set 0755 or
    // 01777 reliably.
    ASSERT_EQ(::mkdir(native.constData(), 0700), 0);
    ASSERT_EQ(::chmod(native.constData(), c.before), 0);
    qputenv("ZAVOTERMINAL_CONFIG_DIR", native);
    EXPECT_EQ(ztPaths::ConfigDir(), dir);
    struct stat st {};
    ASSERT_EQ(::stat(native.constData(), &st), 0);
    // Masking with 07777 keeps the sticky bit in the comparison, so the shared case checks that it
    // survives.
    EXPECT_EQ(st.st_mode & 07777, c.after);
  }
}
