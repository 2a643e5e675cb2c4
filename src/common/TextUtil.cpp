#include "common/TextUtil.h"

#include <QFile>

#include <cerrno>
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
  QByteArray tmpl = target + ".XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return fail(errno);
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
  ::fchmod(fd, mode);
  const char* p = data.constData();
  qsizetype left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, size_t(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(tmpl.constData());
      return fail(err);
    }
    p += n;
    left -= n;
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.constData());
    return fail(err);
  }
  if (::rename(tmpl.constData(), target.constData()) != 0) {
    int err = errno;
    ::unlink(tmpl.constData());
    return fail(err);
  }
  return true;
}

}  // namespace ztText
