#include "session/SessionFile.h"

#include "common/Paths.h"
#include "common/TextUtil.h"
#include "session/SessionDriverFactory.h"

#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QStringList>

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

QString ztSessionFile::KeepLastConnection() {
  // An emulated logger's list is empty; it must not wipe the last real connection.
  if (emulated_) return QString();
  const QString path = ztPaths::LastConnectionFile();
  QString error;
  if (settings_.Save(path, &error, true)) return QString();
  return QStringLiteral("Cannot write the last-connection file \"%1\": %2").arg(path, error);
}

void ztSessionFile::WriteLastConnection() {
  const QString error = KeepLastConnection();
  if (!error.isEmpty()) host_.ShowError(session_, error);
}

QString ztSessionFile::CopyError(const SideCopy& c, const QString& why) {
  return QStringLiteral("Cannot copy \"%1\" to \"%2\": %3").arg(c.from, c.to, why);
}

bool ztSessionFile::AddSideFiles(const QString& to, ztText::FileGroup* files, QList<SideCopy>* added) {
  // Both read first, so that a source that cannot be read stops the copy
  // before anything is written.
  struct Copy : SideCopy {
    QByteArray data;
  };
  QList<Copy> copies;
  auto fail = [&](const SideCopy& c, const QString& why) {
    host_.ShowError(session_, CopyError(c, why));
    return false;
  };
  for (const char* ext : {".cap", ".jpg"}) {
    Copy c{{SideFile(fileName_, ext), SideFile(to, ext)}, {}};
    if (QFileInfo(c.from).absoluteFilePath() == QFileInfo(c.to).absoluteFilePath()) continue;
    QString why;
    const int read = ztText::ReadRegularFile(c.from, kMaxSideFileBytes, &c.data, &why);
    // A target side file stays when this session has none: it may be a
    // file of the user's that only shares the name, and the overwrite
    // question named the connection file alone.
    if (read == 0) continue;
    if (read < 0) return fail(c, why);
    copies.append(c);
  }
  // Each copy is written whole but not put in place yet.
  for (const Copy& c : copies) {
    QString why;
    if (!files->Add(c.to, c.data, false, &why)) return fail(c, why);
    added->append(c);
  }
  return true;
}

bool ztSessionFile::SaveTo(ztDriver* driver, const QString& name, ztText::FileGroup* sideFiles,
                          const QList<SideCopy>& copies) {
  QString error;
  if (emulated_) {
    if (!driver) {
      host_.ShowError(session_, QStringLiteral("Nothing to save"));
      return false;
    }
    if (!ztSaveEmulatedConfiguration(*driver, name, &error)) {
      host_.ShowError(session_, QStringLiteral("Cannot write the configuration file \"%1\": %2").arg(name, error));
      return false;
    }
  } else if (!sideFiles) {
    if (!settings_.Save(name, &error)) {
      host_.ShowError(session_, QStringLiteral("Cannot write the connection file \"%1\": %2").arg(name, error));
      return false;
    }
  } else {
    // The connection file goes last, together with its side files.
    qsizetype failed = sideFiles->Add(name, settings_.FileText(), false, &error) ? sideFiles->Commit(&error)
                                                                                 : copies.size();
    if (failed >= 0) {
      host_.ShowError(session_, failed < copies.size()
                                    ? CopyError(copies[failed], error)
                                    : QStringLiteral("Cannot write the connection file \"%1\": %2").arg(name, error));
      return false;
    }
  }
  // Only a file that was written gives the session its name.
  if (name != fileName_) {
    fileName_ = name;
    caption_ = CaptionOf(fileName_);
    renamed_();
  }
  modified_ = false;
  if (!emulated_) {
    // The connection file is saved; what follows is told in one message.
    QStringList failed;
    const QString last = KeepLastConnection();
    if (!last.isEmpty()) failed << last;
    QString why;
    if (!host_.SaveWorkingPath(&why)) failed << QStringLiteral("The working folder could not be saved: %1").arg(why);
    // A blank line apart: each names a long path that wraps.
    if (!failed.isEmpty()) host_.ShowError(session_, failed.join(QStringLiteral("\n\n")));
  }
  return true;
}

bool ztSessionFile::Save(ztDriver* driver) {
  if (fileName_.isEmpty()) return SaveAs(driver);
  return SaveTo(driver, fileName_);
}

bool ztSessionFile::SaveAs(ztDriver* driver) {
  QString name = host_.AskSaveFileName(emulated_, fileName_);
  if (name.isEmpty()) return false;
  if (emulated_ || fileName_.isEmpty()) return SaveTo(driver, name);
  // Every new file is written whole before any is put in place, the side
  // files first: a failure leaves the target's files and the session as
  // they were.
  ztText::FileGroup files;
  QList<SideCopy> copies;
  if (!AddSideFiles(name, &files, &copies)) return false;
  return SaveTo(driver, name, &files, copies);
}

ztSessionFile::CloseAnswer ztSessionFile::AskToClose(ztDriver* driver) {
  if (cancelled_ || secureTunnel_ || !modified_ || closeUnsaved_) return CloseAnswer::Close;
  ztSessionHost::Answer a =
      host_.Ask(session_, QStringLiteral("Configuration not saved yet, do you want to save it?"));
  if (a == ztSessionHost::Cancel) return CloseAnswer::Keep;
  if (a == ztSessionHost::No) return CloseAnswer::CloseUnsaved;
  // The session stays open when Save As was cancelled or the save failed,
  // so nothing is lost.
  return Save(driver) ? CloseAnswer::Close : CloseAnswer::Keep;
}

bool ztSessionFile::CanClose(ztDriver* driver) { return AskToClose(driver) != CloseAnswer::Keep; }

bool ztSessionFile::AskBeforeClose(ztDriver* driver) {
  const CloseAnswer a = AskToClose(driver);
  if (a == CloseAnswer::CloseUnsaved) closeUnsaved_ = true;
  return a != CloseAnswer::Keep;
}
