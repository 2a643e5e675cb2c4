#include "fleet/ScheduleBook.h"

#include "common/DateTimeStr2Double.h"
#include "common/IniFile.h"
#include "common/SecretStore.h"
#include "common/SessionSettings.h"
#include "common/TextSplit.h"
#include "common/TextUtil.h"
#include "fleet/ScheduleRequest.h"
#include "fleet/SchedulerHost.h"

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

qint64 ztScheduleBook::LateMs(const QDateTime& wall, const QDateTime& now) const {
  return ztSchedule::LocalToUtc(wall, zone_).msecsTo(now);
}

int ztScheduleBook::IndexOf(const QByteArray& sn) const {
  for (int i = 0; i < rows_.size(); ++i)
    if (rows_[i].sn.compare(sn.trimmed(), Qt::CaseInsensitive) == 0) return i;
  return -1;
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
  r.text = ztSchedule::ListTime(r.time);
  auto at = std::upper_bound(rows_.begin(), rows_.end(), r.time, [](const QDateTime& t, const Row& x) { return t < x.time; });
  rows_.insert(at, r);
  if (Changed) Changed();
}

void ztScheduleBook::RemoveAt(int index) {
  if (index < 0 || index >= rows_.size()) return;
  rows_.removeAt(index);
  if (Changed) Changed();
}

void ztScheduleBook::DeleteRowOf(const QByteArray& serialNumber) { RemoveAt(IndexOf(serialNumber)); }

void ztScheduleBook::Load(const ztIniFile& ini, ztSecretStore& secrets, const QDateTime& now) {
  rows_.clear();
  DateTimeStr2Double parser;
  parser.SetFormat("yyyymmddhhnnss");
  for (const QByteArray& key : ini.ReadSection("SCHEDULES")) {
    const QByteArray value = ini.ReadString("SCHEDULES", key, QByteArray());
    const ztSessionSettings fields = ParseKeyValues(value, '&');
    double t = 0;
    if (!parser.Parse(fields.Value("TIME"), t)) continue;
    const QDateTime time = ztSchedule::Wall(ztDateTime::ToDate(t), ztDateTime::ToTime(t));
    if (!time.isValid() || LateMs(time, now) >= kHourMs) continue;
    const QByteArray sn = ztSchedule::CanonicalSerialNumber(QString::fromLatin1(key));
    if (sn.isEmpty()) continue;
    Row r;
    r.time = time;
    r.sn = sn;
    r.remarks = ztText::FromWin1252(fields.Value("REMARKS"));
    r.record = MapSecrets(value, [&](const QByteArray& name, const QByteArray& v) { return secrets.Open(name, v); });
    r.text = ztSchedule::ListTime(time);
    const int old = IndexOf(sn);
    if (old >= 0) rows_.removeAt(old);
    auto at = std::upper_bound(rows_.begin(), rows_.end(), time, [](const QDateTime& x, const Row& y) { return x < y.time; });
    rows_.insert(at, r);
  }
  if (Changed) Changed();
}

bool ztScheduleBook::Save(ztIniFile& ini, ztSecretStore& secrets, const QDateTime& now) const {
  bool ok = ini.EraseSection("SCHEDULES");
  for (const Row& r : rows_) {
    if (LateMs(r.time, now) >= kHourMs) continue;
    bool sealed = true;
    const QByteArray stored = MapSecrets(r.record, [&](const QByteArray& name, const QByteArray& v) {
      QByteArray out;
      if (!secrets.Protect(name, v, out)) sealed = false;
      return out;
    });
    // A secret that cannot be sealed is not written in clear.
    if (!sealed) {
      ok = false;
      continue;
    }
    ok = ini.WriteString("SCHEDULES", r.sn, stored) && ok;
  }
  return ok;
}

bool ztScheduleBook::OpenTunnelSession(int index) {
  if (host_) host_->BringToFront();
  if (index < 0 || index >= rows_.size() || rows_[index].state == 0) return false;
  const Row& r = rows_[index];
  if (host_ && host_->FindSecureTunnel(r.sn)) return true;
  ztSessionSettings settings = ParseKeyValues(r.record, '&');
  settings.SetValue("SN", r.sn);
  settings.SetValue("TYPE", "TCP");
  if (host_) host_->OpenSecureTunnel(this, settings);
  return true;
}

void ztScheduleBook::Tick(const QDateTime& now) {
  for (int i = int(rows_.size()) - 1; i >= 0; --i) {
    if (i >= rows_.size()) continue;  // a session window took rows away
    Row* r = &rows_[i];
    const qint64 d = LateMs(r->time, now);
    if (d > -kHourMs) {
      if (d > kLateMs) {
        r->text = "Overdue by: " + Clock(d);
        r->state = 2;
      } else {
        r->text = QLocale::c().toString(r->time, "hh:mm:ss d-MMM-yyyy") + "\r\nExpected in: " +
                  Clock(d >= -1000 ? 1000 : d);
      }
    }
    if (r->state < 2) {
      if (d > -kHourMs) r->state = 1;
      if (std::llabs(d) < kOpenWindowMs) {
        const QByteArray sn = r->sn;
        const bool shown = OpenTunnelSession(i);
        const int now_i = IndexOf(sn);
        if (shown && now_i >= 0) rows_[now_i].state = 2;
      }
    }
  }
  if (Changed) Changed();
}
