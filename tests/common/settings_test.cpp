#include "common/IniFile.h"
#include "common/SessionSettings.h"
#include "common/TextUtil.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

QByteArray ReadAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

void WriteRaw(const QString& path, const QByteArray& data) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(data);
}

}  // namespace

TEST(SessionSettings, ListRules) {
  ztSessionSettings s;
  s.SetValue("TYPE", "COM");
  s.SetValue("F0DATA", "<01>");
  s.SetValue("f0data", "<02>");  // replaces in place, name as assigned
  EXPECT_EQ(s.Lines(), (QList<QByteArray>{"TYPE=COM", "f0data=<02>"}));
  s.SetValue("F0DATA", "");
  EXPECT_EQ(s.Value("F0DATA"), QByteArray());
  EXPECT_EQ(s.Lines(), (QList<QByteArray>{"TYPE=COM"}));
  s.SetValue("MISSING", "");  // deleting nothing is fine
  s.SetValue("REMARKS", "a=b");
  EXPECT_EQ(s.Value("remarks"), QByteArray("a=b"));
  s.SetValue("BAUDRATE", "fast");
  EXPECT_EQ(s.IntValue("BAUDRATE", 19200), 19200);
  s.SetValue("STOPBITS", "3");
  EXPECT_EQ(s.IntValue("STOPBITS", 1), 3);
  s.SetValue("REMARKS", "two\r\nlines");
  EXPECT_EQ(s.Value("REMARKS"), QByteArray("two  lines"));
  EXPECT_EQ(s.CommaText(), QByteArray("TYPE=COM,\"REMARKS=two  lines\",BAUDRATE=fast,STOPBITS=3"));
}

TEST(SessionSettings, FileRoundTripAndSecretsLeftOut) {
  QTemporaryDir dir;
  QString path = dir.filePath("s.ztc");
  // Mixed line ends, lowercase names, a line without '=', high bytes.
  QByteArray raw = "type=tcp\rSERVER=host\nno equals here\r\nPsw=secret\r\nTOKEN=t\nkey=00ff\r\nNAME=";
  for (int c = 0x80; c <= 0xFF; ++c) raw += char(c);
  raw += "\r\n";
  WriteRaw(path, raw);
  ztSessionSettings s;
  ASSERT_TRUE(s.Load(path));
  EXPECT_EQ(s.Value("TYPE"), QByteArray("tcp"));
  EXPECT_EQ(s.Value("PSW"), QByteArray("secret"));  // read like any other line
  EXPECT_EQ(s.Value("NAME").size(), 128);
  QString err;
  QString out = dir.filePath("out.ztc");
  ASSERT_TRUE(s.Save(out, &err)) << err.toStdString();
  QByteArray written = ReadAll(out);
  QByteArray want = "type=tcp\r\nSERVER=host\r\nno equals here\r\nNAME=";
  for (int c = 0x80; c <= 0xFF; ++c) want += char(c);
  want += "\r\n";
  EXPECT_EQ(written, want);

  ztSessionSettings missing;
  missing.SetValue("X", "1");
  EXPECT_FALSE(missing.Load(dir.filePath("nope.ztc")));
  EXPECT_TRUE(missing.IsEmpty());
}

