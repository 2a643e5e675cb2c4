#include "fleet/ScheduleDelivery.h"

#include "common/TextSplit.h"
#include "common/TextUtil.h"
#include "drivers/Driver.h"
#include "drivers/DriverTCP.h"
#include "drivers/TunnelLink.h"
#include "fleet/MqttClient.h"
#include "fleet/MqttSocket.h"
#include "fleet/ScheduleRequest.h"
#include "fleet/TlsClientSettings.h"

#include <QElapsedTimer>
#include <QUrl>

#include <curl/curl.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr int kBudgetMs = 8;

using State = ztScheduleDelivery::State;
using Settings = ztScheduleDelivery::Settings;

bool HasControl(const QByteArray& s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return uchar(c) < 0x20 || uchar(c) == 0x7F; });
}

// ---- TCP: the tunnel link, command 16 ----------------------------------------------------------

class TcpDelivery : public ztScheduleDelivery {
 public:
  TcpDelivery(const Settings& s, ztClock& clock) : s_(s), clock_(clock) {
    QByteArray path;
    int port = 37;
    const QByteArray host = SplitHostPathPort(s.address.toUtf8(), path, port);
    auto tcp = std::make_unique<ztDriverTCP>(host, port, s.serialNumber, ztText::ToWin1252(s.user),
                                             ztText::ToWin1252(s.password), true, ztTunnel::kCmdRequest, 0,
                                             s.request, QByteArray(), 0.0);
    tcp->SetClock(clock);
    driver_ = std::move(tcp);
    connector_ = std::make_unique<ztDriverConnector>(*driver_, s.serialNumber, clock, s.tcpStepMs, true, true);
  }
  ~TcpDelivery() override {
    if (!connector_) return;
    driver_ = connector_->Abandon(std::move(driver_));
    if (driver_) driver_->Close();
  }

  State Step() override {
    if (state_ != State::Running) return state_;
    if (!acking_) {
      const auto st = connector_->Step();
      if (st == ztDriverConnector::State::Failed) return Failed();
      if (st != ztDriverConnector::State::Connected) return state_;
      acking_ = true;
      ackStart_ = clock_.NowMs();
    }
    QElapsedTimer budget;
    budget.start();
    do {
      if (driver_->Poll() < 0) return Failed();
      if (driver_->LinkState() == 0) {
        driver_->Close();
        state_ = State::Delivered;
        return state_;
      }
      if (clock_.NowMs() - ackStart_ >= s_.tcpStepMs) return Failed();
    } while (budget.elapsed() < kBudgetMs);
    return state_;
  }

 private:
  State Failed() {
    QByteArray why = driver_->StatusText.isEmpty() ? driver_->LastError : driver_->StatusText;
    driver_->Close();
    return Fail("Could not establish a TCP connection!\r\n\n" + QString::fromLatin1(why));
  }
  Settings s_;
  ztClock& clock_;
  std::unique_ptr<ztDriver> driver_;
  std::unique_ptr<ztDriverConnector> connector_;
  bool acking_ = false;
  qint64 ackStart_ = 0;
};

// ---- MQTT(S) ----------------------------------------------------------------------------------

class MqttDelivery : public ztScheduleDelivery {
 public:
  MqttDelivery(const Settings& s, ztClock& clock) : s_(s), clock_(clock), socket_(clock) {
    const bool tls = (s.code & ztSchedule::kTls) != 0;
    QByteArray path;
    int port = tls ? 8883 : 1883;
    const QByteArray host = SplitHostPathPort(s.address.toUtf8(), path, port);
    if (!socket_.Start(QString::fromUtf8(host), quint16(port), tls, ztTlsClientSettings(s.certificates),
                       s.mqttConnectMs))
      Fail("Could not make a TCP connection, Exception: " + socket_.ErrorText());
  }
  ~MqttDelivery() override { socket_.Close(); }

  State Step() override {
    if (state_ != State::Running) return state_;
    QElapsedTimer budget;
    budget.start();
    do {
      switch (phase_) {
        case Phase::Connecting: {
          const int r = socket_.ConnectStep(5);
          if (r < 0) return Fail("Could not make a TCP connection, Exception: " + socket_.ErrorText());
          if (r > 0) return state_;
          socket_.SetReadTimeout(1);
          payload_ = s_.request + "\r";
          start_ = clock_.NowMs();
          if (!MqttConnect(&socket_, s_.mqttClientId, ztText::ToWin1252(s_.user), ztText::ToWin1252(s_.password),
                           true))
            return Finish(MqttConnAckText(0));
          phase_ = Phase::ConnAck;
          break;
        }
        case Phase::ConnAck: {
          int code = 0;
          const int r = MqttWaitConnAck(&socket_, code);
          if (r == 0) {
            accepted_ = true;
            const QByteArray topic = "ZAVO/" + s_.serialNumber + "/tlr";
            if (!MqttPublishHeader(&socket_, topic, int(payload_.size()), s_.mqttPacketId) ||
                !MqttWrite(&socket_, payload_))
              return Finish("Publishing aborted by broker, try again!");
            phase_ = Phase::PubAck;
          } else if (r < 0 || clock_.NowMs() - start_ >= s_.mqttLimitMs) {
            return Finish(MqttConnAckText(r < 0 ? code : 0));
          }
          break;
        }
        case Phase::PubAck: {
          const int r = MqttWaitPubAck(&socket_, s_.mqttPacketId);
          if (r == 0) return Finish(QString());
          if (r < 0 || clock_.NowMs() - start_ >= s_.mqttLimitMs)
            return Finish("Publishing aborted by broker, try again!");
          break;
        }
        case Phase::Pause:
          socket_.FlushFor(1);
          if (clock_.NowMs() - pauseStart_ >= s_.mqttPauseMs) {
            socket_.Close();
            if (!outcome_.isEmpty()) return Fail(outcome_);
            state_ = State::Delivered;
            return state_;
          }
          return state_;
      }
    } while (budget.elapsed() < kBudgetMs);
    return state_;
  }

