/*
 * Tests the tunnel login helpers without a network: building the plain and the challenge-answered
 * login lines, refusing field values that would break a line, cutting received bytes into status
 * lines with StatusReader, recognizing link texts and whole tokens, and the countdown text shown
 * while a link is awaited. Fields gives each test a valid base login that a case then changes in
 * one field, so any failure comes from that field alone. Golden strings pin the exact byte layout
 * of each line, down to the quoting and the CR LF.
 */
#include "common/Md5.h"
#include "drivers/TunnelLink.h"

#include <gtest/gtest.h>

using namespace ztTunnel;

namespace {

// Command 2 with these values passes CheckLoginFields, as the accepted cases below rely on.
LoginFields Fields(int cmd) {
  LoginFields f;
  f.serialNumber = "A1234567";
  f.name = "Terminal";
  f.user = "op";
  f.password = "secret";
  f.command = cmd;
  return f;
}

// Views the array's bytes as the unsigned buffer that StatusReader::Take reads, pointing into the
// array rather than copying it.
const uint8_t* U(const QByteArray& b) { return reinterpret_cast<const uint8_t*>(b.constData()); }

}  // namespace

TEST(TunnelLogin, GoldenLines) {
  // MD5 of "secret" followed by the challenge "XYZ".
  const QByteArray resp = Md5Hex("secretXYZ");
  // MD5 gives 16 bytes, so its hex form is 32 characters.
  ASSERT_EQ(resp.size(), 32);
  EXPECT_EQ(ChallengeResponse("secret", "XYZ"), resp);

  LoginFields upload = Fields(kCmdFirmwareUpload);
  upload.name = "fw.bin";
  upload.size = 123456;
  LoginFields request = Fields(kCmdRequest);
  request.suffix = "&HOST=h&PORT=37";
  LoginFields tunnel = Fields(kCmdSecureTunnel);
  tunnel.user = "S1D";
  tunnel.password = "tok";

  // A plain line carries the password in clear between quotes, and SIZE is 0 unless set.
  EXPECT_EQ(PlainLoginLine(Fields(2)),
            QByteArray("MODULE=ZAVO&INT=3600&SN=A1234567&NAME=Terminal&CMD=2&SIZE=0&USR=\"op\"&PSW=\"secret\"\r\n"));
  EXPECT_EQ(PlainLoginLine(upload),
            QByteArray("MODULE=ZAVO&INT=3600&SN=A1234567&NAME=fw.bin&CMD=8&SIZE=123456&USR=\"op\"&PSW=\"secret\"\r\n"));
  EXPECT_EQ(ChallengedLoginLine(Fields(2), "XYZ", true),
            "MODULE=ZAVO&INT=3600&SN=A1234567&NAME=Terminal&CMD=2&SIZE=0&USR=\"op\"&PSW=\"" + resp + "\"&AES=128\r\n");
  EXPECT_EQ(ChallengedLoginLine(Fields(2), "XYZ", false),
            "MODULE=ZAVO&INT=3600&SN=A1234567&NAME=Terminal&CMD=2&SIZE=0&USR=\"op\"&PSW=\"" + resp + "\"&AES=0\r\n");
  // The suffix is appended verbatim after the AES field, just before CR LF.
  EXPECT_EQ(ChallengedLoginLine(request, "XYZ", true),
            "MODULE=ZAVO&INT=3600&SN=A1234567&NAME=Terminal&CMD=16&SIZE=0&USR=\"op\"&PSW=\"" + resp +
                "\"&AES=128&HOST=h&PORT=37\r\n");
  EXPECT_EQ(PlainLoginLine(request),
            QByteArray("MODULE=ZAVO&INT=3600&SN=A1234567&NAME=Terminal&CMD=16&SIZE=0&USR=\"op\"&PSW=\"secret\"&HOST=h&PORT=37\r\n"));
  // Command 17 drops MODULE, INT and SIZE and sends SID and TOKEN; the plain line quotes them,
  // while the challenged line leaves them bare and sends MD5 of token plus challenge.
  EXPECT_EQ(PlainLoginLine(tunnel), QByteArray("SN=A1234567&NAME=Terminal&CMD=17&SID=\"S1D\"&TOKEN=\"tok\"\r\n"));
  EXPECT_EQ(ChallengedLoginLine(tunnel, "XYZ", false),
            "SN=A1234567&NAME=Terminal&CMD=17&SID=S1D&TOKEN=" + Md5Hex("tokXYZ") + "\r\n");
  // The password never travels in a challenged line.
  EXPECT_FALSE(ChallengedLoginLine(Fields(2), "XYZ", true).contains("secret"));
}

