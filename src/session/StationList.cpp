/*
 * Parses and writes the value half of station-list lines, and checks serial numbers as their keys.
 * Split breaks a value into fields, Read pads the result to the current field layout, and Write
 * produces text that Split reads back field for field. KeyProblem and FoldedKey judge the key a
 * value is stored under.
 */
#include "session/StationList.h"

#include "common/TextUtil.h"

namespace ztStationList {

// Blank means any byte from 1 to space; a NUL never gets here because Split cuts the value there.
static bool IsBlank(char c) { return c >= 1 && c <= ' '; }

QList<QByteArray> Split(const QByteArray& whole) {
  QList<QByteArray> out;
  // The value ends at the first NUL.
  const qsizetype nul = whole.indexOf('\0');
  const QByteArray v = nul < 0 ? whole : whole.left(nul);
  const qsizetype n = v.size();
  qsizetype p = 0;
  while (p < n && IsBlank(v[p])) ++p;
  // Each pass takes one field. Text that follows a field with no ";" between them starts another
  // field, so a b splits into a and b.
  while (p < n) {
    QByteArray field;
    // An unclosed quote runs to the end of the value.
    if (v[p] == '"') {
      ++p;
      while (p < n) {
        if (v[p] == '"') {
          if (p + 1 < n && v[p + 1] == '"') {
            field += '"';
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        field += v[p++];
      }
    } else {
      const qsizetype start = p;
      while (p < n && uchar(v[p]) > ' ' && v[p] != ';') ++p;
      field = v.mid(start, p - start);
    }
    out.append(field);
    while (p < n && IsBlank(v[p])) ++p;
    // A ";" as the very last byte still yields a trailing empty field. An empty field between two
    // delimiters comes from the unquoted branch matching nothing, so 1;;x gives 1, empty, x.
    if (p < n && v[p] == ';') {
      if (p + 1 == n) out.append(QByteArray());
      ++p;
      while (p < n && IsBlank(v[p])) ++p;
    }
  }
  return out;
}

QList<QByteArray> Read(const QByteArray& value) {
  // For example, row, edition, name, class, remarks (5 fields) becomes row, empty model, edition,
  // name, class, remarks, empty directory.
  QList<QByteArray> f = Split(value);
  // An empty value has no field 1 to shift; the model goes first then.
  if (f.size() < 6) f.insert(qMin<qsizetype>(1, f.size()), QByteArray());
  while (f.size() < kFieldCount) f.append(QByteArray());
  return f;
}

QByteArray Write(int row, const QList<QByteArray>& fields) {
  QByteArray out = QByteArray::number(row);
  // Each field is a copy, so doubling its quotes leaves the caller's list as it was; Write(2,
  // {A"B}) gives 2;"A""B".
  for (QByteArray f : fields) {
    f.replace('"', "\"\"");
    out += ";\"" + f + '"';
  }
  return out;
}

QString KeyProblem(const QString& sn) {
  for (QChar c : sn) {
    if (c == '\r' || c == '\n') return QStringLiteral("holds a line break");
    if (c.unicode() < 0x20 || c.unicode() == 0x7F) return QStringLiteral("holds a control character");
    if (c == '=' || c == '[' || c == ']')
      return QStringLiteral("holds \"%1\", which the settings file cannot store in a name").arg(c);
  }
  if (sn.startsWith(';') || sn.startsWith('#'))
    return QStringLiteral("begins with \"%1\", which makes a comment of it in the settings file").arg(sn[0]);
  if (ztText::FromWin1252(ztText::ToWin1252(sn)) != sn)
    return QStringLiteral("holds a character the settings file cannot store");
  return {};
}

QByteArray FoldedKey(const QString& sn) { return ztText::ToWin1252(sn.trimmed()).toLower(); }

}  // namespace ztStationList