// Only a regular file of at most 1 MB is read; anything else is refused
// before a byte is read (a FIFO would block, a device could be endless).
TEST(SessionSettings, ConnectionFileThatIsNoPlainSmallFileIsRefused) {
  QTemporaryDir dir;
  const QString fifo = dir.filePath("pipe.ztc");
  ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  ASSERT_TRUE(QDir(dir.path()).mkdir("folder.ztc"));
  const QString linkToFifo = dir.filePath("link.ztc");
  ASSERT_TRUE(QFile::link(fifo, linkToFifo));
  const QString big = dir.filePath("big.ztc");
  WriteRaw(big, "TYPE=COM\r\nREMARKS=" + QByteArray(ztSessionSettings::kMaxFileSize, 'x'));
  const QString limit = dir.filePath("limit.ztc");
  const QByteArray head = "TYPE=TCP\r\nREMARKS=";
  WriteRaw(limit, head + QByteArray(ztSessionSettings::kMaxFileSize - head.size(), 'y'));
  const QString ok = dir.filePath("ok.ztc");
  WriteRaw(ok, "TYPE=TCP\r\n");

  struct Case {
    QString path;
    const char* why;  // empty: it loads
    QByteArray type;
  } cases[] = {
      {fifo, "it is not a regular file", ""},
      {linkToFifo, "it is not a regular file", ""},
      {dir.filePath("folder.ztc"), "it is not a regular file", ""},
      {"/dev/zero", "it is not a regular file", ""},
      {"/dev/null", "it is not a regular file", ""},
      {big, "it is larger than 1 MB", ""},
      {dir.filePath("missing.ztc"), "No such file or directory", ""},
      {limit, "", "TCP"},
      {ok, "", "TCP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.toStdString());
    ztSessionSettings s({"OLD=1"});
    QString err, checkErr;
    const bool loaded = s.Load(c.path, &err);
    EXPECT_EQ(ztSessionSettings::CheckFile(c.path, &checkErr), loaded);
    EXPECT_EQ(loaded, !*c.why);
    EXPECT_EQ(s.Value("TYPE"), c.type);
    EXPECT_FALSE(s.Has("OLD"));
    if (*c.why) {
      EXPECT_TRUE(err.startsWith("Cannot open the connection file \"" + c.path + "\": ")) << err.toStdString();
      EXPECT_TRUE(err.contains(QLatin1StringView(c.why))) << err.toStdString();
      EXPECT_EQ(checkErr, err);
      EXPECT_TRUE(s.IsEmpty());
    } else {
      EXPECT_TRUE(err.isEmpty());
    }
  }
}

TEST(SessionSettings, FailedSaveKeepsOldFileAndReportsWhy) {
  QTemporaryDir dir;
  QString path = dir.filePath("a.ztc");
  WriteRaw(path, "TYPE=COM\r\n");
  ztSessionSettings s;
  s.SetValue("TYPE", "TCP");
  s.SetValue("REMARKS", QByteArray(200, 'x'));
  // A file size limit makes the write fail even for root.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = 64;
  ::setrlimit(RLIMIT_FSIZE, &small);
  QString err;
  bool ok = s.Save(path, &err);
  ::setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_FALSE(ok);
  EXPECT_FALSE(err.isEmpty());
  EXPECT_EQ(ReadAll(path), QByteArray("TYPE=COM\r\n"));
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"a.ztc"});  // no temporary left
}

TEST(SessionSettings, SaveIntoMissingFolderFails) {
  ztSessionSettings s;
  s.SetValue("TYPE", "COM");
  QString err;
  EXPECT_FALSE(s.Save("/nonexistent-folder/x.ztc", &err));
  EXPECT_FALSE(err.isEmpty());
}

TEST(IniFile, RoundTripKeepsOrderCommentsAndUnknownLines) {
  QTemporaryDir dir;
  QString path = dir.filePath("z.ini");
  QByteArray fixture =
      "; comment\r\n[PROPERTIES]\r\nWorkingPath=/home/u\r\nstray line\r\nREDIRECTPORT=23\r\n\r\n[FTP]\nPassive=1\n";
  WriteRaw(path, fixture);
  ztIniFile ini(path);
  EXPECT_EQ(ini.ReadString("properties", "WORKINGPATH", "x"), QByteArray("/home/u"));
  EXPECT_EQ(ini.ReadInteger("FTP", "PASSIVE", 0), 1);
  EXPECT_EQ(ini.ReadSection("PROPERTIES"), (QList<QByteArray>{"WorkingPath", "REDIRECTPORT"}));
  ASSERT_TRUE(ini.WriteInteger("PROPERTIES", "redirectport", 2323));
  ASSERT_TRUE(ini.WriteString("PROPERTIES", "DOWNLOADPATH", "/tmp"));
  ASSERT_TRUE(ini.WriteString("MQTT", "SEQNR", "5"));
  EXPECT_EQ(ReadAll(path),
            QByteArray("; comment\r\n[PROPERTIES]\r\nWorkingPath=/home/u\r\nstray line\r\nredirectport=2323\r\n"
                       "DOWNLOADPATH=/tmp\r\n\r\n[FTP]\r\nPassive=1\r\n\r\n[MQTT]\r\nSEQNR=5\r\n"));
  EXPECT_EQ(QFile::permissions(path) & 0x0077, 0);  // no group or other bits
  ztIniFile again(path);
  EXPECT_EQ(again.ReadSectionValues("PROPERTIES"),
            (QList<QByteArray>{"WorkingPath=/home/u", "redirectport=2323", "DOWNLOADPATH=/tmp"}));
}

