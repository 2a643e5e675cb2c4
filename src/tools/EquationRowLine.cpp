#include "tools/EquationRowLine.h"

#include "common/TextSplit.h"

#include <cmath>

namespace ztEquationRowLine {

QByteArray DefaultCode(int number) { return "PAR" + QByteArray::number(number).rightJustified(2, '0'); }

ztEquationRow Parse(const QByteArray& line, int number) {
  // Defaults per column: value, AGE, MIN, LOLO, LO, HI, HIHI, MAX, HYS.
  static const double kDefaults[ztEquationRow::ColumnCount] = {0, 0, 0, 0, 0, 100, 100, 100, 1};
  QList<QByteArray> fields;
  SplitFields(line, ";", "\"", fields);
  ztEquationRow row;
  row.code = fields.isEmpty() ? DefaultCode(number) : fields[0];
  for (int c = 0; c < ztEquationRow::ColumnCount; ++c) {
    const int f = c + 1;
    row.columns[size_t(c)] = f < fields.size() ? ztEquationEvaluator::LeadingNumber(fields[f]) : kDefaults[c];
  }
  // The age is a whole number of seconds.
  double& age = row.columns[ztEquationRow::Age];
  age = std::isfinite(age) && std::fabs(age) < 2e9 ? std::trunc(age) : 0;
  return row;
}

QByteArray Format(const ztEquationRow& row) {
  // A code read from a quoted field is written quoted again, so it keeps
  // its ";". Codes typed in the window hold neither ";" nor a quote.
  const bool quote = row.code.contains(';') || row.code.startsWith('"');
  QByteArray out = (quote ? '"' + row.code + '"' : row.code) + ';' + QByteArray::number(row.columns[ztEquationRow::Value], 'f', 6) + ";";
  for (int c = ztEquationRow::Min; c < ztEquationRow::ColumnCount; ++c)
    out += ';' + QByteArray::number(row.columns[size_t(c)], 'f', 6);
  return out;
}

bool CodeStorable(const QByteArray& code) { return !code.contains(';') && !code.contains('"'); }

}  // namespace ztEquationRowLine