 private:
  enum class Phase { Connecting, ConnAck, PubAck, Pause };
  // Both outcomes say goodbye and pause before the link closes.
  State Finish(const QString& failure) {
    outcome_ = failure;
    MqttDisconnect(&socket_);
    phase_ = Phase::Pause;
    pauseStart_ = clock_.NowMs();
    return state_;
  }
  Settings s_;
  ztClock& clock_;
  ztMqttSocket socket_;
  Phase phase_ = Phase::Connecting;
  QByteArray payload_;
  qint64 start_ = 0, pauseStart_ = 0;
  QString outcome_;
};

// ---- HTTP(S) and FTP(S) through libcurl's multi interface -------------------------------------

class CurlDelivery : public ztScheduleDelivery {
 public:
  explicit CurlDelivery(ztClock& clock) : clock_(clock) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    easy_ = curl_easy_init();
  }
  ~CurlDelivery() override {
    if (attached_) curl_multi_remove_handle(multi_, easy_);
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
    curl_slist_free_all(headers_);
  }

  State Step() override {
    if (state_ != State::Running || !attached_) return state_;
    QElapsedTimer budget;
    budget.start();
    for (;;) {
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
        if (m->msg == CURLMSG_DONE) {
          curl_multi_remove_handle(multi_, easy_);
          attached_ = false;
          return Done(m->data.result);
        }
      }
      if (budget.elapsed() >= kBudgetMs) break;
      curl_multi_poll(multi_, nullptr, 0, 1, nullptr);
    }
    return state_;
  }

 protected:
  virtual State Done(CURLcode code) = 0;
  QString CurlError(CURLcode code) const {
    QString text = QString::fromUtf8(curl_easy_strerror(code));
    const QString detail = QString::fromUtf8(errorBuffer_).trimmed();
    if (!detail.isEmpty()) text += " (" + detail + ")";
    return text;
  }
  bool Common(const Settings& s, bool tls) {
    if (!multi_ || !easy_) {
      Fail(QStringLiteral("Exception: libcurl could not be started"));
      return false;
    }
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errorBuffer_);
    curl_easy_setopt(easy_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    user_ = ztText::ToWin1252(s.user.trimmed());
    password_ = ztText::ToWin1252(s.password.trimmed());
    if (HasControl(user_) || HasControl(password_)) {
      Fail(QStringLiteral("Exception: the user name or password holds a control character"));
      return false;
    }
    if (tls) {
      QString error;
      if (!ztTlsClientSettings(s.certificates).ApplyToCurl(easy_, error)) {
        Fail("Exception: " + error);
        return false;
      }
    }
    return true;
  }
  void Attach() {
    curl_multi_add_handle(multi_, easy_);
    attached_ = true;
  }
  ztClock& clock_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  bool attached_ = false;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
  QByteArray url_, body_, user_, password_;
};

class HttpDelivery : public CurlDelivery {
 public:
  HttpDelivery(const Settings& s, ztClock& clock) : CurlDelivery(clock) {
    const bool tls = (s.code & ztSchedule::kTls) != 0;
    if (!Common(s, tls)) return;
    url_ = QByteArray(tls ? "https://" : "http://") + s.address.trimmed().toUtf8();
    if (HasControl(url_) || url_.contains(' ')) {
      Fail(QStringLiteral("Exception: the server address is not usable"));
      return;
    }
    body_ = "TLR=\"" + s.request + "\"";
    headers_ = curl_slist_append(headers_, "Content-Type: text/x.tlr");
    headers_ = curl_slist_append(headers_, ("X-DeviceSN: " + s.serialNumber).constData());
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(easy_, CURLOPT_URL, url_.constData());
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.constData());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE, long(body_.size()));
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_USERAGENT, "ZAVO/V3.0B1 (zavoTerminal)");
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, long(s.httpTimeoutMs));
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, tls ? "https" : "http");
    if (!user_.isEmpty() || !password_.isEmpty()) {
      curl_easy_setopt(easy_, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));
      curl_easy_setopt(easy_, CURLOPT_USERNAME, user_.constData());
      curl_easy_setopt(easy_, CURLOPT_PASSWORD, password_.constData());
    }
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &HeaderCb);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &DropCb);
    Attach();
  }

 private:
  static size_t HeaderCb(char* data, size_t size, size_t n, void* self) {
    const QByteArray line(data, qsizetype(size * n));
    if (line.startsWith("HTTP/")) static_cast<HttpDelivery*>(self)->statusLine_ = line.trimmed();
    return size * n;
  }
  static size_t DropCb(char*, size_t size, size_t n, void*) { return size * n; }
  State Done(CURLcode code) override {
    if (code != CURLE_OK) return Fail("Exception: " + CurlError(code));
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status <= 299) {
      state_ = State::Delivered;
      return state_;
    }
    return Fail(QString::fromLatin1(statusLine_.isEmpty() ? "HTTP " + QByteArray::number(status) : statusLine_));
  }
  QByteArray statusLine_;
};

