#include "tools/PayloadFormat.h"

#include "support/Peer.h"
#include "support/Spawn.h"
#include "tools/LogReaders.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace {

std::tm Noon() {
  std::tm t{};
  t.tm_year = 124;
  t.tm_mon = 11;
  t.tm_mday = 14;
  t.tm_hour = 15;
  return t;
}

const QByteArray kLog =
    "I;LX4 V2.14;North 1234\r\n"
    "L;T;Temp;C;H;Hum;%\r\n"
    "D;241214120000;T;12.5;H;50*A\r\n"
    "S;241214120100;Power on\r\n"
    "D;241214120200;T;13*T;H;51\r\n"
    "D;241214120300;T;14*I\r\n";

ztPayloadFormat Simple(int mode) {
  ztPayloadFormat f;
  f.mode = mode;
  f.templates = {"P<CR><LF>", "H:<sysname>/<sn><CR><LF>", "<parcode>=<parval><parstat>@<hh>:<nn><CR><LF>",
                 "--<CR><LF>", "R <hh>:<nn>:<ss>", " <parcode>:", "<parval>", ";", "<CR><LF>", "E<CR><LF>"};
  f.marks = {"", "*A", "*I", "*T"};
  return f;
}

QByteArray Build(const ztPayloadFormat& f, ztLogData& d, std::vector<ztLastValue>* last = nullptr) {
  ztPayloadBuilder b(f, d);
  b.now = Noon;
  QByteArray out;
  EXPECT_TRUE(b.Build([&](QByteArrayView piece) {
    out += piece;
    return true;
  }));
  if (last) *last = b.LastValues();
  return out;
}

const QByteArray kHeader = "P\r\nH:North/1234\r\nT=13*T@12:02\r\nH=51@12:02\r\n--\r\n";

}  // namespace

TEST(PayloadFormat, FormatFileIsTwentyLines) {
  ztPayloadFormat f = ztPayloadFormat::Example();
  f.mode = 2;
  QByteArray text = FormatFileText(f, "daily");
  EXPECT_EQ(text.count("\r\n"), 20);
  EXPECT_TRUE(text.endsWith("}\r\n}\r\n"));
  EXPECT_EQ(text.left(text.indexOf("\"pp\"")), "{\r\n\"cdf\":{\r\n\"fn\":\"daily\",\r\n\"fm\":2,\r\n");
  EXPECT_TRUE(text.contains("\"pp\":\"<?xml version=\\\"1.0\\\"?><CR><LF><LOGDATA><CR><LF>\",\r\n"));
  EXPECT_TRUE(text.contains("\r\n\"sg\":\"\",\r\n\"sa\":\"*A\",\r\n\"si\":\"*I\",\r\n\"st\":\"*T\"\r\n}"));
  EXPECT_EQ(FormatFileText(f, "a\"b").count("\r\n"), 20);
  EXPECT_TRUE(FormatFileText(f, "a\"b").contains("\"fn\":\"a\\\"b\","));
}

TEST(PayloadFormat, SavedFormatLoadsBack) {
  QTemporaryDir dir;
  ztPayloadFormat f = ztPayloadFormat::Example();
  f.mode = 1;
  f.templates[ztPayloadFormat::FieldItem] = "\"<parval>\" \\ \\\" end";
  f.templates[ztPayloadFormat::RecordsTail] = "   lead";
  f.templates[ztPayloadFormat::PayloadTail] = QByteArray(600, 'x');
  f.marks[ztPayloadFormat::Good] = "ok\\";
  const QString path = dir.filePath("daily.cpf");
  ASSERT_TRUE(ztTest::WriteFile(path, FormatFileText(f, "daily")));
  ztPayloadFormat g;
  g.mode = 0;
  ASSERT_TRUE(LoadFormatFile(path, g));
  EXPECT_EQ(g.name, "daily");
  EXPECT_EQ(g.mode, 1);
  for (int t : {0, 1, 2, 3, 4, 5, 6, 7}) EXPECT_EQ(g.templates[size_t(t)], f.templates[size_t(t)]) << t;
  EXPECT_EQ(g.templates[ztPayloadFormat::RecordsTail], "lead");  // leading blanks are not read back
  EXPECT_EQ(g.templates[ztPayloadFormat::PayloadTail], QByteArray(511, 'x'));
  EXPECT_EQ(g.marks, f.marks);

  // Only the keys present change; an odd mode is all records; no "cdf" changes nothing.
  ztPayloadFormat h = ztPayloadFormat::Example();
  h.mode = 2;
  ASSERT_TRUE(ztTest::WriteFile(path, "{\"cdf\":{\"pp\":\"X\"}}"));
  ASSERT_TRUE(LoadFormatFile(path, h));
  EXPECT_EQ(h.mode, 2);
  EXPECT_EQ(h.templates[0], "X");
  EXPECT_EQ(h.templates[1], ztPayloadFormat::Example().templates[1]);
  ASSERT_TRUE(ztTest::WriteFile(path, "{\"cdf\":{\"fm\":7}}"));
  ASSERT_TRUE(LoadFormatFile(path, h));
  EXPECT_EQ(h.mode, 0);
  ASSERT_TRUE(ztTest::WriteFile(path, "{\"other\":{\"pp\":\"Y\"}}"));
  EXPECT_FALSE(LoadFormatFile(path, h));
  EXPECT_EQ(h.templates[0], "X");
  EXPECT_FALSE(LoadFormatFile(dir.filePath("none.cpf"), h));
}

