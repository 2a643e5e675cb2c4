#include "session/SessionTransfer.h"

#include "session/SessionLink.h"

#include <QFileInfo>

bool ztOpensAfterReceive(const QString& path) {
  // Only data the operator looks at opens by itself; a received connection
  // file could point the program at any host, so it is never opened.
  static const char* const kAuto[] = {".txt", ".csv", ".jsn", ".json", ".jpg", ".jpeg"};
  QString name = QFileInfo(path).fileName();
  int dot = name.lastIndexOf('.');
  if (dot < 0) return false;
  QString ext = name.mid(dot);
  for (const char* e : kAuto)
    if (ext.compare(QLatin1String(e), Qt::CaseInsensitive) == 0) return true;
  return false;
}

ztSessionTransfer::ztSessionTransfer(ztSessionHost& host, ztSession* session, ztSessionTransferEvents& events,
                                     ztClock& clock)
    : host_(host), session_(session), events_(events), clock_(clock) {}

void ztSessionTransfer::Start(ztDriver& driver, int kind, const QString& title, const QString& path, int port) {
  title_ = title;
  progressTitle_ = title + QStringLiteral(", Please wait...");
  shown_ = true;
  abortEnabled_ = true;
  progress_ = 0;
  events_.TransferTerminal(false);
  if (kind == ztTransferRedirect) progressTitle_ = QStringLiteral("Redirecting to TCP");
  kind_ = kind;
  // A start that fails shows up at the first step, with the driver's reason.
  driver.StartTransfer(kind, path, port);
  Touch();
  timeoutMs_ = kTransferTimeoutMs;
  progress_ = 0;
  done_ = 0;
  events_.TransferChanged();
  host_.UpdateControls(session_);
}

void ztSessionTransfer::Refuse(const QString& title, const QByteArray& why) {
  title_ = title;
  Reset();
  host_.ShowMessage(session_, QStringLiteral("%1 failed, %2!").arg(title_, ztDriverText(why)));
  host_.UpdateControls(session_);
}

void ztSessionTransfer::Lost(const QByteArray& why) {
  host_.ShowMessage(session_, QStringLiteral("%1 failed, %2!").arg(title_, ztDriverText(why)));
}

void ztSessionTransfer::Abort(ztDriver* driver) {
  if (driver) {
    driver->AbortTransfer();
    // A redirect still waiting for its client is not "active"; stop its listeners too.
    driver->StopTransfer();
  }
  events_.TransferTerminal(true);
}

void ztSessionTransfer::BreakOff(ztDriver& driver) {
  if (kind_ != ztTransferNone) driver.AbortTransfer();
  driver.StopTransfer();
}

void ztSessionTransfer::Step(ztDriver& driver) {
  if (clock_.NowMs() - lastProgressMs_ > timeoutMs_) {
    driver.AbortTransfer();
    driver.StopTransfer();  // a redirect that never got a client is not "active"
    host_.ShowMessage(session_, QStringLiteral("%1 failed, timeout occured!").arg(title_));
    events_.TransferTerminal(true);
    return;
  }
  int t = driver.TransferStep();
  if (const ztTransferEngine* e = driver.Engine(); e && !e->Notice().isEmpty()) events_.TransferNotice(e->Notice());
  if (t == -1) {
    driver.StopTransfer();
    host_.ShowMessage(session_, QStringLiteral("%1 failed, %2!").arg(title_, ztDriverText(driver.LastError)));
    events_.TransferTerminal(true);
  } else if (t == 1) {
    if (kind_ == ztTransferYModemReceive && ztOpensAfterReceive(driver.TransferPath))
      host_.OpenFile(session_, driver.TransferPath);
    kind_ = ztTransferNone;
    events_.TransferTerminal(true);
  } else {
    // Bytes count as progress: without a size in the header the per mille stays 0.
    const qint64 done = driver.Engine() ? driver.Engine()->Done() : 0;
    if (done != done_) {
      done_ = done;
      Touch();
    }
    int p = driver.TransferProgress();
    if (p != progress_) {
      progress_ = p;
      abortEnabled_ = p < 1000;
      Touch();
      events_.TransferChanged();
    }
  }
}
