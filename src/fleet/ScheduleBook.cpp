#include "fleet/ScheduleBook.h"

#include "common/DateTimeStr2Double.h"
#include "common/IniFile.h"
#include "common/SecretStore.h"
#include "common/SessionSettings.h"
#include "common/TextSplit.h"
#include "common/TextUtil.h"
#include "fleet/ScheduleRequest.h"
#include "fleet/SchedulerHost.h"

#include <QHash>
#include <QLocale>

#include <algorithm>
#include <cstdlib>

namespace {

constexpr qint64 kHourMs = 3600 * 1000;
constexpr qint64 kLateMs = 20 * 1000;
constexpr qint64 kOpenWindowMs = 180 * 1000;

QString Clock(qint64 ms) {
  ms = std::llabs(ms);
  const qint64 s = ms / 1000;
  return QString::asprintf("%02lld:%02lld:%02lld", (s / 3600) % 24, (s / 60) % 60, s % 60);
}

bool IsSecretField(const QByteArray& name) {
  const QByteArray n = name.trimmed().toUpper();
  return n == "TOKEN" || n == "KEY";
}

}  // namespace

QByteArray ztScheduleBook::MapSecrets(const QByteArray& record,
                                      const std::function<QByteArray(const QByteArray&, const QByteArray&)>& fn) {
  // The remarks come last and are quoted: only the fields before them are
  // looked at, so a remark holding "&KEY=" stays as it is.
  int cut = record.indexOf("&REMARKS=");
  if (cut < 0) cut = int(record.size());
  QList<QByteArray> items = record.left(cut).split('&');
  for (QByteArray& item : items) {
    const int eq = item.indexOf('=');
    if (eq < 0) continue;
    const QByteArray name = item.left(eq);
    if (IsSecretField(name)) item = name + "=" + fn(name.trimmed().toUpper(), item.mid(eq + 1));
  }
  return items.join('&') + record.mid(cut);
}

qint64 ztScheduleBook::DueMs(const QDateTime& wall, const QTimeZone& zone) {
  return ztSchedule::LocalToUtc(wall, zone).toMSecsSinceEpoch();
}

void ztScheduleBook::SortByDue() {
  std::stable_sort(rows_.begin(), rows_.end(), [](const Row& a, const Row& b) { return a.due < b.due; });
}

void ztScheduleBook::SetZone(const QTimeZone& zone) {
  zone_ = zone;
  for (Row& r : rows_) r.due = DueMs(r.time, zone_);
  SortByDue();
  if (Changed) Changed();
}

int ztScheduleBook::DueCount(qint64 nowMs) const {
  // Rows are in due order: those due before an hour from now lead.
  const auto end = std::partition_point(rows_.begin(), rows_.end(),
                                        [&](const Row& r) { return nowMs - r.due > -kHourMs; });
  return int(end - rows_.begin());
}

int ztScheduleBook::IndexOf(const QByteArray& sn) const {
  const QByteArray key = sn.trimmed();
  for (int i = 0; i < rows_.size(); ++i)
    if (rows_[i].sn.compare(key, Qt::CaseInsensitive) == 0) return i;
  return -1;
}

void ztScheduleBook::FireMoved(int removedAt, int insertedAt) {
  if (Moved)
    Moved(removedAt, insertedAt);
  else if (Changed)
    Changed();
}

void ztScheduleBook::Put(const QDateTime& time, const QByteArray& sn, const QString& remarks,
                         const QByteArray& record) {
  const int old = IndexOf(sn);
  if (old >= 0) rows_.removeAt(old);
  Row r;
  r.time = ztSchedule::Wall(time.date(), time.time());
  r.sn = sn;
  r.remarks = remarks;
  r.record = record;
  r.due = DueMs(r.time, zone_);
  r.text = ztSchedule::ListTime(r.time);
  auto at = std::upper_bound(rows_.begin(), rows_.end(), r.due, [](qint64 t, const Row& x) { return t < x.due; });
  const int index = int(at - rows_.begin());
  rows_.insert(index, std::move(r));
  unsaved_ = true;
  FireMoved(old, index);
}

void ztScheduleBook::RemoveAt(int index) {
  if (index < 0 || index >= rows_.size()) return;
  rows_.removeAt(index);
  unsaved_ = true;
  FireMoved(index, -1);
}

void ztScheduleBook::DeleteRowOf(const QByteArray& serialNumber) { RemoveAt(IndexOf(serialNumber)); }

