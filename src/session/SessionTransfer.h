#pragma once
#include "drivers/Driver.h"
#include "session/SessionHost.h"

#include <QString>

// Whether a file received by YMODEM opens by itself: log data and pictures
// only, never a connection file.
bool ztOpensAfterReceive(const QString& path);

// What a transfer tells the session it runs in.
class ztSessionTransferEvents {
 public:
  virtual ~ztSessionTransferEvents() = default;
  // The terminal opens again (the transfer ended) or closes (it began).
  virtual void TransferTerminal(bool active) = 0;
  // The engine's note for the error line (not a failure).
  virtual void TransferNotice(const QString& notice) = 0;
  // The progress panel changed.
  virtual void TransferChanged() = 0;
};

// A YMODEM send or receive or a TCP redirect running on the session's
// driver: its start, one step per pump tick, the abort, the 30 s without
// progress that ends it, and the progress panel the window shows meanwhile.
class ztSessionTransfer {
 public:
  ztSessionTransfer(ztSessionHost& host, ztSession* session, ztSessionTransferEvents& events, ztClock& clock);

  void Start(ztDriver& driver, int kind, const QString& title, const QString& path, int port);
  // A transfer asked for on a link that is gone: it fails at once with why,
  // and nothing starts.
  void Refuse(const QString& title, const QByteArray& why);
  // The link went while the transfer ran (already broken off and dropped):
  // it failed with why.
  void Lost(const QByteArray& why);
  void Step(ztDriver& driver);
  // The Abort button; the terminal opens again.
  void Abort(ztDriver* driver);
  // Broken off because the link goes.
  void BreakOff(ztDriver& driver);
  // Back to the terminal: nothing runs, the panel is hidden.
  void Reset() {
    shown_ = false;
    Drop();
  }
  // Nothing runs (the driver went away).
  void Drop() {
    kind_ = ztTransferNone;
    timeoutMs_ = kIdleTimeoutMs;
  }
  void HidePanel() { shown_ = false; }
  // Something arrived: the time without progress starts again.
  void Touch() { lastProgressMs_ = clock_.NowMs(); }

  int Kind() const { return kind_; }
  bool Running() const { return kind_ != ztTransferNone; }
  bool Shown() const { return shown_; }
  int Position() const { return progress_; }
  bool AbortEnabled() const { return abortEnabled_; }
  const QString& Title() const { return progressTitle_; }

 private:
  static constexpr qint64 kIdleTimeoutMs = 365LL * 24 * 3600 * 1000;
  static constexpr qint64 kTransferTimeoutMs = 30000;

  ztSessionHost& host_;
  ztSession* session_;  // named to the host's control update
  ztSessionTransferEvents& events_;
  ztClock& clock_;
  int kind_ = ztTransferNone;
  qint64 timeoutMs_ = kIdleTimeoutMs;
  qint64 lastProgressMs_ = 0;
  QString title_;     // "Sending file by yModem", for the failure texts
  qint64 done_ = 0;  // the engine's byte count at the last step

  bool shown_ = false;
  int progress_ = 0;
  bool abortEnabled_ = false;
  QString progressTitle_;
};
