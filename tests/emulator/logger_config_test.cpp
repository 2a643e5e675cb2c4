// The configuration record's layout and the ".cfg" file around it.
#include "emulator/LoggerConfig.h"

#include <QFile>
#include "support/Spawn.h"
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>
#include <random>

using namespace ztCfg;

namespace {

// The check prefix this test build sees: no defaults file beside the test, so the built-in one.
const QByteArray kPrefix("ZAVO");

// Fills every byte of the record from a Mersenne Twister seeded with seed, keeping the low 8 bits
// of each draw, so the same seed always yields the same record. Random fill lets later checks
// notice any byte that the code under test changes or drops.
LoggerConfig RandomRecord(unsigned seed) {
  std::mt19937 rng(seed);
  LoggerConfig r;
  for (int i = 0; i < kSize; ++i) r.Data()[i] = uint8_t(rng());
  return r;
}

// A valid record: header set, everything else random except counts, order lists and channels.
LoggerConfig ValidRecord(unsigned seed) {
  LoggerConfig r = RandomRecord(seed);
  ztCfgFile::NewHeader(r, true, "ADS", QUuid::createUuid());
  // Three parameters are listed, as slots 10, 11 and 12, and two entries are listed, as 31 and 0.
  // Channel 5 points at entry 31 and parameter 95, the highest indexes StructureChecks accepts, so
  // a change of one more (32, 96) turns the record invalid.
  r.SetU16(kParamCount, 3);
  for (int i = 0; i < 3; ++i) r.SetU8(kParamOrder + i, uint8_t(10 + i));
  r.SetU16(kEntryCount, 2);
  r.SetU8(kEntryOrder, 31);
  r.SetU8(kEntryOrder + 1, 0);
  // All channels are zeroed first because random owner and parameter bytes would otherwise make
  // used channels fail the structure check. StructureChecks shows that a channel left with state 0
  // is not checked.
  for (int i = 0; i < kMaxChannels; ++i) r.SetU8(Channel(i), 0);
  r.SetU8(Channel(5) + kChState, 0x81);
  r.SetU8(Channel(5) + kChOwner, 31);
  r.SetU8(Channel(5) + kChParam, 95);
  return r;
}

// The static counter gives each call its own name (f1.cfg, f2.cfg, …) inside the directory. The
// QFile destructor closes and flushes the file on return, so the bytes are on disk before the
// caller reads the path. The path comes back encoded and callers decode it again.
QByteArray WriteTemp(QTemporaryDir& dir, const QByteArray& bytes) {
  static int n = 0;
  QString path = dir.filePath(QStringLiteral("f%1.cfg").arg(++n));
  QFile f(path);
  EXPECT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
  return QFile::encodeName(path);
}

}  // namespace