QString ztScheduleBook::SecretProblem(const ztSecretStore& secrets) {
  return QStringLiteral("%1 (%2)").arg(secrets.LastError(), secrets.KeyFile());
}

bool ztScheduleBook::CanSeal(ztSecretStore& secrets, QString* why) {
  QByteArray sealed;
  if (secrets.Protect("KEY", "0", sealed)) return true;
  if (why) *why = SecretProblem(secrets);
  return false;
}

void ztScheduleBook::Load(const ztIniFile& ini, ztSecretStore& secrets, const QDateTime& now) {
  Adopt(Read(ini, secrets, now, zone_));
}

void ztScheduleBook::Adopt(Loaded loaded) {
  rows_ = std::move(loaded.rows);
  lockedText_ = std::move(loaded.lockedText);
  unsaved_ = loaded.unsaved;
  writtenCutMs_ = loaded.cutMs;
  if (Changed) Changed();
}

bool ztScheduleBook::Unsaved(const QDateTime& now) const {
  if (unsaved_) return true;
  // A row due between the cut the file reflects and the cut of now is in
  // one and not the other (the clock may also have gone back).
  const qint64 cut = now.toMSecsSinceEpoch() - kHourMs;
  const qint64 lo = std::min(cut, writtenCutMs_), hi = std::max(cut, writtenCutMs_);
  const auto it = std::partition_point(rows_.begin(), rows_.end(), [&](const Row& r) { return r.due <= lo; });
  return it != rows_.end() && it->due <= hi;
}

ztScheduleBook::Loaded ztScheduleBook::Read(const ztIniFile& ini, ztSecretStore& secrets, const QDateTime& now,
                                            const QTimeZone& zone) {
  Loaded out;
  QString problem;
  DateTimeStr2Double parser;
  parser.SetFormat("yyyymmddhhnnss");
  // Each time is converted to the epoch once, kept in its row.
  const qint64 nowMs = now.toMSecsSinceEpoch();
  out.cutMs = nowMs - kHourMs;
  QList<Row> rows;
  QHash<QByteArray, qsizetype> bySn;  // a later row of the same logger replaces the earlier
  const QList<QByteArray> keys = ini.ReadSection("SCHEDULES");
  rows.reserve(keys.size());
  for (const QByteArray& key : keys) {
    const QByteArray value = ini.ReadString("SCHEDULES", key, QByteArray());
    const ztSessionSettings fields = ParseKeyValues(value, '&');
    double t = 0;
    if (!parser.Parse(fields.Value("TIME"), t)) continue;
    const QDateTime time = ztSchedule::Wall(ztDateTime::ToDate(t), ztDateTime::ToTime(t));
    if (!time.isValid()) continue;
    const qint64 ms = DueMs(time, zone);
    if (nowMs - ms >= kHourMs) continue;
    const QByteArray sn = ztSchedule::CanonicalSerialNumber(QString::fromLatin1(key));
    if (sn.isEmpty()) continue;
    if (key != sn) out.unsaved = true;  // written back under its own number
    Row r;
    r.time = time;
    r.due = ms;
    r.sn = sn;
    r.remarks = ztText::FromWin1252(fields.Value("REMARKS"));
    bool opened = true, sealed = true;
    r.record = MapSecrets(value, [&](const QByteArray& name, const QByteArray& v) {
      QByteArray plain;
      sealed = sealed && (v.isEmpty() || ztSecretStore::IsSealed(v));
      if (!secrets.Unprotect(name, v, plain)) {
        if (opened) problem = SecretProblem(secrets);
        opened = false;
      }
      return plain;
    });
    // What did not open stays in the file as it was. A plain value from an
    // older file is sealed now (on the reader's thread, not at the save) and
    // written at the next save; one that cannot be sealed is tried again then.
    if (!opened) {
      r.record = MapSecrets(value, [](const QByteArray&, const QByteArray&) { return QByteArray(); });
      r.locked = true;
    }
    if (!opened || sealed) {
      r.stored = value;
    } else {
      bool sealedNow = true;
      r.stored = MapSecrets(value, [&](const QByteArray& name, const QByteArray& v) {
        QByteArray out;
        if (ztSecretStore::IsSealed(v)) return v;
        if (sealedNow && !secrets.Protect(name, v, out)) sealedNow = false;
        return out;
      });
      if (!sealedNow) r.stored.clear();
      out.unsaved = true;
    }
    const auto old = bySn.constFind(sn);
    if (old != bySn.cend()) rows[*old].sn.clear();
    bySn.insert(sn, rows.size());
    rows.append(std::move(r));
  }
  // Time order; rows of equal time keep the file's order.
  QList<qsizetype> order;
  order.reserve(rows.size());
  for (qsizetype i = 0; i < rows.size(); ++i)
    if (!rows[i].sn.isEmpty()) order.append(i);
  std::stable_sort(order.begin(), order.end(), [&](qsizetype a, qsizetype b) { return rows[a].due < rows[b].due; });
  // A row dropped here (overdue, unreadable, replaced by a later one) goes
  // from the file at the next save: that is a change to write.
  if (order.size() != keys.size()) out.unsaved = true;
  int locked = 0;
  out.rows.reserve(order.size());
  for (qsizetype i : order) {
    Row& r = rows[i];
    r.text = ztSchedule::ListTime(r.time);
    locked += r.locked ? 1 : 0;
    out.rows.append(std::move(r));
  }
  if (locked > 0)
    out.lockedText = QStringLiteral(
                      "The access token and key of %1 scheduled connection(s) cannot be opened: %2.\r\n"
                      "They are kept as stored, and these connections are not opened until the key "
                      "opens them again.")
                      .arg(locked)
                      .arg(problem);
  return out;
}

