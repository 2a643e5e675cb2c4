#include "session/History.h"

#include "common/TextUtil.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
QString SystemError(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

bool WriteAll(int fd, const QByteArray& data, QString* error) {
  int err = 0;
  if (ztText::WriteAll(fd, data, &err)) return true;
  *error = SystemError(err);
  return false;
}

// "hh:mm:ss.zzz" without going through a format string for every line.
QByteArray TimeText(const QTime& t) {
  char b[12];
  auto two = [](char* d, int v) {
    d[0] = char('0' + v / 10);
    d[1] = char('0' + v % 10);
  };
  two(b, t.hour());
  b[2] = ':';
  two(b + 3, t.minute());
  b[5] = ':';
  two(b + 6, t.second());
  b[8] = '.';
  int ms = t.msec();
  b[9] = char('0' + ms / 100);
  two(b + 10, ms % 100);
  return QByteArray(b, sizeof b);
}

bool HasLineBreak(const QByteArray& e) { return e.contains('\r') || e.contains('\n'); }
}  // namespace

void ztHistory::SetCaptureFile(const QString& path) {
  if (path != capture_) CloseCapture();
  capture_ = path;
}

void ztHistory::CloseCapture() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool ztHistory::LoadCapture() {
  if (capture_.isEmpty()) return false;
  QFile f(capture_);
  // Never wait on a FIFO or read a device where a file is expected.
  struct stat st;
  if (::stat(QFile::encodeName(capture_).constData(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (!f.open(QIODevice::ReadOnly)) return false;
  QByteArray data;
  if (f.size() > kMaxLoadBytes) {
    // Only the end of an overgrown file: from the first line start in the last part.
    f.seek(f.size() - kMaxLoadBytes);
    data = f.read(kMaxLoadBytes);
    qsizetype nl = data.indexOf('\n'), cr = data.indexOf('\r');
    qsizetype cut = nl < 0 ? cr : (cr < 0 ? nl : std::min(nl, cr));
    data = cut < 0 ? QByteArray() : data.mid(cut + 1);
    if (data.startsWith('\n')) data.remove(0, 1);
  } else {
    data = f.readAll();
  }
  page_ = ztText::SplitLines(data);
  return true;
}

void ztHistory::Add(const QByteArray& line, bool timestamps, const QDateTime& now) {
  if (!timestamps) {
    queue_.append(line);
    return;
  }
  if (!lastTime_.isValid() || lastTime_.date() < now.date())
    queue_.append("\r\n" + now.toString(QStringLiteral("yyyy-MM-dd")).toLatin1());
  lastTime_ = now;
  queue_.append(TimeText(now.time()) + '\t' + line);
}

QByteArray ztHistory::CaptureText(const QByteArray& entry) {
  if (!HasLineBreak(entry)) return entry + '\r';
  QByteArray t = entry;
  t.replace("\r\n", "\n");
  t.replace("\n", "\r\n");
  t += '\r';
  return t;
}

QList<QByteArray> ztHistory::EntryLines(const QByteArray& entry) {
  if (!HasLineBreak(entry)) return {entry};
  return ztText::SplitLines(CaptureText(entry));
}

bool ztHistory::StillNamed() const {
  struct stat named, open;
  if (::stat(QFile::encodeName(capture_).constData(), &named) != 0 || ::fstat(fd_, &open) != 0) return false;
  return named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

bool ztHistory::OpenForAppend(QString* error) {
  // Non-blocking, so that a FIFO in the file's place cannot hold the window.
  // Read too, for its last byte; a file the user may only write is appended to all the same.
  const QByteArray name = QFile::encodeName(capture_);
  const int flags = O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK;
  int fd = ::open(name.constData(), O_RDWR | flags, 0666);
  if (fd < 0 && errno == EACCES) fd = ::open(name.constData(), O_WRONLY | flags, 0666);
  if (fd < 0) {
    *error = SystemError(errno);
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    *error = QStringLiteral("not a regular file");
    return false;
  }
  ::fcntl(fd, F_SETFL, O_APPEND);
  // A killed writer (or a full disk) may have left part of a line at the
  // end: what follows starts on a line of its own, never joined to it.
  char last = '\r';
  if (st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\r' && last != '\n' &&
      !WriteAll(fd, QByteArray(1, '\r'), error)) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

bool ztHistory::Append(const QByteArray& data, QString* error) {
  // Someone may have removed or replaced the file: follow the name, as a
  // fresh open for every flush would.
  if (fd_ >= 0 && !StillNamed()) CloseCapture();
  if (fd_ < 0 && !OpenForAppend(error)) return false;
  if (WriteAll(fd_, data, error)) return true;
  // Opened again for the next entries, which then start on a new line.
  CloseCapture();
  return false;
}

bool ztHistory::Rewrite(const QByteArray& data, QString* error) {
  // Only what can be appended to is replaced: a FIFO or a folder in the
  // file's place is refused here too.
  if (fd_ >= 0 && !StillNamed()) CloseCapture();
  if (fd_ < 0 && !OpenForAppend(error)) return false;
  // The page goes to a new file renamed over the old one, so a write that
  // stops half-way (a full disk, a killed program) leaves the old file
  // whole. No fsync: the file only mirrors the page and is replaced again
  // soon. The new file stays open for the entries that follow.
  const int fd = ztText::ReplaceFileKeepOpen(capture_, data, error);
  if (fd < 0) return false;
  ::close(fd_);
  ::fcntl(fd, F_SETFL, O_APPEND);
  fd_ = fd;
  return true;
}

ztHistory::FlushResult ztHistory::Flush(bool historyPageShown, bool force) {
  FlushResult r;
  if (queue_.isEmpty()) return r;
  if (historyPageShown && !force && queue_.size() <= kMaxQueued) return r;

  QByteArray fresh;
  for (const QByteArray& e : queue_) {
    fresh += CaptureText(e);
    r.appended += EntryLines(e);
  }
  if (page_.size() > kMaxLines) {
    // The file is rewritten to mirror the page, queued entries included, in
    // one write; then the page drops its oldest lines.
    if (!capture_.isEmpty()) {
      QByteArray whole;
      qsizetype size = fresh.size();
      for (const QByteArray& l : page_) size += l.size() + 2;
      whole.reserve(size);
      for (const QByteArray& l : page_) whole.append(l).append("\r\n");
      whole += fresh;
      if (!Rewrite(whole, &r.captureError)) {
        // The new entries still reach the file if they can.
        QString ignored;
        Append(fresh, &ignored);
      }
    }
    int drop = 0;
    while (page_.size() - drop > kMaxLines) drop += kTrimLines;
    drop = std::min(drop, int(page_.size()));
    page_.erase(page_.begin(), page_.begin() + drop);
    r.removedFront = drop;
  } else if (!capture_.isEmpty()) {
    Append(fresh, &r.captureError);
  }
  page_ += r.appended;
  queue_.clear();
  r.flushed = true;
  return r;
}
