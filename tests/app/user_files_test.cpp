// Every writer of the program removes only temporaries of its own making:
// a user's copies beside the file it writes stay, whatever their names.
#include "common/IniFile.h"
#include "common/Paths.h"
#include "common/SecretStore.h"
#include "common/TextUtil.h"
#include "emulator/LoggerConfig.h"
#include "session/SessionFile.h"
#include "support/Peer.h"
#include "support/ScriptedUi.h"
#include "support/SessionHosts.h"
#include "tools/CPFeditDlg.h"
#include "tools/DataForm.h"
#include "ui/UiHost.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <ctime>

#include <functional>

#include <gtest/gtest.h>

namespace {

struct Writer {
  const char* what;
  QString file;                                  // the file it writes (its folder gets the copies)
  std::function<bool(const QString&)> write;     // writes file; false when it failed
};

bool Age(const QString& path, int seconds) {
  const timespec t[2] = {{::time(nullptr) - seconds, 0}, {::time(nullptr) - seconds, 0}};
  return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), t, AT_SYMLINK_NOFOLLOW) == 0;
}

TEST(UserFiles, NoWriterRemovesAUsersCopies) {
  QTemporaryDir dir;
  ztTest::ScriptedUi ui;
  ztSetUi(&ui);
  ztTest::RecordingHost host;
  auto folder = [&](const char* name) {
    QDir(dir.path()).mkdir(name);
    return dir.filePath(name) + '/';
  };
  const QByteArray log = "I;ZAVO LX4 V2.14;North 1234\r\nL;T;Temp;C\r\nD;241214120000;T;12.5\r\n";
  const ztSessionSettings settings({"TYPE=COM", "COMPORT=3"});

  const QList<Writer> writers = {
      {"settings", folder("ini") + "zavoTerminal.ini",
       [](const QString& f) { return ztIniFile(f).WriteString("PROPERTIES", "REDIRECTPORT", "23"); }},
      {"last connection", ztPaths::LastConnectionFile(),
       [&](const QString&) {
         ztSessionFile s(host, nullptr, [] {}, false, false);
         s.New(settings);
         s.WriteLastConnection();
         return ztTest::ReadFile(ztPaths::LastConnectionFile()).startsWith("TYPE=COM");
       }},
      {"connection file Save", folder("save") + "site.ztc",
       [&](const QString& f) {
         ztTest::WriteFile(f, "TYPE=COM\r\n");
         ztSessionFile s(host, nullptr, [] {}, false, false);
         s.Open(f);
         s.Settings().SetValue("COMPORT", "4");
         return s.Save(nullptr) && ztTest::ReadFile(f) == "TYPE=COM\r\nCOMPORT=4\r\n";
       }},
      {"connection file Save As", folder("saveas") + "site2.ztc",
       [&](const QString& f) {
         ztSessionFile s(host, nullptr, [] {}, false, false);
         s.New(settings);
         host.saveName = f;
         return s.SaveAs(nullptr) && ztTest::ReadFile(f) == "TYPE=COM\r\nCOMPORT=3\r\n";
       }},
      {"log viewer save", folder("log") + "log2.txt",
       [&](const QString& f) {
         ztTest::WriteFile(f, log);
         TDataForm form(TDataForm::NativeLog, f);
         if (!form.WaitLoaded(60000)) return false;
         ui.yes = true;
         form.SaveFile();
         return !form.Modified() && ztTest::ReadFile(f) == log;
       }},
      {"format file", folder("cpf") + "daily.cpf",
       [&](const QString& f) {
         const QString source = dir.filePath("source.txt");
         ztTest::WriteFile(source, log);
         TDataForm viewer(TDataForm::NativeLog, source);
         TCPFeditDlg dlg(nullptr, &viewer);
         ui.saveName = f;
         dlg.SaveBtnClick();
         return ztTest::ReadFile(f).contains("\r\n");
       }},
      {"configuration file", folder("cfg") + "logger.cfg",
       [](const QString& f) {
         LoggerConfig record;
         ztCfgFile::NewHeader(record, false, "D", QUuid());
         QString error;
         return ztCfgFile::Write(f, record, &error);
       }},
      {"key creation", folder("key") + "secret.key",
       [](const QString& f) {
         ztSecretStore store(f);
         QByteArray sealed;
         return store.Protect("TOKEN", "t", sealed) && QFileInfo(f).size() == ztSecretStore::kKeySize;
       }},
  };

  for (const Writer& w : writers) {
    SCOPED_TRACE(w.what);
    const QString name = QFileInfo(w.file).fileName();
    const QString base = QFileInfo(w.file).path() + '/';
    // The user's copies, an hour old: what a backup looks like, and any
    // suffix of six letters or digits.
    QStringList kept;
    for (const char* suffix : {".backup", ".before", ".Sept24", ".201912", ".Ab12Cd", ".zavoTerminal-tmp"})
      kept << name + suffix;
    kept << name + ".zavoTerminal-tmp.Ab12C" << name + ".zavoTerminal-tmp.Ab12Cde" << "x" + name + ".zavoTerminal-tmp.Ab12Cd";
    // A leftover of the program's own form from a killed writer goes.
    const QString leftover = name + ".zavoTerminal-tmp.Ab12Cd";
    for (const QString& n : kept + QStringList{leftover}) {
      ASSERT_TRUE(ztTest::WriteFile(base + n, "user's " + n.toUtf8()));
      ASSERT_TRUE(Age(base + n, 3600));
    }
    ASSERT_TRUE(w.write(w.file));
    for (const QString& n : kept) EXPECT_EQ(ztTest::ReadFile(base + n), "user's " + n.toUtf8()) << n.toStdString();
    EXPECT_FALSE(QFileInfo::exists(base + leftover));
  }
  ztSetUi(nullptr);
}

}  // namespace
