/*
 * Holds the plain pieces of a scheduled connection: the static table of server kinds, the
 * saved-server value, the entry panel's captions and preview, and the keys and texts of a request.
 * AssembleRequest ties them together: it canonicalises the serial number, makes the SID and CHL
 * from two random values, converts the wall time with LocalToUtc and Stamp, then builds RequestKey
 * and RequestText. CheckTime and CheckFields test an entry before that happens. No state is shared
 * except the kind table, which is built once.
 */
#include "fleet/ScheduleRequest.h"

#include "common/Md5.h"
#include "common/TextSplit.h"
#include "common/TextUtil.h"

#include <QLocale>
#include <QRandomGenerator>

namespace ztSchedule {

const QList<ServerKind>& Kinds() {
  // A function-local static, so the table is built on first use and KindIndexOf can call Kinds()
  // on every step of its loop.
  static const QList<ServerKind> kinds = {
      {"tcp://", 256},           {"mqtt://", 2048},          {"mqtts://", 2064},
      {"http://", 1024},         {"https://", 1040},         {"(Passive) ftp://", 512},
      {"(Passive) ftps://", 528}, {"(Active) ftp://", 513},  {"(Active) ftps://", 529},
  };
  return kinds;
}

int KindIndexOf(int code) {
  for (int i = 0; i < Kinds().size(); ++i)
    if (Kinds()[i].code == code) return i;
  return 0;
}

QByteArray StationSection(int code) {
  // The bits are tested FTP first, then HTTP, then MQTT. The TLS and active bits do not change the
  // section: 529 (0x211) gives "FTP_STATIONS".
  if (code & kFtp) return "FTP_STATIONS";
  if (code & kHttp) return "HTTP_STATIONS";
  if (code & kMqtt) return "MQTT_STATIONS";
  return "TCP_STATIONS";
}

SavedServer SplitSaved(const QByteArray& value) {
  SavedServer s;
  QList<QByteArray> fields;
  // Fields split on ';', and '"' is passed as the quote character.
  SplitFields(value, ";", "\"", fields);
  if (fields.isEmpty()) return s;
  const QByteArray first = fields[0];
  // The last '@' is the split point, so a user name may itself contain '@'. Without any '@', the
  // whole field is the address and the user stays empty.
  const int at = first.lastIndexOf('@');
  if (at < 0) {
    s.address = QString::fromUtf8(first);
  } else {
    s.user = QString::fromUtf8(first.left(at));
    s.address = QString::fromUtf8(first.mid(at + 1));
  }
  // Only fields two to four are read as certificates; any later field is dropped.
  for (int i = 1; i < fields.size() && i <= 3; ++i) s.certificates << QString::fromUtf8(fields[i]);
  return s;
}

QByteArray JoinSaved(const QString& user, const QString& address, const QStringList& certificates) {
  // Always writes '@' and exactly three certificate fields. User "u", address " h " and no
  // certificates give "u@h;;;".
  QByteArray v = user.toUtf8() + "@" + address.trimmed().toUtf8();
  for (int i = 0; i < 3; ++i) v += ";" + certificates.value(i).toUtf8();
  return v;
}

QString AddressCaption(int code) {
  const QString head = QStringLiteral("Server address and optionally ");
  if (code & kFtp) return head + "TCP port and directories";
  if (code & kHttp) return head + "TCP port and path";
  return head + "TCP port";
}

QString SyntaxCaption(int code) {
  if (code & kFtp) return QStringLiteral("host[:port][/directories]");
  if (code & kHttp) return QStringLiteral("host[:port][/path]");
  return QStringLiteral("host[:port]");
}

QString Preview(int code, const QString& serialNumber, const QString& address) {
  const QString sn = serialNumber.isEmpty() ? QStringLiteral("99999999") : serialNumber;
  QString addr = address.isEmpty() ? QStringLiteral("1.0.0.127") : address;
  if (code & kFtp) {
    if (!addr.endsWith('/')) addr += '/';
    return QStringLiteral("PUT= ftp%1://%2%3_%4.tlr").arg((code & kTls) ? "s" : "", addr, "ZAVO", sn);
  }
  if (code & kHttp)
    return QStringLiteral("POST= %1%2, Content-Type: text/x.tlr, X-DeviceSN: %3")
        .arg(QString::fromLatin1(Kinds()[KindIndexOf(code)].text), addr, sn);
  if (code & kMqtt) return QStringLiteral("MQTT Topic=%1/%2/tlr").arg("ZAVO", sn);
  return QString();
}

QByteArray CanonicalSerialNumber(const QString& typed) {
  const QByteArray t = typed.trimmed().toLatin1();
  // More than ten characters is refused, which keeps the value inside qulonglong.
  if (t.isEmpty() || t.size() > 10) return {};
  for (char c : t)
    if (c < '0' || c > '9') return {};
  // The numeric round trip drops leading zeros: " 0012345678 " gives "12345678". "099999" gives
  // 99999, which is below the limit, so the result is empty.
  const qulonglong n = t.toULongLong();
  if (n < 100000) return {};
  return QByteArray::number(n);
}

// QByteArray::number writes lower-case hex, hence toUpper. 0xABC becomes "00000ABC".
QByteArray Hex8(quint32 value) { return QByteArray::number(value, 16).toUpper().rightJustified(8, '0'); }

QByteArray RandomHex8() { return Hex8(QRandomGenerator::system()->generate()); }

RandomSource SystemRandom() {
  return [] { return QRandomGenerator::system()->generate(); };
}

Request AssembleRequest(const RequestInput& in, const RandomSource& random) {
  Request r;
  r.sn = CanonicalSerialNumber(in.serialNumber);
  // random() is called twice in a fixed order, SID first, so a fixed source in a test gives a
  // known SID and CHL.
  r.sid = Hex8(random());
  r.chl = Hex8(random());
  r.password = ztText::ToWin1252(in.password.trimmed());
  r.utc = Stamp(LocalToUtc(in.when, in.zone));
  r.key = RequestKey(r.sn, r.password, r.sid, r.chl);
  r.text = RequestText(in.tunnelHost, in.tunnelPort, r.utc, r.sid, r.chl, r.key);
  // The sequence number runs 1 to 127 and wraps: 5 gives 6, and 127 gives 1.
  r.nextSeqNr = in.seqNr >= 127 ? 1 : in.seqNr + 1;
  return r;
}

QByteArray RequestKey(const QByteArray& sn, const QByteArray& password, const QByteArray& sid, const QByteArray& chl) {
  return Md5Hex(sn + password + sid + chl);
}

QByteArray RecordKey(const QByteArray& sn, const QByteArray& password, const QByteArray& sid, const QByteArray& chl) {
  return Md5Hex(chl + sid + password + sn);
}

QDateTime Wall(const QDate& date, const QTime& time) { return QDateTime(date, time, Qt::UTC); }

QDateTime WallAt(const QDateTime& instant, const QTimeZone& zone) {
  // Without a usable zone the wall clock is read as UTC, as LocalToUtc does.
  const QDateTime at = zone.isValid() ? instant.toTimeZone(zone) : instant.toUTC();
  return Wall(at.date(), at.time());
}

QDateTime LocalToUtc(const QDateTime& wall, const QTimeZone& zone) {
  // Seconds of the wall reading as if it were UTC.
  const qint64 local = QDateTime(wall.date(), wall.time(), Qt::UTC).toSecsSinceEpoch();
  if (!zone.isValid()) return QDateTime::fromSecsSinceEpoch(local, Qt::UTC);
  const qint64 a = local - zone.standardTimeOffset(QDateTime::fromSecsSinceEpoch(local, Qt::UTC));
  const QDateTime at = QDateTime::fromSecsSinceEpoch(a, Qt::UTC);
  const qint64 back = a + zone.offsetFromUtc(at);
  return QDateTime::fromSecsSinceEpoch(a + (local - back), Qt::UTC);
}

QDateTime NextFullHour(const QDateTime& now, const QTimeZone& zone) {
  const QDateTime w = WallAt(now, zone);
  QDateTime hour = Wall(w.date(), QTime(w.time().hour(), 0));
  // Usually one step; a daylight-saving change can take one more either way.
  for (int i = 0; i < 4 && LocalToUtc(hour, zone) <= now; ++i) hour = hour.addSecs(3600);
  return hour;
}

QByteArray Stamp(const QDateTime& dt) {
  // Rebuilding the value from its date and time prints the fields as held, with no zone
  // conversion.
  return QLocale::c().toString(QDateTime(dt.date(), dt.time(), Qt::UTC), "yyyyMMddhhmmss").toLatin1();
}

QString ListTime(const QDateTime& dt) { return QLocale::c().toString(dt, "hh:mm:ss d-MMM yyyy"); }

QByteArray RequestText(const QByteArray& host, int port, const QByteArray& utc, const QByteArray& sid,
                       const QByteArray& chl, const QByteArray& key) {
  return "&HOST=" + host + "&PORT=" + QByteArray::number(port) + "&UTC=" + utc + "&SID=" + sid + "&CHL=" + chl +
         "&KEY=" + key;
}

QByteArray RecordText(const QByteArray& host, int port, const QByteArray& time, const QByteArray& sid,
                      const QByteArray& token, const QByteArray& key, const QByteArray& remarks) {
  return "SERVER=" + host + "&TCPPORT=" + QByteArray::number(port) + "&TIME=" + time + "&SID=" + sid +
         "&TOKEN=" + token + "&KEY=" + key + "&REMARKS=\"" + remarks + "\"";
}

QString FieldProblem(const QByteArray& value, bool quoted) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    // Each byte is checked in order: control bytes first, then the quote, then '&' and '=' only
    // for unquoted fields. UTF-8 bytes from 0x80 up pass.
    if (u < 0x20 || u == 0x7F) return QStringLiteral("holds a control character");
    if (c == '"') return QStringLiteral("holds a double quotation mark");
    if (!quoted && (c == '&' || c == '=')) return QStringLiteral("holds \"&\" or \"=\"");
  }
  return QString();
}

Refusal CheckTime(const Entry& e, const QDateTime& now, const QTimeZone& zone) {
  // An invalid date or time counts as past, and so does an instant less than 60 seconds after now.
  if (!e.when.date().isValid() || !e.when.time().isValid() || LocalToUtc(e.when, zone) < now.addSecs(60))
    return Refusal::PastTime;
  return Refusal::None;
}

Refusal CheckFields(const Entry& e) {
  if (CanonicalSerialNumber(e.serialNumber).isEmpty()) return Refusal::SerialNumber;
  // An address of fewer than four characters after trimming is refused.
  if (e.address.trimmed().size() < 4) return Refusal::Address;
  if (e.kindIndex < 0 || e.kindIndex >= Kinds().size()) return Refusal::Kind;
  if (!FieldProblem(e.remarks.trimmed().toUtf8(), true).isEmpty()) return Refusal::Remarks;
  return Refusal::None;
}

}  // namespace ztSchedule
