/*
 * Builds the login line a tunnel server expects, either plain or answering a challenge, and reads
 * its status replies. CheckLoginFields vets the fields that go into either kind of line.
 * ChallengeResponse supplies the hashed password that the challenged line carries. IsRefusal,
 * IsLinkText and HasToken judge the server's status text. StatusReader::Take cuts incoming bytes
 * into status lines and stops once a link is reported, leaving the following bytes to its caller.
 */
#include "drivers/TunnelLink.h"

#include "common/Version.h"
#include "common/Md5.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace ztTunnel {

namespace {

QByteArray Num(long long v) { return QByteArray::number(v); }  // C locale digits

// A value that goes into the line: no separators, quotes or control bytes.
bool SafeValue(const QByteArray& v, bool allowSeparators) {
  for (char ch : v) {
    auto c = uint8_t(ch);
    // Bytes from 0x80 up pass, because they are compared as unsigned, so UTF-8 text is accepted.
    if (c < 0x20 || c == 0x7F || c == '"') return false;
    if (!allowSeparators && (c == '&' || c == '=')) return false;
  }
  return true;
}

}  // namespace

// The challenge is appended with no separator, so the password "ab" with challenge "c" gives the
// same digest as "a" with "bc".
QByteArray ChallengeResponse(const QByteArray& password, const QByteArray& challenge) {
  return Md5Hex(password + challenge);
}

// In secure-tunnel mode the user and password go out as SID and TOKEN, without MODULE, INT, SIZE
// or the suffix.
QByteArray PlainLoginLine(const LoginFields& f) {
  if (f.command == kCmdSecureTunnel)
    return "SN=" + f.serialNumber + "&NAME=" + f.name + "&CMD=" + Num(f.command) + "&SID=\"" + f.user +
           "\"&TOKEN=\"" + f.password + "\"\r\n";
  return QByteArray("MODULE=") + kBrandWord + "&INT=3600&SN=" + f.serialNumber + "&NAME=" + f.name +
         "&CMD=" + Num(f.command) + "&SIZE=" + Num(f.size) + "&USR=\"" + f.user + "\"&PSW=\"" + f.password +
         "\"" + f.suffix + "\r\n";
}

// Only the hex digest stands in for the password, which is why CheckLoginFields skips the password
// check when the login is not plain. AES is 128 when encryption is required, otherwise 0.
QByteArray ChallengedLoginLine(const LoginFields& f, const QByteArray& challenge, bool encryptionRequired) {
  QByteArray response = ChallengeResponse(f.password, challenge);
  if (f.command == kCmdSecureTunnel)
    return "SN=" + f.serialNumber + "&NAME=" + f.name + "&CMD=" + Num(f.command) + "&SID=" + f.user +
           "&TOKEN=" + response + "\r\n";
  return QByteArray("MODULE=") + kBrandWord + "&INT=3600&SN=" + f.serialNumber + "&NAME=" + f.name +
         "&CMD=" + Num(f.command) + "&SIZE=" + Num(f.size) + "&USR=\"" + f.user + "\"&PSW=\"" + response +
         "\"&AES=" + Num(encryptionRequired ? 128 : 0) + f.suffix + "\r\n";
}

// Returns an empty array when every field passes. Otherwise it returns the message for the first
// failure, checked in the order serial number, name, user, password, suffix.
QByteArray CheckLoginFields(const LoginFields& f, bool plain) {
  static const char* kRule = " must not contain &, =, \" or control characters";
  if (!SafeValue(f.serialNumber, false)) return QByteArray("The logger serial number") + kRule;
  if (!SafeValue(f.name, false)) return QByteArray("The login name") + kRule;
  const bool tunnel = f.command == kCmdSecureTunnel;
  if (!SafeValue(f.user, false)) return QByteArray(tunnel ? "The session identifier" : "The user name") + kRule;
  // The password enters the line only in a plain login, between quotes.
  if (plain && !SafeValue(f.password, true))
    return QByteArray(tunnel ? "The access token" : "The password") + " must not contain \" or control characters";
  for (char ch : f.suffix)
    if (ch == '\r' || ch == '\n') return "The login suffix must not contain line breaks";
  return {};
}