class FtpDelivery : public CurlDelivery {
 public:
  FtpDelivery(const Settings& s, ztClock& clock) : CurlDelivery(clock), watchdogMs_(s.ftpWatchdogMs) {
    start_ = clock.NowMs();
    const bool tls = (s.code & ztSchedule::kTls) != 0;
    if (!Common(s, tls)) return;
    QByteArray address = s.address.toUtf8();
    if (!address.endsWith('/')) address += '/';
    QByteArray path;
    int port = 21;
    QByteArray host = SplitHostPathPort(address, path, port);
    if (host.isEmpty() || port <= 0 || port > 65535 || HasControl(host) || HasControl(path)) {
      Fail(QStringLiteral("Exception: the server address is not usable"));
      return;
    }
    if (host.contains(':')) host = "[" + host + "]";
    url_ = "ftp://" + host + ":" + QByteArray::number(port) + "/";
    if (!path.isEmpty()) url_ += QUrl::toPercentEncoding(QString::fromUtf8(path), "/") + "/";
    url_ += "ZAVO_" + s.serialNumber + ".tlr";
    body_ = s.request + "\r";
    curl_easy_setopt(easy_, CURLOPT_URL, url_.constData());
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "ftp");
    curl_easy_setopt(easy_, CURLOPT_USERNAME, user_.constData());
    curl_easy_setopt(easy_, CURLOPT_PASSWORD, password_.constData());
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, long(s.ftpConnectMs));
    curl_easy_setopt(easy_, CURLOPT_SERVER_RESPONSE_TIMEOUT, long((s.ftpResponseMs + 999) / 1000));
    curl_easy_setopt(easy_, CURLOPT_TRANSFERTEXT, 0L);
    curl_easy_setopt(easy_, CURLOPT_FTP_FILEMETHOD, long(CURLFTPMETHOD_SINGLECWD));
    curl_easy_setopt(easy_, CURLOPT_FTPPORT, (s.code & ztSchedule::kActive) ? "-" : nullptr);
    curl_easy_setopt(easy_, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy_, CURLOPT_INFILESIZE_LARGE, curl_off_t(body_.size()));
    curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &ReadCb);
    curl_easy_setopt(easy_, CURLOPT_READDATA, this);
    curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &ProgressCb);
    curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, this);
    if (tls) {
      curl_easy_setopt(easy_, CURLOPT_USE_SSL, long(CURLUSESSL_ALL));
      curl_easy_setopt(easy_, CURLOPT_FTPSSLAUTH, long(CURLFTPAUTH_TLS));
      // As for the uploads: TLS 1.3 session tickets on the data channel can
      // cost the file's tail when the upload closes it.
      curl_easy_setopt(easy_, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2) | long(CURL_SSLVERSION_MAX_TLSv1_2));
    }
    Attach();
  }

 private:
  static size_t ReadCb(char* buffer, size_t size, size_t n, void* self) {
    auto* me = static_cast<FtpDelivery*>(self);
    const size_t k = std::min<size_t>(size * n, size_t(me->body_.size() - me->readPos_));
    std::memcpy(buffer, me->body_.constData() + me->readPos_, k);
    me->readPos_ += qsizetype(k);
    return k;
  }
  static int ProgressCb(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* me = static_cast<FtpDelivery*>(self);
    if (me->clock_.NowMs() - me->start_ > me->watchdogMs_) {
      me->aborted_ = true;
      return 1;
    }
    return 0;
  }
  State Done(CURLcode code) override {
    if (aborted_) return Fail(QStringLiteral("FTP put request aborted!"));
    if (code != CURLE_OK) return Fail("Exception: " + CurlError(code));
    state_ = State::Delivered;
    return state_;
  }
  int watchdogMs_;
  qint64 start_ = 0;
  qsizetype readPos_ = 0;
  bool aborted_ = false;
};

}  // namespace

std::unique_ptr<ztScheduleDelivery> ztScheduleDelivery::Make(const Settings& s, ztClock& clock) {
  if (s.code & ztSchedule::kFtp) return std::make_unique<FtpDelivery>(s, clock);
  if (s.code & ztSchedule::kHttp) return std::make_unique<HttpDelivery>(s, clock);
  if (s.code & ztSchedule::kMqtt) return std::make_unique<MqttDelivery>(s, clock);
  return std::make_unique<TcpDelivery>(s, clock);
}
