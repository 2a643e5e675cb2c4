/*
 * Implements the storage behind a parsed log. ztRecordRows packs row texts end to end into large
 * QByteArray blocks and keeps one 64-bit end marker per row, from which view() rebuilds each row's
 * span. ztLogData keeps its parameter lists, value series and last values in parallel, and a
 * lower-case code hash decides whether a code is new. SeriesForCode is the only method here that
 * grows those lists, so they stay the same length, and ClearLists empties them together.
 */
#include "tools/LogData.h"

#include "common/DateTimeStr2Double.h"

ztLastValue::ztLastValue() : Time(ztDateTime::Now()) {}

void ztLastValue::Set(double time, const QByteArray& value, const QByteArray& stateText) {
  Time = time;
  Value = value;
  StateText = stateText;
  set_ = true;
}

// A row starts where the previous row ended only when both lie in the same block; the first row of
// a block starts at 0. With ends (0,10), (0,25), (1,7), row 1 is bytes 10 to 25 of block 0 and row
// 2 is bytes 0 to 7 of block 1.
QByteArrayView ztRecordRows::view(qsizetype i) const {
  uint64_t e = ends_[i];
  uint32_t block = uint32_t(e >> 32);
  qsizetype end = qsizetype(e & 0xFFFFFFFFu);
  qsizetype begin = 0;
  if (i > 0 && uint32_t(ends_[i - 1] >> 32) == block) begin = qsizetype(ends_[i - 1] & 0xFFFFFFFFu);
  return QByteArrayView(blocks_[block].constData() + begin, end - begin);
}

void ztRecordRows::append(QByteArrayView row) {
  // A new block is opened when the row would pass the current block's reserved capacity, so
  // appends stay inside the reserved storage; a row longer than kText gets a block sized to fit
  // it.
  if (blocks_.empty() || blocks_.back().size() + row.size() > blocks_.back().capacity()) {
    blocks_.emplace_back();
    blocks_.back().reserve(std::max(kText, row.size()));
  }
  QByteArray& b = blocks_.back();
  b.append(row);
  ends_.push_back((uint64_t(blocks_.size() - 1) << 32) | uint64_t(b.size()));
}

void ztRecordRows::clear() {
  blocks_.clear();
  ends_.clear();
}

// Case is folded for the lookup, so "T1" and "t1" share one series. A new series appends to every
// parallel list in the same call.
int ztLogData::SeriesForCode(const QByteArray& code, const QByteArray& name, const QByteArray& unit) {
  if (code.isEmpty()) return -1;
  QByteArray key = code.toLower();
  auto it = index_.constFind(key);
  if (it != index_.constEnd()) return it.value();
  int i = int(ParamCodes.size());
  index_.insert(key, i);
  // Deep copies: the texts may point into a reader's line buffer.
  auto own = [](const QByteArray& s) { return QByteArray(s.constData(), s.size()); };
  ParamCodes.append(own(code));
  ParamNames.append(own(name.isEmpty() ? code : name));
  ParamUnits.append(own(unit));
  Values.emplace_back();
  LastValues.emplace_back();
  return i;
}

int ztLogData::IndexOfCode(const QByteArray& code) const { return index_.value(code.toLower(), -1); }

qint64 ztLogData::ValueCount() const {
  qint64 n = 0;
  for (const auto& v : Values) n += v.size();
  return n;
}

// An index out of range gives an empty title, because QList::value returns a default-constructed
// value for it.
QByteArray ztLogData::Title(int series) const {
  QByteArray t = ParamNames.value(series);
  const QByteArray& u = ParamUnits.value(series);
  if (!u.isEmpty()) t += " [" + u + "]";
  return t;
}

void ztLogData::ClearLists() {
  ParamCodes.clear();
  ParamNames.clear();
  ParamUnits.clear();
  RecordRows.clear();
  Times.clear();
  Values.clear();
  LastValues.clear();
  index_.clear();
}
