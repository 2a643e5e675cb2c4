/*
 * Tests the Modbus tag settings: Load reads the slave, the RTU flag and numbered tag lines from
 * "TOOLS_MBT_" keys, and TagLine and ParseTagLine turn one tag into a semicolon-separated line and
 * back. SaveTags, SaveSlave and SaveRtu write into the same settings and return whether anything
 * changed. RefusedText checks entered text before it can reach a line. ValueToWrite range-checks a
 * typed number for a data type, and FormatValue and ParseValue move it between cell text and
 * number. Several tests chain these: text is parsed, checked, shown, parsed again and stored.
 */
#include "tools/ModbusTags.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <limits>

namespace {

using namespace ztModbusTags;

// Builds settings from raw "KEY=value" lines, so each test states the stored content directly.
ztSessionSettings With(const QList<QByteArray>& lines) { return ztSessionSettings(lines); }

TEST(ModbusTagsLoad, DefaultsGiveOneHoldingWordTag) {
  const Stored s = Load(ztSessionSettings());
  EXPECT_EQ(s.slave, 1);
  EXPECT_TRUE(s.rtu);
  ASSERT_EQ(s.tags.size(), 1);
  EXPECT_EQ(s.tags[0].name, "Tag 01");
  EXPECT_EQ(s.tags[0].regType, 0);
  EXPECT_EQ(s.tags[0].address, 0);
  EXPECT_EQ(s.tags[0].dataType, 0);
  EXPECT_FALSE(s.tags[0].hasValue);

  const Stored a = Load(With({"TOOLS_MBT_SLAVE=17", "TOOLS_MBT_RTU=0"}));
  EXPECT_EQ(a.slave, 17);
  EXPECT_FALSE(a.rtu);
  // A slave of 999 comes back as 254, and an RTU value of 2 still reads as RTU.
  EXPECT_EQ(Load(With({"TOOLS_MBT_SLAVE=999", "TOOLS_MBT_RTU=2"})).slave, 254);
  EXPECT_TRUE(Load(With({"TOOLS_MBT_RTU=2"})).rtu);
}

TEST(ModbusTagsLoad, LinesOfEveryLength) {
  // Fields are name;register type;address;data type;value;unit, and a line may stop after any of
  // them; a quoted unit may itself hold a semicolon.
  const Stored s = Load(With({"TOOLS_MBT_TAGS=5", "TOOLS_MBT_TAG1=Flow;4;100;6", "TOOLS_MBT_TAG2=Level;3;7;9;-1.250000",
                             "TOOLS_MBT_TAG3=T;3;x;2;12.000000;\"m;3/h\"", "TOOLS_MBT_TAG4=", "TOOLS_MBT_TAG5=A;3;70000;0;;"}));
  ASSERT_EQ(s.tags.size(), 5);
  const ztModbusTag& a = s.tags[0];
  EXPECT_EQ(a.name, "Flow");
  // The stored register digit 4 loads as regType 1, and 3 as regType 0, the holding default.
  EXPECT_EQ(a.regType, 1);
  EXPECT_EQ(a.address, 100);
  EXPECT_EQ(a.dataType, 6);
  EXPECT_FALSE(a.hasValue);
  EXPECT_TRUE(a.unit.isEmpty());
  EXPECT_TRUE(s.tags[1].hasValue);
  EXPECT_EQ(s.tags[1].value, -1.25);
  EXPECT_TRUE(s.tags[1].unit.isEmpty());
  EXPECT_EQ(s.tags[2].address, 0);  // not a number
  EXPECT_EQ(s.tags[2].unit, "m;3/h");
  EXPECT_EQ(s.tags[3].name, "Tag 04");  // an empty line is a default tag
  EXPECT_EQ(s.tags[3].dataType, 0);
  // An address of 70000 is clamped to 65535, and the empty value field between the last semicolons
  // gives no value.
  EXPECT_EQ(s.tags[4].address, 65535);
  EXPECT_FALSE(s.tags[4].hasValue);
}

// Register digits 5 and 2 and data types 10 and -1 are each out of range.
TEST(ModbusTagsLoad, BadTypeEndsTheListAtThatTag) {
  for (const QByteArray& bad : {QByteArray("Bad;5;1;0"), QByteArray("Bad;3;1;10"), QByteArray("Bad;2;1;0"),
                                QByteArray("Bad;3;1;-1")}) {
    const Stored s =
        Load(With({"TOOLS_MBT_TAGS=3", "TOOLS_MBT_TAG1=Good;3;1;0", "TOOLS_MBT_TAG2=" + bad, "TOOLS_MBT_TAG3=Late;3;1;0"}));
    // TOOLS_MBT_TAGS asks for three, but the bad tag is kept with -1 types and "Late" is never
    // read.
    ASSERT_EQ(s.tags.size(), 2) << bad.constData();
    EXPECT_EQ(s.tags[1].name, "Bad");
    EXPECT_EQ(s.tags[1].regType, -1);
    EXPECT_EQ(s.tags[1].dataType, -1);
    // Stored again, a row without types becomes a holding WORD.
    EXPECT_EQ(TagLine(s.tags[1]), "\"Bad\";3;0;0;;\"\"");
  }
}

TEST(ModbusTagsSave, LinesRoundTripAndQuoteTheName) {
  ztModbusTag t;
  t.name = "Pump;1";
  t.regType = 1;
  t.address = 4660;
  t.dataType = 7;
  t.hasValue = true;
  t.value = 1.5;
  t.unit = "l/s";
  // The name and unit are quoted, the register type 1 is written as digit 4, and the value 1.5 as
  // "1.500000".
  EXPECT_EQ(TagLine(t), "\"Pump;1\";4;4660;7;1.500000;\"l/s\"");

  ztModbusTag u;
  u.name = "after";
  u.unit = "say \"hi\"";
  ztSessionSettings settings;
  // The first save writes and returns true; the identical second save returns false.
  EXPECT_TRUE(SaveTags(settings, {t, u}));
  EXPECT_FALSE(SaveTags(settings, {t, u}));  // nothing changed
  const Stored back = Load(settings);
  ASSERT_EQ(back.tags.size(), 2);
  EXPECT_EQ(back.tags[0], t);
  EXPECT_EQ(back.tags[1], u);

  // Odd text a line can hold comes back byte for byte; what it cannot hold
  // is refused at entry, so only a line break from elsewhere is blanked.
  for (const QByteArray& odd : {QByteArray("\"a\" b\""), QByteArray(" ;lead; "), QByteArray("tab\there"),
                                QByteArray("\xB0C \x80"), QByteArray()}) {
    ztModbusTag w;
    w.name = odd;
    w.unit = odd;
    ztModbusTag read;
    ASSERT_TRUE(ParseTagLine(TagLine(w), 1, read)) << odd.constData();
    EXPECT_EQ(read.name, odd);
    EXPECT_EQ(read.unit, odd);
  }
  ztModbusTag broken;
  broken.name = "a\r\nb";
  ztModbusTag read;
  ASSERT_TRUE(ParseTagLine(TagLine(broken), 1, read));
  // Each of the two break characters becomes one blank, so "a\r\nb" reads back as "a  b".
  EXPECT_EQ(read.name, "a  b");
}

// RefusedText returns an empty string to accept, or a message starting "The unit cannot contain "
// with the reason. The C1 control U+0085 counts as a control character. Omega and the emoji are
// refused as outside Windows-1252, while the euro and degree signs pass.
TEST(ModbusTagsSave, EntryRefusesWhatALineCannotHold) {
  const struct {
    const char16_t* text;
    const char* why;  // empty: accepted
  } cases[] = {
      {u"Pump \"A\"; 2", "a double quote followed by a semicolon"},
      {u"a\";", "a double quote followed by a semicolon"},
      {u"line\nbreak", "control characters"},
      {u"tab\t", "control characters"},
      {u"\u0085", "control characters"},
      {u"\u03A9 ohm", "\"\u03A9\": the connection file holds Windows-1252 text only"},
      {u"\U0001F600", "Windows-1252"},
      {u"Flow; \"main\" \u20AC \u00B0C", ""},
      {u"", ""},
  };
  for (const auto& c : cases) {
    const QString text = QString::fromUtf16(c.text);
    const QString why = RefusedText(QStringLiteral("The unit"), text);
    // An empty reason in the table marks a text that must be accepted.
    if (!*c.why) {
      EXPECT_TRUE(why.isEmpty()) << why.toStdString();
    } else {
      EXPECT_TRUE(why.startsWith("The unit cannot contain ")) << why.toStdString();
      EXPECT_TRUE(why.contains(QString::fromUtf8(c.why))) << why.toStdString();
    }
  }
}

TEST(ModbusTagsSave, EachDataTypeKeepsItsDigitAndName) {
  const struct {
    ztModbusDataType type;
    const char* digit;
    const char* name;
  } cases[] = {
      {ztModbusWord, "0", "WORD"},
      {ztModbusShort, "1", "Short (2 bytes)"},
      {ztModbusDWord, "2", "DWORD"},
      {ztModbusDWordReversed, "3", "DWORD reversed"},
      {ztModbusInteger, "4", "Integer (4 bytes)"},
      {ztModbusIntegerReversed, "5", "Integer reversed"},
      {ztModbusFloat, "6", "Float (4 bytes IEEE754)"},
      {ztModbusFloatReversed, "7", "Float reversed"},
      {ztModbusDouble, "8", "Double (8 bytes IEEE754)"},
      {ztModbusDoubleReversed, "9", "Double reversed"},
  };
  // Keeps the table complete: a data type added without a row here fails this check.
  ASSERT_EQ(std::size(cases), size_t(kDataTypes));
  for (const auto& c : cases) {
    ztModbusTag t;
    t.dataType = c.type;
    const QByteArray line = TagLine(t);
    // The default tag's fields hold no semicolons, so a plain split finds the data type digit at
    // index 3.
    EXPECT_EQ(line.split(';')[3], c.digit);
    ztModbusTag back;
    ASSERT_TRUE(ParseTagLine(line, 1, back));
    EXPECT_EQ(back.dataType, c.type);
    EXPECT_EQ(DataTypeName(c.type), c.name);
  }
}

TEST(ModbusTagsSave, ShorterListsLeaveHigherKeys) {
  ztSessionSettings settings;
  QList<ztModbusTag> tags;
  // NewTag numbers each new tag from the list's size, giving "Tag 01" to "Tag 05".
  for (int i = 0; i < 5; ++i) tags.append(NewTag(tags));
  SaveTags(settings, tags);
  tags.removeAt(1);
  // Removing index 1 twice drops the second and third tags, so keys 1 to 3 now hold Tag 01, Tag 04
  // and Tag 05.
  tags.removeAt(1);
  SaveTags(settings, tags);
  EXPECT_EQ(settings.Value("TOOLS_MBT_TAGS"), "3");
  EXPECT_EQ(settings.Value("TOOLS_MBT_TAG3"), TagLine(tags[2]));
  // Keys 4 and 5 from the longer save stay in the settings with their old lines.
  EXPECT_EQ(settings.Value("TOOLS_MBT_TAG4"), "\"Tag 04\";3;0;0;;\"\"");
  EXPECT_EQ(settings.Value("TOOLS_MBT_TAG5"), "\"Tag 05\";3;0;0;;\"\"");
  // SaveSlave returns true only when the stored slave changes.
  EXPECT_TRUE(SaveSlave(settings, 9));
  EXPECT_FALSE(SaveSlave(settings, 9));
  EXPECT_TRUE(SaveRtu(settings, false));
  EXPECT_EQ(settings.Value("TOOLS_MBT_RTU"), "0");
}

TEST(ModbusTagsAdd, NewTagCopiesTheLast) {
  ztModbusTag last;
  last.regType = 1;
  last.address = 32;
  last.dataType = 8;
  last.unit = "bar";
  last.hasValue = true;
  last.value = 3;
  // From a list of two tags the name becomes "Tag 03"; type, address and unit come from the last
  // tag, but its value does not.
  const ztModbusTag t = NewTag({last, last});
  EXPECT_EQ(t.name, "Tag 03");
  EXPECT_EQ(t.regType, 1);
  EXPECT_EQ(t.address, 32);
  EXPECT_EQ(t.dataType, 8);
  EXPECT_EQ(t.unit, "bar");
  EXPECT_FALSE(t.hasValue);
}

// Each row is data type, typed value, expected acceptance and the value sent. Integer types cut
// toward zero and then check their range: WORD sends 65535 for 65535.9 and 0 for -0.5, but refuses
// -1. Types 2 and 3 hold unsigned 32 bits, and 4 and 5 signed 32 bits. NaN and infinity are
// refused for integers. Float types send the float-rounded value and refuse magnitudes past the
// float maximum, such as 1e39.
TEST(ModbusTagsValues, WhatIsSentIsWhatTheTypeHolds) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    int type;
    double typed;
    bool ok;
    double sent;
  } cases[] = {
      {0, 65535.9, true, 65535},  {0, 70000.9, false, 0},   {0, -0.5, true, 0},         {0, -1, false, 0},
      {1, -32768.7, true, -32768}, {1, 32768, false, 0},    {2, 4294967295.0, true, 4294967295.0},
      {3, 4294967296.0, false, 0}, {4, -2147483648.9, true, -2147483648.0}, {5, 2147483648.0, false, 0},
      {4, nan, false, 0},          {2, inf, false, 0},      {0, 1e300, false, 0},
      {6, 0.1, true, double(0.1f)}, {7, 1e39, false, 0},    {6, -1e39, false, 0},
      {8, 1e300, true, 1e300},     {9, -0.1, true, -0.1},
  };
  for (const auto& c : cases) {
    double sent = -42;
    QString why;
    EXPECT_EQ(ValueToWrite(c.type, c.typed, sent, why), c.ok) << c.type << " " << c.typed;
    if (c.ok) {
      EXPECT_EQ(sent, c.sent) << c.type << " " << c.typed;
    } else {
      EXPECT_TRUE(why.contains("out of range")) << why.toStdString();
    }
  }
  double sent = 0;
  QString why;
  // Cutting -0.3 toward zero gives -0.0, which a WORD must send as plain 0 with no sign bit.
  EXPECT_TRUE(ValueToWrite(0, -0.3, sent, why));
  EXPECT_FALSE(std::signbit(sent));
}

