#include "fleet/ScheduleBook.h"

#include "common/IniFile.h"
#include "common/SecretStore.h"
#include "common/SessionSettings.h"
#include "fleet/SchedulerHost.h"

#include "support/Peer.h"

#include <QFile>
#include <QTemporaryDir>

#include <functional>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

class FakeHost : public ztSchedulerHost {
 public:
  int fronts = 0;
  QList<QByteArray> open;  // serial numbers with an open secure-tunnel window
  QList<ztSessionSettings> opened;
  QList<QByteArray> raised;
  void BringToFront() override { ++fronts; }
  bool FindSecureTunnel(const QByteArray& sn) override {
    for (const QByteArray& o : open)
      if (o.compare(sn, Qt::CaseInsensitive) == 0) {
        raised << sn;
        return true;
      }
    return false;
  }
  void OpenSecureTunnel(ztScheduleList*, const ztSessionSettings& s) override { opened << s; }
};

const QDateTime kNow(QDate(2025, 7, 15), QTime(12, 0));

QByteArray Record(const QDateTime& t, const QByteArray& remarks = "r") {
  return "SERVER=t.example&TCPPORT=37&TIME=" + t.toString("yyyyMMddhhmmss").toLatin1() +
         "&SID=0000ABCD&TOKEN=tok&KEY=K1&REMARKS=\"" + remarks + "\"";
}

class ScheduleBookTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
  QString Ini() const { return dir_.path() + "/z.ini"; }
  QTemporaryDir dir_;
  FakeHost host_;
  ztScheduleBook book_{&host_};
};

}  // namespace

TEST_F(ScheduleBookTest, TickOpensOnceInsideItsWindow) {
  const QDateTime due = kNow.addSecs(7200);
  book_.Put(due, "123456", "r", Record(due));
  book_.Tick(kNow);
  EXPECT_EQ(book_.Rows()[0].state, 0);
  EXPECT_EQ(book_.Rows()[0].text, "14:00:00 15-Jul 2025");
  book_.Tick(kNow.addSecs(3600 + 60));  // 59 minutes ahead
  EXPECT_EQ(book_.Rows()[0].state, 1);
  EXPECT_EQ(book_.Rows()[0].text, "14:00:00 15-Jul-2025\r\nExpected in: 00:59:00");
  book_.Tick(kNow.addSecs(7200 - 181));
  EXPECT_TRUE(host_.opened.isEmpty());
  book_.Tick(kNow.addSecs(7200 - 179));
  ASSERT_EQ(host_.opened.size(), 1);
  EXPECT_EQ(book_.Rows()[0].state, 2);
  const ztSessionSettings& s = host_.opened[0];
  EXPECT_EQ(s.Value("SN"), "123456");
  EXPECT_EQ(s.Value("TYPE"), "TCP");
  EXPECT_EQ(s.Value("TOKEN"), "tok");
  EXPECT_EQ(s.Value("KEY"), "K1");
  EXPECT_EQ(s.Value("SID"), "0000ABCD");
  book_.Tick(kNow.addSecs(7200));
  EXPECT_EQ(book_.Rows()[0].text, "14:00:00 15-Jul-2025\r\nExpected in: 00:00:01");
  book_.Tick(kNow.addSecs(7200 + 21));
  EXPECT_EQ(host_.opened.size(), 1);
  EXPECT_EQ(book_.Rows()[0].text, "Overdue by: 00:00:21");
}

TEST_F(ScheduleBookTest, LateRowOnlyShowsOverdue) {
  const QDateTime due = kNow.addSecs(-25);
  book_.Put(due, "123456", "r", Record(due));
  book_.Tick(kNow);
  EXPECT_EQ(book_.Rows()[0].text, "Overdue by: 00:00:25");
  EXPECT_EQ(book_.Rows()[0].state, 2);
  EXPECT_TRUE(host_.opened.isEmpty());
}

TEST_F(ScheduleBookTest, OpenSessionIsBroughtToFront) {
  const QDateTime due = kNow.addSecs(60);
  book_.Put(due, "123456", "r", Record(due));
  host_.open << "123456";
  book_.Tick(kNow);
  EXPECT_TRUE(host_.opened.isEmpty());
  EXPECT_EQ(host_.raised, QList<QByteArray>({"123456"}));
  EXPECT_GE(host_.fronts, 1);
  EXPECT_EQ(book_.Rows()[0].state, 2);
  // A row in state 0 only brings the program to the front.
  const QDateTime later = kNow.addSecs(7200);
  book_.Put(later, "222222", "r", Record(later));
  EXPECT_FALSE(book_.OpenTunnelSession(book_.IndexOf("222222")));
}