// A match counts only if no letter or digit touches it on either side. "NACK" is found in "ERR
// NACK," but not in "XNACK1". The search resumes one byte past each try, so overlapping
// occurrences are also checked.
bool HasToken(const QByteArray& line, const QByteArray& token) {
  if (token.isEmpty()) return false;
  auto word = [](char ch) {
    auto c = uint8_t(ch);
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  };
  for (qsizetype at = line.indexOf(token); at >= 0; at = line.indexOf(token, at + 1)) {
    const qsizetype end = at + token.size();
    if ((at == 0 || !word(line[at - 1])) && (end == line.size() || !word(line[end]))) return true;
  }
  return false;
}

bool IsRefusal(const QByteArray& line) { return line.startsWith("ERROR") || HasToken(line, "NACK"); }

bool IsLinkText(int command, const QByteArray& status) {
  // A refusal is no link, whatever it holds ("NACK" holds "ACK").
  if (IsRefusal(status)) return false;
  // For a request any non-refusal text holding "ACK" is enough; other commands need "ACK+TLE" or
  // "LINK_ESTABLISHED".
  if (command == kCmdRequest) return status.contains("ACK");
  return status.contains("ACK+TLE") || status.contains("LINK_ESTABLISHED");
}

QByteArray CountdownText(double nowDays, double expectedDays, const QByteArray& serialNumber) {
  // Whole milliseconds, so that boundaries such as "20 s late" do not hinge
  // on the rounding of day fractions.
  double diff = (nowDays - expectedDays) * 86400000.0;
  if (!std::isfinite(diff)) diff = 0;
  diff = std::clamp(diff, -1e15, 1e15);  // beyond any real schedule; keeps the integer maths defined
  const long long d = std::llround(diff);
  const bool overdue = d > 20000;
  // Up to 20 s late, and anything later than 1 s early, shows as expected in 1 s. For example, 30
  // s late gives d=30000, overdue, and "0d+00:00:30". The days come from d truncated toward zero,
  // and the clock from t modulo one day.
  const long long t = overdue ? std::llabs(d) : (d >= -1000 ? 1000 : std::llabs(d));
  const long long days = std::llabs(d / 86400000);
  const long long secs = (t % 86400000) / 1000;
  char hms[32];
  std::snprintf(hms, sizeof hms, "%02lld:%02lld:%02lld", secs / 3600, (secs / 60) % 60, secs % 60);
  return QByteArray(overdue ? "LINK_OVERDUE_BY: " : "LINK_EXPECTED_IN: ") + Num(days) + "d+" + hms +
         ", SN=" + serialNumber + "\r\n";
}

StatusReader::Event StatusReader::Take(const uint8_t* data, int count, int* used, QByteArray& status) {
  int i = 0;
  Event ev = kNone;
  // Stops after one event, so *used tells the caller where the rest of the bytes begin. Once
  // stopped, later calls consume nothing.
  while (i < count && !stopped_ && ev == kNone) {
    uint8_t c = data[i++];
    // A carriage return with an empty line is ignored, which covers the CR of a CRLF pair and
    // blank lines. Other control bytes are dropped.
    if (c == '\r' && !line_.isEmpty()) {
      status = line_;
      line_.clear();
      ev = kLine;
      if (command_ == kCmdLink && IsLinkText(command_, status)) stopped_ = true;
    } else if (command_ == kCmdSecureTunnel && c == kSubByte) {
      status = "LINK_ESTABLISHED";
      ev = kSub;
      stopped_ = true;
    } else if (c >= 0x20) {
      // A status line is at most a few dozen bytes; a server that never ends
      // its line must not grow it without bound.
      if (line_.size() < 4096) line_.append(char(c));
    }
  }
  *used = i;
  return ev;
}

}  // namespace ztTunnel