TEST(LoggerConfig, FieldOffsets) {
  // Each named field lands at its offset in the record: the value written
  // through the layout constants is found at the literal byte position.
  struct Field {
    const char* name;
    int at;        // where the layout says the field is
    int expected;  // where the record format puts it
  };
  // The parameter slots are 128 bytes from 384, the entry slots 152 bytes from 12708, and the
  // channels 24 bytes from 17572. For example, parameter 96 initial is 384 + 95·128 + 64 = 12608.
  const Field fields[] = {
      {"version", kVersion, 16},
      {"family", kFamily, 17},
      {"edition", kEdition, 18},
      {"model and modem", kModelModem, 19},
      {"system name", kSystemName, 24},
      {"data log disabled", kDataLogSchedule + kSchedDisabled, 56},
      {"data log normal", kDataLogSchedule + kSchedNormal, 60},
      {"data log alarm", kDataLogSchedule + kSchedAlarm, 64},
      {"parameter count", kParamCount, 284},
      {"parameter order", kParamOrder, 286},
      {"parameter 1 code", ParamSlot(0) + kParCode, 384},
      {"parameter 2 name", ParamSlot(1) + kParName, 384 + 128 + 16},
      {"parameter 3 unit", ParamSlot(2) + kParUnit, 384 + 256 + 48},
      {"parameter 96 initial", ParamSlot(95) + kParInitial, 384 + 95 * 128 + 64},
      {"parameter 96 minimum", ParamSlot(95) + kParMinimum, 384 + 95 * 128 + 68},
      {"parameter 96 low-low", ParamSlot(95) + kParLowLow, 384 + 95 * 128 + 72},
      {"parameter 96 low", ParamSlot(95) + kParLow, 384 + 95 * 128 + 76},
      {"parameter 96 high", ParamSlot(95) + kParHigh, 384 + 95 * 128 + 80},
      {"parameter 96 high-high", ParamSlot(95) + kParHighHigh, 384 + 95 * 128 + 84},
      {"parameter 96 maximum", ParamSlot(95) + kParMaximum, 384 + 95 * 128 + 88},
      {"parameter 96 decimals", ParamSlot(95) + kParDecimals, 384 + 95 * 128 + 92},
      {"parameter 96 record", ParamSlot(95) + kParRecord, 384 + 95 * 128 + 93},
      {"entry count", kEntryCount, 12672},
      {"entry order", kEntryOrder, 12674},
      {"entry 1 kind", EntrySlot(0) + kEntKind, 12708},
      {"entry 1 name", EntrySlot(0) + kEntName, 12710},
      {"entry 2 sampling normal", EntrySlot(1) + kEntSchedule + kSchedNormal, 12708 + 152 + 24},
      {"entry 32 power", EntrySlot(31) + kEntPower, 12708 + 31 * 152 + 33},
      {"entry 32 warm-up", EntrySlot(31) + kEntWarmUp, 12708 + 31 * 152 + 36},
      {"entry 32 CID", EntrySlot(31) + kEntCid, 12708 + 31 * 152 + 40},
      {"channel 1 state", Channel(0) + kChState, 17572},
      {"channel 192 owner", Channel(191) + kChOwner, 17572 + 191 * 24 + 1},
      {"channel 192 parameter", Channel(191) + kChParam, 17572 + 191 * 24 + 2},
  };
  for (const Field& f : fields) {
    // A fresh record for each field means an earlier write can't satisfy a later check.
    LoggerConfig r;
    r.SetU8(f.at, 0xA5);
    EXPECT_EQ(r.Data()[f.expected], 0xA5) << f.name;
  }
  // Each table ends where the next begins: 384 + 96·128 = 12672 (entry count), 12708 + 32·152 =
  // 17572 (channels), and 17572 + 192·24 = 22180. The file size is those 22180 record bytes plus
  // the 16-byte digest.
  EXPECT_EQ(ParamSlot(95) + kParamSlotSize, 12672);
  EXPECT_EQ(EntrySlot(31) + kEntrySlotSize, 17572);
  EXPECT_EQ(Channel(191) + kChannelSize, 22180);
  EXPECT_EQ(kFileSize, 22196);
}

TEST(LoggerConfig, LittleEndianAccessorsAndTexts) {
  LoggerConfig r;
  r.SetU32(100, 0x11223344);
  r.SetU16(104, 0xBEEF);
  r.SetF32(106, 1.0f);
  // Values are stored little-endian. 0x11223344 becomes 44 33 22 11, 0xBEEF becomes ef be, and
  // 1.0f (bits 0x3F800000) becomes 00 00 80 3f.
  EXPECT_EQ(r.Bytes().mid(100, 10).toHex(), QByteArray("44332211efbe0000803f"));
  EXPECT_EQ(r.U32(100), 0x11223344u);
  EXPECT_EQ(r.U16(104), 0xBEEF);
  EXPECT_EQ(r.F32(106), 1.0f);
  // Outside the record: reads 0, writes nothing.
  LoggerConfig before = r;
  // These writes straddle or miss the end of the record, so they are dropped whole rather than
  // partly applied. The equality with before proves that no byte changed.
  r.SetU32(kSize - 2, 0xFFFFFFFF);
  r.SetU8(-1, 1);
  r.SetText(kSize - 4, 8, "xyz");
  EXPECT_EQ(r, before);
  EXPECT_EQ(r.U32(kSize - 3), 0u);
  EXPECT_EQ(r.U8(kSize), 0);

  // Texts: at most width-1 bytes, rest of the field zeroed, reads stop at the field end.
  r.SetText(kSystemName, kSystemNameSize, QByteArray(40, 'n'));
  // The 40 characters are cut to 31, one less than the field width, and byte 31 holds the
  // terminating zero.
  EXPECT_EQ(r.SystemName(), QByteArray(31, 'n'));
  EXPECT_EQ(r.U8(kSystemName + 31), 0);
  for (int i = 0; i < kSystemNameSize; ++i) r.SetU8(kSystemName + i, 'x');
  r.SetU8(kDataLogSchedule, 'y');
  // With all 32 bytes non-zero, the read stops at the field end. The 'y' written at the start of
  // the next field is therefore not included.
  EXPECT_EQ(r.SystemName(), QByteArray(32, 'x'));
  r.SetText(kSystemName, kSystemNameSize, QByteArray("ab\0cd", 5));
  // An embedded zero ends the text, and the bytes after it are cleared too, so the 'c' at offset 3
  // is gone.
  EXPECT_EQ(r.SystemName(), QByteArray("ab"));
  EXPECT_EQ(r.U8(kSystemName + 3), 0);
}

