#include "fleet/FtpUpload.h"

#include "common/TextSplit.h"
#include "common/TextUtil.h"
#include "drivers/Driver.h"
#include "fleet/TlsClientSettings.h"
#include "fleet/UploadRules.h"

#include <QElapsedTimer>
#include <QUrl>

#include <curl/curl.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr int kTickBudgetMs = 8;

CURL* Easy(void* p) { return static_cast<CURL*>(p); }
CURLM* Multi(void* p) { return static_cast<CURLM*>(p); }

size_t ReadCb(char* buffer, size_t size, size_t n, void* self) {
  return static_cast<ztFtpUpload*>(self)->OnRead(buffer, size * n);
}

int ProgressCb(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  return static_cast<ztFtpUpload*>(self)->OnProgress(qint64(ulnow));
}

bool HasControl(const QString& s) {
  for (QChar c : s) {
    if (c.unicode() < 0x20 || c.unicode() == 0x7F) return true;
  }
  return false;
}

QByteArray Encode(const QString& part) { return QUrl::toPercentEncoding(part, "/"); }

}  // namespace

ztFtpUpload::ztFtpUpload() : ztFtpUpload(ztSteadyClock()) {}

ztFtpUpload::ztFtpUpload(ztClock& clock) : clock_(clock) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

ztFtpUpload::~ztFtpUpload() { Stop(); }

QString ztFtpUpload::Directory(const QString& basePath, const QString& directory) {
  QString d = basePath + directory;
  if (!d.startsWith('/')) d.prepend('/');
  return d;
}

QByteArray ztFtpUpload::FileUrl(const QString& host, int port, const QString& directory, const QString& name) {
  QString h = host.contains(':') && !host.startsWith('[') ? "[" + host + "]" : host;
  // "%2F" makes the directory absolute: one CWD to it from the root.
  QByteArray url = "ftp://" + h.toUtf8() + ":" + QByteArray::number(port) + "/%2F";
  QString dir = directory;
  while (dir.startsWith('/')) dir.remove(0, 1);
  if (!dir.isEmpty()) url += Encode(dir) + (dir.endsWith('/') ? "" : "/");
  return url + Encode(name);
}

bool ztFtpUpload::Start(const Settings& settings, const QList<Logger>& loggers, const QByteArray& data) {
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
  int port = settings.port;
  host_ = QString::fromUtf8(SplitHostPathPort(address, path, port));
  basePath_ = QString::fromUtf8(path);
  port_ = port;
  if (host_.isEmpty() || port_ <= 0 || port_ > 65535 || HasControl(host_) || HasControl(basePath_)) {
    Fail(QStringLiteral("Could not make a FTP connection, Exception: the server address is not usable"));
    return false;
  }
  if (!ztUpload::FileNameUsable(settings.localName)) {
    Fail(QStringLiteral("Could not make a FTP connection, Exception: the file name is not usable"));
    return false;
  }
  multi_ = curl_multi_init();
  easy_ = curl_easy_init();
  QString error;
  if (!multi_ || !easy_ || !SetupCommon(error)) {
    Fail(QStringLiteral("Could not make a FTP connection, Exception: ") + error);
    return false;
  }
  // The login: a look at the root without a transfer.
  url_ = FileUrl(host_, port_, QString(), QString());
  curl_easy_setopt(Easy(easy_), CURLOPT_URL, url_.constData());
  curl_easy_setopt(Easy(easy_), CURLOPT_NOBODY, 1L);
  curl_multi_add_handle(Multi(multi_), Easy(easy_));
  attached_ = true;
  lastMoved_ = clock_.NowMs();
  return true;
}

