#pragma once
#include <QByteArray>

#include <cstdint>

// Client side of the tunnel link protocol: login lines, the challenge
// response, the status lines the server sends and the secure-tunnel
// countdown texts. Plain functions so they can be tested without a socket.
namespace ztTunnel {

inline constexpr int kCmdLink = 2;
inline constexpr int kCmdConfigUpload = 7;
inline constexpr int kCmdFirmwareUpload = 8;
inline constexpr int kCmdRequest = 16;
inline constexpr int kCmdSecureTunnel = 17;

inline constexpr uint8_t kSubByte = 0x1A;

struct LoginFields {
  QByteArray serialNumber;
  QByteArray name;      // LoginName
  QByteArray user;      // session identifier for command 17
  QByteArray password;  // access token for command 17
  int command = kCmdLink;
  int size = 0;
  QByteArray suffix;  // appended as it is (the request text of command 16)
};

// MD5 of the password followed by the challenge, 32 upper-case hex digits.
QByteArray ChallengeResponse(const QByteArray& password, const QByteArray& challenge);

// The login sent when no challenge came in time.
QByteArray PlainLoginLine(const LoginFields& f);
// The login answering a challenge; the password itself is not in it.
QByteArray ChallengedLoginLine(const LoginFields& f, const QByteArray& challenge, bool encryptionRequired);

// Values are written into the line without escaping, so a value holding a
// field separator, a quote or a control byte would change the line's meaning.
// Returns an error text naming the field, or empty when the login may go out.
// plain: the password/token travels in the line too (quoted).
QByteArray CheckLoginFields(const LoginFields& f, bool plain);

// Whether token stands in line as a whole word: delimited by the line's ends
// or by characters that are neither letters nor digits ("ACK+TLA" holds the
// token ACK, "NACK" and "ACKED" do not).
bool HasToken(const QByteArray& line, const QByteArray& token);

// Whether a server line turns the client away: it begins with "ERROR" or
// holds the word "NACK".
bool IsRefusal(const QByteArray& line);

// Whether a status line tells that the link stands, for the given command;
// a refusal never does.
bool IsLinkText(int command, const QByteArray& status);

// Secure-tunnel countdown text; times are date-time values in days.
QByteArray CountdownText(double nowDays, double expectedDays, const QByteArray& serialNumber);

// Assembles server bytes into status lines (ended by CR; LF and other
// control bytes dropped). Stops taking bytes right after what brings the
// link up -- the SUB byte of a secure tunnel, or the link line of a command-2
// link -- since whatever follows in the same read belongs to the logger.
class StatusReader {
 public:
  explicit StatusReader(int command) : command_(command) {}

  enum Event { kNone, kLine, kSub };
  // Consumes bytes from data[0..count) until an event or the end; *used says
  // how many were taken. kLine sets status to the completed line.
  Event Take(const uint8_t* data, int count, int* used, QByteArray& status);

  // After this nothing more is status text.
  bool Stopped() const { return stopped_; }
  const QByteArray& Partial() const { return line_; }
  void Reset() {
    line_.clear();
    stopped_ = false;
  }

 private:
  int command_;
  QByteArray line_;
  bool stopped_ = false;
};

}  // namespace ztTunnel
