#pragma once
#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

// The received lines of a session: a queue of entries waiting for the History
// page, the page's lines themselves and the capture file that mirrors them.
class ztHistory {
 public:
  // The page is trimmed by kTrimLines once it holds more than kMaxLines.
  static constexpr int kMaxLines = 1024;
  static constexpr int kTrimLines = 256;
  // Entries wait while the History page is shown, but never more than this.
  static constexpr int kMaxQueued = 1024;
  // Of a larger capture file only its end is read back.
  static constexpr qint64 kMaxLoadBytes = 8 * 1024 * 1024;

  ztHistory() = default;
  ztHistory(const ztHistory&) = delete;
  ztHistory& operator=(const ztHistory&) = delete;
  ~ztHistory() { CloseCapture(); }

  // The capture file; empty for a session without a file name. A new name
  // closes the file of the old one.
  void SetCaptureFile(const QString& path);
  const QString& CaptureFile() const { return capture_; }
  // The capture file stays open between flushes; this closes it.
  void CloseCapture();
  bool CaptureOpen() const { return fd_ >= 0; }

  // Reads the capture file back as the page (CR, LF and CR LF end lines).
  // False when there is no file or it cannot be read; the page is then unchanged.
  bool LoadCapture();

  // Queues a completed line. With timestamps the entry is "hh:mm:ss.zzz", TAB
  // and the line, preceded by a CR LF and "yyyy-MM-dd" entry on a new day.
  void Add(const QByteArray& line, bool timestamps, const QDateTime& now);
  // The next timestamped entry starts with a date line.
  void ResetDay() { lastTime_ = QDateTime(); }

  struct FlushResult {
    bool flushed = false;         // the queue went out
    int removedFront = 0;         // lines dropped at the top of the page
    QList<QByteArray> appended;   // page lines added at the end
    QString captureError;         // why the capture file could not be written
  };
  // Moves the queue to the page and the capture file. While the History page
  // is shown entries stay queued (up to kMaxQueued) unless force is set.
  FlushResult Flush(bool historyPageShown, bool force = false);

  const QList<QByteArray>& PageLines() const { return page_; }
  const QList<QByteArray>& Queue() const { return queue_; }

  // An entry as the capture file holds it: its line breaks as CR LF, then CR.
  static QByteArray CaptureText(const QByteArray& entry);
  // The page lines an entry makes (the same as reading CaptureText back).
  static QList<QByteArray> EntryLines(const QByteArray& entry);

 private:
  // Appends to the open capture file, opening it first when needed.
  bool Append(const QByteArray& data, QString* error);
  // Replaces the capture file by one holding data, which stays open for the
  // entries that follow; on failure the old file is left as it was.
  bool Rewrite(const QByteArray& data, QString* error);
  bool OpenForAppend(QString* error);
  // Whether the open file is still the one the name leads to.
  bool StillNamed() const;

  QString capture_;
  int fd_ = -1;
  QList<QByteArray> queue_;
  QList<QByteArray> page_;
  QDateTime lastTime_;
};
