/*
 * Uploads one data block by FTP or explicit FTPS to a list of loggers through libcurl on a worker,
 * and the caller polls the run. Start checks the settings, sets up the easy handle and starts a
 * login that only looks at the root. Each Tick reads the worker's progress and runs the watchdog.
 * When a transfer has ended, Tick calls Finished, which either fails the run or moves to the next
 * logger through StartLogger. Each logger's file is stored under the local name and then renamed
 * by post-quote commands. Failure and completion both end in Stop, which tears the worker down but
 * leaves state_ and the texts for the caller.
 */
#include "fleet/FtpUpload.h"

#include "common/TextSplit.h"
#include "common/TextUtil.h"
#include "drivers/Driver.h"
#include "fleet/CurlWorker.h"
#include "fleet/TlsClientSettings.h"
#include "fleet/UploadRules.h"

#include <QUrl>

#include <curl/curl.h>

namespace {

// Casts the worker's untyped handle back to the libcurl easy handle.
CURL* Easy(void* p) { return static_cast<CURL*>(p); }

// True for any C0 control character or DEL. The host, paths, user and password are refused when
// they hold one, so no CR or LF can reach an FTP command line.
bool HasControl(const QString& s) {
  for (QChar c : s) {
    if (c.unicode() < 0x20 || c.unicode() == 0x7F) return true;
  }
  return false;
}

// Percent-encodes everything except unreserved characters and '/', so directory separators
// survive; "my dir/a" becomes "my%20dir/a".
QByteArray Encode(const QString& part) { return QUrl::toPercentEncoding(part, "/"); }

}  // namespace

ztFtpUpload::ztFtpUpload() : ztFtpUpload(ztSteadyClock()) {}

ztFtpUpload::ztFtpUpload(ztClock& clock) : clock_(clock) {}

ztFtpUpload::~ztFtpUpload() { Stop(); }

// Joins the parts without adding a separator and only makes sure of a leading slash: base "/data"
// with "/L1" gives "/data/L1", and an empty base with "L1" gives "/L1".
QString ztFtpUpload::Directory(const QString& basePath, const QString& directory) {
  QString d = basePath + directory;
  if (!d.startsWith('/')) d.prepend('/');
  return d;
}

QByteArray ztFtpUpload::FileUrl(const QString& host, int port, const QString& directory, const QString& name) {
  // A host with ':' that is not already bracketed is an IPv6 literal, and a URL needs it in
  // brackets: "::1" becomes "[::1]".
  QString h = host.contains(':') && !host.startsWith('[') ? "[" + host + "]" : host;
  // "%2F" makes the directory absolute: one CWD to it from the root.
  QByteArray url = "ftp://" + h.toUtf8() + ":" + QByteArray::number(port) + "/%2F";
  QString dir = directory;
  while (dir.startsWith('/')) dir.remove(0, 1);
  // A slash is added only when missing, so the name always follows a separator.
  if (!dir.isEmpty()) url += Encode(dir) + (dir.endsWith('/') ? "" : "/");
  return url + Encode(name);
}

bool ztFtpUpload::Start(const Settings& settings, const QList<Logger>& loggers, const QByteArray& data) {
  // Stopping first drops any earlier worker and quote list. The resets below make the getters
  // describe this run only.
  Stop();
  settings_ = settings;
  loggers_ = loggers;
  data_ = data;
  runIndex_ = 0;
  done_ = 0;
  loggedIn_ = false;
  failText_.clear();
  exceptionText_.clear();
  state_ = State::Connecting;

  QByteArray address = settings.address.toUtf8();
  if (!address.endsWith('/')) address += '/';
  QByteArray path;
  // The settings' port is the default. SplitHostPathPort receives it by reference and can replace
  // it with a port taken from the address.
  int port = settings.port;
  host_ = QString::fromUtf8(SplitHostPathPort(address, path, port));
  basePath_ = QString::fromUtf8(path);
  port_ = port;
  // The port must lie in 1..65535.
  if (host_.isEmpty() || port_ <= 0 || port_ > 65535 || HasControl(host_) || HasControl(basePath_)) {
    Fail(QStringLiteral("Could not make a FTP connection, Exception: the server address is not usable"));
    return false;
  }
  if (!ztUpload::FileNameUsable(settings.localName)) {
    Fail(QStringLiteral("Could not make a FTP connection, Exception: the file name is not usable"));
    return false;
  }
  // The worker is made only after the address and name checks pass, so those failures leave no
  // worker behind.
  worker_ = std::make_unique<ztCurlWorker>();
  // This text stays only when the worker itself is not Ok; SetupCommon writes its own reason into
  // error.
  QString error = QStringLiteral("libcurl could not be started");
  if (!worker_->Ok() || !SetupCommon(error)) {
    Fail(QStringLiteral("Could not make a FTP connection, Exception: ") + error);
    return false;
  }
  // The login: a look at the root without a transfer.
  url_ = FileUrl(host_, port_, QString(), QString());
  curl_easy_setopt(Easy(worker_->Easy()), CURLOPT_URL, url_.constData());
  // With NOBODY set, libcurl logs in and changes to the root but moves no file. StartLogger sets
  // it back to 0.
  curl_easy_setopt(Easy(worker_->Easy()), CURLOPT_NOBODY, 1L);
  lastMoved_ = clock_.NowMs();
  worker_->Perform();
  // True means only that the login was started; its result arrives later through Tick and
  // Finished.
  return true;
}