TEST(IniFile, DefaultsRefusalsAndDeletes) {
  QTemporaryDir dir;
  QString path = dir.filePath("z.ini");
  ztIniFile ini(path);
  EXPECT_FALSE(ini.Exists());
  EXPECT_EQ(ini.ReadInteger("PROPERTIES", "REDIRECTPORT", 23), 23);
  ASSERT_TRUE(ini.WriteString("P", "A", "notanumber"));
  EXPECT_EQ(ini.ReadInteger("P", "A", 7), 7);
  EXPECT_FALSE(ini.WriteString("P", "B", "line\r\nbreak"));
  EXPECT_FALSE(ini.WriteString("P", "B=C", "x"));
  EXPECT_FALSE(ini.WriteString("P]", "B", "x"));
  EXPECT_FALSE(ini.ValueExists("P", "B"));
  ASSERT_TRUE(ini.WriteString("TYPE_TCP", "PSW", "x"));
  ASSERT_TRUE(ini.DeleteKey("type_tcp", "psw"));
  EXPECT_FALSE(ini.ValueExists("TYPE_TCP", "PSW"));
  ASSERT_TRUE(ini.EraseSection("p"));
  EXPECT_FALSE(ini.SectionExists("P"));
  EXPECT_TRUE(ini.SectionExists("TYPE_TCP"));
}

TEST(IniFile, BatchWritesOnceAndAllOrNothing) {
  QTemporaryDir dir;
  QString path = dir.filePath("z.ini");
  {
    ztIniFile ini(path);
    ASSERT_TRUE(ini.WriteString("TYPE_COM", "OLD", "1"));
  }
  ztIniFile ini(path);
  ini.BeginBatch();
  ASSERT_TRUE(ini.EraseSection("TYPE_COM"));
  for (int i = 0; i < 4000; ++i) ASSERT_TRUE(ini.WriteString("TYPE_COM", "K" + QByteArray::number(i), "v"));
  // Nothing reaches the file before the commit.
  EXPECT_EQ(ztIniFile(path).ReadSection("TYPE_COM"), QList<QByteArray>{"OLD"});
  ASSERT_TRUE(ini.CommitBatch());
  ztIniFile back(path);
  EXPECT_EQ(back.ReadSection("TYPE_COM").size(), 4000);
  EXPECT_FALSE(back.ValueExists("TYPE_COM", "OLD"));

  // A commit that cannot write leaves the old file whole.
  ztIniFile gone(dir.filePath("no/such/z.ini"));
  gone.BeginBatch();
  ASSERT_TRUE(gone.WriteString("A", "B", "C"));
  EXPECT_FALSE(gone.CommitBatch());
  EXPECT_FALSE(gone.LastError().isEmpty());
}

// A section replaced whole keeps its place and the blank line that closes
// it; a missing one goes last, and one without keys goes; a bad name or
// value changes nothing.
TEST(IniFile, ReplaceSectionInItsPlace) {
  QTemporaryDir dir;
  QString path = dir.filePath("z.ini");
  WriteRaw(path, "[A]\r\nx=1\r\n; note\r\ny=2\r\n\r\n[B]\r\nz=3\r\n");
  ztIniFile ini(path);
  ASSERT_TRUE(ini.ReplaceSection("a", {"k1", "K2"}, {"v1", "v2"}));
  EXPECT_EQ(ReadAll(path), QByteArray("[A]\r\nk1=v1\r\nK2=v2\r\n\r\n[B]\r\nz=3\r\n"));
  EXPECT_EQ(ini.ReadString("A", "k2", ""), "v2");
  EXPECT_FALSE(ini.ValueExists("A", "x"));
  ASSERT_TRUE(ini.ReplaceSection("C", {"n"}, {"1"}));
  EXPECT_EQ(ReadAll(path), QByteArray("[A]\r\nk1=v1\r\nK2=v2\r\n\r\n[B]\r\nz=3\r\n\r\n[C]\r\nn=1\r\n"));
  EXPECT_EQ(ztIniFile(path).ReadSectionValues("C"), QList<QByteArray>{"n=1"});
  const QByteArray before = ReadAll(path);
  EXPECT_FALSE(ini.ReplaceSection("B", {"a", "b=c"}, {"1", "2"}));
  EXPECT_FALSE(ini.ReplaceSection("B", {"a", "b"}, {"1", "line\nbreak"}));
  EXPECT_EQ(ReadAll(path), before);
  EXPECT_EQ(ini.ReadSection("B"), QList<QByteArray>{"z"});
  ASSERT_TRUE(ini.ReplaceSection("A", {}, {}));
  EXPECT_EQ(ReadAll(path), QByteArray("[B]\r\nz=3\r\n\r\n[C]\r\nn=1\r\n"));
}