TEST_F(ScheduleBookTest, LoadKeepsLessThanAnHourOverdueAndSealsOnSave) {
  {
    ztIniFile ini(Ini());
    ini.WriteString("SCHEDULES", "0123456", Record(kNow.addSecs(-59 * 60), "a & b"));
    ini.WriteString("SCHEDULES", "222222", Record(kNow.addSecs(-60 * 60)));
    ini.WriteString("SCHEDULES", "333333", "TIME=garbage&TOKEN=x");
    ini.WriteString("SCHEDULES", "444444", Record(kNow.addSecs(600)));
  }
  ztSecretStore secrets(dir_.path() + "/secret.key");
  book_.Load(ztIniFile(Ini()), secrets, kNow);
  ASSERT_EQ(book_.Rows().size(), 2);
  EXPECT_EQ(book_.Rows()[0].sn, "123456");  // keyed by the canonical number
  EXPECT_EQ(book_.Rows()[1].sn, "444444");
  book_.Tick(kNow);
  EXPECT_EQ(book_.Rows()[0].text, "Overdue by: 00:59:00");

  ztIniFile ini(Ini());
  ASSERT_TRUE(book_.Save(ini, secrets, kNow));
  const QList<QByteArray> keys = ztIniFile(Ini()).ReadSection("SCHEDULES");
  EXPECT_EQ(keys, QList<QByteArray>({"123456", "444444"}));
  const QByteArray stored = ztIniFile(Ini()).ReadString("SCHEDULES", "444444", QByteArray());
  EXPECT_FALSE(stored.contains("TOKEN=tok"));
  EXPECT_FALSE(stored.contains("KEY=K1"));
  EXPECT_TRUE(stored.contains("TOKEN=zt1:"));

  // Read back: plain again in memory, remarks intact.
  ztScheduleBook again;
  again.Load(ztIniFile(Ini()), secrets, kNow);
  ASSERT_EQ(again.Rows().size(), 2);
  EXPECT_EQ(again.Rows()[1].record, Record(kNow.addSecs(600)));
  // The session linked to the schedule deletes its row by the canonical number.
  again.DeleteRowOf("123456");
  EXPECT_EQ(again.Rows().size(), 1);
}

TEST_F(ScheduleBookTest, ReschedulingReplacesRowAndKey) {
  const QDateTime first = kNow.addSecs(3000), second = kNow.addSecs(9000);
  book_.Put(first, "123456", "one", Record(first, "one"));
  book_.Put(kNow.addSecs(5000), "222222", "x", Record(kNow.addSecs(5000)));
  book_.Tick(kNow);
  EXPECT_EQ(book_.Rows()[0].state, 1);
  book_.Put(second, "123456", "two", Record(second, "two"));
  ASSERT_EQ(book_.Rows().size(), 2);
  EXPECT_EQ(book_.Rows()[1].sn, "123456");  // sorted by time
  EXPECT_EQ(book_.Rows()[1].state, 0);
  EXPECT_EQ(book_.Rows()[1].remarks, "two");
  ztSecretStore secrets(dir_.path() + "/secret.key");
  ztIniFile ini(Ini());
  ASSERT_TRUE(book_.Save(ini, secrets, kNow));
  ztScheduleBook again;
  again.Load(ztIniFile(Ini()), secrets, kNow);
  ASSERT_EQ(again.Rows().size(), 2);
  EXPECT_EQ(again.Rows()[1].record, Record(second, "two"));
}

