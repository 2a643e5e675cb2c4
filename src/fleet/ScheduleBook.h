#pragma once
#include "session/SessionHost.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QTimeZone>

#include <functional>
#include <limits>

class ztIniFile;
class ztSchedulerHost;
class ztSecretStore;

// The scheduler's list without its window: rows sorted by time, read from
// and written to SCHEDULES, counted down once a second. Wall times are only
// the schedule's own; "now" is handed in by the caller.
class ztScheduleBook : public ztScheduleList {
 public:
  struct Row {
    QDateTime time;      // scheduled wall reading (ztSchedule::Wall)
    qint64 due = 0;      // its instant in the book's zone, ms since the epoch
    QByteArray sn;       // canonical decimal serial number
    QString remarks;
    QByteArray record;   // TOKEN and KEY plain
    // The record as the file holds it, written back as it is: the text read
    // when it was read sealed, or when its TOKEN or KEY did not open (record
    // then holds nothing secret and the row is locked); else sealed once, when
    // read in clear or at the first save, and kept for the run.
    QByteArray stored;
    bool locked = false;
    int state = 0;       // 0 later than an hour, 1 within the hour, 2 overdue or shown
    QString text;        // "Scheduled at" column
  };

  explicit ztScheduleBook(ztSchedulerHost* host = nullptr) : host_(host) {}

  const QList<Row>& Rows() const { return rows_; }
  int IndexOf(const QByteArray& sn) const;
  // Adds or replaces the row of sn at state 0, keeping the time order.
  void Put(const QDateTime& time, const QByteArray& sn, const QString& remarks, const QByteArray& record);
  void RemoveAt(int index);
  void DeleteRowOf(const QByteArray& serialNumber) override;

  // Reads SCHEDULES: rows whose TIME parses and lies less than an hour
  // before now; the rest are dropped. Protected TOKEN/KEY values are opened;
  // a row whose values do not open is kept locked (LockedText says why).
  // Values read in clear are sealed here, for the next save.
  void Load(const ztIniFile& ini, ztSecretStore& secrets, const QDateTime& now);
  // Load in two halves: Read touches no book, so it may run on a worker;
  // Adopt takes its rows in place of the book's.
  struct Loaded {
    QList<Row> rows;
    QString lockedText;
    bool unsaved = false;  // the rows are to be written otherwise than read
    qint64 cutMs = 0;      // rows due at or before this were left out
  };
  static Loaded Read(const ztIniFile& ini, ztSecretStore& secrets, const QDateTime& now, const QTimeZone& zone);
  void Adopt(Loaded loaded);
  // Rewrites SCHEDULES with the rows less than an hour overdue, TOKEN and
  // KEY protected, in one write of the file: all rows or none. Inside a batch
  // the caller began, the caller commits (or cancels on false), then calls
  // MarkSaved. False with the reason when a value cannot be sealed or the
  // file cannot be written.
  bool Save(ztIniFile& ini, ztSecretStore& secrets, const QDateTime& now, QString* error = nullptr);
  // Whether a save at now would write otherwise than the file holds: rows
  // were put, removed, dropped on reading or read to be written otherwise
  // since they were last written, or rows have become an hour overdue since
  // then (a save leaves them out).
  bool Unsaved(const QDateTime& now) const;
  void MarkSaved() {
    unsaved_ = false;
    writtenCutMs_ = batchCutMs_;
  }

  // For the user, once after Load: why the locked rows cannot be used; empty
  // when none is locked.
  const QString& LockedText() const { return lockedText_; }
  // Whether new secrets can be sealed, so a new schedule can be stored; the
  // reason (with the key file) when not.
  static bool CanSeal(ztSecretStore& secrets, QString* why);
  // The store's last error with its key file.
  static QString SecretProblem(const ztSecretStore& secrets);

  // One tick of the countdown; opens (or raises) the session of a due row.
  void Tick(const QDateTime& now);
  // Opens the session of a row; false for a row in state 0 or no row.
  bool OpenTunnelSession(int index);

  // Zone of the wall readings: the system's unless a test sets one.
  void SetZone(const QTimeZone& zone);
  const QTimeZone& Zone() const { return zone_; }

  // Fired after the rows were replaced (and after a tick or a move when
  // Ticked or Moved is not set).
  std::function<void()> Changed;
  // Fired after a tick with the number of leading rows it may have re-texted
  // or re-stated: the rows due within the hour or overdue. The rows after
  // them are as before.
  std::function<void(int count)> Ticked;
  // Fired after Put or a removal took one row out (removedAt, else -1) and
  // put one in (insertedAt, else -1); Changed when it is not set.
  std::function<void(int removedAt, int insertedAt)> Moved;
  // The number of leading rows a tick at now looks at.
  int DueCount(qint64 nowMs) const;

  // The record with TOKEN and KEY given in the other form.
  static QByteArray MapSecrets(const QByteArray& record, const std::function<QByteArray(const QByteArray&,
                                                                                        const QByteArray&)>& fn);

 private:
  void FireMoved(int removedAt, int insertedAt);
  static qint64 DueMs(const QDateTime& wall, const QTimeZone& zone);
  void SortByDue();

  ztSchedulerHost* host_;
  QList<Row> rows_;
  QTimeZone zone_ = QTimeZone::systemTimeZone();
  QString lockedText_;
  bool unsaved_ = false;
  // Rows due at or before this are not in the file (read or written then).
  qint64 writtenCutMs_ = std::numeric_limits<qint64>::min();
  qint64 batchCutMs_ = std::numeric_limits<qint64>::min();  // of a save inside the caller's batch
};