TEST(PayloadFormat, Budget) {
  ztPayloadFormat f = ztPayloadFormat::Example();
  ztCompiledFormat c = CompilePayloadFormat(f);
  EXPECT_EQ(c.failed, -1);
  EXPECT_EQ(c.used, 226);  // 220 compiled (the declaration is well formed) and 6 for the marks
  f.templates[ztPayloadFormat::PayloadTail] += QByteArray(15, 'p');
  EXPECT_EQ(CompilePayloadFormat(f).failed, -1);
  f.templates[ztPayloadFormat::PayloadTail] += "p";
  c = CompilePayloadFormat(f);
  EXPECT_EQ(c.failed, ztPayloadFormat::PayloadTail);
  EXPECT_EQ(c.excess, 1);
  ztLogData d;
  ztPayloadBuilder b(f, d);
  EXPECT_FALSE(b.Build([](QByteArrayView) { return true; }));
}

TEST(PayloadFormat, ValueStates) {
  ztPayloadFormat f = Simple(0);
  struct Case {
    const char* text;
    const char* value;
    int state;
    const char* mark;
  } cases[] = {{"12.5*A", "12.5", 1, "*A"}, {"1*T", "1", 2, "*T"}, {"1*I", "1", 3, "*I"},
               {"1*a", "1", 0, ""},        {"1*", "1", 0, ""},     {"7", "7", 0, ""}};
  for (const Case& c : cases) {
    QByteArray mark;
    int state = -1;
    EXPECT_EQ(SplitValueState(c.text, f, &mark, &state), c.value) << c.text;
    EXPECT_EQ(state, c.state) << c.text;
    EXPECT_EQ(mark, c.mark) << c.text;
  }
}

TEST(PayloadFormat, AllRecordsSkipMessagesAndLeaveOutBadStates) {
  ztLogData d;
  ASSERT_TRUE(ReadNativeLog(kLog, d));
  std::vector<ztLastValue> last;
  QByteArray out = Build(Simple(0), d, &last);
  EXPECT_EQ(out, kHeader +
                     "R 12:00:00 T:12.5; H:50;\r\n"
                     "R 12:02:00 T:; H:51;\r\n"
                     "R 12:03:00 T:; H:;\r\n"
                     "E\r\n");
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0].Value, "13");
  EXPECT_EQ(last[0].StateText, "*T");

  // With "<msg>" in the records prefix the message record stays; with
  // "<parstat>" in the field item every value is written with its mark.
  ztPayloadFormat f = Simple(0);
  f.templates[ztPayloadFormat::RecordsPrefix] = "R <hh>:<nn>:<ss> <msg>";
  f.templates[ztPayloadFormat::FieldItem] = "<parval><parstat>";
  EXPECT_EQ(Build(f, d), kHeader +
                             "R 12:00:00  T:12.5; H:50*A;\r\n"
                             "R 12:01:00 Power on T:; H:;\r\n"
                             "R 12:02:00  T:13*T; H:51;\r\n"
                             "R 12:03:00  T:14*I; H:;\r\n"
                             "E\r\n");
}

TEST(PayloadFormat, SingleModesFrameEachPayload) {
  ztLogData d;
  ASSERT_TRUE(ReadNativeLog(kLog, d));
  QByteArray rec = Build(Simple(1), d);
  EXPECT_TRUE(rec.startsWith("RECORD:1\r\n" + kHeader + "R 12:00:00 T:12.5; H:50;\r\nE\r\n\r\n\r\nRECORD:2\r\n"));
  // The message record keeps its frame.
  EXPECT_TRUE(rec.contains("RECORD:2\r\n" + kHeader + "E\r\n\r\n\r\nRECORD:3\r\n"));
  EXPECT_EQ(rec.count("RECORD:"), 4);

  QByteArray fld = Build(Simple(2), d);
  QList<QByteArray> labels;
  for (const QByteArray& line : fld.split('\n')) {
    if (line.startsWith("RECORD:")) labels << line.trimmed();
  }
  EXPECT_EQ(labels, (QList<QByteArray>{"RECORD:1, Field:Temp", "RECORD:1, Field:Hum", "RECORD:2, Field:Temp",
                                       "RECORD:3, Field:Temp", "RECORD:3, Field:Hum", "RECORD:4, Field:Temp",
                                       "RECORD:4, Field:Hum"}));
  EXPECT_TRUE(fld.contains("RECORD:1, Field:Hum\r\n" + kHeader + "R 12:00:00 H:50;\r\nE\r\n\r\n\r\n"));

  ztLogData empty;
  EXPECT_TRUE(Build(Simple(1), empty).isEmpty());
  EXPECT_EQ(PreviewText("a\r\nb\rc\nd"), "a\nb\nc\nd");
}

