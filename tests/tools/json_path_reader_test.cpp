/*
 * Tests a byte-level JSON path reader that runs over a ztJsonStream built from a byte array or an
 * open FILE. The helpers turn a slash-separated path with [n] item indexes into a Span, then read
 * that span either as raw bytes (Text) or through JsonReadValue (Value). The tests cover
 * hand-written cases for paths, getters and null-stream return codes, and a file larger than the
 * read window. Randomized text checks that the item walker and the multi-key search agree with the
 * single searches. Python-generated documents check every path against Python's json module.
 */
#include "tools/JsonPathReader.h"

#include "common/TextUtil.h"
#include "support/Peer.h"
#include "support/Spawn.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstring>
#include <string>

namespace {

// A byte range in the stream. The tests take length 0 to mean nothing was found, since Path stores
// the length JsonFindPath returns.
struct Span {
  uint64_t start = 0, length = 0;
};

// Copies the span byte by byte through At, so blanks around a value are kept exactly as they
// appear in the document.
QByteArray Text(ztJsonStream& s, Span sp) {
  QByteArray out;
  for (uint64_t p = sp.start; p < sp.start + sp.length; ++p) out += char(s.At(p));
  return out;
}

// A span of length 0, whether defaulted or passed in, is replaced by the whole stream {0, Size()}.
Span Path(ztJsonStream& s, const char* path, Span in = {}) {
  if (in.length == 0) in = {0, s.Size()};
  Span out;
  out.length = JsonFindPath(&s, in.start, in.length, path, &out.start);
  return out;
}

// The buffer starts as cap 'X' bytes, and the result stops at the first NUL. If JsonReadValue
// wrote no terminator, the 'X' fill would show in the result. A return code other than 0 fails the
// calling test.
std::string Value(ztJsonStream& s, Span sp, uint64_t cap = 256) {
  std::string buf(size_t(cap), 'X');
  EXPECT_EQ(JsonReadValue(&s, sp.start, sp.length, buf.data(), cap), 0);
  return std::string(buf.c_str());
}

QByteArray Trim(QByteArray b) { return b.trimmed(); }

}  // namespace

// In "ch" the value "name" appears before the key "name", so a search that matched any string
// would return the wrong member.
TEST(JsonPathReader, KeysValuesAndItems) {
  ztJsonStream s(QByteArray(
      R"({"ch":{"code":"name","name":"Temperature"},"a":{"x":1,"y":[2,3]},"b":3,)"
      R"("arr":[ 10 , 20 ],"q":"say \"hi\" \\","blank":"   lead","empty":"",)"
      "\"device\":{\"name\":\"inner\"}}"));
  // A value that equals the key does not count as the key.
  EXPECT_EQ(Value(s, Path(s, "ch/name")), "Temperature");
  // A nested object value keeps its closing brace; the next member reads plainly.
  EXPECT_EQ(Text(s, Path(s, "a")), R"({"x":1,"y":[2,3]})");
  // "b" follows a nested object, and its span stops before the next comma.
  EXPECT_EQ(Text(s, Path(s, "b")), "3");
  EXPECT_EQ(Text(s, Path(s, "a/y[1]")), "3");
  // Item spans keep their blanks; the value reader drops them.
  EXPECT_EQ(Text(s, Path(s, "arr[0]")), " 10 ");
  EXPECT_EQ(Text(s, Path(s, "arr[1]")), " 20 ");
  EXPECT_EQ(Value(s, Path(s, "arr[1]")), "20");
  // "arr" holds two items, so index 2 is past the end and gives length 0.
  EXPECT_EQ(Path(s, "arr[2]").length, 0u);
  // The reader decodes the escaped quotes and the escaped backslash.
  EXPECT_EQ(Value(s, Path(s, "q")), "say \"hi\" \\");
  EXPECT_EQ(Value(s, Path(s, "blank")), "lead");
  EXPECT_EQ(Value(s, Path(s, "empty")), "");
  // A nested key is found only after narrowing to its object.
  EXPECT_EQ(Path(s, "name").length, 0u);
  EXPECT_EQ(Value(s, Path(s, "device/name")), "inner");
  // An empty path selects nothing, not the whole document.
  EXPECT_EQ(Path(s, "").length, 0u);
  EXPECT_EQ(Path(s, "nothere/x").length, 0u);
}

TEST(JsonPathReader, MembersWithoutCommasAndTopLevelArrays) {
  // Members here are separated by line breaks only, and the comma inside "two, three" must not end
  // that value.
  ztJsonStream s(QByteArray("{\n \"a\": \"one\"\n \"b\": \"two, three\"\n \"c\": 5\n}"));
  EXPECT_EQ(Value(s, Path(s, "a")), "one");
  EXPECT_EQ(Value(s, Path(s, "b")), "two, three");
  EXPECT_EQ(Value(s, Path(s, "c")), "5");

  ztJsonStream arr(QByteArray(R"([{"k":1},{"k":2}])"));
  // A path into a top-level array begins with an index segment.
  EXPECT_EQ(Value(arr, Path(arr, "[1]/k")), "2");
  ztJsonStream empty(QByteArray("[]"));
  EXPECT_EQ(Path(empty, "[0]").length, 0u);
  ztJsonStream blank(QByteArray("[ ]"));
  // "[ ]" yields item 0 as the one-byte blank between the brackets, while "[]" yields no item at
  // all.
  EXPECT_EQ(Path(blank, "[0]").length, 1u);
}

