/*
 * Opens a path for reading only when it is a regular file within a size limit, and hands back the
 * descriptor. The open itself does not block, so a FIFO with no writer cannot hang it. The type
 * and size checks run on the opened descriptor, and then normal blocking reads are turned back on.
 */
#include "common/RegularFile.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString SizeText(qint64 bytes) {
  // Exact multiples of 1 MiB read as megabytes. For example, 64 MiB gives "64 MB", and 1000 gives
  // "1000 bytes".
  if (bytes >= (1 << 20) && bytes % (1 << 20) == 0) return QStringLiteral("%1 MB").arg(bytes >> 20);
  return QStringLiteral("%1 bytes").arg(bytes);
}

}  // namespace

int ztOpenRegularFile(const QString& path, qint64 maxSize, qint64* size, QString* reason) {
  auto fail = [&](const QString& why) {
    if (reason) *reason = why;
    return -1;
  };
  if (path.isEmpty()) return fail(QStringLiteral("no file name"));
  int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail(QString::fromLocal8Bit(std::strerror(errno)));
  struct stat st {};
  // fstat checks the file that was actually opened, not whatever the path names by now.
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return fail(QString::fromLocal8Bit(std::strerror(err)));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(QStringLiteral("it is not a regular file"));
  }
  // A maxSize of 0 accepts only empty files, and a negative maxSize accepts any size.
  if (maxSize >= 0 && st.st_size > maxSize) {
    ::close(fd);
    return fail(QStringLiteral("it is larger than %1 (%2 bytes)").arg(SizeText(maxSize)).arg(qint64(st.st_size)));
  }
  // Reads from here on may block as usual.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (size) *size = st.st_size;
  return fd;
}
