// Every writer of the program removes only temporaries of its own making:
// a user's copies beside the file it writes stay, whatever their names; and
// none replaces a file the user may not write.
#include "common/IniFile.h"
#include "common/Paths.h"
#include "common/SecretStore.h"
#include "common/TextUtil.h"
#include "emulator/DriverEMU.h"
#include "emulator/LoggerConfig.h"
#include "session/SessionFile.h"
#include "support/Peer.h"
#include "support/Spawn.h"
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
#include <cstring>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

namespace {

// One case per part of the program that writes a file; what labels the trace, and write runs that
// part's real save path.
struct Writer {
  const char* what;
  QString file;                                  // the file it writes (its folder gets the copies)
  std::function<bool(const QString&)> write;     // writes file; false when it failed
};

// Sets both access and modification times to the given number of seconds before now, without
// following a symbolic link, and returns true on success. For example, Age(p, 3600) makes p look
// an hour old.
bool Age(const QString& path, int seconds) {
  const timespec t[2] = {{::time(nullptr) - seconds, 0}, {::time(nullptr) - seconds, 0}};
  return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), t, AT_SYMLINK_NOFOLLOW) == 0;
}

// Each writer runs in a folder that already holds the user's copies beside its target. After the
// write, every copy must still hold its bytes, and only the exact leftover name may be gone.
TEST(UserFiles, NoWriterRemovesAUsersCopies) {
  QTemporaryDir dir;
  ztTest::ScriptedUi ui;
  // The scripted UI answers prompts from fields set on it, such as yes and saveName, so no dialog
  // waits for input; it is unset at the end.
  ztSetUi(&ui);
  ztTest::RecordingHost host;
  // Gives each writer its own subfolder, so one writer's cleanup cannot reach another's copies;
  // the path is returned with a trailing slash.
  auto folder = [&](const char* name) {
    QDir(dir.path()).mkdir(name);
    return dir.filePath(name) + '/';
  };
  // A small native log: a header line, one channel line and one data line, with CRLF ends.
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
         // Success is judged by reading the last connection file back and finding the session type
         // at its start.
         return ztTest::ReadFile(ztPaths::LastConnectionFile()).startsWith("TYPE=COM");
       }},
      {"connection file Save", folder("save") + "site.ztc",
       [&](const QString& f) {
         ztTest::WriteFile(f, "TYPE=COM\r\n");
         ztSessionFile s(host, nullptr, [] {}, false, false);
         s.Open(f);
         s.Settings().SetValue("COMPORT", "4");
         // Save must rewrite the file with the changed port appended after the existing TYPE line.
         return s.Save(nullptr) && ztTest::ReadFile(f) == "TYPE=COM\r\nCOMPORT=4\r\n";
       }},
      {"connection file Save As", folder("saveas") + "site2.ztc",
       [&](const QString& f) {
         ztSessionFile s(host, nullptr, [] {}, false, false);
         s.New(settings);
         // The recording host supplies the Save As name, so no file dialog is needed.
         host.saveName = f;
         return s.SaveAs(nullptr) && ztTest::ReadFile(f) == "TYPE=COM\r\nCOMPORT=3\r\n";
       }},
      {"log viewer save", folder("log") + "log2.txt",
       [&](const QString& f) {
         ztTest::WriteFile(f, log);
         TDataForm form(TDataForm::NativeLog, f);
         // Loading is awaited for up to 60000 ms, and a timeout counts as a failed write.
         if (!form.WaitLoaded(60000)) return false;
         // Setting yes answers any yes/no question raised during the save with yes.
         ui.yes = true;
         form.SaveFile();
         // A saved, unchanged log must come back byte for byte, with the form no longer reporting
         // changes.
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
         // Only that something with CRLF line ends was written is checked, not the format's
         // content.
         return ztTest::ReadFile(f).contains("\r\n");
       }},
      {"configuration file", folder("cfg") + "logger.cfg",
       [](const QString& f) {
         LoggerConfig record;
         ztCfgFile::NewHeader(record, false, "D", QUuid());
         QString error;
         // Writes a record holding only a fresh header; on failure, error receives the reason.
         return ztCfgFile::Write(f, record, &error);
       }},
      {"key creation", folder("key") + "secret.key",
       [](const QString& f) {
         ztSecretStore store(f);
         QByteArray sealed;
         // Protect on a missing key file creates it, and its size must equal kKeySize.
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
    // Names one character short, one too long, or with a leading character, next to the program's
    // own temporary form, show that only an exact match of that form may be removed.
    kept << name + ".zavoTerminal-tmp.Ab12C" << name + ".zavoTerminal-tmp.Ab12Cde" << "x" + name + ".zavoTerminal-tmp.Ab12Cd";
    // A leftover of the program's own form from a killed writer goes.
    const QString leftover = name + ".zavoTerminal-tmp.Ab12Cd";
    // Every file, the leftover included, is an hour old, so age alone cannot tell the user's
    // copies from the leftover.
    for (const QString& n : kept + QStringList{leftover}) {
      ASSERT_TRUE(ztTest::WriteFile(base + n, "user's " + n.toUtf8()));
      ASSERT_TRUE(Age(base + n, 3600));
    }
    // The write must succeed with all the copies present.
    ASSERT_TRUE(w.write(w.file));
    for (const QString& n : kept) EXPECT_EQ(ztTest::ReadFile(base + n), "user's " + n.toUtf8()) << n.toStdString();
    EXPECT_FALSE(QFileInfo::exists(base + leftover));
  }
  ztSetUi(nullptr);
}