// A TOKEN or KEY that does not open is never replaced: the stored text goes
// back to the file byte for byte, the user is told why, and the row's session
// is not opened. Once the key is right again, the values open.
TEST_F(ScheduleBookTest, SecretsThatDoNotOpenTravelUnchanged) {
  const QString keyFile = dir_.path() + "/secret.key";
  const QDateTime due = kNow.addSecs(120);
  struct Case {
    const char* name;
    const char* why;                         // in the text for the user
    std::function<void()> spoil, mend;       // the key file (or the stored text) and back
  };
  QByteArray goodKey;
  const QString aside = dir_.path() + "/good.key";
  const Case cases[] = {
      {"readable by others", "may be read by other users",
       [&] { ::chmod(QFile::encodeName(keyFile).constData(), 0644); },
       [&] { ::chmod(QFile::encodeName(keyFile).constData(), 0600); }},
      {"symbolic link", "symbolic link",
       [&] {
         QFile::rename(keyFile, aside);
         QFile::link(aside, keyFile);
       },
       [&] {
         QFile::remove(keyFile);
         QFile::rename(aside, keyFile);
       }},
      {"another key", "does not open with this key",
       [&] {
         QFile::rename(keyFile, aside);
         QByteArray out;
         ztSecretStore(keyFile).Protect("X", "y", out);
       },
       [&] {
         QFile::remove(keyFile);
         QFile::rename(aside, keyFile);
       }},
      {"key file gone", "No secret key file",
       [&] { QFile::rename(keyFile, aside); },
       [&] { QFile::rename(aside, keyFile); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(Ini());
    QFile::remove(keyFile);
    ztScheduleBook first;
    first.Put(due, "123456", "r", Record(due));
    {
      ztSecretStore secrets(keyFile);
      ztIniFile ini(Ini());
      ASSERT_TRUE(first.Save(ini, secrets, kNow));
    }
    const QByteArray before = ztTest::ReadFile(Ini());
    c.spoil();

    ztSecretStore spoilt(keyFile);
    ztScheduleBook book(&host_);
    book.Load(ztIniFile(Ini()), spoilt, kNow);
    ASSERT_EQ(book.Rows().size(), 1);
    EXPECT_TRUE(book.Rows()[0].locked);
    EXPECT_FALSE(book.Rows()[0].record.contains("zt1:"));
    EXPECT_TRUE(book.LockedText().contains(c.why)) << book.LockedText().toStdString();
    EXPECT_TRUE(book.LockedText().contains(keyFile));
    const int opened = int(host_.opened.size());
    book.Tick(kNow);
    EXPECT_FALSE(book.OpenTunnelSession(0));
    EXPECT_EQ(host_.opened.size(), opened);
    {
      ztIniFile ini(Ini());
      ASSERT_TRUE(book.Save(ini, spoilt, kNow));
    }
    EXPECT_EQ(ztTest::ReadFile(Ini()), before);

    c.mend();
    ztSecretStore mended(keyFile);
    ztScheduleBook again;
    again.Load(ztIniFile(Ini()), mended, kNow);
    ASSERT_EQ(again.Rows().size(), 1);
    EXPECT_FALSE(again.Rows()[0].locked);
    EXPECT_TRUE(again.LockedText().isEmpty());
    EXPECT_EQ(again.Rows()[0].record, Record(due));
  }
}

// A row that cannot be sealed fails the whole save: the file stays as it was,
// and the reason names the key file.
TEST_F(ScheduleBookTest, SaveThatCannotSealWritesNothing) {
  const QString keyFile = dir_.path() + "/secret.key";
  const QDateTime due = kNow.addSecs(600);
  book_.Put(due, "123456", "r", Record(due));
  ztSecretStore secrets(keyFile);
  {
    ztIniFile ini(Ini());
    ASSERT_TRUE(book_.Save(ini, secrets, kNow));
  }
  const QByteArray before = ztTest::ReadFile(Ini());
  ::chmod(QFile::encodeName(keyFile).constData(), 0640);
  book_.Put(due, "222222", "r", Record(due));
  ztSecretStore refused(keyFile);
  QString why;
  EXPECT_FALSE(ztScheduleBook::CanSeal(refused, &why));
  ztIniFile ini(Ini());
  QString error;
  EXPECT_FALSE(book_.Save(ini, refused, kNow, &error));
  EXPECT_EQ(error, why);
  EXPECT_TRUE(error.contains(keyFile)) << error.toStdString();
  EXPECT_EQ(ztTest::ReadFile(Ini()), before);
  EXPECT_FALSE(ini.InBatch());
  EXPECT_EQ(ini.ReadSection("SCHEDULES"), QList<QByteArray>{"123456"});
}

// Each secret is sealed once a run: a row read in clear is sealed as it is
// read and a row put in at its first save, and every later save writes that
// same text (sealing is randomised: another seal would differ). A list read
// sealed and left alone has nothing to write.
TEST_F(ScheduleBookTest, EachRowIsSealedOnceARun) {
  ztSecretStore secrets(dir_.path() + "/secret.key");
  const QDateTime due = kNow.addSecs(600), later = kNow.addSecs(900);
  {
    ztIniFile ini(Ini());
    ASSERT_TRUE(ini.WriteString("SCHEDULES", "111111", Record(due, "clear")));
  }
  book_.Load(ztIniFile(Ini()), secrets, kNow);
  ASSERT_EQ(book_.Rows().size(), 1);
  const QByteArray read = book_.Rows()[0].stored;
  EXPECT_TRUE(read.contains("&TOKEN=zt1:") && read.contains("&KEY=zt1:")) << read.constData();
  EXPECT_EQ(book_.Rows()[0].record, Record(due, "clear"));
  EXPECT_TRUE(book_.Unsaved(kNow));
  book_.Put(later, "222222", "put", Record(later, "put"));
  EXPECT_TRUE(book_.Rows()[1].stored.isEmpty());

  QByteArray put;
  for (int save = 0; save < 2; ++save) {
    SCOPED_TRACE(save);
    ztIniFile ini(Ini());
    ASSERT_TRUE(book_.Save(ini, secrets, kNow));
    EXPECT_FALSE(book_.Unsaved(kNow));
    const ztIniFile file(Ini());
    EXPECT_EQ(file.ReadString("SCHEDULES", "111111", QByteArray()), read);
    const QByteArray now = file.ReadString("SCHEDULES", "222222", QByteArray());
    EXPECT_TRUE(now.contains("&TOKEN=zt1:") && now.contains("&KEY=zt1:")) << now.constData();
    if (save == 0) put = now;
    EXPECT_EQ(now, put);
  }

  ztScheduleBook again;
  again.Load(ztIniFile(Ini()), secrets, kNow);
  ASSERT_EQ(again.Rows().size(), 2);
  EXPECT_FALSE(again.Unsaved(kNow));
  EXPECT_EQ(again.Rows()[0].record, Record(due, "clear"));
  EXPECT_EQ(again.Rows()[1].record, Record(later, "put"));
  again.DeleteRowOf("111111");
  EXPECT_TRUE(again.Unsaved(kNow));
}

// A save leaves out rows an hour or more overdue, so a file that holds such
// rows is to be written: rows dropped on reading (overdue, an unreadable
// time, a second row of one logger) and rows that have become an hour
// overdue since the list was read. A file that already leaves them out has
// nothing to write, also while the list still shows them.
TEST_F(ScheduleBookTest, RowsLeftOutOfTheFileAreAChange) {
  ztSecretStore secrets(dir_.path() + "/secret.key");
  QByteArray token, key;
  ASSERT_TRUE(secrets.Protect("TOKEN", "tok", token));
  ASSERT_TRUE(secrets.Protect("KEY", "K1", key));
  auto sealed = [&](const QDateTime& t) {
    return "SERVER=t.example&TCPPORT=37&TIME=" + t.toString("yyyyMMddhhmmss").toLatin1() +
           "&SID=0000ABCD&TOKEN=" + token + "&KEY=" + key + "&REMARKS=\"r\"";
  };
  const QByteArray soon = sealed(kNow.addSecs(600)), lately = sealed(kNow.addSecs(-3000));
  const struct {
    const char* name;
    QList<QPair<QByteArray, QByteArray>> file;
    int exitAfterSecs;  // the save's time, after the reading at kNow
    QList<QByteArray> written;  // the rows a save writes; empty: nothing to write
  } cases[] = {
      {"all current", {{"111111", soon}, {"222222", lately}}, 0, {}},
      {"one two hours overdue", {{"111111", soon}, {"222222", sealed(kNow.addSecs(-7200))}}, 0, {"111111"}},
      {"one with an unreadable time", {{"111111", soon}, {"222222", "TIME=tomorrow&SID=1"}}, 0, {"111111"}},
      {"one logger under a second number", {{"111111", soon}, {"0111111", soon}}, 0, {"111111"}},
      {"one 59 minutes overdue at the save", {{"111111", soon}, {"222222", lately}}, 540, {}},
      {"one an hour overdue at the save", {{"111111", soon}, {"222222", lately}}, 600, {"111111"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(Ini());
    {
      ztIniFile ini(Ini());
      for (const auto& [sn, value] : c.file) ASSERT_TRUE(ini.WriteString("SCHEDULES", sn, value));
    }
    const QByteArray before = ztTest::ReadFile(Ini());
    ztScheduleBook book;
    book.Load(ztIniFile(Ini()), secrets, kNow);
    const QDateTime exit = kNow.addSecs(c.exitAfterSecs);
    EXPECT_EQ(book.Unsaved(exit), !c.written.isEmpty());
    if (c.written.isEmpty()) continue;
    ztIniFile ini(Ini());
    ASSERT_TRUE(book.Save(ini, secrets, exit));
    EXPECT_NE(ztTest::ReadFile(Ini()), before);
    EXPECT_EQ(ztIniFile(Ini()).ReadSection("SCHEDULES"), c.written);
    EXPECT_EQ(ztIniFile(Ini()).ReadString("SCHEDULES", "111111", QByteArray()), soon);
    EXPECT_FALSE(book.Unsaved(exit));
  }

  // Put in and saved with an overdue row in the list: the file leaves it out
  // already, and the row stays listed.
  ztScheduleBook book;
  const QDateTime past = kNow.addSecs(-7200);
  book.Put(past, "333333", "p", Record(past));
  book.Put(kNow.addSecs(600), "444444", "p", Record(kNow.addSecs(600)));
  EXPECT_TRUE(book.Unsaved(kNow));
  ztIniFile ini(Ini());
  ASSERT_TRUE(book.Save(ini, secrets, kNow));
  EXPECT_EQ(ztIniFile(Ini()).ReadSection("SCHEDULES"), QList<QByteArray>{"444444"});
  EXPECT_EQ(book.Rows().size(), 2);
  EXPECT_FALSE(book.Unsaved(kNow.addSecs(60)));
  EXPECT_TRUE(book.Unsaved(kNow.addSecs(4200)));  // the other one's hour is up too
}
