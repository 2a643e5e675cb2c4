#pragma once
// While one lives, this process cannot make a file larger than the limit:
// writes beyond it fail with EFBIG, as they would on a full disk, and root
// is held by it too (a folder's permissions are not).
#include <QByteArray>
#include <QFile>
#include <QString>

#include <csignal>
#include <sys/resource.h>

namespace ztTest {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit small = saved_;
    small.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &small);
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved_); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
};

// Makes path an INI file of about bytes (text after a section of its own
// stays), so that under a smaller FileSizeLimit no writer can rewrite it.
inline bool PadIniFile(const QString& path, qsizetype bytes, const QByteArray& text = QByteArray()) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return false;
  const QByteArray all = "[PAD]\r\nX=" + QByteArray(bytes, 'x') + "\r\n" + text;
  return f.write(all) == all.size();
}

}  // namespace ztTest
