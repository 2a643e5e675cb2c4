// The emulated logger driver: loading and checks at open, its queues,
// confirmed changes and saving.
#include "emulator/DriverEMU.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace ztCfg;

namespace {

// The main menu a new configuration draws, byte for byte: form feed, title with model and edition,
// one row per item with "[-]" where an item has no key, then the ">" prompt. The "[3]" row ends
// empty because a new record has no system name; ConfirmedChangesAndSave splices "changed" into
// it.
const QByteArray kMainMenuNew =
    "\fConfiguration Menu QX-423ADS Logger\r\n\n"
    "[-] Run\r\n"
    "[-] Date & Time\r\n"
    "[-] System information\r\n"
    "[3] Configuration setup >> \r\n"
    "[4] Channel overview    >> 3\r\n"
    "[-] Maintenance\r\n"
    "[6] Users & rights\r\n>";

// A modem, edition "ADS" record with a fresh identity, the same defaults as MenuSession's
// NewRecord.
LoggerConfig NewRecord() {
  LoggerConfig r;
  ztCfgFile::NewHeader(r, true, "ADS", QUuid::createUuid());
  return r;
}

// Everything the driver has to read right now.
QByteArray Drain(ztDriverEMU& d) {
  // Stops at the first ReadByte result other than 1; a closed driver gives -1, so draining one
  // never loops.
  QByteArray out;
  uint8_t b;
  while (d.ReadByte(b) == 1) out.append(char(b));
  return out;
}

// A level over the general settings: "X" edits the system name, "0" leaves.
void NameScreen(MenuContext& c, int level) {
  // Dispatch calls the lambda to draw the level, which then waits for a key; s, the state Dispatch
  // returns, drives the three checks below.
  int s = c.Dispatch(level, [](MenuContext& c, int) {
    c.Emit("\fName screen\r\n>");
    c.state = ztMenu::kMenuKey;
  });
  // The typed "x" in ConfirmedChangesAndSave reaches this branch, so keys arrive upper-cased. Only
  // the working record changes, and kRedraw has the next step draw the screen again.
  if (s == ztMenu::kMenuKey && c.key == 'X') {
    c.Working().SetText(kSystemName, kSystemNameSize, "changed");
    c.state = ztMenu::kRedraw;
  }
  // After "x", leaving prints the save question instead of leaving at once; the level gets the
  // answer through the kSaveQuestion branch.
  if (s == ztMenu::kMenuKey && c.key == '0') c.ExitLevel();
  if (s == ztMenu::kSaveQuestion) c.AnswerSaveQuestion();
}

class DriverEMU : public ::testing::Test {
 protected:
  // Writes through ztCfgFile::Write, as a saved file looks; RawFile below writes bytes as given,
  // so ChecksAtOpen can hand the driver damaged files.
  QString File(const LoggerConfig& r, const QString& name = QStringLiteral("x.cfg")) {
    QString path = dir.filePath(name);
    QString err;
    EXPECT_TRUE(ztCfgFile::Write(path, r, &err));
    return path;
  }
  QString RawFile(const QByteArray& bytes) {
    QString path = dir.filePath(QStringLiteral("raw.cfg"));
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
    return path;
  }
  // Types the keys one driver step each, returning the screen bytes.
  QByteArray Type(ztDriverEMU& d, const QByteArray& keys) {
    QByteArray out;
    for (char k : keys) {
      EXPECT_TRUE(d.WriteByte(uint8_t(k)));
      out += Drain(d);
    }
    return out + Drain(d);
  }
  QTemporaryDir dir;
};

}  // namespace

TEST_F(DriverEMU, MissingFileAsksForANewConfiguration) {
  int asked = 0;
  // The callback runs inside the constructor, before Open, because the file is missing; it fills
  // the record the driver then opens.
  ztDriverEMU ok(dir.filePath("none.cfg"), [&](LoggerConfig& r) {
    ++asked;
    ztCfgFile::NewHeader(r, true, "ADS", QUuid::createUuid());
  });
  EXPECT_EQ(asked, 1);
  ASSERT_TRUE(ok.Open());
  // The first read draws the main menu and delivers its form feed.
  uint8_t b = 0;
  EXPECT_EQ(ok.ReadByte(b), 1);
  EXPECT_EQ(b, 12);
  EXPECT_EQ("\f" + Drain(ok), kMainMenuNew);
  EXPECT_EQ(ok.ModelText() + ok.EditionText(), QByteArray("QX-423ADS"));

  // An empty path also asks, but this callback leaves the record empty, so Open fails and every
  // queue call below reports a closed driver.
  ztDriverEMU cancelled(QString(), [&](LoggerConfig&) { ++asked; });
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(cancelled.Open());
  EXPECT_EQ(cancelled.LastError, QByteArray("Empty configuration file"));
  EXPECT_EQ(cancelled.Poll(), -1);
  EXPECT_EQ(cancelled.ReadByte(b), -1);
  EXPECT_EQ(cancelled.TakeKey(b), -1);
  EXPECT_FALSE(cancelled.Write(QByteArray("1")));
  EXPECT_FALSE(cancelled.EmitText("x", 1));

  // A file that holds a configuration asks nothing.
  ztDriverEMU loaded(File(NewRecord()), [&](LoggerConfig&) { ++asked; });
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(loaded.Open());
  EXPECT_TRUE(loaded.Open());  // already open
}

