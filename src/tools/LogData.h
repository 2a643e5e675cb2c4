#pragma once
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPointF>
#include <QString>

#include <vector>

// Record rows kept as one block of text with an offset per row: a million
// rows cost their text plus eight bytes each, not a string object apiece.
class ztRecordRows {
 public:
  qsizetype size() const { return qsizetype(ends_.size()); }
  bool isEmpty() const { return ends_.empty(); }
  QByteArray at(qsizetype i) const;
  QByteArrayView view(qsizetype i) const;
  void append(QByteArrayView row);
  void clear();
  void reserve(qsizetype rows, qsizetype bytes);
  qsizetype textBytes() const { return text_.size(); }

 private:
  QByteArray text_;
  std::vector<qsizetype> ends_;
};

// What a log reader makes of a file: the parameters in order of first
// appearance (codes unique ignoring case), each with its points (x: local
// date-time value in days since 1899-12-30, y: the value), the record rows
// that the payload encoder reads and the logger's identity texts.
class ztLogData {
 public:
  QList<QByteArray> ParamCodes;
  QList<QByteArray> ParamNames;
  QList<QByteArray> ParamUnits;
  ztRecordRows RecordRows;
  QByteArray StationName, Model, SerialNumber, Firmware;
  std::vector<QList<QPointF>> Points;  // parallel to ParamCodes

  // The parameter's index, creating it on first use (an empty name becomes
  // the code); -1 for an empty code. A known code keeps its first name and
  // unit.
  int SeriesForCode(const QByteArray& code, const QByteArray& name, const QByteArray& unit);
  // -1 when unknown.
  int IndexOfCode(const QByteArray& code) const;
  void AddValue(int series, double time, double value) { Points[size_t(series)].append(QPointF(time, value)); }
  qint64 ValueCount() const;
  // The series title: the name, then " [unit]" when there is a unit.
  QByteArray Title(int series) const;
  // Forgets parameters, points and rows; the identity texts stay until a
  // reader sets them again.
  void ClearLists();

 private:
  QHash<QByteArray, int> index_;  // lower-case code -> index
};
