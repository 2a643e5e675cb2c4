#pragma once
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPointF>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

// An array that grows in fixed blocks: a million values never need one large
// block nor a copy of everything while it grows.
template <class T>
class ztBlockArray {
 public:
  static constexpr qsizetype kBlock = 1 << 14;
  qsizetype size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& operator[](qsizetype i) const { return blocks_[size_t(i / kBlock)][size_t(i % kBlock)]; }
  const T& back() const { return (*this)[size_ - 1]; }
  void push_back(const T& v) {
    if (size_ % kBlock == 0) blocks_.emplace_back(new T[kBlock]);
    blocks_.back()[size_t(size_ % kBlock)] = v;
    ++size_;
  }
  void clear() {
    blocks_.clear();
    size_ = 0;
  }

 private:
  std::vector<std::unique_ptr<T[]>> blocks_;
  qsizetype size_ = 0;
};

// Record rows kept as text in blocks of about a megabyte with a place per
// row: a million rows cost their text plus eight bytes each, not a string
// object apiece.
class ztRecordRows {
 public:
  qsizetype size() const { return ends_.size(); }
  bool isEmpty() const { return ends_.empty(); }
  QByteArray at(qsizetype i) const { return view(i).toByteArray(); }
  QByteArrayView view(qsizetype i) const;
  void append(QByteArrayView row);
  void clear();

 private:
  static constexpr qsizetype kText = 1 << 20;
  std::vector<QByteArray> blocks_;
  // per row: block index in the high 32 bits, end offset in the low 32
  ztBlockArray<uint64_t> ends_;
};

// The values of one parameter: the index of their record time and the value.
struct ztSeriesValues {
  ztBlockArray<uint32_t> record;
  ztBlockArray<double> value;
  qsizetype size() const { return value.size(); }
};

// The youngest usable value of one parameter as the payload encoder last
// found it. A new record holds the current time, empty texts and is unset
// until Set gives it a value.
struct ztLastValue {
  ztLastValue();
  void Set(double time, const QByteArray& value, const QByteArray& stateText);
  bool IsSet() const { return set_; }

  double Time;  // local date-time value, days since 1899-12-30
  QByteArray Value, StateText;

 private:
  bool set_ = false;
};

// What a log reader makes of a file: the parameters in order of first
// appearance (codes unique ignoring case), each with its values at record
// times (local date-time values in days since 1899-12-30, shared by the
// values of one record), the record rows that the payload encoder reads and
// the logger's identity texts. The viewer that holds the data also keeps one
// last-value record per parameter, which every payload build refreshes.
class ztLogData {
 public:
  QList<QByteArray> ParamCodes;
  QList<QByteArray> ParamNames;
  QList<QByteArray> ParamUnits;
  ztRecordRows RecordRows;
  QByteArray StationName, Model, SerialNumber, Firmware;
  ztBlockArray<double> Times;           // record times, in file order
  std::vector<ztSeriesValues> Values;  // parallel to ParamCodes
  std::vector<ztLastValue> LastValues; // parallel to ParamNames

  // The parameter's index, creating it on first use (an empty name becomes
  // the code); -1 for an empty code. A known code keeps its first name and
  // unit.
  int SeriesForCode(const QByteArray& code, const QByteArray& name, const QByteArray& unit);
  // -1 when unknown.
  int IndexOfCode(const QByteArray& code) const;
  // Starts a record at the time; its values follow with AddValue.
  void AddTime(double time) { Times.push_back(time); }
  void AddValue(int series, double value) {
    ztSeriesValues& v = Values[size_t(series)];
    v.record.push_back(uint32_t(Times.size() - 1));
    v.value.push_back(value);
  }
  qsizetype PointCount(int series) const { return Values[size_t(series)].size(); }
  QPointF Point(int series, qsizetype i) const {
    const ztSeriesValues& v = Values[size_t(series)];
    return QPointF(Times[v.record[i]], v.value[i]);
  }
  qint64 ValueCount() const;
  // The series title: the name, then " [unit]" when there is a unit.
  QByteArray Title(int series) const;
  // Forgets parameters, values, rows and last values; the identity texts
  // stay until a reader sets them again.
  void ClearLists();

 private:
  QHash<QByteArray, int> index_;  // lower-case code -> index
};