TEST(JsonPathReader, GettersCutAndRefuse) {
  QByteArray big(300, 'v');
  // "n" has a sign and 33 digits. "s" is 300 bytes, longer than the 128-byte buffer. "i" has
  // leading blanks and trailing letters.
  ztJsonStream s(QByteArray("{\"n\":-123456789012345678901234567890123,\"s\":\"") + big +
                 "\",\"i\":\"  42abc\"}");
  int v = 0;
  EXPECT_TRUE(JsonGetInt(&s, 0, s.Size(), "i", &v));
  // Leading blanks are skipped and reading stops at the first non-digit, so "  42abc" gives 42.
  EXPECT_EQ(v, 42);
  // 31 characters at most: the digits beyond are not read, and the value saturates.
  EXPECT_TRUE(JsonGetInt(&s, 0, s.Size(), "n", &v));
  EXPECT_EQ(v, std::numeric_limits<int>::min());
  char buf[128];
  EXPECT_TRUE(JsonGetString(&s, 0, s.Size(), "s", buf, sizeof buf));
  // The string is cut to 127 bytes plus the terminator, and the call still returns true.
  EXPECT_EQ(std::strlen(buf), 127u);
  EXPECT_FALSE(JsonGetString(&s, 0, s.Size(), "none", buf, sizeof buf));

  // With a null stream the call fails before it touches the output buffer.
  std::strcpy(buf, "untouched");
  EXPECT_FALSE(JsonGetString(nullptr, 0, 100, "s", buf, sizeof buf));
  EXPECT_STREQ(buf, "untouched");
  // Each call on a null stream returns code 9, and JsonReadBytes also resets the count it reports
  // to 0.
  EXPECT_EQ(JsonSeek(nullptr, 0), 9);
  uint64_t got = 7;
  EXPECT_EQ(JsonReadBytes(nullptr, buf, 1, &got), 9);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(JsonReadValue(nullptr, 0, 3, buf, sizeof buf), 9);
  // Reading past the end is a failure; a span beyond the end finds nothing.
  EXPECT_EQ(JsonSeek(&s, s.Size() - 2), 0);
  // Only 2 bytes remain after the seek, so a 5-byte read reports 2 and returns 1.
  EXPECT_EQ(JsonReadBytes(&s, buf, 5, &got), 1);
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(JsonReadValue(&s, s.Size() - 1, 10, buf, sizeof buf), 1);
  uint64_t vs;
  EXPECT_EQ(JsonFindKey(&s, 0, s.Size() + 10, "zz", 2, &vs), 0u);
}

TEST(JsonPathReader, ReadsFromAFileInWindows) {
  // A file bigger than the read window, with a key across a window border.
  QTemporaryDir dir;
  // The 65530-byte pad pushes "key" far into the file, so it is read from a later window than the
  // document start.
  QByteArray doc = "{\"pad\":\"" + QByteArray(65530, 'p') + "\",\"key\":\"value\",\"arr\":[";
  // Writes the numbers 0 to 19999, with a comma between items and none after the last.
  for (int i = 0; i < 20000; ++i) doc += QByteArray::number(i) + (i + 1 < 20000 ? "," : "");
  doc += "]}";
  QString path = dir.filePath("big.json");
  ASSERT_TRUE(ztTest::WriteFile(path, doc));
  std::FILE* f = std::fopen(path.toLocal8Bit().constData(), "rb");
  ASSERT_NE(f, nullptr);
  {
    ztJsonStream s(f);
    EXPECT_EQ(s.Size(), uint64_t(doc.size()));
    EXPECT_EQ(Value(s, Path(s, "key")), "value");
    Span arr = Path(s, "arr");
    // The walker steps through the items of the "arr" span in order. Item n must read as the text
    // of n.
    ztJsonItemWalker w(&s, arr.start, arr.length);
    uint64_t is, il;
    int n = 0;
    bool inOrder = true;
    while (w.Next(&is, &il)) {
      inOrder = inOrder && Value(s, Span{is, il}) == std::to_string(n);
      ++n;
    }
    EXPECT_EQ(n, 20000);
    EXPECT_TRUE(inOrder);
  }
  // The stream lives in the inner block, so it is destroyed before the FILE it reads is closed.
  std::fclose(f);
}