// A typed text, what is sent, how the cell shows it and the stored field;
// the shown text typed again sends the same bits.
TEST(ModbusTagsValues, TextsRoundTripThroughCellAndFile) {
  const float fmax = std::numeric_limits<float>::max();
  const struct {
    int type;
    const char* typed;
    bool ok;
    double sent;
    const char* shown;
    const char* stored;
  } cases[] = {
      {6, "3.4028235e+38", true, fmax, "3.4028235e+38", "340282346638528859811704183484516925440.000000"},
      {7, "-3.4028235e+38", true, -fmax, "-3.4028235e+38", "-340282346638528859811704183484516925440.000000"},
      {6, "3.40282356e38", true, fmax, "3.4028235e+38", nullptr},  // just below the halfway point
      {6, "3.4028236e38", false, 0, nullptr, nullptr},              // rounds to infinity
      {6, "-0", true, -0.0, "-0", "-0.000000"},
      {6, "1e-46", true, 0.0, "0", "0.000000"},
      {6, "0.1", true, double(0.1f), "0.1", "0.100000"},
      {8, "-0", true, -0.0, "-0", "-0.000000"},
      {9, "1.7976931348623157e308", true, 1.7976931348623157e308, "1.7976931348623157e+308", nullptr},
      {0, "-0", true, 0.0, "0", "0.000000"},
      {4, "-2147483648", true, -2147483648.0, "-2147483648", "-2147483648.000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.typed) + " as type " + std::to_string(c.type));
    double typed = 0, sent = 0;
    QString why;
    ASSERT_TRUE(ParseValue(QString::fromLatin1(c.typed), typed));
    ASSERT_EQ(ValueToWrite(c.type, typed, sent, why), c.ok) << why.toStdString();
    if (!c.ok) {
      EXPECT_TRUE(why.contains("out of range"));
      continue;
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(std::signbit(sent), std::signbit(c.sent));
    const QString shown = FormatValue(c.type, sent);
    EXPECT_EQ(shown, QString::fromLatin1(c.shown));
    double again = 0, resent = 0;
    ASSERT_TRUE(ParseValue(shown, again));
    ASSERT_TRUE(ValueToWrite(c.type, again, resent, why)) << why.toStdString();
    // Compares bits, so -0.0 and 0.0 count as different.
    EXPECT_EQ(std::memcmp(&resent, &sent, sizeof sent), 0);

    ztModbusTag t;
    t.dataType = c.type;
    t.hasValue = true;
    t.value = sent;
    const QByteArray line = TagLine(t);
    // Rows with no stored text skip only this check.
    if (c.stored) EXPECT_EQ(line.split(';')[4], QByteArray(c.stored));
    ztModbusTag back;
    ASSERT_TRUE(ParseTagLine(line, 1, back));
    EXPECT_EQ(std::signbit(back.value), std::signbit(sent));
    if (c.type >= 6) EXPECT_EQ(FormatValue(c.type, back.value), shown);  // six decimals keep these
  }
  // What a slave may hold beyond the finite numbers reads back from the file.
  for (const double odd : {-std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()}) {
    ztModbusTag t;
    t.dataType = 6;
    t.hasValue = true;
    t.value = odd;
    ztModbusTag back;
    ASSERT_TRUE(ParseTagLine(TagLine(t), 1, back));
    EXPECT_TRUE(back.hasValue) << TagLine(t).constData();
    EXPECT_EQ(std::isnan(back.value), std::isnan(odd));
    // NaN never compares equal, so only its NaN-ness is checked.
    if (!std::isnan(odd)) EXPECT_EQ(back.value, odd);
  }
}

// Integer types show no decimals, and a float shows the shortest text that gives the same float
// back, so float 0.1 shows as "0.1". A double shows 16 significant digits, and the invalid type -1
// shows "0". ParseValue accepts surrounding blanks and exponents, but refuses trailing text and
// empty input.
TEST(ModbusTagsValues, ShownAndTypedNumbers) {
  EXPECT_EQ(FormatValue(2, 4294967295.0), "4294967295");
  EXPECT_EQ(FormatValue(1, -7), "-7");
  EXPECT_EQ(FormatValue(6, double(0.1f)), "0.1");
  EXPECT_EQ(FormatValue(8, 1.0 / 3.0), "0.3333333333333333");
  EXPECT_EQ(FormatValue(-1, 0), "0");
  double v = 0;
  EXPECT_TRUE(ParseValue(" 12.5 ", v));
  EXPECT_EQ(v, 12.5);
  EXPECT_TRUE(ParseValue("-3e2", v));
  EXPECT_EQ(v, -300);
  EXPECT_FALSE(ParseValue("12 V", v));
  EXPECT_FALSE(ParseValue("", v));
}

}  // namespace
