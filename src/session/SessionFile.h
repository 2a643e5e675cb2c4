#pragma once
#include "common/SessionSettings.h"
#include "common/TextUtil.h"
#include "session/SessionHost.h"

#include <QString>
#include <QList>

#include <functional>

class ztDriver;

// The file a session is kept in: its settings, name and caption, whether they
// changed since the last save, save and save as (with the side files that go
// along), the question before closing, and the last-connection file.
class ztSessionFile {
 public:
  // session names the session to the host's question; renamed is told when
  // Save As gave the file a new name (once the file is written).
  ztSessionFile(ztSessionHost& host, ztSession* session, std::function<void()> renamed, bool emulated,
                bool secureTunnel);

  // A new session's settings, not saved yet.
  void New(const ztSessionSettings& settings);
  // A connection file (or an emulated logger's configuration file, which its
  // driver reads). A TCP link or BLE file asks for its dialog first.
  void Open(const QString& fileName);

  // False when nothing was saved (cancelled dialog or a write error, shown
  // naming the file); the session then keeps its name and modified flag. An
  // emulated logger's configuration is saved from its driver. Save As copies
  // the side files with the connection file: all are written whole before
  // any is put in place.
  bool Save(ztDriver* driver);
  bool SaveAs(ztDriver* driver);
  // The close rule: asks about unsaved changes; false keeps the session.
  bool CanClose(ztDriver* driver);
  // The same question asked ahead of closing (Exit asks every window before
  // it closes any): a No is kept, so the close itself asks no more, until
  // AskAgain() (closing was called off at another window's question).
  bool AskBeforeClose(ztDriver* driver);
  void AskAgain() { closeUnsaved_ = false; }
  void WriteLastConnection();

  ztSessionSettings& Settings() { return settings_; }
  const ztSessionSettings& Settings() const { return settings_; }
  const QString& FileName() const { return fileName_; }
  const QString& Caption() const { return caption_; }
  QString CaptureFile() const { return SideFile(fileName_, ".cap"); }
  bool Modified() const { return modified_; }
  void SetModified(bool m) { modified_ = m; }
  // The user said no to a connection dialog: nothing to save or ask.
  bool Cancelled() const { return cancelled_; }
  void Cancel() { cancelled_ = true; }

  // The caption a file name gives: without folder, and without ".ZTC" when
  // the extension is exactly that.
  static QString CaptionOf(const QString& fileName);
  // fileName with its extension replaced by ext (".cap", ".jpg").
  static QString SideFile(const QString& fileName, const char* ext);
  // A side file larger than this is not copied by Save As.
  static constexpr qint64 kMaxSideFileBytes = 64LL * 1024 * 1024;

 private:
  struct SideCopy {
    QString from, to;
  };
  static QString CopyError(const SideCopy& c, const QString& why);
  // With sideFiles, the connection file is put in place together with them
  // (copies: what each of them is, for the message when it fails).
  bool SaveTo(ztDriver* driver, const QString& name, ztText::FileGroup* sideFiles = nullptr,
              const QList<SideCopy>& copies = {});
  // Reads the session's side files and adds their copies for to; false after
  // telling what failed.
  bool AddSideFiles(const QString& to, ztText::FileGroup* files, QList<SideCopy>* added);
  enum class CloseAnswer { Keep, Close, CloseUnsaved };
  CloseAnswer AskToClose(ztDriver* driver);
  // Writes the last-connection file; the message when it failed.
  QString KeepLastConnection();

  ztSessionHost& host_;
  ztSession* session_;
  std::function<void()> renamed_;
  const bool emulated_;
  const bool secureTunnel_;
  ztSessionSettings settings_;
  QString fileName_;
  QString caption_;
  bool modified_ = false;
  bool cancelled_ = false;
  bool closeUnsaved_ = false;  // No to saving, asked ahead of closing
};