// A writer that meets a file of the user's it cannot replace.
struct Refused {
  const char* what;
  QString file;                                // made with `before`, then made read-only
  QByteArray before;
  std::function<QStringList(const QString&)> write;  // tries to replace file; the messages shown
};

// Run as an ordinary user, each writer leaves a read-only file as it was
// (the same file, its bytes and mode) and says so once, naming it: a rename
// needs only the folder's permission, so nothing else would stop it. Root
// may write any file, so there each is replaced as before, silently.
void CheckReadOnlyFiles() {
  QTemporaryDir dir;
  ztTest::ScriptedUi ui;
  ztSetUi(&ui);
  ztTest::RecordingHost host;
  const QByteArray log = "I;ZAVO LX4 V2.14;North 1234\r\nL;T;Temp;C\r\nD;241214120000;T;12.5\r\n";
  const ztSessionSettings settings({"TYPE=COM", "COMPORT=3"});
  // Gathers every message the scripted UI and the host showed since the last call and then clears
  // both, so each writer's messages are counted on their own.
  auto shown = [&] {
    QStringList all = ui.messages + host.errors;
    ui.messages.clear();
    host.errors.clear();
    return all;
  };
  // Turns an ini write result into messages: none on success, otherwise the file's last error
  // text.
  auto iniError = [](ztIniFile& ini, bool ok) { return ok ? QStringList() : QStringList{ini.LastError()}; };

  const QList<Refused> writers = {
      {"a setting", dir.filePath("one.ini"), "[PROPERTIES]\r\nREDIRECTPORT=23\r\n",
       [&](const QString& f) {
         ztIniFile ini(f);
         return iniError(ini, ini.WriteInteger("PROPERTIES", "REDIRECTPORT", 24));
       }},
      {"settings saved together, as at exit", dir.filePath("all.ini"), "[SCHEDULES]\r\n4711=x\r\n",
       [&](const QString& f) {
         ztIniFile ini(f);
         // The erase and the three writes are collected between BeginBatch and CommitBatch, so the
         // refusal is expected once, from the commit.
         ini.BeginBatch();
         ini.EraseSection("SCHEDULES");
         for (const char* sn : {"1", "2", "3"}) ini.WriteString("SCHEDULES", sn, "y");
         return iniError(ini, ini.CommitBatch());
       }},
      {"last connection", ztPaths::LastConnectionFile(), "TYPE=TCP\r\n",
       [&](const QString&) {
         ztSessionFile s(host, nullptr, [] {}, false, false);
         s.New(settings);
         s.WriteLastConnection();
         return shown();
       }},
      {"connection file Save", dir.filePath("site.ztc"), "TYPE=COM\r\n",
       [&](const QString& f) {
         ztSessionFile s(host, nullptr, [] {}, false, false);
         s.Open(f);
         s.Settings().SetValue("COMPORT", "4");
         // Save should succeed only as root; as an ordinary user it fails and its message is
         // collected.
         EXPECT_EQ(s.Save(nullptr), ::geteuid() == 0);
         return shown();
       }},
      {"connection file Save As", dir.filePath("site2.ztc"), "TYPE=TCP\r\n",
       [&](const QString& f) {
         ztSessionFile s(host, nullptr, [] {}, false, false);
         s.New(settings);
         host.saveName = f;
         EXPECT_EQ(s.SaveAs(nullptr), ::geteuid() == 0);
         return shown();
       }},
      {"capture file copied by Save As", dir.filePath("b.cap"), "b's own lines\r",
       [&](const QString&) {
         // a.cap belongs to a.ztc. Save As to b.ztc then has to copy it to b.cap, which is the
         // read-only file in this case.
         EXPECT_TRUE(ztTest::WriteFile(dir.filePath("a.cap"), "a's lines\r"));
         ztSessionFile s(host, nullptr, [] {}, false, false);
         s.New(settings);
         host.saveName = dir.filePath("a.ztc");
         EXPECT_TRUE(s.SaveAs(nullptr));
         host.saveName = dir.filePath("b.ztc");
         EXPECT_EQ(s.SaveAs(nullptr), ::geteuid() == 0);
         // Nothing of the target is written when one of its files is refused.
         EXPECT_EQ(QFileInfo::exists(host.saveName), ::geteuid() == 0);
         return shown();
       }},
      {"log viewer Save", dir.filePath("log.txt"), log,
       [&](const QString& f) {
         TDataForm form(TDataForm::NativeLog, f);
         // Loading is awaited for up to kWaitMs before the save is tried.
         EXPECT_TRUE(form.WaitLoaded(ztTest::kWaitMs));
         ui.yes = true;
         form.SaveFile();
         return shown();
       }},
      {"log viewer Save As", dir.filePath("log2.txt"), "someone's\r\n",
       [&](const QString& f) {
         const QString source = dir.filePath("source.txt");
         EXPECT_TRUE(ztTest::WriteFile(source, log));
         TDataForm form(TDataForm::NativeLog, source);
         EXPECT_TRUE(form.WaitLoaded(ztTest::kWaitMs));
         // The scripted UI supplies the Save As target, here the read-only file.
         ui.saveName = f;
         form.SaveFileAs();
         return shown();
       }},
      {"format file", dir.filePath("daily.cpf"), "someone's\r\n",
       [&](const QString& f) {
         const QString source = dir.filePath("source.txt");
         EXPECT_TRUE(ztTest::WriteFile(source, log));
         TDataForm viewer(TDataForm::NativeLog, source);
         TCPFeditDlg dlg(nullptr, &viewer);
         ui.saveName = f;
         dlg.SaveBtnClick();
         return shown();
       }},
      {"configuration file", dir.filePath("logger.cfg"), "someone's",
       [&](const QString& f) {
         // The emulated driver gives its record a fresh header, which gives Save something to
         // write to the configuration file.
         ztDriverEMU emu(QString(), [](LoggerConfig& r) { ztCfgFile::NewHeader(r, false, "D", QUuid()); });
         ztSessionFile s(host, nullptr, [] {}, true, false);
         s.Open(f);
         EXPECT_EQ(s.Save(&emu), ::geteuid() == 0);
         return shown();
       }},
  };

  // Whether the process runs as root decides which half of the checks applies.
  const bool root = ::geteuid() == 0;
  for (const Refused& w : writers) {
    SCOPED_TRACE(w.what);
    ASSERT_TRUE(ztTest::WriteFile(w.file, w.before));
    const QByteArray path = QFile::encodeName(w.file);
    // Mode 0444 makes the file read-only for everyone while its folder stays writable, so only the
    // writer's own check can stop a rename over it.
    ASSERT_EQ(::chmod(path.constData(), 0444), 0);
    // Comparing the inode before and after tells a replaced file from one left in place, even when
    // the bytes are equal.
    struct stat was {}, now {};
    ASSERT_EQ(::stat(path.constData(), &was), 0);
    const QStringList messages = w.write(w.file);
    ASSERT_EQ(::stat(path.constData(), &now), 0);
    if (root) {
      EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
      EXPECT_NE(now.st_ino, was.st_ino);  // a new file in its place
    } else {
      EXPECT_EQ(messages.size(), 1) << messages.join('\n').toStdString();
      const QString message = messages.value(0);
      EXPECT_TRUE(message.contains(w.file)) << message.toStdString();
      // The message must end with the system text for EACCES, the error that opening a mode 0444
      // file for writing gives a non-root user.
      EXPECT_TRUE(message.endsWith(QString::fromLocal8Bit(std::strerror(EACCES)))) << message.toStdString();
      EXPECT_EQ(now.st_ino, was.st_ino);
      // Masking with 07777 keeps only the permission, setuid, setgid and sticky bits, dropping the
      // file type.
      EXPECT_EQ(now.st_mode & 07777, 0444u);
      EXPECT_EQ(ztTest::ReadFile(w.file), w.before);
    }
    // Removing the file leaves the folder as it was for the next writer.
    QFile::remove(w.file);
  }
  ztSetUi(nullptr);
}

