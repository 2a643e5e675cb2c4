/*
 * Checks the inputs of an upload before it starts and builds the names, topics and confirmation
 * text the upload uses. Small checks return an empty string when a value is usable, or a phrase
 * that callers append after the value's name. StationProblems runs those checks over the whole
 * logger list. CheckStart combines everything in a fixed order and stops at the first problem,
 * returning its kind, the row it concerns and a message. On success it returns the rows and
 * serials to send and the confirmation list.
 */
#include "fleet/UploadRules.h"

#include "common/TextUtil.h"
#include "session/StationList.h"

#include <QFileInfo>
#include <QHostAddress>
#include <QSet>

namespace ztUpload {

// The match ignores case. For example, model "ab" and file "AbLoggerFWv2.bin" become
// "ABLOGGERFWV2.BIN", which starts with "ABLOGGERFWV" and ends with ".BIN", so the result is true.
bool IsFirmwareFileForModel(const QString& fileName, const QString& model) {
  const QString upper = fileName.toUpper();
  return upper.startsWith(model.toUpper() + "LOGGERFWV") && upper.endsWith(".BIN");
}

// The serial becomes one level of the MQTT topic and part of the FTP file name. That is why
// slashes and the MQTT wildcards + and # are refused along with control characters. Tests run in
// order, so an empty serial only reports "is empty".
QString SerialNumberProblem(const QString& sn) {
  if (sn.isEmpty()) return QStringLiteral("is empty");
  if (sn.trimmed() != sn) return QStringLiteral("has blanks around it");
  for (QChar c : sn) {
    if (c.unicode() < 0x20 || c.unicode() == 0x7F) return QStringLiteral("holds a control character");
    if (c == '/' || c == '\\' || c == '+' || c == '#') return QStringLiteral("holds \"%1\"").arg(c);
  }
  if (sn == "." || sn == "..") return QStringLiteral("is not a name");
  return {};
}

// Only empty names and control characters are refused; blanks and any other printable characters
// pass.
bool FileNameUsable(const QString& fileName) {
  if (fileName.isEmpty()) return false;
  for (QChar c : fileName) {
    if (c.unicode() < 0x20 || c.unicode() == 0x7F) return false;
  }
  return true;
}

QString HostProblem(const QString& host) {
  if (host.isEmpty()) return QStringLiteral("is empty");
  QHostAddress ip;
  if (host.contains(':')) {
    // Only an IPv6 address has colons; brackets and ports are not for here.
    // QHostAddress forgives blanks around it, the login line would not.
    for (QChar c : host) {
      const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
      if (!ok) return QStringLiteral("is not a valid host name or address");
    }
    if (ip.setAddress(host) && ip.protocol() == QAbstractSocket::IPv6Protocol) return {};
    return QStringLiteral("is not a valid host name or address");
  }
  QString name = host;
  // A single trailing dot is dropped, so "a.b." is checked as "a.b".
  if (name.endsWith('.')) name.chop(1);
  // The whole name is limited to 253 characters and each label to 63. Labels may not be empty or
  // begin or end with '-'. Underscores are accepted.
  if (name.isEmpty() || name.size() > 253) return QStringLiteral("is not a valid host name or address");
  for (const QString& label : name.split('.')) {
    if (label.isEmpty() || label.size() > 63 || label.startsWith('-') || label.endsWith('-'))
      return QStringLiteral("is not a valid host name or address");
    for (QChar c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return QStringLiteral("is not a valid host name or address");
    }
  }
  return {};
}

// An empty value passes. &, = and " are reported by name; other control characters are reported
// only after line breaks have been checked.
QString LoginValueProblem(const QString& value) {
  for (QChar c : value) {
    if (c == '&' || c == '=' || c == '"') return QStringLiteral("must not contain \"%1\"").arg(c);
    if (c == '\r' || c == '\n') return QStringLiteral("must not contain a line break");
    if (c.unicode() < 0x20 || c.unicode() == 0x7F) return QStringLiteral("must not contain control characters");
  }
  return {};
}

// For serial "123" in firmware mode, the result is kBrand followed by "_123.bin".
QString FtpRemoteName(const QString& sn, bool firmware) {
  return QStringLiteral("%1_%2.%3").arg(kBrand, sn, firmware ? "bin" : "cfg");
}

QByteArray MqttTopic(const QString& sn, bool firmware) {
  return QStringLiteral("%1/%2/%3").arg(kBrand, sn, firmware ? "fw/set" : "cfg/bin/set").toUtf8();
}

// The serial arrives as bytes and is decoded as Windows-1252 before it is put into the topic.
QByteArray MqttRequestTopic(const QByteArray& sn) {
  return QStringLiteral("%1/%2/tlr").arg(kBrand, ztText::FromWin1252(sn)).toUtf8();
}

// Serials are separated by blanks, with CRLF after every tenth. The list stops at kConfirmShown
// entries, or when the next entry would pass kConfirmChars, but the first serial is always taken.
// Anything left out is counted in a closing "… and N more" line.
QString ConfirmationList(const QStringList& serials) {
  QString text;
  int i = 0;
  for (; i < serials.size(); ++i) {
    const QString entry = serials[i] + ((i + 1) % 10 == 0 ? "\r\n" : " ");
    if (i >= kConfirmShown || (i > 0 && text.size() + entry.size() > kConfirmChars)) break;
    text += entry;
  }
  if (i < serials.size()) {
    if (!text.endsWith('\n')) text += "\r\n";
    text += QStringLiteral("\u2026 and %1 more").arg(serials.size() - i);
  }
  return text;
}

QString ConfirmationQuestion(bool publish, const QString& file, const QString& list) {
  const QString question =
      !publish ? QStringLiteral("Really want to upload %1\r\nTransferring a wrong file might cause data loggers to mal "
                                "function!\r\n\nSelected data loggers:\r\n%2")
               : QStringLiteral("Really want to publish %1\r\nPublishing a wrong file might cause data loggers to mal "
                                "function!\r\n\nSelected data loggers:\r\n%2");
  return question.arg(file, list);
}

// For TCP, blanks around the serial are tolerated by the first check. The login check still sees
// the untrimmed text.
QString StationSerialProblem(const QString& sn, bool tcp) {
  // A TCP upload sends the serial number without blanks around it.
  QString why = SerialNumberProblem(tcp ? sn.trimmed() : sn);
  if (why.isEmpty()) why = ztStationList::KeyProblem(sn.trimmed());
  if (why.isEmpty() && tcp) why = LoginValueProblem(sn);
  return why;
}

// Empty serials are skipped. Duplicates are found by FoldedKey, so the first row with a key is
// clean and later ones are flagged. A row with an invalid serial never enters the seen set.
QList<RowProblem> StationProblems(const QList<Row>& rows, bool tcp) {
  QList<RowProblem> out;
  QSet<QByteArray> seen;
  for (int r = 0; r < rows.size(); ++r) {
    const QString& sn = rows[r].serialNumber;
    if (sn.isEmpty()) continue;
    const QString why = StationSerialProblem(sn, tcp);
    if (!why.isEmpty()) {
      out.append({r, false, QStringLiteral("Logger S/N \"%1\" %2").arg(sn, why)});
      continue;
    }
    const QByteArray key = ztStationList::FoldedKey(sn);
    if (seen.contains(key)) {
      out.append({r, true, QStringLiteral("Logger S/N %1 is in the list more than once").arg(sn)});
      continue;
    }
    seen.insert(key);
  }
  return out;
}

StartCheck CheckStart(const StartInput& in) {
  StartCheck out;
  // fail returns out as it stands, so runRows and runSerials may already be partly filled when a
  // problem is found.
  auto fail = [&](StartProblem p, int row = -1, const QString& message = QString()) {
    out.problem = p;
    out.row = row;
    out.message = message;
    return out;
  };
  if (in.file.isEmpty() || !in.fileExists) return fail(StartProblem::NoFile);
  const QString fileName = QFileInfo(in.file).fileName();
  if (!FileNameUsable(fileName)) return fail(StartProblem::BadFileName);
  if (in.tcp) {
    const QString why = LoginValueProblem(fileName);
    if (!why.isEmpty())
      return fail(StartProblem::BadFileName, -1, QStringLiteral("The file name %1 %2").arg(fileName, why));
  }
  // Only selected rows with a serial are sent. In firmware mode, the first row whose model does
  // not match the file stops the check with that row.
  for (int r = 0; r < in.rows.size(); ++r) {
    const Row& row = in.rows[r];
    if (!row.selected || row.serialNumber.isEmpty()) continue;
    if (in.firmware && !IsFirmwareFileForModel(fileName, row.model)) {
      return fail(StartProblem::ModelMismatch, r,
                  QStringLiteral("Firmware file %1 does not match with model of logger %2").arg(fileName, row.serialNumber));
    }
    out.runRows.append(r);
    out.runSerials.append(row.serialNumber);
  }
  // Every row counts, not only the selected ones: the run's start saves the
  // whole list, and a row the settings file cannot hold would be lost.
  const QList<RowProblem> problems = StationProblems(in.rows, in.tcp);
  if (!problems.isEmpty()) {
    const RowProblem& p = problems.first();
    return fail(p.duplicate ? StartProblem::DuplicateSerial : StartProblem::BadSerial, p.row, p.message);
  }
  // An empty selection is reported only after the whole list has passed its checks.
  if (out.runRows.isEmpty()) return fail(StartProblem::NoLoggers);
  if (in.host.isEmpty()) return fail(StartProblem::NoHost);
  if (in.user.isEmpty()) return fail(StartProblem::NoUser);
  if (in.password.isEmpty()) return fail(StartProblem::NoPassword);
  // Host syntax and login characters are checked only for TCP; the other kinds just require
  // non-empty values.
  if (in.tcp) {
    QString why = HostProblem(in.host);
    if (!why.isEmpty())
      return fail(StartProblem::BadHost, -1, QStringLiteral("The server address \"%1\" %2").arg(in.host, why));
    why = LoginValueProblem(in.user);
    if (!why.isEmpty()) return fail(StartProblem::BadUser, -1, QStringLiteral("The user name %1").arg(why));
    why = LoginValueProblem(in.password);
    if (!why.isEmpty()) return fail(StartProblem::BadPassword, -1, QStringLiteral("The password %1").arg(why));
  }
  out.confirmList = ConfirmationList(out.runSerials);
  return out;
}

}  // namespace ztUpload