namespace {

// A native log from the generator (messages, a parameter that starts late,
// values marked with the given state letters).
void GeneratedLog(const QString& path, const QStringList& extra, ztLogData& d) {
  const ztTest::RunResult gen = ztTest::Run(
      ztTest::Python3(), QStringList{QStringLiteral(ZT_TEST_PEERS_DIR "/../tools/log_gen.py"), "native", "3000", path} + extra);
  ASSERT_TRUE(gen.finished);
  ASSERT_EQ(gen.exitCode, 0) << gen.err.constData();
  // Texts go in verbatim as 8-bit bytes: the examples declare no encoding, so
  // the log's degree sign (Windows-1252) would not be UTF-8.
  ASSERT_TRUE(ReadNativeLog(ztTest::ReadFile(path).replace("\xb0", "deg "), d));
}

// Exports all records of the log in the format to the file.
void Export(const ztPayloadFormat& f, ztLogData& d, const QString& path) {
  QFile out(path);
  ASSERT_TRUE(out.open(QIODevice::WriteOnly));
  ztPayloadBuilder b(f, d);
  ASSERT_TRUE(b.Build([&](QByteArrayView piece) { return out.write(piece.data(), piece.size()) == piece.size(); }));
  out.close();
  EXPECT_GT(out.size(), 100000);
}

}  // namespace

// The XML example exported from a generated log is well-formed XML.
TEST(PayloadFormat, XmlExampleExportIsWellFormed) {
  QTemporaryDir dir;
  ztLogData d;
  ASSERT_NO_FATAL_FAILURE(GeneratedLog(dir.filePath("log.txt"), {"--states", "ATI"}, d));
  const QString xml = dir.filePath("out.xml");
  ASSERT_NO_FATAL_FAILURE(Export(ztPayloadFormat::Example(), d, xml));
  const ztTest::RunResult lint = ztTest::Run("xmllint", {"--noout", xml});
  ASSERT_TRUE(lint.finished);
  EXPECT_EQ(lint.exitCode, 0) << lint.err.left(2000).constData();
}

// The JSON example format (a saved ".cpf") exports all records as a stream of
// JSON values that jq accepts: one per parameter with its youngest value, one
// per record, message records included, and a field whose timeout or invalid
// value is left out keeps its empty list.
TEST(PayloadFormat, JsonExampleExportIsValidJson) {
  const QString jq = QStandardPaths::findExecutable("jq");
  if (jq.isEmpty()) {
    if (qEnvironmentVariableIsSet("CI")) FAIL() << "jq is missing (scripts/setup.sh installs it)";
    GTEST_SKIP() << "jq is missing (scripts/setup.sh installs it)";
  }
  const QString cpf = QStringLiteral(ZT_TEST_PEERS_DIR "/../tools/fixtures/json-example.cpf");
  // Loaded over the XML example, as the dialog loads over its edits: the
  // empty templates must replace the example's.
  ztPayloadFormat f = ztPayloadFormat::Example();
  ASSERT_TRUE(LoadFormatFile(cpf, f));
  EXPECT_EQ(f.name, "JSON-example");
  EXPECT_TRUE(f.templates[ztPayloadFormat::HeaderPrefix].isEmpty());
  // The fixture is exactly what saving the format writes.
  EXPECT_EQ(FormatFileText(f, f.name), ztTest::ReadFile(cpf));

  QTemporaryDir dir;
  ztLogData d;
  ASSERT_NO_FATAL_FAILURE(GeneratedLog(dir.filePath("log.txt"), {"--states", "ATI"}, d));
  const QString json = dir.filePath("out.jsn");
  ASSERT_NO_FATAL_FAILURE(Export(f, d, json));

  auto run = [&](const QStringList& args) {
    const ztTest::RunResult p = ztTest::Run(jq, args);
    EXPECT_TRUE(p.finished);
    EXPECT_EQ(p.exitCode, 0) << p.err.left(2000).constData();
    return p.out.trimmed();
  };
  run({"-e", ".", json});
  // Counted by jq: records, message records, records with an empty field
  // list, parameters.
  const QByteArray counts = run(
      {"-s", "-c",
       "[(map(select(has(\"ts\"))) | length), (map(select(has(\"ts\") and .msg != \"\")) | length),"
       " (map(select(has(\"ts\") and ([.[] | select(. == [])] | length > 0))) | length),"
       " (map(select(has(\"code\"))) | length)]",
       json});
  const QList<QByteArray> n = counts.mid(1, counts.size() - 2).split(',');
  ASSERT_EQ(n.size(), 4) << counts.constData();
  EXPECT_EQ(n[0].toLongLong(), d.RecordRows.size());
  EXPECT_GE(n[1].toInt(), 3);   // a message every 1000 records
  EXPECT_GT(n[2].toInt(), 100);  // missing, timeout and invalid values: a few % each
  EXPECT_EQ(n[3].toInt(), d.ParamCodes.size());
  EXPECT_GE(n[3].toInt(), 7);
}