TEST(TunnelLogin, FieldsThatWouldBreakTheLineAreRefused) {
  struct Case {
    QByteArray LoginFields::*field;
    const char* value;
    // True checks for a plain login, where the password travels quoted, so a quote or a line break
    // in it is refused.
    bool plain;
    const char* errorStart;  // empty: accepted
  } cases[] = {
      {&LoginFields::user, "op&CMD=8", false, "The user name"},
      {&LoginFields::user, "op\"", false, "The user name"},
      {&LoginFields::user, "a=b", false, "The user name"},
      {&LoginFields::user, "o\rp", false, "The user name"},
      {&LoginFields::serialNumber, "A1&X", false, "The logger serial number"},
      {&LoginFields::serialNumber, "A1\x01", false, "The logger serial number"},
      {&LoginFields::name, "fw=1.bin", false, "The login name"},
      {&LoginFields::name, "f\tw.bin", false, "The login name"},
      {&LoginFields::password, "pa\"ss", true, "The password"},
      {&LoginFields::password, "pa\nss", true, "The password"},
      {&LoginFields::password, "pa\"ss", false, ""},  // only hashed in a challenged login
      {&LoginFields::password, "p&a=ss", true, ""},    // quoted in the line
      {&LoginFields::user, "J\xf6rg M.", false, ""},   // 8-bit text is fine
      {&LoginFields::serialNumber, "n/a", false, ""},
      {&LoginFields::suffix, "&HOST=x\r\n", false, "The login suffix"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    LoginFields f = Fields(2);
    f.*(c.field) = c.value;
    QByteArray err = CheckLoginFields(f, c.plain);
    // An empty errorStart means the value must be accepted with an empty error.
    if (*c.errorStart)
      EXPECT_TRUE(err.startsWith(c.errorStart)) << err.constData();
    else
      EXPECT_TRUE(err.isEmpty()) << err.constData();
  }
  // For command 17 the errors name the session identifier and the access token rather than the
  // user name and the password.
  LoginFields t = Fields(kCmdSecureTunnel);
  t.user = "s&id";
  EXPECT_TRUE(CheckLoginFields(t, false).startsWith("The session identifier"));
  t.user = "sid";
  t.password = "to\"k";
  EXPECT_TRUE(CheckLoginFields(t, true).startsWith("The access token"));
}

TEST(TunnelStatus, LineAssembly) {
  StatusReader r(2);
  QByteArray status = "old";
  QByteArray in("\r\nAB\x01\x1a\x7f\xe9\n", 10);  // CR on an empty line, LF and controls are dropped
  int used = 0;
  // No CR closes a non-empty line, so no event comes, all 10 bytes are consumed and status keeps
  // its old value.
  EXPECT_EQ(r.Take(U(in), int(in.size()), &used, status), StatusReader::kNone);
  EXPECT_EQ(used, int(in.size()));
  EXPECT_EQ(status, QByteArray("old"));
  EXPECT_EQ(r.Partial(), QByteArray("AB\x7f\xe9"));
  QByteArray rest = "C\rACK+TLA\r";
  // The 'C' and the CR complete the line "AB\x7f\xe9C", so used is 2 and the rest waits for the
  // next call.
  EXPECT_EQ(r.Take(U(rest), int(rest.size()), &used, status), StatusReader::kLine);
  EXPECT_EQ(used, 2);  // one line per event
  EXPECT_EQ(status, QByteArray("AB\x7f\xe9" "C"));
  EXPECT_EQ(r.Take(U(rest) + 2, int(rest.size()) - 2, &used, status), StatusReader::kLine);
  EXPECT_EQ(status, QByteArray("ACK+TLA"));
  EXPECT_FALSE(r.Stopped());
}

TEST(TunnelStatus, StopsWhereTheLoggerStarts) {
  // Command 2: the link line; whatever follows is the logger's.
  {
    StatusReader r(2);
    QByteArray status, in = "ACK+TLE\r\x1a" "hello";
    int used = 0;
    EXPECT_EQ(r.Take(U(in), int(in.size()), &used, status), StatusReader::kLine);
    // "ACK+TLE\r" is 8 bytes; once stopped, the SUB and "hello" are left unconsumed for the owner.
    EXPECT_EQ(used, 8);
    EXPECT_TRUE(r.Stopped());
    EXPECT_EQ(r.Take(U(in) + used, int(in.size()) - used, &used, status), StatusReader::kNone);
    EXPECT_EQ(used, 0);
  }
  // Command 17: SUB, not a line; the SUB byte under command 2 is dropped.
  {
    StatusReader r(17);
    QByteArray status, in = "ACK\rxy\x1a" "\x01\x02";
    int used = 0;
    EXPECT_EQ(r.Take(U(in), int(in.size()), &used, status), StatusReader::kLine);
    EXPECT_EQ(status, QByteArray("ACK"));
    EXPECT_FALSE(r.Stopped());
    int more = 0;
    // more counts 'x', 'y' and the SUB, leaving \x01\x02 untaken; the unfinished "xy" never
    // becomes a line.
    EXPECT_EQ(r.Take(U(in) + used, int(in.size()) - used, &more, status), StatusReader::kSub);
    EXPECT_EQ(used, 4);
    EXPECT_EQ(more, 3);
    EXPECT_EQ(status, QByteArray("LINK_ESTABLISHED"));
    EXPECT_TRUE(r.Stopped());
  }
  // Commands whose owners wait for a later "ACK" do not stop on a link line.
  for (int cmd : {7, 8, 16}) {
    StatusReader r(cmd);
    QByteArray status, in = "ACK+TLE\rACK\r";
    int used = 0;
    // Both lines are read, and for these commands neither one stops the reader.
    r.Take(U(in), int(in.size()), &used, status);
    EXPECT_FALSE(r.Stopped()) << cmd;
  }
}

TEST(TunnelStatus, LinkTexts) {
  EXPECT_TRUE(IsLinkText(16, "ACK"));
  EXPECT_FALSE(IsLinkText(2, "ACK"));
  EXPECT_FALSE(IsLinkText(2, "ACK+TLA"));
  // Under command 2 the link text may sit anywhere inside the line.
  EXPECT_TRUE(IsLinkText(2, "xxACK+TLEyy"));
  EXPECT_TRUE(IsLinkText(17, "LINK_ESTABLISHED"));
  EXPECT_FALSE(IsLinkText(17, "link_established"));  // case matters
  EXPECT_FALSE(IsLinkText(2, "LINK_EXPECTED_IN: 0d+00:00:01, SN=1\r\n"));
}

// The acknowledgement is "ACK" as a word of its own in a status line.
TEST(TunnelStatus, WholeTokens) {
  const struct {
    const char* line;
    bool ack;
  } cases[] = {{"ACK", true},           {"ACK+TLA", true},  {"OK ACK 3000", true}, {"ack", false},
               {"NACK", false},         {"ACKED", false},   {"BACKUP", false},     {"", false},
               {"NACK ACK", true},      {"xACK", false},    {"ACK1", false},       {"\xe9" "ACK", true}};
  // A letter or digit next to it breaks the token, while '+', a space or an 8-bit byte does not.
  for (const auto& c : cases) EXPECT_EQ(HasToken(c.line, "ACK"), c.ack) << c.line;
  EXPECT_FALSE(HasToken("ACK", ""));
}

TEST(TunnelStatus, Countdown) {
  // Times are in days, so one second is 1/86400.
  const double s = 1.0 / 86400.0;
  const double expected = 46000.5;  // noon of some day
  struct Case {
    double offsetSeconds;  // now - expected
    const char* text;
  } cases[] = {
      {-90, "LINK_EXPECTED_IN: 0d+00:01:30, SN=A1\r\n"},
      {-89, "LINK_EXPECTED_IN: 0d+00:01:29, SN=A1\r\n"},
      {-1, "LINK_EXPECTED_IN: 0d+00:00:01, SN=A1\r\n"},
      {5, "LINK_EXPECTED_IN: 0d+00:00:01, SN=A1\r\n"},
      {20, "LINK_EXPECTED_IN: 0d+00:00:01, SN=A1\r\n"},
      {21, "LINK_OVERDUE_BY: 0d+00:00:21, SN=A1\r\n"},
      {120, "LINK_OVERDUE_BY: 0d+00:02:00, SN=A1\r\n"},
      {26 * 3600, "LINK_OVERDUE_BY: 1d+02:00:00, SN=A1\r\n"},
      {-(2 * 86400 + 3661), "LINK_EXPECTED_IN: 2d+01:01:01, SN=A1\r\n"},
  };
  // Up to 20 s past the expected time still reads as 1 s to go; from 21 s on it reads as overdue,
  // with days split off, as in 26 h giving 1d+02:00:00.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offsetSeconds);
    EXPECT_EQ(CountdownText(expected + c.offsetSeconds * s, expected, "A1"), QByteArray(c.text));
  }
}
