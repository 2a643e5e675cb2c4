/*
 * Tests the log readers and their helpers: the compact timestamp and locale-independent number
 * parsers, text replacement, and the record time text round trip. It also covers native, CSV and
 * JSON logs read into ztLogData, and ztLineSource, which yields lines from a whole byte array or
 * from a device read in blocks. Table tests pin down edge cases. Python scripts generate logs in
 * each format and read them independently, and the parameter codes, point counts, value sums,
 * identity fields and a SHA-256 of all record rows must match.
 */
#include "tools/LogReaders.h"

#include "common/DateTimeStr2Double.h"
#include "common/TextSplit.h"
#include "common/TextUtil.h"
#include "support/Peer.h"
#include "support/Spawn.h"
#include "tools/JsonPathReader.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QBuffer>
#include <QCryptographicHash>

#include <clocale>

namespace {

// Builds the expected time value from date and time parts; the millisecond defaults to 0.
double At(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
  return ztDateTime::FromDateAndTime(QDate(y, mo, d), QTime(h, mi, s, ms));
}

// Splits a record row on ';' with '"' as the quote, so a quoted message containing semicolons
// stays one field.
QList<QByteArray> Fields(const QByteArray& row) {
  QList<QByteArray> f;
  SplitFields(row, ";", "\"", f);
  return f;
}

}  // namespace

