#include "tools/LogData.h"

QByteArray ztRecordRows::at(qsizetype i) const { return view(i).toByteArray(); }

QByteArrayView ztRecordRows::view(qsizetype i) const {
  qsizetype b = i == 0 ? 0 : ends_[size_t(i - 1)];
  return QByteArrayView(text_.constData() + b, ends_[size_t(i)] - b);
}

void ztRecordRows::append(QByteArrayView row) {
  text_.append(row);
  ends_.push_back(text_.size());
}

void ztRecordRows::clear() {
  text_ = QByteArray();
  ends_ = {};
}

void ztRecordRows::reserve(qsizetype rows, qsizetype bytes) {
  ends_.reserve(size_t(rows));
  text_.reserve(bytes);
}

int ztLogData::SeriesForCode(const QByteArray& code, const QByteArray& name, const QByteArray& unit) {
  if (code.isEmpty()) return -1;
  QByteArray key = code.toLower();
  auto it = index_.constFind(key);
  if (it != index_.constEnd()) return it.value();
  int i = int(ParamCodes.size());
  index_.insert(key, i);
  ParamCodes.append(code);
  ParamNames.append(name.isEmpty() ? code : name);
  ParamUnits.append(unit);
  Points.emplace_back();
  return i;
}

int ztLogData::IndexOfCode(const QByteArray& code) const { return index_.value(code.toLower(), -1); }

qint64 ztLogData::ValueCount() const {
  qint64 n = 0;
  for (const auto& p : Points) n += p.size();
  return n;
}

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
  Points.clear();
  index_.clear();
}
