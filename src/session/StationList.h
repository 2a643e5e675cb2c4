#pragma once
#include <QByteArray>
#include <QList>
#include <QString>

// One line of a station list section: key = logger serial number, value =
// row number then quoted fields separated by ";" (model, edition, station
// name, station class, remarks, remote directory).
namespace ztStationList {

enum Field { kRow = 0, kModel, kEdition, kName, kClass, kRemarks, kPath, kFieldCount };

// Splits a value the way every reader does: ";" delimits, a field may be in
// double quotes ("" inside stands for one), blanks and control characters
// around fields are skipped, and an unquoted blank ends a field. A NUL byte
// ends the value.
QList<QByteArray> Split(const QByteArray& value);

// Split, then normalised for older lines: fewer than 6 fields get an empty
// model inserted as field 1, fewer than 7 an empty directory appended.
// Still shorter lines are padded with empty fields, so callers can always
// index up to kPath.
QList<QByteArray> Read(const QByteArray& value);

// The value for row number row and fields from the model on: each field as
// ;"text" with quotes doubled, so Read gives the fields back.
QByteArray Write(int row, const QList<QByteArray>& fields);

// Why a serial number, blanks around it already dropped, cannot be the key
// of a line in the settings file; empty text when it can. A key ends at "=",
// "[" and "]" belong to section names, a line starting with ";" or "#" is a
// comment, a line break or control character breaks the line, and the file
// holds Windows-1252 text only.
QString KeyProblem(const QString& serialNumber);
// The key as the settings file compares it: two serial numbers with the
// same folded key are one line there (letter case is ignored).
QByteArray FoldedKey(const QString& serialNumber);

}  // namespace ztStationList
