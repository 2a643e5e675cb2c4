#pragma once
#include "tools/LogData.h"

#include <QByteArray>
#include <QString>

#include <atomic>

class QIODevice;
class ztJsonStream;

// The lines of a text, or of a file read in blocks of a megabyte so that a
// large log never sits in memory whole. CR LF, LF or CR end a line; a final
// line end adds no empty line.
//
// A line read from a device keeps at most kMaxLine bytes; the rest of it is
// passed over, so that a file without line ends (a huge or sparse file)
// never fills the memory. A text given whole is taken as it is.
class ztLineSource {
 public:
  static constexpr qsizetype kMaxLine = 16 * 1024 * 1024;
  explicit ztLineSource(const QByteArray& text);
  explicit ztLineSource(QIODevice* device);
  // Reading a device stops (as at its end) once the flag is set.
  void SetCancel(const std::atomic<bool>* cancel) { cancel_ = cancel; }
  // The next line; it stays valid until the next call. False at the end.
  bool Next(QByteArray& line);
  // How much of the input was consumed, per mille.
  int Permille() const;

 private:
  bool More();
  QByteArray buf_;
  qsizetype pos_ = 0;
  QIODevice* device_ = nullptr;
  qint64 total_ = 0, consumed_ = 0;
  bool eof_ = true;
  const std::atomic<bool>* cancel_ = nullptr;
};

// The log file formats the loggers write: native text (".txt"), CSV (".csv")
// and JSON (".jsn", ".json"). The readers are plain functions from a text or
// a file to a ztLogData, so they run on a worker thread and in tests.

// Progress (per mille of the input) and a stop request, shared with the
// thread that shows the progress. Optional everywhere.
struct ztLogProgress {
  std::atomic<int> permille{0};
  std::atomic<bool> cancel{false};
};

// "yymmddhhnn" then seconds with an optional fraction ("05.250"); the local
// date-time value in days since 1899-12-30, 0 when the text is no valid
// time (month 13, hour 24, 31 February...).
double ParseCompactTimestamp(QByteArrayView text);

// Every occurrence of search, compared ignoring ASCII case, replaced; the
// text unchanged when search is empty or equals the replacement ignoring case.
QByteArray ReplaceAllText(const QByteArray& text, const QByteArray& search, const QByteArray& replacement);

// Decimal number conversion in the C locale: leading blanks, an optional
// sign, digits with an optional point, fraction and exponent, up to the first
// character that does not fit; 0 when there is no number.
double ztDecimalNumber(QByteArrayView text);

// Field 0 of a record row: the date-time value in days with ten decimals,
// C locale (fine enough to give back the millisecond).
QByteArray ztRecordTimeText(double time);
// The record time of a row field 0, rounded to the millisecond.
double ztRecordTimeValue(QByteArrayView text);

// Each returns whether the file is shown with its chart. error receives a
// text to show when the reader met an error worth telling (CSV header
// faults); what was read until then stays in data. A cancelled read returns
// false.
bool ReadNativeLog(ztLineSource& lines, ztLogData& data, QString* error = nullptr,
                   ztLogProgress* progress = nullptr);
bool ReadCsvLog(ztLineSource& lines, ztLogData& data, QString* error = nullptr, ztLogProgress* progress = nullptr);
bool ReadNativeLog(const QByteArray& text, ztLogData& data, QString* error = nullptr,
                   ztLogProgress* progress = nullptr);
bool ReadCsvLog(const QByteArray& text, ztLogData& data, QString* error = nullptr,
                ztLogProgress* progress = nullptr);
// True when the file is not empty and was read to its end, data or not.
// Anything but a regular file is refused unread, with the reason in *error.
bool ReadJsonLog(const QString& fileName, ztLogData& data, ztLogProgress* progress = nullptr,
                 QString* error = nullptr);
bool ReadJsonLog(ztJsonStream& stream, ztLogData& data, ztLogProgress* progress = nullptr);