// A FIFO, a device, a folder or a huge file in place of the settings file
// reads as empty at once (every value its default), and nothing is written
// over it: what it holds was never read.
TEST(IniFile, NoPlainFileReadsAsDefaultsAndIsLeftAlone) {
  QTemporaryDir dir;
  const QString fifo = dir.filePath("fifo.ini");
  ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  const QString huge = dir.filePath("huge.ini");
  WriteRaw(huge, "[PROPERTIES]\r\nREDIRECTPORT=99\r\n");
  ASSERT_TRUE(QFile::resize(huge, 2LL * 1024 * 1024 * 1024));  // sparse
  ASSERT_TRUE(QDir(dir.path()).mkdir("folder.ini"));
  const struct {
    QString path;
    const char* why;
  } cases[] = {
      {fifo, "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {dir.filePath("folder.ini"), "not a regular file"},
      {huge, "larger than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.toStdString());
    const QFileInfo before(c.path);
    ztIniFile ini(c.path);
    EXPECT_TRUE(ini.ReadError().contains(c.why)) << ini.ReadError().toStdString();
    EXPECT_EQ(ini.ReadInteger("PROPERTIES", "REDIRECTPORT", 23), 23);
    EXPECT_TRUE(ini.ReadSection("PROPERTIES").isEmpty());
    EXPECT_FALSE(ini.WriteInteger("PROPERTIES", "REDIRECTPORT", 24));
    EXPECT_TRUE(ini.LastError().contains(c.why)) << ini.LastError().toStdString();
    ini.BeginBatch();
    EXPECT_FALSE(ini.WriteString("A", "B", "C"));
    // A batch that met the refusal fails as a whole, for the same reason.
    EXPECT_FALSE(ini.CommitBatch());
    EXPECT_TRUE(ini.LastError().contains(c.path)) << ini.LastError().toStdString();
    EXPECT_TRUE(ini.LastError().contains(c.why)) << ini.LastError().toStdString();
    const QFileInfo after(c.path);
    EXPECT_EQ(after.isFile(), before.isFile());
    EXPECT_EQ(after.isDir(), before.isDir());
    EXPECT_EQ(after.size(), before.size());
  }
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
            (QStringList{"fifo.ini", "folder.ini", "huge.ini"}));
}

// A write that fails part-way (here: a file size limit, which holds even for
// root) leaves the previous file whole, in memory too outside a batch, and
// no temporary file behind.
TEST(IniFile, FailedWriteLeavesThePreviousFileWhole) {
  QTemporaryDir dir;
  const QString path = dir.filePath("z.ini");
  const QByteArray old = "[FTP_STATIONS]\r\n100001=1;\"a\"\r\n\r\n[MQTT]\r\nSEQNR=5\r\n";
  WriteRaw(path, old);
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = 4096;

  ztIniFile ini(path);
  ini.BeginBatch();
  ASSERT_TRUE(ini.EraseSection("FTP_STATIONS"));
  for (int i = 0; i < 2000; ++i)
    ASSERT_TRUE(ini.WriteString("FTP_STATIONS", QByteArray::number(100000 + i), "1;\"model\";\"\";\"station\""));
  ::setrlimit(RLIMIT_FSIZE, &small);
  const bool committed = ini.CommitBatch();
  ztIniFile single(path);
  const bool written = single.WriteInteger("MQTT", "SEQNR", 6);
  const bool bigWritten = single.WriteString("MQTT", "BIG", QByteArray(8000, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  EXPECT_FALSE(committed);
  // Named, since the messages built on it do not name the file again.
  EXPECT_EQ(ini.LastError(), QStringLiteral("Cannot write the settings file \"%1\": %2")
                                 .arg(path, QString::fromLocal8Bit(std::strerror(EFBIG))));
  EXPECT_TRUE(written);
  EXPECT_FALSE(bigWritten);
  EXPECT_FALSE(single.ValueExists("MQTT", "BIG"));  // memory as the file
  EXPECT_EQ(single.ReadInteger("MQTT", "SEQNR", 0), 6);
  EXPECT_EQ(ReadAll(path), QByteArray(old).replace("SEQNR=5", "SEQNR=6"));
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"z.ini"});
}

// Temporaries of a writer that was killed are removed at the next write of
// the same file: only the program's own form, and not a young one (a writer
// still at work). Any other name stays, however much it looks like one.
TEST(IniFile, LeftoverTemporariesAreRemoved) {
  QTemporaryDir dir;
  // The longest name a file can have still gets temporaries of that form.
  const QString longName = QString(255, 'n');
  const QString longStale = longName.left(255 - 24) + ".zavoTerminal-tmp.Ab12Cd";
  const QStringList stale = {"z.ini.zavoTerminal-tmp.Ab12Cd", longStale};
  const QStringList kept = {"z.ini.zavoTerminal-tmp.young1", "z.ini.zavoTerminal-tmp.Ab12C", "z.ini.zavoTerminal-tmp.ab-12c",
                            "z.ini.Ab12Cd", "y.ini.zavoTerminal-tmp.Ab12Cd", "z.ini.zavoTerminal-tmp"};
  const timespec times[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  for (const QString& n : stale + kept) {
    WriteRaw(dir.filePath(n), "partial");
    if (!n.contains("young")) {
      ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(dir.filePath(n)).constData(), times, 0), 0);
    }
  }
  ASSERT_TRUE(ztIniFile(dir.filePath("z.ini")).WriteString("A", "B", "C"));
  ASSERT_TRUE(ztText::WriteFileAtomic(dir.filePath(longName), "x", false, nullptr));
  QStringList expect = kept + QStringList{"z.ini", longName};
  expect.sort();
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files, QDir::Name), expect);
}

