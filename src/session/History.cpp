#include "session/History.h"

#include "common/TextUtil.h"

#include <QFile>

bool ztHistory::LoadCapture() {
  if (capture_.isEmpty()) return false;
  QFile f(capture_);
  if (!f.exists() || !f.open(QIODevice::ReadOnly)) return false;
  page_ = ztText::SplitLines(f.readAll());
  return true;
}

void ztHistory::Add(const QByteArray& line, bool timestamps, const QDateTime& now) {
  if (!timestamps) {
    queue_.append(line);
    return;
  }
  if (!lastTime_.isValid() || lastTime_.date() < now.date())
    queue_.append("\r\n" + now.toString(QStringLiteral("yyyy-MM-dd")).toLatin1());
  lastTime_ = now;
  queue_.append(now.toString(QStringLiteral("hh:mm:ss.zzz")).toLatin1() + '\t' + line);
}

QByteArray ztHistory::CaptureText(const QByteArray& entry) {
  QByteArray t = entry;
  t.replace("\r\n", "\n");
  t.replace("\n", "\r\n");
  t += '\r';
  return t;
}

QList<QByteArray> ztHistory::EntryLines(const QByteArray& entry) { return ztText::SplitLines(CaptureText(entry)); }

ztHistory::FlushResult ztHistory::Flush(bool historyPageShown, bool force) {
  FlushResult r;
  if (queue_.isEmpty()) return r;
  if (historyPageShown && !force && queue_.size() <= kMaxQueued) return r;

  QByteArray fresh;
  for (const QByteArray& e : queue_) {
    fresh += CaptureText(e);
    r.appended += EntryLines(e);
  }
  if (page_.size() > kMaxLines) {
    // The file is rewritten to mirror the page, queued entries included, in
    // one write; then the page drops its oldest lines.
    if (!capture_.isEmpty()) {
      QByteArray whole;
      for (const QByteArray& l : page_) whole += l + "\r\n";
      whole += fresh;
      QString error;
      if (!ztText::WriteFileAtomic(capture_, whole, false, &error)) r.captureError = error;
    }
    int drop = 0;
    while (page_.size() - drop > kMaxLines) drop += kTrimLines;
    drop = std::min(drop, int(page_.size()));
    page_.erase(page_.begin(), page_.begin() + drop);
    r.removedFront = drop;
  } else if (!capture_.isEmpty()) {
    QFile f(capture_);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Append) || f.write(fresh) != fresh.size() || !f.flush())
      r.captureError = f.errorString();
  }
  page_ += r.appended;
  queue_.clear();
  r.flushed = true;
  return r;
}