// Text is two-digit year, month, day, hour and minute, with optional seconds and a fractional
// part. For example, "241214123005.250" gives 2024-12-14 12:30:05.250. Any impossible field gives
// 0, including seconds 60 in "241231235960" and 29 February of 2023.
TEST(CompactTimestamp, Table) {
  struct Case {
    const char* text;
    double want;
  } cases[] = {
      {"2412141230", At(2024, 12, 14, 12, 30, 0)},
      {"241214123005.250", At(2024, 12, 14, 12, 30, 5, 250)},
      {"241214123005.001", At(2024, 12, 14, 12, 30, 5, 1)},
      {"241214123059.999", At(2024, 12, 14, 12, 30, 59, 999)},
      {"240229000000", At(2024, 2, 29, 0, 0, 0)},
      {"241314123000", 0},  // month 13
      {"241214243000", 0},  // hour 24
      {"230229000000", 0},  // no 29 February
      {"241231235960", 0},
      {"24121412", At(2024, 12, 14, 12, 0, 0)},  // missing pairs read as 0
      {"", 0},
      {"abcdefghijkl", 0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(ParseCompactTimestamp(c.text), c.want) << c.text;
}

// The German locale makes the comma the C library's decimal separator, yet "12,5" still gives 12.
// The parser reads the longest leading number in C form: "1e3x" gives 1000, while "1e" drops the
// bare exponent and gives 1. "inf" and "0x10" give 0, and leading blanks are skipped.
TEST(DecimalNumber, CLocaleWhateverTheUserLocale) {
  std::setlocale(LC_ALL, "de_DE.UTF-8");
  struct Case {
    const char* text;
    double want;
  } cases[] = {{"12.5", 12.5},    {"  -3.25*A", -3.25}, {"+7", 7},     {"1e3x", 1000}, {"1e", 1},
               {".5", 0.5},       {"abc", 0},           {"", 0},       {"-", 0},       {"12,5", 12},
               {"1.5E-2", 0.015}, {"inf", 0},           {"0x10", 0}};
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(ztDecimalNumber(c.text), c.want) << c.text;
  // Restores the C locale so later tests do not parse numbers under the German one.
  std::setlocale(LC_ALL, "C");
}

// Matching is case-sensitive and runs left to right without overlap, so "aaaa" with "aa" gives
// "bb". An empty search text leaves the input unchanged.
TEST(ReplaceAllText, Table) {
  EXPECT_EQ(ReplaceAllText("1.234,5", ".", ""), "1234,5");
  EXPECT_EQ(ReplaceAllText("1234,5", ",", "."), "1234.5");
  EXPECT_EQ(ReplaceAllText("aXbxc", "x", "-"), "a-b-c");
  EXPECT_EQ(ReplaceAllText("aXbxc", "x", "X"), "aXbxc");
  EXPECT_EQ(ReplaceAllText("abc", "", "z"), "abc");
  EXPECT_EQ(ReplaceAllText("aaaa", "aa", "b"), "bb");
}

TEST(RecordTime, KeepsTheMillisecond) {
  for (int ms : {0, 1, 499, 500, 999}) {
    double t = At(2024, 10, 27, 2, 30, 59, ms);
    // Each millisecond value must survive conversion to record text and back.
    double back = ztRecordTimeValue(ztRecordTimeText(t));
    EXPECT_EQ(ztDateTime::ToTime(back), QTime(2, 30, 59, ms)) << ztRecordTimeText(t).constData();
  }
}

TEST(NativeLog, IdentityParametersRowsAndMessages) {
  ztLogData d;
  // "I" is the identity line and "L" lists code, name, unit triples. "D" lines carry a timestamp
  // followed by code/value pairs, and "S" lines carry a timestamp and a message.
  QByteArray text =
      "I;ZAVO LX4 V2.14;Station North West 1234\r\n"
      "L;T1;Temperature;C;rh;Humidity;%;P;Pressure\r\n"  // the incomplete triple is ignored
      "x\r\n"
      "D;241214120000;T1;12.5;RH;55*A;XX\r\n"  // the lone last field is ignored
      "D;241314120000;T1;99\r\n"               // month 13: ignored
      "S;241214120100;Door opened;by service;now\r\n"
      "D;241214120200.5;t1;13.5;NEW;7;;8\r\n";  // a code no L line named; an empty code
  ASSERT_TRUE(ReadNativeLog(text, d));
  EXPECT_EQ(d.Model, "ZAVO LX4");
  EXPECT_EQ(d.Firmware, "2.14");
  EXPECT_EQ(d.StationName, "Station North West");
  EXPECT_EQ(d.SerialNumber, "1234");
  // Codes match without regard to case, so "RH" feeds "rh" and "t1" feeds "T1". The unknown code
  // "NEW" becomes a parameter whose name is its code.
  EXPECT_EQ(d.ParamCodes, (QList<QByteArray>{"T1", "rh", "NEW"}));
  EXPECT_EQ(d.ParamNames, (QList<QByteArray>{"Temperature", "Humidity", "NEW"}));
  EXPECT_EQ(d.Title(0), "Temperature [C]");
  // A parameter without a unit has a title that is its name alone.
  EXPECT_EQ(d.Title(2), "NEW");
  // T1 gets 12.5 and 13.5; the month-13 line adds nothing.
  ASSERT_EQ(d.PointCount(0), 2);
  // The fraction ".5" after the seconds is read as 500 ms.
  EXPECT_EQ(d.Point(0, 1), QPointF(At(2024, 12, 14, 12, 2, 0, 500), 13.5));
  // "55*A" yields the point 55, while the record row keeps the raw text.
  EXPECT_EQ(d.Point(1, 0).y(), 55.0);
  EXPECT_EQ(d.PointCount(2), 1);
  ASSERT_EQ(d.RecordRows.size(), 3);
  auto r0 = Fields(d.RecordRows.at(0));
  // A row is the time text, a message field, then one raw value per parameter known when the row
  // was made. Here there are two, so the row has four fields, whereas row 2 has five after "NEW"
  // was added.
  EXPECT_EQ(r0, (QList<QByteArray>{ztRecordTimeText(At(2024, 12, 14, 12, 0, 0)), "", "12.5", "55*A"}));
  auto r1 = Fields(d.RecordRows.at(1));
  // The S line's remaining fields are joined back with ';' into the message, and its value fields
  // stay empty.
  EXPECT_EQ(r1, (QList<QByteArray>{ztRecordTimeText(At(2024, 12, 14, 12, 1, 0)), "Door opened;by service;now", "",
                                   ""}));
  auto r2 = Fields(d.RecordRows.at(2));
  EXPECT_EQ(r2.size(), 5);
  EXPECT_EQ(r2[2], "13.5");
  EXPECT_EQ(r2[4], "7");
}

// Each "I" field splits at its last blank. Without a blank the firmware
// field drops its first two characters ("V2.1" gives "2.1") and the station
// field is the serial number whole.
TEST(NativeLog, IdentityLineTable) {
  struct Case {
    const char* line;
    const char *model, *firmware, *station, *serial;
  } cases[] = {
      {"I;ZAVO LX4 V2.14;North 1234", "ZAVO LX4", "2.14", "North", "1234"},
      {"I;AB1 V2.1;4711", "AB1", "2.1", "", "4711"},
      {"I;V2.14;1234", "", ".14", "", "1234"},
      {"I;LX4 V2.14;\"Station North 77\";extra", "LX4", "2.14", "Station North", "77"},
      {"I;LX4 V2.14;\" 0815\"", "LX4", "2.14", "", "0815"},
      {"I;LX4 V;S", "LX4", "", "", "S"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ztLogData d;
    // The preset serial shows that the identity line replaces it in every case.
    d.SerialNumber = "old";
    // With only an identity line and no data the reader returns false, but the identity fields are
    // still filled.
    EXPECT_FALSE(ReadNativeLog(QByteArray(c.line) + "\r\n", d));
    EXPECT_EQ(d.Model, c.model);
    EXPECT_EQ(d.Firmware, c.firmware);
    EXPECT_EQ(d.StationName, c.station);
    EXPECT_EQ(d.SerialNumber, c.serial);
  }
}

// A CSV log has a names line, a units line whose first two fields may hold the date and time
// patterns, and a codes line, followed by data rows. In the first case, "1.234,5" with a decimal
// comma gives 1234.5. The 12:01 row has too few fields and adds nothing, and the empty T field of
// the last row adds no point, so the counts are 1, 2 and 2.
TEST(CsvLog, DelimitersPatternsAndColumns) {
  struct Case {
    const char* name;
    QByteArray text;
    QList<QByteArray> codes;
    QList<qsizetype> counts;
    QList<double> firstValues;
    double firstTime;
  } cases[] = {
      {"semicolon, decimal comma, date pattern",
       "Date;Time;Temp;Level;Flow\r\nDD.MM.YYYY;hh:nn:ss;C;cm;l/s\r\n;;T;L;F\r\n"
       "14.12.2024;12:00:00;1.234,5;2,5;3\r\n14.12.2024;12:01:00;1;2\r\n14.12.2024;12:02:00;;7;8\r\n",
       {"T", "L", "F"},
       {1, 2, 2},
       {1234.5, 2.5, 3},
       At(2024, 12, 14, 12, 0, 0)},
      {"comma, point, default pattern",
       "Date,Time,Temp\r\n,,C\r\n,,T\r\n2024/12/14,12:00:00,1.5\r\nbad,12:00:01,2\r\n",
       {"T"},
       {1},
       {1.5},
       At(2024, 12, 14, 12, 0, 0)},
      // An empty and a repeated code keep the later columns in place.
      {"empty and repeated codes",
       "a,b,A,B,C,D\r\n,,u,u,u,u\r\n,,T,,T,X\r\n2024/12/14,12:00:00,1,2,3,4\r\n",
       {"T", "X"},
       {2, 1},
       {1, 4},
       At(2024, 12, 14, 12, 0, 0)},
  };
  for (const Case& c : cases) {
    ztLogData d;
    ASSERT_TRUE(ReadCsvLog(c.text, d)) << c.name;
    EXPECT_EQ(d.ParamCodes, c.codes) << c.name;
    for (int i = 0; i < c.codes.size(); ++i) {
      ASSERT_EQ(d.PointCount(i), c.counts[i]) << c.name << " " << i;
      EXPECT_DOUBLE_EQ(d.Point(i, 0).y(), c.firstValues[i]) << c.name << " " << i;
      EXPECT_DOUBLE_EQ(d.Point(i, 0).x(), c.firstTime) << c.name;
    }
    // The CSV reader produces points only, never record rows.
    EXPECT_TRUE(d.RecordRows.isEmpty());
  }
  ASSERT_EQ(cases[2].counts[0], 2);
  // The repeated code T in column C feeds the first T parameter as its second point, 3.
  ztLogData rep;
  ReadCsvLog(cases[2].text, rep);
  EXPECT_DOUBLE_EQ(rep.Point(0, 1).y(), 3);
}

// Every input is rejected with no values read, but only the names line that is shorter than the
// others produces an error text. The other cases are, in order: no data line, a truncated data
// line, an unknown delimiter and an unknown date pattern.
TEST(CsvLog, NotACsvLog) {
  struct Case {
    const char* name;
    QByteArray text;
    bool error;
  } cases[] = {
      {"three lines", "a;b\r\n;\r\n;\r\n", false},
      {"short line 3", "a;b;c\r\n;;u\r\n;;T\r\n2024/12/1\r\n", false},
      {"other delimiter", "a|b|c\r\n||u\r\n||T\r\n2024/12/14|12:00:00|1\r\n", false},
      {"bad pattern", "a;b;c\r\nQQ.QQ.QQQQ;x;u\r\n;;T\r\n14.12.2024;12:00:00;1\r\n", false},
      {"names short", "a;b\r\n;;u\r\n;;T\r\n2024/12/14;12:00:00;1\r\n", true},
  };
  for (const Case& c : cases) {
    ztLogData d;
    QString error;
    EXPECT_FALSE(ReadCsvLog(c.text, d, &error)) << c.name;
    EXPECT_EQ(!error.isEmpty(), c.error) << c.name << " " << error.toStdString();
    EXPECT_EQ(d.ValueCount(), 0) << c.name;
  }
}

TEST(JsonLog, DeviceChannelsAndRecords) {
  // Channels without a code are skipped, and the data key "Z" has no channel. The record with
  // month 13 and the record without "$ts" give no row, leaving two. "T":"13" as a string still
  // counts as a point, and "55*A" yields 55.
  ztJsonStream s(QByteArray(
      R"({"device":{"name":"North","model":"LX4"},)"
      R"("channels":[{"code":"T","name":"Temp","unit":"C"},{"name":"no code"},{"code":"H"}],)"
      R"("data":[{"$ts":"241214120000","T":12.5,"H":"55*A","Z":1},)"
      R"({"$ts":"241214120100.250","$msg":"Power on","T":"13"},)"
      R"({"$ts":"241314120000","T":1},{"T":2}]})"));
  ztLogData d;
  d.SerialNumber = "kept";
  ASSERT_TRUE(ReadJsonLog(s, d));
  EXPECT_EQ(d.StationName, "North");
  EXPECT_EQ(d.Model, "LX4");
  // The JSON has no serial number, so the preset value is left unchanged.
  EXPECT_EQ(d.SerialNumber, "kept");
  EXPECT_EQ(d.ParamCodes, (QList<QByteArray>{"T", "H"}));
  EXPECT_EQ(d.Title(0), "Temp [C]");
  EXPECT_EQ(d.Title(1), "H");
  ASSERT_EQ(d.RecordRows.size(), 2);
  EXPECT_EQ(Fields(d.RecordRows.at(0)),
            (QList<QByteArray>{ztRecordTimeText(At(2024, 12, 14, 12, 0, 0)), "", "12.5", "55*A"}));
  EXPECT_EQ(Fields(d.RecordRows.at(1)),
            (QList<QByteArray>{ztRecordTimeText(At(2024, 12, 14, 12, 1, 0, 250)), "Power on", "13", ""}));
  EXPECT_EQ(d.PointCount(0), 2);
  EXPECT_EQ(d.Point(1, 0).y(), 55.0);

  ztJsonStream noChannels(QByteArray(R"({"data":[{"$ts":"241214120000","T":1}]})"));
  ztLogData e;
  // Without a channel list no parameters are made, yet the record still yields a row.
  EXPECT_TRUE(ReadJsonLog(noChannels, e));
  EXPECT_TRUE(e.ParamCodes.isEmpty());
  EXPECT_EQ(e.RecordRows.size(), 1);

  ztJsonStream empty{QByteArray()};
  EXPECT_FALSE(ReadJsonLog(empty, e));
  // The overload taking a file name fails on a path that cannot be opened.
  EXPECT_FALSE(ReadJsonLog(QStringLiteral("/nonexistent/x.json"), e));
}

// Generated logs of every format read the same here as in an independent
// Python reading (csv and json modules).
TEST(LogReaders, AgreeWithAnIndependentPythonReading) {
  QTemporaryDir dir;
  struct Case {
    const char* format;
    const char* kind;
    int records;
  } cases[] = {{"native", "native", 5000},        {"csv-semicolon", "csv", 5000}, {"csv-comma", "csv", 3000},
               {"json-lines", "json", 5000},      {"json-min", "json", 3000}};
  for (const Case& c : cases) {
    // The file is named log-<format>.<ext>, where ext is txt for native logs and the kind
    // otherwise.
    const QString file = dir.filePath(QString("log-%1.%2").arg(c.format, c.kind == QByteArray("native") ? "txt" : c.kind));
    const ztTest::RunResult gen =
        ztTest::Run(ztTest::Python3(), {QStringLiteral(ZT_TEST_PEERS_DIR "/../tools/log_gen.py"), c.format,
                                        QString::number(c.records), file, "--seed", "5"});
    ASSERT_TRUE(gen.finished);
    ASSERT_EQ(gen.exitCode, 0) << gen.err.constData();
    // The reader script prints JSON with codes, names, units, per-parameter counts and sums, the
    // row count, the rows' SHA-256 and the identity fields.
    const ztTest::RunResult rd =
        ztTest::Run(ztTest::Python3(), {QStringLiteral(ZT_TEST_PEERS_DIR "/../tools/log_read.py"), c.kind, file});
    ASSERT_TRUE(rd.finished);
    ASSERT_EQ(rd.exitCode, 0) << rd.err.constData();
    QJsonObject want = QJsonDocument::fromJson(rd.out).object();

    ztLogData d;
    bool ok;
    if (QByteArray(c.kind) == "json") {
      // JSON is read by file name through the stream reader, while CSV and native logs are read
      // from the whole file's bytes.
      ok = ReadJsonLog(file, d);
    } else if (QByteArray(c.kind) == "csv") {
      ok = ReadCsvLog(ztTest::ReadFile(file), d);
    } else {
      ok = ReadNativeLog(ztTest::ReadFile(file), d);
    }
    ASSERT_TRUE(ok) << c.format;
    QJsonArray codes = want["codes"].toArray();
    ASSERT_EQ(d.ParamCodes.size(), codes.size()) << c.format;
    for (int i = 0; i < codes.size(); ++i) {
      EXPECT_EQ(QString::fromLatin1(d.ParamCodes[i]), codes[i].toString()) << c.format;
      EXPECT_EQ(ztText::FromWin1252(d.ParamNames[i]), want["names"].toArray()[i].toString()) << c.format;
      EXPECT_EQ(ztText::FromWin1252(d.ParamUnits[i]), want["units"].toArray()[i].toString()) << c.format;
      EXPECT_EQ(d.PointCount(i), want["count"].toArray()[i].toInteger()) << c.format << " " << i;
      double sum = 0;
      for (qsizetype k = 0; k < d.PointCount(i); ++k) sum += d.Point(i, k).y();
      // The tolerance is 1e-9 relative to the sum, with a floor of 1e-9 for small sums.
      EXPECT_NEAR(sum, want["sum"].toArray()[i].toDouble(), 1e-9 * std::max(1.0, std::abs(sum)))
          << c.format << " " << i;
    }
    EXPECT_GT(d.ValueCount(), c.records) << c.format;
    EXPECT_EQ(d.RecordRows.size(), want["rows"].toInteger()) << c.format;
    QCryptographicHash h(QCryptographicHash::Sha256);
    for (qsizetype i = 0; i < d.RecordRows.size(); ++i) {
      // The digest covers the rows joined by single newlines, with none after the last row.
      if (i) h.addData("\n");
      h.addData(d.RecordRows.view(i));
    }
    EXPECT_EQ(QString::fromLatin1(h.result().toHex()), want["rowsSha256"].toString()) << c.format;
    for (const char* key : {"StationName", "Model", "SerialNumber", "Firmware"}) {
      QByteArray mine = key == QByteArray("StationName") ? d.StationName
                        : key == QByteArray("Model")     ? d.Model
                        : key == QByteArray("SerialNumber") ? d.SerialNumber
                                                            : d.Firmware;
      EXPECT_EQ(QString::fromLatin1(mine), want[key].toString()) << c.format << " " << key;
    }
  }
}

// A file read in blocks gives the same lines as the text whole, also when a
// CR LF or a line straddles a block border.
TEST(LineSource, BlocksGiveTheSameLines) {
  // Each shift places the first CR LF a little before, at or after the 1 MiB mark, so the pair can
  // fall across a block border.
  for (qsizetype shift : {-2, -1, 0, 1}) {
    QByteArray text(1024 * 1024 + shift, 'x');
    // A lone CR, a lone LF and a CR LF each end one line. "\n\n" gives an empty line, and the
    // final lone CR ends the last line without adding an empty one.
    text += "\r\nsecond\rthird\n\nfifth\r\n";
    text += QByteArray(1024 * 1024, 'y') + "\r";
    QBuffer buf(&text);
    ASSERT_TRUE(buf.open(QIODevice::ReadOnly));
    ztLineSource blocks(&buf);
    ztLineSource whole(text);
    QByteArray a, b;
    QList<qsizetype> sizes;
    for (;;) {
      bool more = whole.Next(a);
      // Both sources must also run out on the same call.
      ASSERT_EQ(blocks.Next(b), more);
      if (!more) break;
      ASSERT_EQ(a, b);
      sizes << a.size();
    }
    EXPECT_EQ(sizes, (QList<qsizetype>{1024 * 1024 + shift, 6, 5, 0, 5, 1024 * 1024})) << shift;
    // Permille reports 1000 once the whole input has been read.
    EXPECT_EQ(blocks.Permille(), 1000);
  }
}

// A line longer than a line may hold keeps its start and loses the rest up
// to its line end, so a file without line ends cannot fill the memory; the
// lines after it come as they are. A cancel ends the reading.
TEST(LineSource, OverLongLineIsCutAndCancelStops) {
  const qsizetype max = ztLineSource::kMaxLine;
  QByteArray text(max + 3 * 1024 * 1024 + 5, 'x');
  // The 'e' at index max - 1 proves that the kept part is exactly the first max bytes.
  text[max - 1] = 'e';
  text += "\r\nnext\r\n";
  // The last line has no line end and is longer than max, so it is cut too.
  text += QByteArray(max + 10, 'z');
  QBuffer buf(&text);
  ASSERT_TRUE(buf.open(QIODevice::ReadOnly));
  ztLineSource lines(&buf);
  QByteArray line;
  ASSERT_TRUE(lines.Next(line));
  EXPECT_EQ(line.size(), max);
  EXPECT_EQ(line.back(), 'e');
  ASSERT_TRUE(lines.Next(line));
  EXPECT_EQ(line, "next");
  ASSERT_TRUE(lines.Next(line));
  EXPECT_EQ(line.size(), max);
  EXPECT_FALSE(lines.Next(line));
  EXPECT_EQ(lines.Permille(), 1000);

  QByteArray many;
  // 300000 lines of 19 bytes each make 5,700,000 bytes, more than one block holds.
  for (int i = 0; i < 300000; ++i) many += "D;241214120000;T;1\n";
  QBuffer more(&many);
  ASSERT_TRUE(more.open(QIODevice::ReadOnly));
  ztLineSource cancelled(&more);
  std::atomic<bool> cancel{false};
  // The reader watches this atomic flag through the pointer it was given, so setting the flag
  // later stops the reading.
  cancelled.SetCancel(&cancel);
  ASSERT_TRUE(cancelled.Next(line));
  cancel = true;
  int rest = 0;
  while (cancelled.Next(line)) ++rest;
  EXPECT_LT(rest, 300000 - 1);  // what the first block held, no more
}
