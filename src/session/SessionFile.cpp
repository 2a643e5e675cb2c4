#include "session/SessionFile.h"

#include "common/Paths.h"
#include "session/SessionDriverFactory.h"

#include <QFile>
#include <QFileInfo>

QString ztSessionFile::SideFile(const QString& fileName, const char* ext) {
  if (fileName.isEmpty()) return QString();
  QFileInfo fi(fileName);
  QString base = fi.completeSuffix().isEmpty() ? fileName : fileName.left(fileName.size() - fi.suffix().size() - 1);
  return base + QLatin1String(ext);
}

QString ztSessionFile::CaptionOf(const QString& fileName) {
  QString name = QFileInfo(fileName).fileName();
  if (name.endsWith(QLatin1String(".ZTC"), Qt::CaseSensitive)) name.chop(4);
  return name;
}

ztSessionFile::ztSessionFile(ztSessionHost& host, ztSession* session, std::function<void()> renamed, bool emulated,
                             bool secureTunnel)
    : host_(host), session_(session), renamed_(std::move(renamed)), emulated_(emulated), secureTunnel_(secureTunnel) {}

void ztSessionFile::New(const ztSessionSettings& settings) {
  settings_ = settings;
  modified_ = true;
  if (secureTunnel_)
    caption_ = QStringLiteral("Secure tunnel [S/N: %1]").arg(QString::fromLatin1(settings_.Value("SN")));
  else
    // The new window is one of the main window's children already.
    caption_ = QStringLiteral("New configuration [%1]").arg(host_.ChildCount() + 1);
}

void ztSessionFile::Open(const QString& fileName) {
  fileName_ = fileName;
  if (!emulated_ && QFileInfo::exists(fileName_)) settings_.Load(fileName_);
  if (!emulated_) {
    QByteArray type = settings_.Value("TYPE");
    bool dialog = false, ok = true;
    if (type.compare("TCP", Qt::CaseInsensitive) == 0 && settings_.Has("SN")) {
      // The password is never stored, so it must be typed.
      dialog = true;
      ok = host_.EditTcpSettings(settings_);
    } else if (type.compare("BLE", Qt::CaseInsensitive) == 0) {
      dialog = true;
      ok = host_.EditBleSettings(settings_);
    }
    if (dialog) {
      cancelled_ = !ok;
      modified_ = !cancelled_;
    }
  }
  caption_ = CaptionOf(fileName_);
}

void ztSessionFile::WriteLastConnection() {
  // An emulated logger's list is empty; it must not wipe the last real connection.
  if (emulated_) return;
  QString error;
  if (!settings_.Save(ztPaths::LastConnectionFile(), &error, true)) host_.ShowError(session_, error);
}

bool ztSessionFile::Save(ztDriver* driver) {
  if (fileName_.isEmpty()) return SaveAs(driver);
  QString error;
  if (emulated_) {
    if (!driver || !ztSaveEmulatedConfiguration(*driver, fileName_, &error)) {
      host_.ShowError(session_, error.isEmpty() ? QStringLiteral("Nothing to save") : error);
      return false;
    }
  } else {
    if (!settings_.Save(fileName_, &error)) {
      host_.ShowError(session_, error);
      return false;
    }
    WriteLastConnection();
    host_.SaveWorkingPath();
  }
  modified_ = false;
  return true;
}

bool ztSessionFile::SaveAs(ztDriver* driver) {
  QString name = host_.AskSaveFileName(emulated_, fileName_);
  if (name.isEmpty()) return false;
  if (!emulated_ && !fileName_.isEmpty()) {
    for (const char* ext : {".cap", ".jpg"}) {
      QString from = SideFile(fileName_, ext), to = SideFile(name, ext);
      if (QFileInfo(from).absoluteFilePath() == QFileInfo(to).absoluteFilePath()) continue;
      if (!QFileInfo::exists(from)) continue;
      QFile::remove(to);
      QFile::copy(from, to);
    }
  }
  fileName_ = name;
  caption_ = CaptionOf(fileName_);
  renamed_();
  return Save(driver);
}

bool ztSessionFile::CanClose(ztDriver* driver) {
  if (cancelled_ || secureTunnel_ || !modified_) return true;
  ztSessionHost::Answer a =
      host_.Ask(session_, QStringLiteral("Configuration not saved yet, do you want to save it?"));
  if (a == ztSessionHost::Cancel) return false;
  if (a == ztSessionHost::No) return true;
  // The session stays open when Save As was cancelled or the save failed,
  // so nothing is lost.
  return Save(driver);
}
