#pragma once
#include "common/DefaultPorts.h"
#include "fleet/UploadRun.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <memory>

class ztClock;
class ztCurlWorker;

// One FTP(S) upload run, stepped by the dialog's transfer timer: libcurl works
// on a thread of its own (it blocks while a server takes its time over the
// final reply) and a tick only reads how far it got. A login first, then per
// logger the file stored under its local name in the logger's directory and
// renamed to ZAVO_<S/N>.bin or .cfg.
// Explicit TLS protects the control and the data channel. A watchdog ends a
// logger's transfer when no byte has moved for its time (60 s), however long
// the whole file takes.
class ztFtpUpload : public ztUploadRun {
 public:
  struct Settings {
    QString address;  // host[:port][/base path], as typed
    int port = ztPorts::kFtp;  // when the address names none
    bool passive = true;
    bool tls = false;
    QStringList certificates;
    QString user, password;  // blanks around them are dropped
    bool firmware = true;
    QString localName;  // the file name without folder
    int connectTimeoutMs = 30000;
    int responseTimeoutMs = 30000;
    int watchdogMs = 60000;
  };
  struct Logger {
    QString serialNumber;
    QString directory;  // the row's Directory cell
  };
  enum class State { Idle, Connecting, Transferring, Completed, Failed };

  ztFtpUpload();
  explicit ztFtpUpload(ztClock& clock);
  ~ztFtpUpload() override;
  ztFtpUpload(const ztFtpUpload&) = delete;
  ztFtpUpload& operator=(const ztFtpUpload&) = delete;

  // Begins the login. False (FailText) when the settings are unusable.
  bool Start(const Settings& settings, const QList<Logger>& loggers, const QByteArray& data);
  // Takes up what the transfer did since the last tick; the state afterwards.
  State Tick();
  // Ends the run at once: a transfer under way is cut off, an idle
  // connection gets its QUIT. The state stays as it was.
  void Stop() override;

  State GetState() const { return state_; }
  // The status line's text after a failure.
  QString FailText() const override { return failText_; }
  // "Exception: ..." for the message box when a logger's step failed.
  QString ExceptionText() const { return exceptionText_; }
  int DoneCount() const override { return done_; }
  // The login succeeded (the run may have ended since).
  bool LoggedIn() const { return loggedIn_; }
  // The logger in progress (the next one to be sent after a stop).
  int RunIndex() const override { return runIndex_; }
  qint64 BytesSent() const { return sent_; }

  // The absolute server directory of a logger: "/" + base path + directory,
  // joined as they are (a directory below a base path begins with "/").
  static QString Directory(const QString& basePath, const QString& directory);
  // The URL of a file in a directory, each part percent-encoded.
  static QByteArray FileUrl(const QString& host, int port, const QString& directory, const QString& name);

  // The window's view: the bar counts loggers, the one in progress included;
  // the status line stays as the window set it.
  Outcome Step() override { return OutcomeOf(Tick()); }
  bool Connected() const override { return loggedIn_; }
  int Progress() const override { return std::min(runIndex_ + 1, ProgressMax()); }
  int ProgressMax() const override { return int(loggers_.size()); }
  QString StatusText() const override { return {}; }
  QString MessageText() const override { return exceptionText_; }

 private:
  bool SetupCommon(QString& error);
  bool StartLogger();
  void Finished(int curlCode);
  void Fail(const QString& status, const QString& exception = QString());
  QString CurlError(int code) const;

  ztClock& clock_;
  Settings settings_;
  QList<Logger> loggers_;
  QByteArray data_;
  QString host_, basePath_;
  int port_ = ztPorts::kFtp;
  std::unique_ptr<ztCurlWorker> worker_;
  void* postQuote_ = nullptr;
  char errorBuffer_[256] = {};  // the worker's while a transfer runs
  QByteArray url_;
  State state_ = State::Idle;
  QString failText_, exceptionText_;
  int runIndex_ = 0;
  int done_ = 0;
  qint64 sent_ = 0;
  qint64 lastMoved_ = 0;
  qint64 lastUl_ = -1;
  bool watchdogFired_ = false;
  bool loggedIn_ = false;
};