bool ztFtpUpload::SetupCommon(QString& error) {
  CURL* c = Easy(easy_);
  // Typed text goes out as the loggers' 8-bit text; file names stay as the
  // system spells them.
  const QByteArray user = ztText::ToWin1252(settings_.user.trimmed());
  const QByteArray password = ztText::ToWin1252(settings_.password.trimmed());
  if (HasControl(settings_.user) || HasControl(settings_.password)) {
    error = QStringLiteral("the user name or password holds a control character");
    return false;
  }
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer_);
  curl_easy_setopt(c, CURLOPT_USERNAME, user.constData());
  curl_easy_setopt(c, CURLOPT_PASSWORD, password.constData());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(settings_.connectTimeoutMs));
  curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, long((settings_.responseTimeoutMs + 999) / 1000));
  curl_easy_setopt(c, CURLOPT_TRANSFERTEXT, 0L);
  curl_easy_setopt(c, CURLOPT_FTP_FILEMETHOD, long(CURLFTPMETHOD_SINGLECWD));
  curl_easy_setopt(c, CURLOPT_FTPPORT, settings_.passive ? nullptr : "-");
  curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, &ReadCb);
  curl_easy_setopt(c, CURLOPT_READDATA, this);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &ProgressCb);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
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
  if (!why.isEmpty() || HasControl(logger.directory)) {
    Fail(QStringLiteral("Transfer aborted at logger: %1!").arg(logger.serialNumber),
         QStringLiteral("Exception: the logger's S/N or directory is not usable"));
    return false;
  }
  CURL* c = Easy(easy_);
  if (attached_) curl_multi_remove_handle(Multi(multi_), c);
  attached_ = false;
  url_ = FileUrl(host_, port_, Directory(basePath_, logger.directory), settings_.localName);
  const QString remote = ztUpload::FtpRemoteName(logger.serialNumber, settings_.firmware);
  curl_slist_free_all(static_cast<curl_slist*>(postQuote_));
  curl_slist* quote = curl_slist_append(nullptr, ("RNFR " + settings_.localName).toUtf8().constData());
  quote = curl_slist_append(quote, ("RNTO " + remote).toUtf8().constData());
  postQuote_ = quote;
  curl_easy_setopt(c, CURLOPT_URL, url_.constData());
  curl_easy_setopt(c, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, curl_off_t(data_.size()));
  curl_easy_setopt(c, CURLOPT_POSTQUOTE, quote);
  readPos_ = 0;
  lastUl_ = -1;
  lastMoved_ = clock_.NowMs();
  watchdogFired_ = false;
  errorBuffer_[0] = 0;
  curl_multi_add_handle(Multi(multi_), c);
  attached_ = true;
  return true;
}

size_t ztFtpUpload::OnRead(char* buffer, size_t size) {
  const size_t n = std::min<size_t>(size, size_t(data_.size() - readPos_));
  std::memcpy(buffer, data_.constData() + readPos_, n);
  readPos_ += qint64(n);
  return n;
}

int ztFtpUpload::OnProgress(qint64 ulnow) {
  const qint64 now = clock_.NowMs();
  if (ulnow != lastUl_) {
    lastUl_ = ulnow;
    lastMoved_ = now;
    sent_ = ulnow;
  }
  // Once every byte is handed to the system, the server's final reply is
  // bounded by the response time-out instead.
  if (state_ == State::Transferring && ulnow < data_.size() && now - lastMoved_ > settings_.watchdogMs) {
    watchdogFired_ = true;
    return 1;  // ends the transfer: no byte moved for the watchdog's time
  }
  return 0;
}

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
    state_ = State::Transferring;
    loggedIn_ = true;
    StartLogger();
    return;
  }
  if (state_ != State::Transferring) return;
  const QString sn = loggers_[runIndex_].serialNumber;
  if (code != CURLE_OK) {
    QString why = watchdogFired_
                      ? QStringLiteral("no data moved for %1 s").arg(settings_.watchdogMs / 1000.0)
                      : CurlError(code);
    Fail(QStringLiteral("Transfer aborted at logger: %1!").arg(sn), QStringLiteral("Exception: ") + why);
    return;
  }
  done_ = ++runIndex_;
  if (runIndex_ >= loggers_.size()) {
    state_ = State::Completed;
    Stop();
    return;
  }
  StartLogger();
}

ztFtpUpload::State ztFtpUpload::Tick() {
  if (state_ != State::Connecting && state_ != State::Transferring) return state_;
  QElapsedTimer budget;
  budget.start();
  for (;;) {
    int running = 0;
    curl_multi_perform(Multi(multi_), &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(Multi(multi_), &left)) {
      if (m->msg == CURLMSG_DONE) {
        Finished(m->data.result);
        break;  // the handle was set up anew or the run ended
      }
    }
    if (state_ != State::Connecting && state_ != State::Transferring) break;
    if (budget.elapsed() >= kTickBudgetMs) break;
    curl_multi_poll(Multi(multi_), nullptr, 0, 1, nullptr);
  }
  return state_;
}

void ztFtpUpload::Fail(const QString& status, const QString& exception) {
  state_ = State::Failed;
  failText_ = status;
  exceptionText_ = exception;
  Stop();
}

void ztFtpUpload::Stop() {
  if (easy_ && attached_) curl_multi_remove_handle(Multi(multi_), Easy(easy_));
  attached_ = false;
  // Cleaning up sends QUIT on the connection the handles kept.
  if (easy_) curl_easy_cleanup(Easy(easy_));
  easy_ = nullptr;
  if (multi_) curl_multi_cleanup(Multi(multi_));
  multi_ = nullptr;
  curl_slist_free_all(static_cast<curl_slist*>(postQuote_));
  postQuote_ = nullptr;
}
