/*
 * Tests the station list's value format. Split breaks a value into raw fields, Read turns them
 * into exactly seven fields, and Write produces a number followed by quoted fields. Each table
 * case goes through both Split and Read, so the raw and the normalised forms are checked side by
 * side. The key test compares KeyProblem's verdict with what a ztIniFile really keeps after one
 * write and a reparse of its text. FoldedKey is checked to ignore letter case and surrounding
 * blanks.
 */
#include "session/StationList.h"

#include "common/IniFile.h"
#include "common/TextUtil.h"

#include <gtest/gtest.h>

using ztStationList::Read;
using ztStationList::Split;
using ztStationList::Write;
using Fields = QList<QByteArray>;

// The cases show how Read normalises a value. Six fields only get an empty directory appended.
// Fewer than six get an empty model inserted after the first field and are then padded to seven.
// Example: {3,B,North,River,r} becomes {3,"",B,North,River,r,""}.
struct SplitCase {
  const char* name;
  QByteArray value;
  Fields split;  // raw fields
  Fields read;   // after normalisation
};

TEST(StationList, ReadsValuesAsEveryReaderDoes) {
  const QList<SplitCase> cases = {
      {"seven fields (FTP and selection dialog)", R"(1;"QX-x23";"B";"North";"River";"new mast";"/data/n")",
       {"1", "QX-x23", "B", "North", "River", "new mast", "/data/n"},
       {"1", "QX-x23", "B", "North", "River", "new mast", "/data/n"}},
      {"six fields (MQTT and TCP upload) get an empty directory", R"(2;"QX-x23";"B";"North";"River";"r")",
       {"2", "QX-x23", "B", "North", "River", "r"},
       {"2", "QX-x23", "B", "North", "River", "r", ""}},
      {"five fields (no model) shift right", R"(3;"B";"North";"River";"r")",
       {"3", "B", "North", "River", "r"},
       {"3", "", "B", "North", "River", "r", ""}},
      {"quotes inside quotes", R"(1;"say ""hi""";"""";"a""b")",
       {"1", "say \"hi\"", "\"", "a\"b"},
       {"1", "", "say \"hi\"", "\"", "a\"b", "", ""}},
      {"unquoted blank splits a field", "1;North Station;\"x\"",
       {"1", "North", "Station", "x"},
       {"1", "", "North", "Station", "x", "", ""}},
      {"trailing ; adds one empty field", R"(1;"a";)", {"1", "a", ""}, {"1", "", "a", "", "", "", ""}},
      {"line added for an unknown preset", "1;;;123456;;;",
       {"1", "", "", "123456", "", "", ""},
       {"1", "", "", "123456", "", "", ""}},
      {"blanks and control characters around fields", " \t1 ;  \"a b\"\x01 ;\"c\"  ",
       {"1", "a b", "c"}, {"1", "", "a b", "c", "", "", ""}},
      {"text right after a closing quote starts a field", R"("a"b;c)", {"a", "b", "c"},
       {"a", "", "b", "c", "", "", ""}},
      {"an unterminated quote runs to the end", "1;\"open;x", {"1", "open;x"}, {"1", "", "open;x", "", "", "", ""}},
      {"a NUL byte ends the value", QByteArray("1;\"a\"\0;\"b\"", 11), {"1", "a"}, {"1", "", "a", "", "", "", ""}},
      {"empty value", "", {}, {"", "", "", "", "", "", ""}},
      {"only blanks", "   ", {}, {"", "", "", "", "", "", ""}},
      {"blank after the last ; adds nothing", "1;\"a\"; ", {"1", "a"}, {"1", "", "a", "", "", "", ""}},
  };
  // Both functions see the same input, so a failing case shows whether splitting or normalising
  // went wrong.
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Split(c.value), c.split);
    EXPECT_EQ(Read(c.value), c.read);
  }
}

TEST(StationList, WritesQuotedFieldsWithQuotesDoubled) {
  // The number stays unquoted while every field is quoted, an empty one included as "". The
  // embedded quote is doubled: say "hi" is written as "say ""hi""".
  EXPECT_EQ(Write(3, {"QX-x23", "", "say \"hi\"", "", "", ""}), R"(3;"QX-x23";"";"say ""hi""";"";"";"")");
  EXPECT_EQ(Write(12, {"M", "E", "N", "C", "R"}), R"(12;"M";"E";"N";"C";"R")");
}

TEST(StationList, WrittenFieldsReadBackUnchanged) {
  const Fields fields = {"QX;x23", " lead and trail ", "a \"quoted\" name", "\"", "tab\there", "C:\\data; x"};
  // Six fields plus the number make seven, so Read keeps them in place. With five fields Read
  // would insert an empty model and shift them right.
  Fields read = Read(Write(7, fields));
  ASSERT_EQ(read.size(), 7);
  EXPECT_EQ(read.front(), "7");
  EXPECT_EQ(read.mid(1), fields);
}

// A serial number is refused as a key exactly when the settings file would
// lose or change it; control characters are refused besides.
TEST(StationList, KeysTheSettingsFileCannotHoldAreRefused) {
  // ok is KeyProblem's verdict and fileKeepsIt is the INI round trip. Only the tab case differs:
  // the file keeps it, but control characters are refused anyway.
  const struct {
    QString sn;
    bool ok;
    bool fileKeepsIt;
  } cases[] = {
      {"123456", true, true},          {"AB-12_x", true, true},       {"12;34", true, true},
      {"12 34", true, true},           {"12#34", true, true},         {QString::fromUtf8("é123"), true, true},
      {"12=34", false, false},         {"[12", false, false},         {"12]", false, false},
      {";12", false, false},           {"#12", false, false},         {"12\r\n", false, false},
      {QString::fromUtf8("中12"), false, false}, {"12\t3", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sn.toStdString());
    EXPECT_EQ(ztStationList::KeyProblem(c.sn).isEmpty(), c.ok);
    // The file starts from empty text and is reparsed from ini.Text(), not from the path.
    ztIniFile ini("unused.ini", QByteArray());
    ini.BeginBatch();
    // Keys are stored in Windows-1252. A character that encoding cannot hold, such as 中, cannot
    // come back unchanged.
    ini.WriteString("S", ztText::ToWin1252(c.sn), "1");
    const QList<QByteArray> keys = ztIniFile("unused.ini", ini.Text()).ReadSection("S");
    // The key is kept only if the section holds exactly one key and it decodes back to the same
    // serial number.
    const bool kept = keys.size() == 1 && ztText::FromWin1252(keys[0]) == c.sn;
    EXPECT_EQ(kept, c.fileKeepsIt);
  }
  // The file compares names without regard to letter case.
  EXPECT_EQ(ztStationList::FoldedKey(" Ab12 "), ztStationList::FoldedKey("aB12"));
  EXPECT_NE(ztStationList::FoldedKey("ab12"), ztStationList::FoldedKey("ab13"));
}