bool ztFtpUpload::SetupCommon(QString& error) {
  CURL* c = Easy(worker_->Easy());
  // Typed text goes out as the loggers' 8-bit text; file names stay as the
  // system spells them.
  const QByteArray user = ztText::ToWin1252(settings_.user.trimmed());
  const QByteArray password = ztText::ToWin1252(settings_.password.trimmed());
  // The check runs on the untrimmed text.
  if (HasControl(settings_.user) || HasControl(settings_.password)) {
    error = QStringLiteral("the user name or password holds a control character");
    return false;
  }
  // The buffer is a member, so it outlives every transfer on this handle.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer_);
  curl_easy_setopt(c, CURLOPT_USERNAME, user.constData());
  curl_easy_setopt(c, CURLOPT_PASSWORD, password.constData());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(settings_.connectTimeoutMs));
  // Rounded up to whole seconds: 30000 ms gives 30 s and 1500 ms gives 2 s, so a short limit never
  // becomes 0.
  curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, long((settings_.responseTimeoutMs + 999) / 1000));
  // Binary mode, so the data go out byte for byte.
  curl_easy_setopt(c, CURLOPT_TRANSFERTEXT, 0L);
  // One CWD to the whole directory, which matches the absolute path that "%2F" starts.
  curl_easy_setopt(c, CURLOPT_FTP_FILEMETHOD, long(CURLFTPMETHOD_SINGLECWD));
  // Null asks for passive mode; "-" asks for active mode on libcurl's default address.
  curl_easy_setopt(c, CURLOPT_FTPPORT, settings_.passive ? nullptr : "-");
  curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
  if (settings_.tls) {
    // Explicit TLS as RFC 4217 has it: AUTH TLS, then PBSZ 0 and PROT P.
    curl_easy_setopt(c, CURLOPT_USE_SSL, long(CURLUSESSL_ALL));
    curl_easy_setopt(c, CURLOPT_FTPSSLAUTH, long(CURLFTPAUTH_TLS));
    if (!ztTlsClientSettings(settings_.certificates).ApplyToCurl(c, error)) return false;
    // TLS 1.3 servers send session tickets on the data connection after its
    // handshake; an upload never reads them, so closing it resets the
    // connection and the server may lose the file's tail. TLS 1.2 has no such
    // late message.
    curl_easy_setopt(c, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2 | CURL_SSLVERSION_MAX_TLSv1_2));
  }
  return true;
}

bool ztFtpUpload::StartLogger() {
  const Logger& logger = loggers_[runIndex_];
  const QString why = ztUpload::SerialNumberProblem(logger.serialNumber);
  // A bad S/N or directory fails the whole run; the logger is not skipped.
  if (!why.isEmpty() || HasControl(logger.directory)) {
    Fail(QStringLiteral("Transfer aborted at logger: %1!").arg(logger.serialNumber),
         QStringLiteral("Exception: the logger's S/N or directory is not usable"));
    return false;
  }
  CURL* c = Easy(worker_->Easy());
  url_ = FileUrl(host_, port_, Directory(basePath_, logger.directory), settings_.localName);
  const QString remote = ztUpload::FtpRemoteName(logger.serialNumber, settings_.firmware);
  // Frees the previous logger's list before the new one replaces it. On the first logger
  // postQuote_ is null, which curl_slist_free_all accepts.
  curl_slist_free_all(static_cast<curl_slist*>(postQuote_));
  // After the upload, libcurl renames the file in the logger's directory, so it appears under its
  // final name only once it is stored whole. A refused rename fails the transfer.
  curl_slist* quote = curl_slist_append(nullptr, ("RNFR " + settings_.localName).toUtf8().constData());
  quote = curl_slist_append(quote, ("RNTO " + remote).toUtf8().constData());
  postQuote_ = quote;
  curl_easy_setopt(c, CURLOPT_URL, url_.constData());
  curl_easy_setopt(c, CURLOPT_NOBODY, 0L);
  worker_->SetUpload(data_);
  curl_easy_setopt(c, CURLOPT_POSTQUOTE, quote);
  // Set to -1 so the first Tick counts any reading, 0 included, as movement and restarts the
  // watchdog's clock.
  lastUl_ = -1;
  lastMoved_ = clock_.NowMs();
  watchdogFired_ = false;
  // Cleared so that CurlError reports only this transfer's detail.
  errorBuffer_[0] = 0;
  worker_->Perform();
  return true;
}