TEST(LoggerConfig, IdentityUsesGuidLayout) {
  LoggerConfig r;
  EXPECT_TRUE(r.IdentityIsEmpty());
  r.SetIdentity(QUuid(QStringLiteral("{00112233-4455-6677-8899-aabbccddeeff}")));
  // The UUID is stored in GUID byte order. The first three groups are reversed (00112233 →
  // 33221100, 4455 → 5544, 6677 → 7766), and the last eight bytes stay as written.
  EXPECT_EQ(r.Identity().toHex(), QByteArray("33221100554477668899aabbccddeeff"));
  EXPECT_FALSE(r.IdentityIsEmpty());
}

TEST(LoggerConfig, ModelAndEditionTexts) {
  struct Case {
    uint8_t family, modelModem, edition;
    const char* model;
    const char* editionText;
  };
  // Family 23 with model byte 0x41 or 0xF0 gives "QX-423" or "QX-1523", while families 22 and 0
  // give "Unknown model" with no edition. For editions, 7 gives ADS, 3 AD, 6 DS and 2 D, while 5
  // and 0 give an empty text.
  const Case cases[] = {
      {23, 0x41, 7, "QX-423", "ADS"}, {23, 0, 2, "QX-023", "D"},          {23, 0x41, 3, "QX-423", "AD"},
      {23, 0x41, 6, "QX-423", "DS"},  {23, 0x41, 5, "QX-423", ""},        {23, 0xF0, 0, "QX-1523", ""},
      {22, 0x41, 7, "Unknown model", ""}, {0, 0, 0, "Unknown model", ""},
  };
  for (const Case& c : cases) {
    LoggerConfig r;
    r.SetU8(kFamily, c.family);
    r.SetU8(kModelModem, c.modelModem);
    r.SetU8(kEdition, c.edition);
    EXPECT_EQ(r.ModelText(), QByteArray(c.model));
    EXPECT_EQ(r.EditionText(), QByteArray(c.editionText));
  }
}

TEST(LoggerConfig, NewHeader) {
  LoggerConfig r = RandomRecord(7);
  LoggerConfig before = r;
  QUuid id = QUuid::createUuid();
  ztCfgFile::NewHeader(r, true, "ADS", id);
  EXPECT_EQ(r.Version(), 1);
  EXPECT_EQ(r.Family(), 23);
  EXPECT_EQ(r.Edition(), 7);
  EXPECT_EQ(r.ModelModem(), 0x41);
  EXPECT_EQ(r.U32(kDataLogSchedule + kSchedNormal), 3600000u);
  EXPECT_EQ(r.ModelText(), QByteArray("QX-423"));
  EXPECT_EQ(r.EditionText(), QByteArray("ADS"));
  LoggerConfig expect = before;
  expect.SetIdentity(id);
  // Nothing else of the record is touched.
  for (int off : {kVersion, kFamily, kEdition, kModelModem}) expect.SetU8(off, r.U8(off));
  expect.SetU32(kDataLogSchedule + kSchedNormal, 3600000);
  EXPECT_EQ(r, expect);

  // A failed UUID request leaves the identity as it was.
  LoggerConfig z;
  // Passing false stands for a failed UUID request, so the zero identity of the fresh record stays
  // empty. Edition text "D" maps to 2 and the model byte stays 0.
  ztCfgFile::NewHeader(z, false, "D", QUuid());
  EXPECT_TRUE(z.IdentityIsEmpty());
  EXPECT_EQ(z.ModelModem(), 0);
  EXPECT_EQ(z.Edition(), 2);
  for (auto [text, bits] : {std::pair{"AD", 3}, {"DS", 6}}) {
    ztCfgFile::NewHeader(z, false, text, QUuid());
    EXPECT_EQ(z.Edition(), bits);
  }
}