TEST(UserFiles, NoWriterReplacesAFileTheUserMayNotWrite) {
  CheckReadOnlyFiles();
  // For an ordinary user the checks above are all there is. A root run also starts this one test
  // again as user 65534, and the environment variable stops that child from doing the same.
  if (::geteuid() != 0 || ::getenv("ZT_TEST_ORDINARY_USER")) return;
  // Root may write anything: the checks of an ordinary user run in a copy of
  // this program started as nobody, in a folder of its own.
  QTemporaryDir top;
  // Mode 0711 lets the child pass through the top folder into its own without being able to list
  // it.
  ASSERT_EQ(::chmod(QFile::encodeName(top.path()).constData(), 0711), 0);
  const QString home = top.filePath("nobody");
  ASSERT_TRUE(QDir().mkdir(home));
  const QString self = home + "/user_files_test";
  // /proc/self/exe is the running test binary, so the child runs this same program from a folder
  // it owns.
  ASSERT_TRUE(QFile::copy(QStringLiteral("/proc/self/exe"), self));
  ASSERT_EQ(::chmod(QFile::encodeName(self).constData(), 0755), 0);
  // The home folder is given to 65534, the ids the child runs under, so the child may write in it.
  ASSERT_EQ(::chown(QFile::encodeName(home).constData(), 65534, 65534), 0);
  const QString run = home + "/run";  // Qt wants its runtime folder private to the user
  ASSERT_TRUE(QDir().mkdir(run));
  ASSERT_EQ(::chmod(QFile::encodeName(run).constData(), 0700), 0);
  ASSERT_EQ(::chown(QFile::encodeName(run).constData(), 65534, 65534), 0);
  // setpriv sets the real and effective user and group to 65534, drops supplementary groups and
  // runs only this test. TMPDIR, HOME and XDG_RUNTIME_DIR point into the child's own folder, so
  // what it creates lands where it may write.
  const ztTest::RunResult child =
      ztTest::Run("setpriv",
                  {"--reuid=65534", "--regid=65534", "--clear-groups", self,
                   "--gtest_filter=UserFiles.NoWriterReplacesAFileTheUserMayNotWrite"},
                  QByteArray(), ztTest::kWaitMs,
                  {"TMPDIR=" + home, "HOME=" + home, "XDG_RUNTIME_DIR=" + run, "ZT_TEST_ORDINARY_USER=1"});
  const QByteArray out = child.out + child.err;
  ASSERT_TRUE(child.finished) << out.toStdString();
  EXPECT_EQ(child.exitCode, 0) << out.toStdString();
  // Requiring the pass line, not only exit code 0, confirms that the filter selected the test and
  // that it ran.
  EXPECT_TRUE(out.contains("[  PASSED  ] 1 test")) << out.toStdString();
}

}  // namespace