// Files replaced together: nothing changes before all are written, and a
// file that cannot be put in place puts back those placed before it.
TEST(TextUtil, FileGroupIsAllOrNothing) {
  QTemporaryDir dir;
  const QString a = dir.filePath("a.cap"), b = dir.filePath("b.jpg"), c = dir.filePath("c.ztc");
  WriteRaw(a, "old a");
  ASSERT_EQ(::chmod(QFile::encodeName(a).constData(), 0640), 0);
  auto files = [&] { return QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden); };
  {
    ztText::FileGroup group;
    QString error;
    ASSERT_TRUE(group.Add(a, "new a", false, &error));
    ASSERT_TRUE(group.Add(c, "new c", false, &error));
    EXPECT_EQ(files(), QStringList{"a.cap"});  // dropped: nothing was put in place
  }
  EXPECT_EQ(ReadAll(a), "old a");
  EXPECT_EQ(files(), QStringList{"a.cap"});

  // A folder in the way of the second file.
  ASSERT_TRUE(QDir(dir.path()).mkpath("b.jpg/inside"));
  {
    ztText::FileGroup group;
    QString error;
    ASSERT_TRUE(group.Add(a, "new a", false, &error));
    ASSERT_TRUE(group.Add(b, "new b", false, &error));
    ASSERT_TRUE(group.Add(c, "new c", false, &error));
    EXPECT_EQ(group.Commit(&error), 1);
    EXPECT_FALSE(error.isEmpty());
  }
  EXPECT_EQ(ReadAll(a), "old a");
  EXPECT_EQ(files(), (QStringList{"a.cap", "b.jpg"}));

  ASSERT_TRUE(QDir(dir.filePath("b.jpg")).removeRecursively());
  ztText::FileGroup group;
  QString error;
  ASSERT_TRUE(group.Add(a, "new a", false, &error));
  ASSERT_TRUE(group.Add(b, "new b", false, &error));
  EXPECT_EQ(group.Commit(&error), -1) << error.toStdString();
  EXPECT_EQ(ReadAll(a), "new a");
  EXPECT_EQ(ReadAll(b), "new b");
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(a).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);  // an existing file keeps its mode
  EXPECT_EQ(files(), (QStringList{"a.cap", "b.jpg"}));
}

TEST(TextUtil, Win1252RoundTripAndLines) {
  QByteArray all;
  for (int c = 1; c < 256; ++c) all += char(c);
  QString s = ztText::FromWin1252(all);
  EXPECT_EQ(s[0x80 - 1], QChar(0x20AC));  // euro sign
  EXPECT_EQ(ztText::ToWin1252(s), all);
  EXPECT_EQ(ztText::ToWin1252(QString::fromUtf8("\xe2\x82\xac\xe4\xb8\xad")), QByteArray("\x80?"));
  EXPECT_EQ(ztText::SplitLines("a\r\nb\rc\nd"), (QList<QByteArray>{"a", "b", "c", "d"}));
  EXPECT_EQ(ztText::SplitLines("a\r\n\r\n"), (QList<QByteArray>{"a", ""}));
  EXPECT_EQ(ztText::ToInt("-12", 0), -12);
  EXPECT_EQ(ztText::ToInt(" 12", 0), 0);
  EXPECT_EQ(ztText::ToInt("99999999999", 5), 5);
}
