#include "common/TextUtil.h"

#include <QFile>
#include <QMutex>
#include <QRandomGenerator>
#include <QSet>

#include <cctype>
#include <cerrno>
#include <ctime>
#include <dirent.h>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

namespace ztText {

QList<QByteArray> SplitLines(const QByteArray& data) {
  QList<QByteArray> lines;
  qsizetype start = 0, i = 0, n = data.size();
  while (i < n) {
    char c = data[i];
    if (c == '\r' || c == '\n') {
      lines.append(data.mid(start, i - start));
      if (c == '\r' && i + 1 < n && data[i + 1] == '\n') ++i;
      start = ++i;
    } else {
      ++i;
    }
  }
  if (start < n) lines.append(data.mid(start));
  return lines;
}

bool SameName(const QByteArray& a, const QByteArray& b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

int ToInt(const QByteArray& text, int def) {
  const char* b = text.constData();
  const char* e = b + text.size();
  if (b != e && *b == '+') ++b;
  int v = 0;
  auto r = std::from_chars(b, e, v);
  if (r.ec != std::errc() || r.ptr != e || b == e) return def;
  return v;
}

static constexpr char16_t kHigh[32] = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};

char16_t Win1252ToUnicode(unsigned char c) {
  if (c >= 0x80 && c < 0xA0) {
    // Undefined bytes keep their C1 code so nothing is lost on a round trip.
    return kHigh[c - 0x80] == 0xFFFD ? char16_t(c) : kHigh[c - 0x80];
  }
  return char16_t(c);
}

QString FromWin1252(const QByteArray& bytes) {
  QString s(bytes.size(), Qt::Uninitialized);
  QChar* d = s.data();
  for (qsizetype i = 0; i < bytes.size(); ++i) d[i] = QChar(Win1252ToUnicode(uchar(bytes[i])));
  return s;
}

QByteArray ToWin1252(const QString& text) {
  QByteArray out(text.size(), Qt::Uninitialized);
  for (qsizetype i = 0; i < text.size(); ++i) {
    char16_t u = text[i].unicode();
    char c = '?';
    if (u < 0x80 || (u >= 0xA0 && u <= 0xFF)) {
      c = char(u);
    } else if (u >= 0x80 && u < 0xA0) {
      if (kHigh[u - 0x80] == 0xFFFD) c = char(u);
    } else {
      for (int k = 0; k < 32; ++k) {
        if (kHigh[k] == u) {
          c = char(0x80 + k);
          break;
        }
      }
    }
    out[i] = c;
  }
  return out;
}

bool WriteAll(int fd, const QByteArray& data, int* err) {
  const char* p = data.constData();
  qsizetype left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, size_t(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *err = n < 0 ? errno : EIO;
      return false;
    }
    p += n;
    left -= n;
  }
  return true;
}

namespace {

QByteArray TemporaryName(const QByteArray& target) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  QByteArray name = target + '.';
  for (int i = 0; i < 6; ++i) name += kChars[QRandomGenerator::global()->bounded(62)];
  return name;
}

// The name of a temporary of base: base, '.', six letters or digits.
bool IsTemporaryName(const QByteArray& base, const char* name) {
  const qsizetype n = qsizetype(std::strlen(name));
  if (n != base.size() + 7 || std::memcmp(name, base.constData(), size_t(base.size())) != 0 || name[base.size()] != '.')
    return false;
  for (qsizetype i = base.size() + 1; i < n; ++i)
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

void RemoveStaleTemporariesOnce(const QByteArray& target) {
  static QMutex mutex;
  static QSet<QByteArray> done;
  {
    QMutexLocker lock(&mutex);
    if (done.contains(target)) return;
    done.insert(target);
  }
  RemoveStaleTemporaries(QFile::decodeName(target));
}

// Writes data to a file without a name in the target's folder, then gives it
// a temporary name only to rename it at once. -1 when the file system cannot
// do that (the caller takes the named way), else 1 or 0 with *err.
int WriteAnonymous(const QByteArray& target, const QByteArray& data, mode_t mode, int* err) {
  const qsizetype slash = target.lastIndexOf('/');
  const QByteArray dir = slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : target.left(slash);
  int fd = ::open(dir.constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  ::fchmod(fd, mode);
  if (!WriteAll(fd, data, err) || ::fsync(fd) != 0) {
    if (*err == 0) *err = errno;
    ::close(fd);
    return 0;
  }
  const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd);
  QByteArray tmp;
  for (int tries = 0; tries < 20; ++tries) {
    tmp = TemporaryName(target);
    if (::linkat(AT_FDCWD, self.constData(), AT_FDCWD, tmp.constData(), AT_SYMLINK_FOLLOW) == 0) break;
    tmp.clear();
    if (errno != EEXIST) break;
  }
  if (tmp.isEmpty()) {
    ::close(fd);
    return -1;  // no /proc, or linking refused: the named way still works
  }
  if (::close(fd) != 0 || ::rename(tmp.constData(), target.constData()) != 0) {
    *err = errno;
    ::unlink(tmp.constData());
    return 0;
  }
  return 1;
}

}  // namespace

