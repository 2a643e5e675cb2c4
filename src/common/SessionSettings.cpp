/*
 * Keeps a session's settings as raw NAME=VALUE lines, in file order. Lookups scan for the first
 * line whose text before its first "=" matches the name ignoring case, so values may themselves
 * hold "=". Load fills the list from a size-checked regular file through SplitLines, and Save
 * writes FileText, which leaves out the secret names, through an atomic replace. CommaText gives
 * one quoted text for comparing two lists.
 */
#include "common/SessionSettings.h"

#include "common/RegularFile.h"
#include "common/TextUtil.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Returns the first match only, so a later line with the same name is never read or changed here.
int ztSessionSettings::Find(const QByteArray& name) const {
  for (int i = 0; i < lines_.size(); ++i) {
    const QByteArray& l = lines_[i];
    int eq = l.indexOf('=');
    if (eq >= 0 && ztText::SameName(l.left(eq), name)) return i;
  }
  return -1;
}

QByteArray ztSessionSettings::Value(const QByteArray& name) const {
  int i = Find(name);
  if (i < 0) return QByteArray();
  const QByteArray& l = lines_[i];
  // Everything after the first "=", so "HOST=a=b" gives "a=b".
  return l.mid(l.indexOf('=') + 1);
}

int ztSessionSettings::IntValue(const QByteArray& name, int def) const {
  return ztText::ToInt(Value(name), def);
}

void ztSessionSettings::SetValue(const QByteArray& name, const QByteArray& value) {
  int i = Find(name);
  // Removes only the first matching line, so a duplicate further down then becomes the visible
  // value.
  if (value.isEmpty()) {
    if (i >= 0) lines_.removeAt(i);
    return;
  }
  // A line break would split the setting into two lines of the file.
  QByteArray v = value;
  v.replace('\r', ' ').replace('\n', ' ');
  QByteArray line = name + '=' + v;
  // The replaced line takes the spelling of the given name, so the case of the name may change.
  if (i >= 0)
    lines_[i] = line;
  else
    lines_.append(line);
}

QByteArray ztSessionSettings::CommaText() const {
  QByteArray out;
  for (int i = 0; i < lines_.size(); ++i) {
    if (i) out += ',';
    const QByteArray& l = lines_[i];
    // Empty lines, blanks, control bytes, commas and quotes force quoting, with inner quotes
    // doubled: say "hi" becomes "say ""hi""".
    bool quote = l.isEmpty();
    for (char c : l) {
      if (uchar(c) <= ' ' || c == ',' || c == '"') quote = true;
    }
    if (quote) {
      QByteArray q = l;
      q.replace('"', "\"\"");
      out += '"' + q + '"';
    } else {
      out += l;
    }
  }
  return out;
}

namespace {

// The connection file: a regular file of at most kMaxFileSize bytes. Returns
// the descriptor, or -1 with the reason in *error.
int OpenConnectionFile(const QString& path, qint64* size, QString* error) {
  QString why;
  int fd = ztOpenRegularFile(path, ztSessionSettings::kMaxFileSize, size, &why);
  if (fd < 0 && error) *error = QStringLiteral("Cannot open the connection file \"%1\": %2").arg(path, why);
  return fd;
}

}  // namespace

bool ztSessionSettings::CheckFile(const QString& path, QString* error) {
  qint64 size = 0;
  int fd = OpenConnectionFile(path, &size, error);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool ztSessionSettings::Load(const QString& path, QString* error) {
  // Cleared before any check, so a failed Load leaves an empty list.
  lines_.clear();
  qint64 size = 0;
  int fd = OpenConnectionFile(path, &size, error);
  if (fd < 0) return false;
  // Read no more than the limit even if the file grows meanwhile.
  QByteArray data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      if (error)
        *error = QStringLiteral("Cannot read the connection file \"%1\": %2")
                     .arg(path, QString::fromLocal8Bit(std::strerror(err)));
      return false;
    }
    if (n == 0) break;
    data.append(buf, n);
    // Checked on the bytes actually read, so a file that grew past 1048576 bytes after it was
    // opened is still refused.
    if (data.size() > kMaxFileSize) {
      ::close(fd);
      if (error) *error = QStringLiteral("Cannot open the connection file \"%1\": it is larger than 1 MB").arg(path);
      return false;
    }
  }
  ::close(fd);
  // Breaks at CR, LF or CR LF and keeps empty lines between breaks, but adds no empty line after a
  // final break.
  lines_ = ztText::SplitLines(data);
  return true;
}

bool ztSessionSettings::IsSecretName(const QByteArray& name) {
  // Whole names only: "psw" matches, "PSW2" does not.
  return ztText::SameName(name, "PSW") || ztText::SameName(name, "TOKEN") || ztText::SameName(name, "KEY");
}

QByteArray ztSessionSettings::FileText() const {
  QByteArray out;
  for (const QByteArray& l : lines_) {
    int eq = l.indexOf('=');
    // Secret lines stay in the list and are only left out of the text, while lines without "=" are
    // always written.
    if (eq >= 0 && IsSecretName(l.left(eq))) continue;
    out += l + "\r\n";
  }
  return out;
}

bool ztSessionSettings::Save(const QString& path, QString* error, bool privateFile) const {
  return ztText::WriteFileAtomic(path, FileText(), privateFile, error);
}
