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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <memory>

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

// The program's own temporaries carry this mark, so that no file of the user
// (a "site.ztc.backup", a "secret.key.Sept24") is ever taken for one.
constexpr char kTempMark[] = ".zavoTerminal-tmp.";
constexpr qsizetype kTempMarkSize = sizeof kTempMark - 1;

// The part of a temporary's name before its six random characters: the
// target's name, cut so that the whole stays within NAME_MAX, and the mark.
QByteArray TemporaryStem(const QByteArray& base) { return base.left(NAME_MAX - kTempMarkSize - 6) + kTempMark; }

// The template for mkstemp of a temporary of target, in its folder.
QByteArray TemporaryTemplate(const QByteArray& target) {
  const qsizetype slash = target.lastIndexOf('/');
  return target.left(slash + 1) + TemporaryStem(target.mid(slash + 1)) + "XXXXXX";
}

QByteArray TemporaryName(const QByteArray& target) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  QByteArray name = TemporaryTemplate(target);
  name.chop(6);
  for (int i = 0; i < 6; ++i) name += kChars[QRandomGenerator::global()->bounded(62)];
  return name;
}

// Exactly a temporary's name: the stem and six letters or digits.
bool IsTemporaryName(const QByteArray& stem, const char* name) {
  const qsizetype n = qsizetype(std::strlen(name));
  if (n != stem.size() + 6 || std::memcmp(name, stem.constData(), size_t(stem.size())) != 0) return false;
  for (qsizetype i = stem.size(); i < n; ++i)
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

QByteArray FolderOf(const QByteArray& target) {
  const qsizetype slash = target.lastIndexOf('/');
  return slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : target.left(slash);
}

// Removes the temporaries of target older than ten minutes, which only a
// killed writer leaves: regular files of this user, named exactly so.
void RemoveStaleTemporaries(const QByteArray& target) {
  const QByteArray stem = TemporaryStem(target.mid(target.lastIndexOf('/') + 1));
  DIR* d = ::opendir(FolderOf(target).constData());
  if (!d) return;
  // A writer that is alive finishes in seconds; a file this old was left by one that was killed.
  const time_t old = ::time(nullptr) - 10 * 60;
  while (dirent* e = ::readdir(d)) {
    if (!IsTemporaryName(stem, e->d_name)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_mtime < old) ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

void RemoveStaleTemporariesOnce(const QByteArray& target) {
  static QMutex mutex;
  static QSet<QByteArray> done;
  {
    QMutexLocker lock(&mutex);
    if (done.contains(target)) return;
    done.insert(target);
  }
  RemoveStaleTemporaries(target);
}

// A file without a name in the target's folder holding data: its
// descriptor; -1 when the file system cannot make one (the caller takes the
// named way), -2 when writing failed (*err).
int WriteUnnamed(const QByteArray& target, const QByteArray& data, mode_t mode, bool sync, int* err) {
  int fd = ::open(FolderOf(target).constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  ::fchmod(fd, mode);
  if (!WriteAll(fd, data, err) || (sync && ::fsync(fd) != 0)) {
    if (*err == 0) *err = errno;
    ::close(fd);
    return -2;
  }
  return fd;
}

// Gives the unnamed file fd the name name; false with errno when it cannot.
bool LinkUnnamed(int fd, const QByteArray& name) {
  const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd);
  return ::linkat(AT_FDCWD, self.constData(), AT_FDCWD, name.constData(), AT_SYMLINK_FOLLOW) == 0;
}

// Gives the complete temporary tmp the target's name; false with errno.
bool PutInPlace(const QByteArray& tmp, const QByteArray& target, bool synced) {
  // Not synced, the names are swapped and the old file removed: renamed
  // over, ext4 would start writing the new file out at once and the old
  // one's last close would wait for it (a millisecond and more for each
  // rewrite of the capture file).
  struct stat st;
  if (!synced && ::lstat(target.constData(), &st) == 0 && S_ISREG(st.st_mode) &&
      ::renameat2(AT_FDCWD, tmp.constData(), AT_FDCWD, target.constData(), RENAME_EXCHANGE) == 0) {
    ::unlink(tmp.constData());  // now the old file
    return true;
  }
  return ::rename(tmp.constData(), target.constData()) == 0;
}

// Replaces target by a file holding data. The new file has no name while it
// is written; it gets a temporary name only to be put in place at once, so a
// killed writer leaves nothing but, in that moment, a complete temporary (the
// new file, or after a swap the old one). Where the file system has no unnamed files the temporary is
// named from the start. Returns the new file's descriptor, or -1 with *err.
int Replace(const QByteArray& target, const QByteArray& data, mode_t mode, bool sync, int* err) {
  int fd = WriteUnnamed(target, data, mode, sync, err);
  if (fd == -2) return -1;
  if (fd >= 0) {
    QByteArray tmp;
    for (int tries = 0; tries < 20; ++tries) {
      tmp = TemporaryName(target);
      if (LinkUnnamed(fd, tmp)) break;
      tmp.clear();
      if (errno != EEXIST) break;
    }
    if (!tmp.isEmpty()) {
      if (PutInPlace(tmp, target, sync)) return fd;
      *err = errno;
      ::unlink(tmp.constData());
      ::close(fd);
      return -1;
    }
    ::close(fd);  // no /proc, or linking refused: the named way still works
  }
  QByteArray tmpl = TemporaryTemplate(target);
  fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  ::fchmod(fd, mode);
  if (!WriteAll(fd, data, err) || (sync && ::fsync(fd) != 0) || !PutInPlace(tmpl, target, sync)) {
    if (*err == 0) *err = errno;
    ::unlink(tmpl.constData());
    ::close(fd);
    return -1;
  }
  return fd;
}

// Where path leads: a link is followed so that the link itself stays.
QByteArray ResolvedTarget(const QString& path) {
  QByteArray target = QFile::encodeName(path);
  char resolved[PATH_MAX];
  if (::realpath(target.constData(), resolved)) target = resolved;
  return target;
}

// An existing file keeps its mode; a new one gets what the umask leaves.
mode_t ModeFor(const QByteArray& target) {
  struct stat st;
  if (::stat(target.constData(), &st) == 0) return st.st_mode & 07777;
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

QString SystemError(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

// A rename needs only the folder's permission, so a file the user made
// read-only would be replaced all the same: an existing target must be one
// this user may write (root may write any). False with errno in *err.
bool MayReplace(const QByteArray& target, int* err) {
  if (::faccessat(AT_FDCWD, target.constData(), W_OK, AT_EACCESS) == 0 || errno == ENOENT) return true;
  *err = errno;
  return false;
}

}  // namespace

bool WriteFileAtomic(const QString& path, const QByteArray& data, bool privateFile, QString* error) {
  // Own code rather than QSaveFile: it commits a truncated file when the
  // final flush fails (for example on a full disk).
  const QByteArray target = ResolvedTarget(path);
  RemoveStaleTemporariesOnce(target);
  int err = 0;
  const int fd = MayReplace(target, &err) ? Replace(target, data, privateFile ? 0600 : ModeFor(target), true, &err) : -1;
  if (fd < 0) {
    if (error) *error = SystemError(err);
    return false;
  }
  ::close(fd);  // written and synced already: the file under the name is whole
  return true;
}

struct FileGroup::Entry {
  QByteArray target;
  QByteArray data;
  mode_t mode = 0;
  int fd = -1;       // the new file while it has no name
  QByteArray tmp;    // its temporary name; after a swap the old file's
  enum { Waiting, Swapped, Created, Replaced } state = Waiting;
};

FileGroup::~FileGroup() {
  for (Entry* e : entries_) {
    if (e->fd >= 0) ::close(e->fd);
    // Only a new file that is not in place; an old one whose swap back
    // failed stays under its temporary name.
    if (!e->tmp.isEmpty() && e->state == Entry::Waiting) ::unlink(e->tmp.constData());
    delete e;
  }
}

bool FileGroup::Add(const QString& path, const QByteArray& data, bool privateFile, QString* error) {
  auto e = std::make_unique<Entry>();
  e->target = ResolvedTarget(path);
  e->data = data;
  RemoveStaleTemporariesOnce(e->target);
  int err = 0;
  auto fail = [&] {
    if (error) *error = SystemError(err);
    return false;
  };
  if (!MayReplace(e->target, &err)) return fail();
  e->mode = privateFile ? 0600 : ModeFor(e->target);
  e->fd = WriteUnnamed(e->target, data, e->mode, true, &err);
  if (e->fd == -2) return fail();
  if (e->fd < 0) {
    // No unnamed files here: a named temporary from the start.
    QByteArray tmpl = TemporaryTemplate(e->target);
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) {
      err = errno;
      return fail();
    }
    const bool written = ::fchmod(fd, e->mode) == 0 && WriteAll(fd, data, &err) && ::fsync(fd) == 0;
    if (!written && err == 0) err = errno;
    ::close(fd);
    if (!written) {
      ::unlink(tmpl.constData());
      return fail();
    }
    e->tmp = tmpl;
  }
  entries_.append(e.release());
  return true;
}

qsizetype FileGroup::Commit(QString* error) {
  // Each new file gets a temporary name and is put in place; an existing
  // target is swapped with it, so that the old file stays under the
  // temporary name until all are in place.
  auto place = [](Entry* e, int* err) {
    if (e->tmp.isEmpty()) {
      for (int tries = 0; tries < 20 && e->tmp.isEmpty(); ++tries) {
        QByteArray tmp = TemporaryName(e->target);
        if (LinkUnnamed(e->fd, tmp)) {
          e->tmp = tmp;
        } else if (errno != EEXIST) {
          break;
        }
      }
      if (e->tmp.isEmpty()) {
        // No /proc, or linking refused: a named copy of the data.
        QByteArray tmpl = TemporaryTemplate(e->target);
        const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
        if (fd < 0) {
          *err = errno;
          return false;
        }
        const bool written = ::fchmod(fd, e->mode) == 0 && WriteAll(fd, e->data, err) && ::fsync(fd) == 0;
        if (!written && *err == 0) *err = errno;
        ::close(fd);
        if (!written) {
          ::unlink(tmpl.constData());
          return false;
        }
        e->tmp = tmpl;
      }
    }
    struct stat st;
    const bool exists = ::lstat(e->target.constData(), &st) == 0;
    // Only a regular file is swapped: anything else in the way (a folder)
    // must make the rename fail, not be moved aside.
    if (!exists || S_ISREG(st.st_mode)) {
      const unsigned flags = exists ? RENAME_EXCHANGE : RENAME_NOREPLACE;
      if (::renameat2(AT_FDCWD, e->tmp.constData(), AT_FDCWD, e->target.constData(), flags) == 0) {
        e->state = exists ? Entry::Swapped : Entry::Created;
        return true;
      }
      if (errno != EINVAL && errno != ENOSYS) {
        *err = errno;
        return false;
      }
    }
    // A file system that cannot swap names: replaced as one file would be,
    // without a way back.
    if (::rename(e->tmp.constData(), e->target.constData()) != 0) {
      *err = errno;
      return false;
    }
    e->state = Entry::Replaced;
    return true;
  };
  for (qsizetype i = 0; i < entries_.size(); ++i) {
    int err = 0;
    if (place(entries_[i], &err)) continue;
    if (error) *error = SystemError(err);
    for (qsizetype j = i - 1; j >= 0; --j) {
      Entry* e = entries_[j];
      if (e->state == Entry::Swapped &&
          ::renameat2(AT_FDCWD, e->tmp.constData(), AT_FDCWD, e->target.constData(), RENAME_EXCHANGE) == 0) {
        e->state = Entry::Waiting;  // the temporary holds the new file again
      } else if (e->state == Entry::Created && ::unlink(e->target.constData()) == 0) {
        e->state = Entry::Waiting;
        e->tmp.clear();  // made by this group and gone again
      }
    }
    return i;
  }
  for (Entry* e : entries_) {
    if (e->state == Entry::Swapped) ::unlink(e->tmp.constData());  // the old file
    e->state = Entry::Replaced;
  }
  return -1;
}

int ReplaceFileKeepOpen(const QString& path, const QByteArray& data, QString* error) {
  const QByteArray target = ResolvedTarget(path);
  RemoveStaleTemporariesOnce(target);
  int err = 0;
  const int fd = MayReplace(target, &err) ? Replace(target, data, ModeFor(target), false, &err) : -1;
  if (fd < 0) *error = SystemError(err);
  return fd;
}

int CreateFileWhole(const QString& path, const QByteArray& data, mode_t mode, int* err) {
  const QByteArray target = QFile::encodeName(path);
  *err = 0;
  RemoveStaleTemporariesOnce(target);
  // linkat, like link, never replaces a name: of two creators one wins.
  int fd = WriteUnnamed(target, data, mode, true, err);
  if (fd == -2) return -1;
  if (fd >= 0) {
    const bool linked = LinkUnnamed(fd, target);
    const int linkErr = errno;
    ::close(fd);
    if (linked) return 1;
    if (linkErr == EEXIST) return 0;
    if (linkErr != ENOENT) {  // ENOENT: no /proc; the named way below
      *err = linkErr;
      return -1;
    }
  }
  QByteArray tmp = TemporaryTemplate(target);
  fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  bool written = ::fchmod(fd, mode) == 0 && WriteAll(fd, data, err) && ::fsync(fd) == 0;
  if (!written && *err == 0) *err = errno;
  ::close(fd);
  int result = -1;
  if (written) {
    if (::link(tmp.constData(), target.constData()) == 0) {
      result = 1;
    } else if (errno == EEXIST) {
      result = 0;
    } else {
      *err = errno;
    }
  }
  ::unlink(tmp.constData());
  return result;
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