void RemoveStaleTemporaries(const QString& path) {
  const QByteArray target = QFile::encodeName(path);
  const qsizetype slash = target.lastIndexOf('/');
  const QByteArray dir = slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : target.left(slash);
  const QByteArray base = target.mid(slash + 1);
  DIR* d = ::opendir(dir.constData());
  if (!d) return;
  // A writer that is alive finishes in seconds; a file this old was left by one that was killed.
  const time_t old = ::time(nullptr) - 10 * 60;
  while (dirent* e = ::readdir(d)) {
    if (!IsTemporaryName(base, e->d_name)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_mtime < old) ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

bool WriteFileAtomic(const QString& path, const QByteArray& data, bool privateFile, QString* error) {
  // Own code rather than QSaveFile: it commits a truncated file when the
  // final flush fails (for example on a full disk).
  auto fail = [&](int err) {
    if (error) *error = QString::fromLocal8Bit(std::strerror(err));
    return false;
  };
  QByteArray target = QFile::encodeName(path);
  // Follow a link so that the link itself stays.
  char resolved[PATH_MAX];
  if (::realpath(target.constData(), resolved)) target = resolved;
  RemoveStaleTemporariesOnce(target);
  mode_t mode = 0600;
  if (!privateFile) {
    struct stat st;
    if (::stat(target.constData(), &st) == 0) {
      mode = st.st_mode & 07777;
    } else {
      mode_t mask = ::umask(0);
      ::umask(mask);
      mode = 0666 & ~mask;
    }
  }
  int err = 0;
  const int anonymous = WriteAnonymous(target, data, mode, &err);
  if (anonymous == 1) return true;
  if (anonymous == 0) return fail(err);
  QByteArray tmpl = target + ".XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return fail(errno);
  ::fchmod(fd, mode);
  if (!WriteAll(fd, data, &err)) {
    ::close(fd);
    ::unlink(tmpl.constData());
    return fail(err);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    err = errno;
    ::unlink(tmpl.constData());
    return fail(err);
  }
  if (::rename(tmpl.constData(), target.constData()) != 0) {
    err = errno;
    ::unlink(tmpl.constData());
    return fail(err);
  }
  return true;
}

int ReadRegularFile(const QString& path, qint64 maxBytes, QByteArray* data, QString* why) {
  data->clear();
  auto refuse = [&](const QString& text) {
    if (why) *why = text;
    return -1;
  };
  // Non-blocking, so that opening a FIFO returns at once.
  int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : refuse(QString::fromLocal8Bit(std::strerror(errno)));
  struct stat st {};
  QString text;
  if (::fstat(fd, &st) != 0) {
    text = QString::fromLocal8Bit(std::strerror(errno));
  } else if (!S_ISREG(st.st_mode)) {
    text = QStringLiteral("it is not a regular file");
  } else if (st.st_size > maxBytes) {
    text = QStringLiteral("it is larger than %1 bytes").arg(maxBytes);
  } else {
    data->reserve(qsizetype(st.st_size));
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        text = QString::fromLocal8Bit(std::strerror(errno));
        break;
      }
      if (n == 0) break;
      data->append(buf, n);
      // It may grow while being read.
      if (data->size() > maxBytes) {
        text = QStringLiteral("it is larger than %1 bytes").arg(maxBytes);
        break;
      }
    }
  }
  ::close(fd);
  if (text.isEmpty()) return 1;
  data->clear();
  return refuse(text);
}

}  // namespace ztText
