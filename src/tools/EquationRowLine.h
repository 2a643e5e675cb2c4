#pragma once
#include "tools/EquationLanguage.h"

#include <QByteArray>

// A parameter row of the equation evaluator as it is stored:
// "code;value;;min;lolo;lo;hi;hihi;max;hys". The age is always written
// empty. Numbers are written with six decimals and read back as the leading
// decimal number of their field, C locale.
namespace ztEquationRowLine {

// Row n (1 to 16) from its line. A line with no field at all gives the code
// "PARnn"; missing fields give value 0, age 0, MIN/LOLO/LO 0, HI/HIHI/MAX 100, HYS 1.
ztEquationRow Parse(const QByteArray& line, int number);
QByteArray Format(const ztEquationRow& row);
// "PARnn" of row number n.
QByteArray DefaultCode(int number);
// Whether a code can be stored: a ";" or a double quote would split or
// quote the stored line.
bool CodeStorable(const QByteArray& code);

}  // namespace ztEquationRowLine
