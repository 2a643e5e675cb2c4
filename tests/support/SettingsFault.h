#pragma once
// Makes saving the settings file fail while it lives, in a way that holds for
// root too: the settings folder lies under a plain file, or the settings file
// is a folder (which is neither read nor written over). Made after a window
// has read its settings; ending it puts everything back.
#include "common/Paths.h"
#include "support/Peer.h"

#include <QDir>
#include <QFile>

namespace ztTest {

class SettingsFault {
 public:
  enum Kind { FolderUnderAFile, FileIsAFolder };

  // scratch: a folder of the test's own, outside the settings folder.
  SettingsFault(Kind kind, const QString& scratch) : kind_(kind), env_(qgetenv("ZAVOTERMINAL_CONFIG_DIR")) {
    if (kind == FolderUnderAFile) {
      const QString blocker = scratch + "/not-a-folder";
      ok_ = WriteFile(blocker, "x");
      qputenv("ZAVOTERMINAL_CONFIG_DIR", QFile::encodeName(blocker + "/cfg"));
    } else {
      file_ = ztPaths::SettingsFile();
      aside_ = scratch + "/settings-aside.ini";
      QFile::remove(aside_);
      ok_ = (!QFile::exists(file_) || QFile::rename(file_, aside_)) && QDir().mkdir(file_);
    }
  }
  ~SettingsFault() { End(); }
  SettingsFault(const SettingsFault&) = delete;
  SettingsFault& operator=(const SettingsFault&) = delete;

  bool Made() const { return ok_; }
  static const char* Name(Kind kind) { return kind == FolderUnderAFile ? "folder under a file" : "file is a folder"; }

  void End() {
    if (ended_) return;
    ended_ = true;
    if (kind_ == FolderUnderAFile) {
      qputenv("ZAVOTERMINAL_CONFIG_DIR", env_);
    } else {
      QDir().rmdir(file_);
      if (QFile::exists(aside_)) QFile::rename(aside_, file_);
    }
  }

 private:
  Kind kind_;
  QByteArray env_;
  QString file_, aside_;
  bool ok_ = false;
  bool ended_ = false;
};

}  // namespace ztTest
