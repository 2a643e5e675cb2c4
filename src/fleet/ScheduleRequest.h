#pragma once
#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTimeZone>

#include <functional>

// The plain pieces of a scheduled remote connection: the server kinds, the
// saved-server value, the previews, the request and record texts, the keys
// and the conversion of the scheduled wall time to UTC.
namespace ztSchedule {

// Code bits of a server kind.
enum : int { kTcp = 0x100, kFtp = 0x200, kHttp = 0x400, kMqtt = 0x800, kTls = 0x10, kActive = 0x01 };

struct ServerKind {
  const char* text;  // item text, also the saved-server key
  int code;
};
// The nine kinds in list order.
const QList<ServerKind>& Kinds();
// Index of the kind with code, 0 ("tcp://") when none matches.
int KindIndexOf(int code);
// Station list section of a kind.
QByteArray StationSection(int code);

// Saved-server value: "user@address;root;cert;key".
struct SavedServer {
  QString user, address;
  QStringList certificates;  // up to three entries
};
SavedServer SplitSaved(const QByteArray& value);
QByteArray JoinSaved(const QString& user, const QString& address, const QStringList& certificates);

// Address captions for a kind: URLLab and SyntaxLab.
QString AddressCaption(int code);
QString SyntaxCaption(int code);
// The preview under the address (empty for TCP).
QString Preview(int code, const QString& serialNumber, const QString& address);

// A serial number as the decimal digits it is made of, without leading
// zeros, when it is a whole number of at least 100000; else empty.
QByteArray CanonicalSerialNumber(const QString& typed);

// Eight upper-case hexadecimal digits from the system's random source.
QByteArray RandomHex8();
// A 32-bit value as eight upper-case hexadecimal digits.
QByteArray Hex8(quint32 value);

// Request KEY: MD5 of S/N, password, SID, CHL. Record KEY: MD5 of CHL, SID,
// password, S/N. Both as 32 upper-case hexadecimal digits.
QByteArray RequestKey(const QByteArray& sn, const QByteArray& password, const QByteArray& sid, const QByteArray& chl);
QByteArray RecordKey(const QByteArray& sn, const QByteArray& password, const QByteArray& sid, const QByteArray& chl);

// Scheduled times are wall readings: a date and a time as the operator reads
// them, held as Qt::UTC so that no local-time rule touches them (a
// reading in the spring gap stays as typed and orders as read).
QDateTime Wall(const QDate& date, const QTime& time);
// The reading of the wall clock in zone at an instant.
QDateTime WallAt(const QDateTime& instant, const QTimeZone& zone);
// The wall time (its date and time only) in zone as UTC: shifted by the
// zone's standard offset, then corrected by the daylight-saving difference
// found at that instant. A time in the spring gap comes out an hour early;
// one in the autumn overlap as its standard-time occurrence. The request,
// the check against now and the countdown all use this one conversion.
QDateTime LocalToUtc(const QDateTime& wall, const QTimeZone& zone);
// The entry panel's default: the first whole hour of the wall clock whose
// instant lies after now, with its own date.
QDateTime NextFullHour(const QDateTime& now, const QTimeZone& zone);
// "yyyyMMddhhmmss" of a date-time's wall reading, C locale.
QByteArray Stamp(const QDateTime& dt);
// "hh:mm:ss d-MMM yyyy" with English month names.
QString ListTime(const QDateTime& dt);

// "&HOST=%s&PORT=%d&UTC=%s&SID=%s&CHL=%s&KEY=%s"
QByteArray RequestText(const QByteArray& host, int port, const QByteArray& utc, const QByteArray& sid,
                       const QByteArray& chl, const QByteArray& key);
// What the Schedule button's request is made of.
struct RequestInput {
  QDateTime when;  // the scheduled wall reading
  QTimeZone zone;  // the zone it is read in
  QString serialNumber, password;  // as typed
  QByteArray tunnelHost;
  int tunnelPort = 0;
  int seqNr = 1;  // the MQTT packet identifier used last
};
// The request and the pieces the scheduled record is made of later.
struct Request {
  QByteArray sn;        // canonical serial number
  QByteArray sid, chl;  // random, eight hexadecimal digits each
  QByteArray password;  // 8-bit, blanks around it dropped
  QByteArray utc;       // the scheduled time in UTC, "yyyyMMddhhmmss"
  QByteArray key;       // the request KEY
  QByteArray text;      // RequestText
  int nextSeqNr = 1;    // the packet identifier of an MQTT delivery (127 wraps to 1)
};
// A source of 32-bit random values; the first makes the SID, the second the CHL.
using RandomSource = std::function<quint32()>;
// The system's random source.
RandomSource SystemRandom();
Request AssembleRequest(const RequestInput& in, const RandomSource& random = SystemRandom());

// "SERVER=%s&TCPPORT=%d&TIME=%s&SID=%s&TOKEN=%s&KEY=%s&REMARKS=\"...\""
QByteArray RecordText(const QByteArray& host, int port, const QByteArray& time, const QByteArray& sid,
                      const QByteArray& token, const QByteArray& key, const QByteArray& remarks);

// A value that cannot go into a record field without changing the record
// (a double quote ends the remarks early; "&", "=" or a control byte would
// start a new field in the unquoted ones). Empty when usable.
QString FieldProblem(const QByteArray& value, bool quoted);

// The check of the entry panel before a request goes out.
enum class Refusal { None, PastTime, SerialNumber, Address, Kind, Remarks };
struct Entry {
  QDateTime when;        // scheduled wall reading
  QString serialNumber;  // as typed
  QString address;
  int kindIndex = -1;
  QString remarks;
};
// The first problem; confirmation comes between PastTime and the rest.
Refusal CheckTime(const Entry& e, const QDateTime& now, const QTimeZone& zone);
Refusal CheckFields(const Entry& e);

}  // namespace ztSchedule
