#pragma once
#include <QByteArray>
#include <QList>
#include <QString>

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
// failure. privateFile gives mode 0600. On failure returns false with the
// system's reason in *error.
// The temporary file has no name until it is complete; where the file system
// cannot do that, it is named path + ".XXXXXX". Such names left behind by a
// killed writer are removed at the first write of path in a run.
bool WriteFileAtomic(const QString& path, const QByteArray& data, bool privateFile, QString* error);

// Removes temporaries of path ("<path>.XXXXXX", regular files of this user)
// older than a few minutes, which only a killed writer leaves.
void RemoveStaleTemporaries(const QString& path);

// Reads a regular file of at most maxBytes without ever blocking on it (a
// FIFO or a device is refused before a byte is read). 1: read; 0: there is no
// such file; -1: refused or unreadable, with the reason in *why.
int ReadRegularFile(const QString& path, qint64 maxBytes, QByteArray* data, QString* why);

// Writes all of data to fd, going on after short writes and interruptions;
// false with errno in *err when the system refuses.
bool WriteAll(int fd, const QByteArray& data, int* err);

}  // namespace ztText
