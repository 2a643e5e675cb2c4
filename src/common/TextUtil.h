#pragma once
#include <QByteArray>
#include <QList>
#include <QString>

#include <sys/types.h>

// 8-bit text helpers shared by every part.
namespace ztText {

// Splits at CR LF, lone LF or lone CR. A final line end adds no empty line.
QList<QByteArray> SplitLines(const QByteArray& data);

// Names compare ignoring ASCII case.
bool SameName(const QByteArray& a, const QByteArray& b);

// Whole decimal number with optional sign, C locale; anything else gives def.
int ToInt(const QByteArray& text, int def);

// Windows-1252 to and from the user interface. Unmappable characters become '?'.
QString FromWin1252(const QByteArray& bytes);
QByteArray ToWin1252(const QString& text);
char16_t Win1252ToUnicode(unsigned char c);

// Writes through a temporary file and a rename, so the old file survives any
// failure. privateFile gives mode 0600, else an existing file keeps its mode.
// A link is followed: the file it leads to is replaced, the link stays. On
// failure returns false with the system's reason in *error.
// The temporary file has no name until it is complete and gets one only to be
// renamed at once; where the file system cannot do that, it is named from the
// start. Either way it is named "<path>.zavoTerminal-tmp." and six letters or
// digits (path's name cut when very long), which is all a killed writer can
// leave. Such names older than ten minutes, and no others, are removed at the
// first write of path in a run.
bool WriteFileAtomic(const QString& path, const QByteArray& data, bool privateFile, QString* error);

// Files replaced together, all or none. Add writes a complete new file for
// path as WriteFileAtomic would (same checks, mode and temporaries) but puts
// nothing in place; Commit then puts every added file in place in order, and
// when one cannot be, puts back the old files of those already placed (where
// the file system can swap names). What is not committed is dropped.
class FileGroup {
 public:
  FileGroup() = default;
  ~FileGroup();
  FileGroup(const FileGroup&) = delete;
  FileGroup& operator=(const FileGroup&) = delete;

  // False with the system's reason in *error; the group is then unchanged.
  bool Add(const QString& path, const QByteArray& data, bool privateFile, QString* error);
  // -1 when every file is in place; else the index (in Add order) of the
  // file that failed, with the reason in *error.
  qsizetype Commit(QString* error);

 private:
  struct Entry;
  QList<Entry*> entries_;
};

// The same without waiting for the disk (a killed program still leaves the
// old file or the new one whole; only a system crash can lose the new one);
// returns a descriptor open for writing on the new file, or -1 with the
// reason in *error.
int ReplaceFileKeepOpen(const QString& path, const QByteArray& data, QString* error);

// Makes path with data, whole or not at all, only when no file has that
// name: 1 made, 0 the name exists (nothing changed), -1 with errno in *err.
int CreateFileWhole(const QString& path, const QByteArray& data, mode_t mode, int* err);

// Reads a regular file of at most maxBytes without ever blocking on it (a
// FIFO or a device is refused before a byte is read). 1: read; 0: there is no
// such file; -1: refused or unreadable, with the reason in *why.
int ReadRegularFile(const QString& path, qint64 maxBytes, QByteArray* data, QString* why);

// Writes all of data to fd, going on after short writes and interruptions;
// false with errno in *err when the system refuses.
bool WriteAll(int fd, const QByteArray& data, int* err);

}  // namespace ztText