bool ztScheduleBook::Save(ztIniFile& ini, ztSecretStore& secrets, const QDateTime& now, QString* error) {
  const bool own = !ini.InBatch();
  if (own) ini.BeginBatch();
  auto fail = [&](const QString& why) {
    if (error) *error = why;
    if (own) ini.CancelBatch();
    return false;
  };
  const qint64 nowMs = now.toMSecsSinceEpoch();
  QList<QByteArray> keys, values;
  keys.reserve(rows_.size());
  values.reserve(rows_.size());
  for (Row& r : rows_) {
    if (nowMs - r.due >= kHourMs) continue;
    if (r.stored.isEmpty()) {
      bool sealed = true;
      QByteArray stored = MapSecrets(r.record, [&](const QByteArray& name, const QByteArray& v) {
        QByteArray out;
        if (sealed && !secrets.Protect(name, v, out)) sealed = false;
        return out;
      });
      // A secret that cannot be sealed is not written in clear, and no row
      // goes without the others.
      if (!sealed) return fail(SecretProblem(secrets));
      // Sealed once: later saves write the same text.
      r.stored = std::move(stored);
    }
    keys.append(r.sn);
    values.append(r.stored);
  }
  if (!ini.ReplaceSection("SCHEDULES", keys, values)) return fail(ini.LastError());
  batchCutMs_ = nowMs - kHourMs;
  if (own) {
    if (!ini.CommitBatch()) return fail(ini.LastError());
    MarkSaved();
  }
  return true;
}

bool ztScheduleBook::OpenTunnelSession(int index) {
  if (host_) host_->BringToFront();
  if (index < 0 || index >= rows_.size() || rows_[index].state == 0) return false;
  const Row& r = rows_[index];
  if (host_ && host_->FindSecureTunnel(r.sn)) return true;
  // Without its token and key the session could only log in wrongly.
  if (r.locked) return false;
  ztSessionSettings settings = ParseKeyValues(r.record, '&');
  settings.SetValue("SN", r.sn);
  settings.SetValue("TYPE", "TCP");
  if (host_) host_->OpenSecureTunnel(this, settings);
  return true;
}

void ztScheduleBook::Tick(const QDateTime& now) {
  // Rows due later than an hour from now keep their text and state: only the
  // leading rows are looked at.
  const qint64 nowMs = now.toMSecsSinceEpoch();
  for (int i = DueCount(nowMs) - 1; i >= 0; --i) {
    if (i >= rows_.size()) continue;  // a session window took rows away
    Row* r = &rows_[i];
    const qint64 d = nowMs - r->due;
    if (d > kLateMs) {
      r->text = "Overdue by: " + Clock(d);
      r->state = 2;
    } else {
      r->text = QLocale::c().toString(r->time, "hh:mm:ss d-MMM-yyyy") + "\r\nExpected in: " +
                Clock(d >= -1000 ? 1000 : d);
    }
    if (r->state < 2) {
      r->state = 1;
      if (std::llabs(d) < kOpenWindowMs && !r->locked) {
        const QByteArray sn = r->sn;
        const bool shown = OpenTunnelSession(i);
        const int now_i = IndexOf(sn);
        if (shown && now_i >= 0) rows_[now_i].state = 2;
      }
    }
  }
  if (Ticked)
    Ticked(DueCount(nowMs));
  else if (Changed)
    Changed();
}
