#include "fleet/UploadRules.h"

#include "common/TextUtil.h"

#include <QFileInfo>
#include <QSet>

namespace ztUpload {

bool IsFirmwareFileForModel(const QString& fileName, const QString& model) {
  const QString upper = fileName.toUpper();
  return upper.startsWith(model.toUpper() + "LOGGERFWV") && upper.endsWith(".BIN");
}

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

bool FileNameUsable(const QString& fileName) {
  if (fileName.isEmpty()) return false;
  for (QChar c : fileName) {
    if (c.unicode() < 0x20 || c.unicode() == 0x7F) return false;
  }
  return true;
}

QString FtpRemoteName(const QString& sn, bool firmware) {
  return QStringLiteral("%1_%2.%3").arg(kBrand, sn, firmware ? "bin" : "cfg");
}

QByteArray MqttTopic(const QString& sn, bool firmware) {
  return ztText::ToWin1252(QStringLiteral("%1/%2/%3").arg(kBrand, sn, firmware ? "fw/set" : "cfg/bin/set"));
}

QString ConfirmationList(const QStringList& serials) {
  QString text;
  for (int i = 0; i < serials.size(); ++i) text += serials[i] + ((i + 1) % 10 == 0 ? "\r\n" : " ");
  return text;
}

StartCheck CheckStart(const StartInput& in) {
  StartCheck out;
  auto fail = [&](StartProblem p, int row = -1, const QString& message = QString()) {
    out.problem = p;
    out.row = row;
    out.message = message;
    return out;
  };
  if (in.file.isEmpty() || !in.fileExists) return fail(StartProblem::NoFile);
  const QString fileName = QFileInfo(in.file).fileName();
  if (!FileNameUsable(fileName)) return fail(StartProblem::BadFileName);
  // Two rows of one logger would overwrite each other when saved, and the
  // logger would get the file twice.
  QSet<QString> seen;
  int duplicate = -1;
  for (int r = 0; r < in.rows.size() && duplicate < 0; ++r) {
    const QString& sn = in.rows[r].serialNumber;
    if (sn.isEmpty()) continue;
    if (seen.contains(sn)) duplicate = r;
    seen.insert(sn);
  }
  for (int r = 0; r < in.rows.size(); ++r) {
    const Row& row = in.rows[r];
    if (!row.selected || row.serialNumber.isEmpty()) continue;
    if (in.firmware && !IsFirmwareFileForModel(fileName, row.model)) {
      return fail(StartProblem::ModelMismatch, r,
                  QStringLiteral("Firmware file %1 does not match with model of logger %2").arg(fileName, row.serialNumber));
    }
    const QString why = SerialNumberProblem(row.serialNumber);
    if (!why.isEmpty()) {
      return fail(StartProblem::BadSerial, r, QStringLiteral("Logger S/N \"%1\" %2").arg(row.serialNumber, why));
    }
    out.runRows.append(r);
    out.runSerials.append(row.serialNumber);
  }
  if (duplicate >= 0) {
    return fail(StartProblem::DuplicateSerial, duplicate,
                QStringLiteral("Logger S/N %1 is in the list more than once").arg(in.rows[duplicate].serialNumber));
  }
  if (out.runRows.isEmpty()) return fail(StartProblem::NoLoggers);
  if (in.host.isEmpty()) return fail(StartProblem::NoHost);
  if (in.user.isEmpty()) return fail(StartProblem::NoUser);
  if (in.password.isEmpty()) return fail(StartProblem::NoPassword);
  out.confirmList = ConfirmationList(out.runSerials);
  return out;
}

}  // namespace ztUpload