TEST(CfgFile, WriteReadRoundTrip) {
  QTemporaryDir dir;
  LoggerConfig r = RandomRecord(1);
  QString path = dir.filePath("a.cfg");
  QString err;
  ASSERT_TRUE(ztCfgFile::Write(path, r, &err)) << err.toStdString();
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  QByteArray file = f.readAll();
  EXPECT_EQ(file.size(), 22196);
  EXPECT_EQ(file.left(kSize), r.Bytes());  // every byte, interpreted or not, as it was
  ztCfgFile::Loaded l = ztCfgFile::Read(path);
  EXPECT_EQ(l.record, r);
  EXPECT_EQ(l.storedDigest, l.computedDigest);
  // The digest is the last 16 bytes of the file and matches the one recomputed on reading.
  EXPECT_EQ(l.storedDigest, file.right(16));

  // A failed write is reported and leaves nothing behind.
  EXPECT_FALSE(ztCfgFile::Write(dir.filePath("missing/b.cfg"), r, &err));
  EXPECT_FALSE(err.isEmpty());
}

TEST(CfgFile, DigestMatchesMd5sum) {
  QTemporaryDir dir;
  LoggerConfig r = RandomRecord(2);
  QByteArray file = ztCfgFile::ToBytes(r);
  QString plain = dir.filePath("prefixed.bin");
  QFile f(plain);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  // The same bytes the digest covers are written to a file, the check prefix followed by the
  // record, so md5sum's first 32 hex characters must equal the stored digest.
  f.write(kPrefix + r.Bytes());
  f.close();
  const ztTest::RunResult md5 = ztTest::Run(QStringLiteral("md5sum"), {plain});
  ASSERT_TRUE(md5.finished);
  QByteArray hex = md5.out.left(32);
  EXPECT_EQ(file.right(16).toHex(), hex);
  EXPECT_EQ(ztCfgFile::CheckPrefix(), kPrefix);
}