// The one-pass walk and the multi-key search give exactly what the index and
// single-key searches give, also on malformed text.
TEST(JsonPathReader, WalkerAndMultiKeyMatchTheSingleSearches) {
  // sizeof alphabet - 1 excludes the terminating NUL, leaving the 12 characters the random text is
  // drawn from.
  const char alphabet[] = "[]{},:\"\\ ab1";
  // The fixed seed makes the 3000 rounds the same on every run.
  QRandomGenerator rng(22);
  // The empty key and a key ending in a backslash cover edge cases of key matching.
  const std::vector<QByteArray> keys{"a", "b", "ab", "", "a\\"};
  for (int round = 0; round < 3000; ++round) {
    QByteArray text;
    int n = int(rng.bounded(1, 40));
    // Odd rounds start with '[', so they also exercise array item walking.
    if (round % 2) text += '[';
    for (int i = 0; i < n; ++i) text += alphabet[rng.bounded(int(sizeof alphabet - 1))];
    ztJsonStream s(text);
    const uint64_t size = s.Size();
    ztJsonItemWalker w(&s, 0, size);
    uint64_t is = 0, il = 0;
    uint64_t idx = 0;
    for (; w.Next(&is, &il); ++idx) {
      uint64_t fs = 0;
      uint64_t fl = JsonFindItem(&s, 0, size, idx, &fs);
      ASSERT_EQ(fl, il) << text.constData() << " item " << idx;
      ASSERT_EQ(fs, is) << text.constData() << " item " << idx;
    }
    // Once the walker is exhausted, the next index must be absent for JsonFindItem as well.
    ASSERT_EQ(JsonFindItem(&s, 0, size, idx, &is), 0u) << text.constData() << " item " << idx;

    std::vector<ztJsonKeyHit> hits;
    // hits[k] belongs to keys[k]. Its length must equal the single search's result, and its start
    // is compared only when the key was found.
    JsonFindKeys(&s, 0, size, keys, hits);
    for (size_t k = 0; k < keys.size(); ++k) {
      uint64_t vs = 0;
      uint64_t vl = JsonFindKey(&s, 0, size, keys[k].constData(), uint64_t(keys[k].size()), &vs);
      ASSERT_EQ(hits[k].length, vl) << text.constData() << " key " << keys[k].constData();
      if (vl) ASSERT_EQ(hits[k].start, vs) << text.constData() << " key " << keys[k].constData();
    }
  }
}

// Every path of random documents against Python's json module.
TEST(JsonPathReader, EveryPathAgreesWithPythonJson) {
  QTemporaryDir dir;
  const ztTest::RunResult py =
      ztTest::Run(ztTest::Python3(), {QStringLiteral(ZT_TEST_PEERS_DIR "/../tools/json_docs.py"), dir.path(), "150", "7"});
  ASSERT_TRUE(py.finished);
  ASSERT_EQ(py.exitCode, 0) << py.err.constData();
  // Each manifest entry names a file and its paths. Each path carries its raw text, its kind, and
  // an optional string and int value.
  QJsonArray manifest = QJsonDocument::fromJson(ztTest::ReadFile(dir.filePath("manifest.json"))).array();
  ASSERT_EQ(manifest.size(), 150);
  int checked = 0;
  for (const QJsonValue& docEntry : manifest) {
    const QJsonObject d = docEntry.toObject();
    QByteArray bytes = ztTest::ReadFile(dir.filePath(d["file"].toString()));
    ztJsonStream s(bytes);
    for (const QJsonValue& pv : d["paths"].toArray()) {
      const QJsonObject p = pv.toObject();
      // Paths and expected texts are turned into Windows-1252 bytes so they compare with the
      // stream's raw bytes.
      const QByteArray path = ztText::ToWin1252(p["path"].toString());
      const QByteArray expected = ztText::ToWin1252(p["text"].toString());
      Span sp = Path(s, path.constData());
      ASSERT_GT(sp.length, 0u) << d["file"].toString().toStdString() << " " << path.constData();
      const QByteArray got = Text(s, sp);
      // The same value as Python read: compared as parsed JSON, and as text for scalars.
      auto parsed = [](const QByteArray& b) {
        // Wrapping the text in [ ] lets QJsonDocument parse scalars, because fromJson accepts only
        // an object or an array at the top level.
        return QJsonDocument::fromJson("[" + ztText::FromWin1252(b).toUtf8() + "]").array();
      };
      ASSERT_EQ(parsed(got), parsed(expected)) << path.constData() << " got " << got.constData();
      const QString kind = p["kind"].toString();
      // Containers are compared only as parsed JSON. Scalars must also match as text once the
      // surrounding blanks are trimmed.
      if (kind != "dict" && kind != "list") ASSERT_EQ(Trim(got), expected) << path.constData();
      if (p.contains("string")) {
        std::string buf(4096, 'X');
        ASSERT_TRUE(JsonGetString(&s, 0, s.Size(), path.constData(), buf.data(), 4096));
        QByteArray want = ztText::ToWin1252(p["string"].toString());
        qsizetype lead = 0;
        while (lead < want.size() && uchar(want[lead]) <= 0x20) ++lead;
        ASSERT_EQ(QByteArray(buf.c_str()), want.mid(lead)) << path.constData();
      }
      if (p.contains("int")) {
        int v = 0;
        ASSERT_TRUE(JsonGetInt(&s, 0, s.Size(), path.constData(), &v));
        ASSERT_EQ(v, p["int"].toInteger()) << path.constData();
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 800);
}
