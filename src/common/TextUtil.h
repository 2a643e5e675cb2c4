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
bool WriteFileAtomic(const QString& path, const QByteArray& data, bool privateFile, QString* error);

}  // namespace ztText