TEST(CfgFile, ShortLongAndTamperedFiles) {
  LoggerConfig r = RandomRecord(3);
  const QByteArray good = ztCfgFile::ToBytes(r);
  // Cutting 1000 bytes leaves 984 record bytes once the trailing 16 are taken as digest.
  QByteArray rec1000 = good.left(984);
  // Only the first kSize bytes form the record. The 100 filler bytes lie between the record and
  // the digest, which covers the record alone.
  QByteArray longGood = good.left(kSize) + QByteArray(100, 'z') + ztCfgFile::Digest(good.left(kSize));

  struct Case {
    const char* name;
    QByteArray file;
    bool digestMatches;
    int recordBytes;  // how much of the record is loaded (the rest stays zero)
  };
  QByteArray tamperedRecord = good;
  tamperedRecord[5000] = char(tamperedRecord[5000] ^ 1);
  QByteArray tamperedDigest = good;
  tamperedDigest[kSize + 15] = char(tamperedDigest[kSize + 15] ^ 0x80);
  QByteArray lastByteChanged = good;
  lastByteChanged[kSize - 1] = char(lastByteChanged[kSize - 1] + 1);
  // The last 16 bytes are read as the digest and up to kSize bytes before them as the record. A
  // 17-byte file therefore loads 1 record byte, while files of 16 bytes or fewer load none and
  // report matching digests. Trailing 'z' bytes after the digest make the last 16 bytes filler, so
  // that case does not match.
  const Case cases[] = {
      {"exact", good, true, kSize},
      {"record byte changed", tamperedRecord, false, kSize},
      {"last record byte changed", lastByteChanged, false, kSize},
      {"digest byte changed", tamperedDigest, false, kSize},
      {"empty", QByteArray(), true, 0},
      {"16 bytes", good.left(16), true, 0},
      {"17 bytes, wrong digest", good.left(17), false, 1},
      {"1000 bytes with its digest", rec1000 + ztCfgFile::Digest(rec1000), true, 984},
      {"1000 bytes cut from a file", good.left(1000), false, 984},
      {"long, digest at the end", longGood, true, kSize},
      {"long, digest in the middle", good + QByteArray(100, 'z'), false, kSize},
  };
  QTemporaryDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both the byte reader and the file reader load the same.
    QString path = QFile::decodeName(WriteTemp(dir, c.file));
    // Both loaders get the same case, so their results must agree on the digest match and on the
    // zero-padded record.
    for (const ztCfgFile::Loaded& l : {ztCfgFile::FromBytes(c.file), ztCfgFile::Read(path)}) {
      EXPECT_EQ(l.storedDigest == l.computedDigest, c.digestMatches);
      EXPECT_EQ(l.record.Bytes(), c.file.left(c.recordBytes) + QByteArray(kSize - c.recordBytes, '\0'));
    }
  }
  // A missing file and an empty path each load an empty record and report equal digests.
  ztCfgFile::Loaded none = ztCfgFile::Read(dir.filePath("nope.cfg"));
  EXPECT_TRUE(none.record.IdentityIsEmpty());
  EXPECT_EQ(none.storedDigest, none.computedDigest);
  EXPECT_TRUE(ztCfgFile::Read(QString()).record.IdentityIsEmpty());
}

TEST(LoggerConfig, StructureChecks) {
  struct Case {
    const char* name;
    std::function<void(LoggerConfig&)> change;
    bool valid;
  };
  // Valid structure means at most 96 parameters and 32 entries, with distinct in-range indexes
  // within the listed count. Each used channel must name an entry below 32 and a parameter below
  // 96.
  const Case cases[] = {
      {"as built", [](LoggerConfig&) {}, true},
      {"96 parameters", [](LoggerConfig& r) {
         r.SetU16(kParamCount, 96);
         for (int i = 0; i < 96; ++i) r.SetU8(kParamOrder + i, uint8_t(95 - i));
       }, true},
      {"97 parameters", [](LoggerConfig& r) { r.SetU16(kParamCount, 97); }, false},
      {"parameter count 65535", [](LoggerConfig& r) { r.SetU16(kParamCount, 0xFFFF); }, false},
      {"parameter order slot 96", [](LoggerConfig& r) { r.SetU8(kParamOrder + 2, 96); }, false},
      {"parameter listed twice", [](LoggerConfig& r) { r.SetU8(kParamOrder + 2, 10); }, false},
      {"order beyond the count is ignored", [](LoggerConfig& r) { r.SetU8(kParamOrder + 3, 200); }, true},
      {"33 entries", [](LoggerConfig& r) { r.SetU16(kEntryCount, 33); }, false},
      {"entry order slot 32", [](LoggerConfig& r) { r.SetU8(kEntryOrder + 1, 32); }, false},
      {"entry listed twice", [](LoggerConfig& r) { r.SetU8(kEntryOrder + 1, 31); }, false},
      {"channel owner 32", [](LoggerConfig& r) { r.SetU8(Channel(5) + kChOwner, 32); }, false},
      {"channel parameter 96", [](LoggerConfig& r) { r.SetU8(Channel(5) + kChParam, 96); }, false},
      {"free channel is not checked", [](LoggerConfig& r) {
         r.SetU8(Channel(9) + kChOwner, 250);
         r.SetU8(Channel(9) + kChParam, 250);
       }, true},
  };
  for (const Case& c : cases) {
    // Every case starts from the same valid record, so each change is judged on its own.
    LoggerConfig r = ValidRecord(4);
    c.change(r);
    // The error text is printed with the case name when the verdict differs.
    EXPECT_EQ(r.StructureError().isEmpty(), c.valid) << c.name << ": " << r.StructureError().constData();
  }
}
