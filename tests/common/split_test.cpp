/*
 * Table-driven tests for the splitting and parsing helpers declared in common/TextSplit.h. Each
 * test loops over an array of case structs, calls one helper per entry and compares its outputs,
 * tagging each failure with the case name or input text. Output arguments start pre-filled with a
 * stale list, path or preset port, so the expectations also show what each helper overwrites and
 * what it keeps. The tests share no state.
 */
#include "common/TextSplit.h"

#include <gtest/gtest.h>

namespace {

struct FieldCase {
  const char* name;
  QByteArray text;
  // Expected to treat the two characters backslash-t as TAB and a lone backslash as itself, and to
  // use only the first four characters, so "e|f" stays whole.
  QByteArray delimiters;
  // An empty quote string turns quoting off, as the "no quoting without quote text" case expects.
  QByteArray quote;
  QList<QByteArray> fields;
};

}  // namespace

TEST(SplitFields, Table) {
  const FieldCase cases[] = {
      {"trimmed", "1; 2 ;3", ";", "\"", {"1", "2", "3"}},
      {"quoted keeps blanks", "\" 2 \";x", ";", "\"", {" 2 ", "x"}},
      {"delimiter inside quotes", "\"x;y\";z", ";", "\"", {"x;y", "z"}},
      {"trailing delimiter", "a;b;", ";", "\"", {"a", "b", ""}},
      {"leading delimiter", ";a", ";", "", {"", "a"}},
      {"two in a row", "a;;b", ";", "", {"a", "", "b"}},
      {"only a delimiter", ";", ";", "", {"", ""}},
      {"backslash t is TAB", "a\tb c\t d", "\\t", "", {"a", "b c", "d"}},
      {"backslash t among others", "a\tb,c", ",\\t", "", {"a", "b", "c"}},
      {"lone backslash is a delimiter", "a\\b", "\\", "", {"a", "b"}},
      {"several delimiters", "a,b;c d", ",; ", "", {"a", "b", "c", "d"}},
      {"only four delimiters count", "a,b;c d:e|f", ",; :|", "", {"a", "b", "c", "d", "e|f"}},
      {"control characters trimmed", "\x01 a \r;b\n", ";", "", {"a", "b"}},
      {"quote without delimiter after is content", "\"a\"b\";c", ";", "\"", {"a\"b", "c"}},
      {"unclosed quote runs to the end", "\"a;b", ";", "\"", {"a;b"}},
      {"quoted at end of text", "x;\"y\"", ";", "\"", {"x", "y"}},
      {"quoted then trailing delimiter", "\"y\";", ";", "\"", {"y", ""}},
      {"empty quoted field", "\"\";a", ";", "\"", {"", "a"}},
      {"long quote unclosed", "<<a;b>>;c", ";", "<<", {"a;b>>;c"}},
      {"long quote closes on itself", "<<a;b<<;c", ";", "<<", {"a;b", "c"}},
      {"no quoting without quote text", "\"a;b\"", ";", "", {"\"a", "b\""}},
      {"no delimiters: one field", " a;b ", "", "", {"a;b"}},
      {"lone quote", "\"", ";", "\"", {""}},
  };
  for (const FieldCase& c : cases) {
    // Starting from a stale entry shows that SplitFields replaces its output rather than appending
    // to it.
    QList<QByteArray> list{"stale"};
    int n = SplitFields(c.text, c.delimiters, c.quote, list);
    EXPECT_EQ(list, c.fields) << c.name;
    // The return value must equal the field count, e.g. "a;b;" gives 3 because the trailing
    // delimiter adds an empty last field.
    EXPECT_EQ(n, list.size()) << c.name;
  }
}

TEST(SplitFields, EmptyTextClearsTheList) {
  QList<QByteArray> list{"old", "entries"};
  // Empty text gives zero fields, unlike ";", which gives two empty ones.
  EXPECT_EQ(SplitFields("", ";", "\"", list), 0);
  EXPECT_TRUE(list.isEmpty());
}

namespace {

struct HostCase {
  const char* address;
  // Port held before the call: kept when the address names no port, and replaced by 0 when the
  // port part is empty or not a number.
  int preset;
  QByteArray host;
  int port;
};

struct PathCase {
  const char* address;
  int preset;
  QByteArray host;
  // Expected with the leading and trailing separators stripped, e.g. "/incoming/" becomes
  // "incoming".
  QByteArray path;
  int port;
};

}  // namespace

