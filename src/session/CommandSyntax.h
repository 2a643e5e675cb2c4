#pragma once
#include <QByteArray>

#include <cstdint>

// The byte syntax of function-key texts (F1DATA..F8DATA) and the entered
// command (F0DATA): plain text in which "<hh>" stands for one byte, hh read as
// hexadecimal (leading blanks and a sign skipped, reading stops at the first
// non-hex character, no digit gives 0, low 8 bits kept). Everything else,
// including a "<" not followed by two characters and ">", is itself.
// "<01>S<04>" -> 01 53 04; "<0D" -> the three characters; "<ZZ>" -> 00.
namespace ztCommandSyntax {

// The bytes to send for a command text; empty for an empty text.
QByteArray ToBytes(const QByteArray& text);

// The byte of the two characters between the angle brackets.
uint8_t PairValue(char a, char b);

}  // namespace ztCommandSyntax