TEST_F(DriverEMU, ChecksAtOpen) {
  LoggerConfig good = NewRecord();
  struct Case {
    const char* name;
    QByteArray file;
    QByteArray error;  // empty: opens
  };
  auto withDigest = [](LoggerConfig r) { return ztCfgFile::ToBytes(r); };
  LoggerConfig v2 = good, v0 = good, fam = good, badCount = good, badOrder = good, badChannel = good, noId = good;
  v2.SetU8(kVersion, 2);
  v0.SetU8(kVersion, 0);
  fam.SetU8(kFamily, 22);
  badCount.SetU16(kParamCount, 200);
  badOrder.SetU16(kEntryCount, 1);
  badOrder.SetU8(kEntryOrder, 40);
  badChannel.SetU8(Channel(0) + kChState, 0x81);
  badChannel.SetU8(Channel(0) + kChParam, 255);
  // A zeroed identity gets the same error as an empty file.
  for (int i = 0; i < kIdentitySize; ++i) noId.SetU8(kIdentity + i, 0);
  QByteArray flipped = withDigest(good);
  flipped[300] = char(flipped[300] ^ 4);
  QByteArray v2Flipped = withDigest(v2);
  // Flips one bit past the record; the expected error is the file check's, not the version
  // message, so that check runs first.
  v2Flipped[kSize + 3] = char(v2Flipped[kSize + 3] ^ 1);
  const Case cases[] = {
      {"valid", withDigest(good), ""},
      {"version 0", withDigest(v0), ""},
      {"one record byte changed", flipped, "Invalid configuration file"},
      {"version 2", withDigest(v2),
       "Configuration version 2 is higher than version 1 supported by zavoTerminal"},
      {"digest checked before version", v2Flipped, "Invalid configuration file"},
      {"family 22", withDigest(fam), "Hardware family not recognized by this version of zavoTerminal"},
      {"no identity", withDigest(noId), "Empty configuration file"},
      {"parameter count out of range", withDigest(badCount), "Invalid configuration file"},
      {"entry order out of range", withDigest(badOrder), "Invalid configuration file"},
      {"channel names a missing parameter", withDigest(badChannel), "Invalid configuration file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ztDriverEMU d(RawFile(c.file));
    EXPECT_EQ(d.Open(), c.error.isEmpty());
    if (!c.error.isEmpty()) {
      EXPECT_EQ(d.LastError, c.error);
      EXPECT_FALSE(d.IsOpen());
    }
  }
}

TEST_F(DriverEMU, QueueLimits) {
  ztDriverEMU d(File(NewRecord()));
  ASSERT_TRUE(d.Open());
  ASSERT_TRUE(d.Write(QByteArray(25, '7')));
  // Writes are all or nothing: 25 + 1000 = 1025 passes the 1024-byte key queue and nothing is
  // queued; 25 + 999 = 1024 fills it exactly, so one more byte is refused.
  EXPECT_FALSE(d.Write(QByteArray(1000, '7')));  // 25 + 1000 passes 1024: refused whole
  EXPECT_TRUE(d.Write(QByteArray(999, '7')));
  EXPECT_FALSE(d.Write(QByteArray(1, '7')));
  // One key per step.
  d.Poll();
  // Poll takes one key per step, so 1024 - 1 = 1023 remain for TakeKey.
  uint8_t k;
  int left = 0;
  while (d.TakeKey(k) == 1) ++left;
  EXPECT_EQ(left, 1023);

  // The screen queue holds a screen far beyond 1024 bytes; a piece that does
  // not fit is dropped whole.
  Drain(d);
  QByteArray big(3000, 'b');
  EXPECT_TRUE(d.EmitText(big.constData(), int(big.size())));
  EXPECT_TRUE(d.EmitText(big.constData(), int(big.size())));
  // Two pieces put 6000 bytes in the queue and the third 3000 is refused whole, so
  // kScreenQueueSize is below 9000; the rest up to kScreenQueueSize then fits exactly and all of
  // it drains.
  EXPECT_FALSE(d.EmitText(big.constData(), int(big.size())));
  EXPECT_TRUE(d.EmitText(big.constData(), ztDriverEMU::kScreenQueueSize - 6000));
  EXPECT_EQ(Drain(d).size(), ztDriverEMU::kScreenQueueSize);
}

TEST_F(DriverEMU, ConfirmedChangesAndSave) {
  QString path = File(NewRecord());
  ztDriverEMU d(path);
  ASSERT_TRUE(d.Open());
  Drain(d);
  EXPECT_FALSE(d.ConfigChanged());
  // ConfigChanged stays false through the edit and the save question and turns true only on the
  // yes answer.
  ASSERT_TRUE(d.Menu().Push(NameScreen, kGeneral, kGeneralSize, true));
  EXPECT_EQ(Drain(d), QByteArray("\fName screen\r\n>"));
  EXPECT_EQ(Type(d, "x0"), QByteArray("\fName screen\r\n>\r\nSave changes?\r\nChoose yes/no >"));
  EXPECT_FALSE(d.ConfigChanged());
  EXPECT_EQ(Type(d, "y"), kMainMenuNew.left(kMainMenuNew.indexOf("[3]")) +
                              "[3] Configuration setup >> changed\r\n" + kMainMenuNew.mid(kMainMenuNew.indexOf("[4]")));
  EXPECT_TRUE(d.ConfigChanged());
  QByteArray oldId = d.Committed().Identity();

  // A save writes the committed record, gives it a new identity, clears ConfigChanged and copies
  // that identity into the working record.
  ASSERT_TRUE(d.SaveConfiguration(path));
  EXPECT_FALSE(d.ConfigChanged());
  EXPECT_NE(d.Committed().Identity(), oldId);  // every save gives a new identity
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  QByteArray file = f.readAll();
  EXPECT_EQ(file.size(), 22196);
  EXPECT_EQ(file.left(kSize), d.Committed().Bytes());
  EXPECT_EQ(d.Working().Identity(), d.Committed().Identity());

  ztDriverEMU again(path);
  ASSERT_TRUE(again.Open());
  EXPECT_EQ(again.Committed(), d.Committed());
  EXPECT_EQ(again.Committed().SystemName(), QByteArray("changed"));
}

TEST_F(DriverEMU, VersionZeroIsSavedAsOne) {
  LoggerConfig r = NewRecord();
  r.SetU8(kVersion, 0);
  QString path = File(r);
  ztDriverEMU d(path);
  ASSERT_TRUE(d.Open());
  ASSERT_TRUE(d.SaveConfiguration(path));
  EXPECT_EQ(ztCfgFile::Read(path).record.Version(), 1);
}

TEST_F(DriverEMU, FailedSaveChangesNothing) {
  QString path = File(NewRecord());
  ztDriverEMU d(path);
  ASSERT_TRUE(d.Open());
  Drain(d);
  d.Menu().Push(NameScreen, kGeneral, kGeneralSize, true);
  Type(d, "x0y");
  ASSERT_TRUE(d.ConfigChanged());
  LoggerConfig before = d.Committed();
  // A missing folder makes the save fail with a SaveError and leaves the committed record and
  // ConfigChanged as they were; an empty path fails the same way.
  EXPECT_FALSE(d.SaveConfiguration(dir.filePath("no/such/dir/x.cfg")));
  EXPECT_FALSE(d.SaveError().isEmpty());
  EXPECT_TRUE(d.ConfigChanged());
  EXPECT_EQ(d.Committed(), before);
  EXPECT_FALSE(d.SaveConfiguration(QString()));
  EXPECT_TRUE(d.ConfigChanged());

  // A failed identity request keeps the old identity.
  d.NewUuid = [] { return QUuid(); };
  // NewUuid supplies the identity for a save; a null QUuid keeps the old identity and the save
  // still succeeds.
  ASSERT_TRUE(d.SaveConfiguration(path));
  EXPECT_EQ(d.Committed().Identity(), before.Identity());
  EXPECT_TRUE(d.SaveError().isEmpty());
}

TEST_F(DriverEMU, CloseEmptiesQueuesAndReopenRestarts) {
  ztDriverEMU d(File(NewRecord()));
  ASSERT_TRUE(d.Open());
  d.Menu().Push(NameScreen, kGeneral, kGeneralSize, true);
  Type(d, "x");
  EXPECT_EQ(d.Working().SystemName(), QByteArray("changed"));
  d.Write(QByteArray("123"));
  // Close drops the queued keys "123", the screen queue and the unsaved name; reopening draws the
  // main menu afresh at depth 0 from the committed record.
  d.Close();
  EXPECT_FALSE(d.IsOpen());
  uint8_t b;
  EXPECT_EQ(d.ReadByte(b), -1);
  ASSERT_TRUE(d.Open());
  EXPECT_EQ(d.TakeKey(b), 0);  // the keys typed before the close are gone
  EXPECT_EQ(Drain(d), kMainMenuNew);
  EXPECT_EQ(d.Working().SystemName(), QByteArray());  // copied again from the committed record
  EXPECT_EQ(d.Menu().depth, 0);
}