TEST(SplitHostPort, Table) {
  // Brackets are stripped from IPv6 hosts, and unbracketed forms such as "::1" or "fe80::1%eth0"
  // come back whole with the preset port kept, while "host:21:22" gives host "host" and port 0.
  const HostCase cases[] = {
      {"tcp://10.0.0.5:4001", 37, "10.0.0.5", 4001},
      {"10.0.0.5", 37, "10.0.0.5", 37},
      {"10.0.0.5:abc", 37, "10.0.0.5", 0},
      {"10.0.0.5:", 37, "10.0.0.5", 0},
      {"  host.example:21  ", 0, "host.example", 21},
      {"TCP://Host:80", 1, "Host", 80},
      {"host:21:22", 5, "host", 0},
      {"", 7, "", 7},
      // IPv6
      {"[::1]:2121", 21, "::1", 2121},
      {"[::1]", 21, "::1", 21},
      {"ftp://[fe80::1%eth0]:990", 21, "fe80::1%eth0", 990},
      {"[::1]:x", 21, "::1", 0},
      {"::1", 21, "::1", 21},
      {"fe80::1", 37, "fe80::1", 37},
      {"2001:db8::10.0.0.1", 37, "2001:db8::10.0.0.1", 37},
      {"fe80::1%eth0", 37, "fe80::1%eth0", 37},
      {"tcp://::1", 37, "::1", 37},
  };
  for (const HostCase& c : cases) {
    int port = c.preset;
    EXPECT_EQ(SplitHostPort(c.address, port), c.host) << c.address;
    EXPECT_EQ(port, c.port) << c.address;
  }
}

TEST(SplitHostPathPort, Table) {
  const PathCase cases[] = {
      {"ftps://10.0.0.5:2121/incoming/", 21, "10.0.0.5", "incoming", 2121},
      {"10.0.0.5\\data\\", 21, "10.0.0.5", "data", 21},
      {"10.0.0.5", 21, "10.0.0.5", "", 21},
      {"  10.0.0.5:2000  ", 21, "10.0.0.5", "", 2000},
      {"host/a/b/c/", 21, "host", "a/b/c", 21},
      {"host\\a/b", 21, "host\\a", "b", 21},
      {"ftp://[::1]:2121/up", 21, "::1", "up", 2121},
      {"[::1]/up", 21, "::1", "up", 21},
      {"::1", 21, "::1", "", 21},
      {"ftp://host", 21, "host", "", 21},
      {"/", 21, "", "", 21},
  };
  for (const PathCase& c : cases) {
    int port = c.preset;
    QByteArray path = "stale";
    EXPECT_EQ(SplitHostPathPort(c.address, path, port), c.host) << c.address;
    EXPECT_EQ(path, c.path) << c.address;
    EXPECT_EQ(port, c.port) << c.address;
  }
}

TEST(ParseKeyValues, Table) {
  struct Case {
    const char* name;
    QByteArray text;
    char sep;
    // One "NAME=value" entry per kept item, with the name trimmed and only the outer pair of
    // quotes removed from the value.
    QList<QByteArray> lines;
  };
  const Case cases[] = {
      {"schedule record", "SERVER=a&TCPPORT=37&REMARKS=\"x&y\"", '&',
       {"SERVER=a", "TCPPORT=37", "REMARKS=x&y"}},
      {"trailing separator", "A=1&B=2&", '&', {"A=1", "B=2"}},
      {"values keep blanks, names are trimmed", "  N1 = a b ; N2= c", ';', {"N1= a b ", "N2= c"}},
      {"empty value kept", "A=&B=2", '&', {"A=", "B=2"}},
      {"item without = joins the next name", "junk&A=1", '&', {"junk&A=1"}},
      {"empty name dropped", "=x&B=2", '&', {"B=2"}},
      {"value with =", "URL=a=b&C=3", '&', {"URL=a=b", "C=3"}},
      {"inner quotes stay", "A=x\"y\"z&B=1", '&', {"A=x\"y\"z", "B=1"}},
      {"only outer pair removed", "A=\"\"q\"\"&B=1", '&', {"A=\"q\"", "B=1"}},
      {"unclosed quote ends the list", "A=1&B=\"open&C=3", '&', {"A=1"}},
      {"empty", "", '&', {}},
      {"blank", "   ", '&', {}},
      {"separator only", "&&&", '&', {}},
  };
  for (const Case& c : cases) {
    ztSessionSettings s = ParseKeyValues(c.text, c.sep);
    EXPECT_EQ(s.Lines(), c.lines) << c.name;
  }
  // Name lookups ignore case: "Server" is found as "SERVER", and IntValue turns the value "37" of
  // "TCPPORT" into 37.
  ztSessionSettings s = ParseKeyValues("Server=a&TCPPORT=37", '&');
  EXPECT_EQ(s.Value("SERVER"), QByteArray("a"));
  EXPECT_EQ(s.IntValue("tcpport", 0), 37);
}

TEST(HexToInt, Table) {
  struct Case {
    QByteArray text;
    uint32_t value;
  };
  // Expected to skip leading blanks, accept a sign and a 0x prefix, stop at the first non-hex
  // digit and keep the low 32 bits, so "1fz9" gives 0x1f, "123456789" gives 0x23456789 and "-1"
  // gives 0xFFFFFFFF.
  const Case cases[] = {
      {"FF", 255},          {"0a", 10},        {"zz", 0},         {"", 0},
      {"1fz9", 0x1f},       {"  7F", 0x7f},    {"0x1A", 0x1a},    {"0X1a", 0x1a},
      {"+10", 16},          {"-1", 0xFFFFFFFFu}, {"FFFFFFFF", 0xFFFFFFFFu},
      {"123456789", 0x23456789u}, {"0x", 0},   {"0xg", 0},        {"x1", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(HexToInt(c.text), c.value) << c.text.constData();
}