// Gives libcurl's text for the code, then the handle's detail in parentheses when there is one.
// The numeric fallback is used only when both are empty.
QString ztFtpUpload::CurlError(int code) const {
  QString text = QString::fromUtf8(curl_easy_strerror(CURLcode(code)));
  const QString detail = QString::fromUtf8(errorBuffer_).trimmed();
  if (!detail.isEmpty()) text += " (" + detail + ")";
  if (text.isEmpty()) text = QStringLiteral("FTP error %1").arg(code);
  return text;
}

void ztFtpUpload::Finished(int code) {
  if (state_ == State::Connecting) {
    if (code != CURLE_OK) {
      Fail(QStringLiteral("Could not make a FTP connection, Exception: ") + CurlError(code));
      return;
    }
    // The login succeeded, so the first logger starts at once.
    state_ = State::Transferring;
    loggedIn_ = true;
    StartLogger();
    return;
  }
  // A result arriving after Completed or Failed is ignored.
  if (state_ != State::Transferring) return;
  const QString sn = loggers_[runIndex_].serialNumber;
  if (code != CURLE_OK) {
    // A watchdog abort is reported by its own reason rather than libcurl's abort code; 60000 ms
    // reads "60 s".
    QString why = watchdogFired_
                      ? QStringLiteral("no data moved for %1 s").arg(settings_.watchdogMs / 1000.0)
                      : CurlError(code);
    Fail(QStringLiteral("Transfer aborted at logger: %1!").arg(sn), QStringLiteral("Exception: ") + why);
    return;
  }
  // done_ and runIndex_ advance together, so RunIndex points at the next logger to send.
  done_ = ++runIndex_;
  if (runIndex_ >= loggers_.size()) {
    // Completed is set before Stop, which keeps the state.
    state_ = State::Completed;
    Stop();
    return;
  }
  StartLogger();
}

ztFtpUpload::State ztFtpUpload::Tick() {
  // A stopped run keeps its state and does nothing more.
  if (!worker_ || (state_ != State::Connecting && state_ != State::Transferring)) return state_;
  if (state_ == State::Transferring && !watchdogFired_) {
    const qint64 now = clock_.NowMs();
    const qint64 ul = worker_->Uploaded();
    if (ul != lastUl_) {
      lastUl_ = ul;
      lastMoved_ = now;
      // The watchdog's clock restarts only when the upload counter changes.
      sent_ = ul;
    } else if (ul < data_.size() && now - lastMoved_ > settings_.watchdogMs) {
      // No byte moved for the watchdog's time. Once every byte is handed to
      // the system, the server's final reply is bounded by the response
      // time-out instead.
      watchdogFired_ = true;
      worker_->Abort();
    }
  }
  int code = 0;
  // Finished sees the worker's code once its transfer has ended, the one after an abort included.
  if (worker_->Finished(code)) Finished(code);
  return state_;
}

void ztFtpUpload::Fail(const QString& status, const QString& exception) {
  // The state and texts are set first; Stop leaves them alone, so Failed stands.
  state_ = State::Failed;
  failText_ = status;
  exceptionText_ = exception;
  Stop();
}

void ztFtpUpload::Stop() {
  // Closing sends QUIT on an idle connection; a transfer under way is cut.
  if (worker_) worker_->Close();
  // The worker and its handle go before the quote list that the handle was given.
  worker_.reset();
  curl_slist_free_all(static_cast<curl_slist*>(postQuote_));
  postQuote_ = nullptr;
}
