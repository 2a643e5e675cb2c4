/*
 * Hands a schedule request to a logger's collector in one of four ways: the tunnel link's request
 * command over TCP, an MQTT publish, an HTTP POST or an FTP upload. Make picks the kind from the
 * bits of the settings' code, and the caller then calls Step repeatedly until it returns something
 * other than Running. The TCP and MQTT kinds poll within a budget of about kBudgetMs per step. The
 * curl kinds set every option on the caller's thread, then Attach starts the worker thread; Step
 * watches it, and Done turns the finished transfer into Delivered or a failure.
 */
#include "fleet/ScheduleDelivery.h"

#include "common/DefaultPorts.h"
#include "common/TextSplit.h"
#include "common/TextUtil.h"
#include "drivers/Driver.h"
#include "drivers/DriverTCP.h"
#include "drivers/TunnelLink.h"
#include "fleet/CurlWorker.h"
#include "fleet/MqttClient.h"
#include "fleet/MqttSocket.h"
#include "fleet/ScheduleRequest.h"
#include "fleet/TlsClientSettings.h"
#include "fleet/UploadRules.h"

#include <QElapsedTimer>
#include <QUrl>

#include <curl/curl.h>

#include <algorithm>

namespace {

// Upper bound in ms for the polling loop of one TCP or MQTT step.
constexpr int kBudgetMs = 8;

using State = ztScheduleDelivery::State;
using Settings = ztScheduleDelivery::Settings;

// True when any byte is below 0x20 or is DEL; user names, passwords, URLs and FTP host and path
// holding one are refused before they reach libcurl.
bool HasControl(const QByteArray& s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return uchar(c) < 0x20 || uchar(c) == 0x7F; });
}

// ---- TCP: the tunnel link, command 16 ----------------------------------------------------------

class TcpDelivery : public ztScheduleDelivery {
 public:
  // port starts at the logger's TCP default and SplitHostPathPort may replace it from the address.
  TcpDelivery(const Settings& s, ztClock& clock) : s_(s), clock_(clock) {
    QByteArray path;
    int port = ztPorts::kLoggerTcp;
    const QByteArray host = SplitHostPathPort(s.address.toUtf8(), path, port);
    // The credentials go out in Windows-1252, and the request travels as the tunnel's request
    // command.
    auto tcp = std::make_unique<ztDriverTCP>(host, port, s.serialNumber, ztText::ToWin1252(s.user),
                                             ztText::ToWin1252(s.password), true, ztTunnel::kCmdRequest, 0,
                                             s.request, QByteArray(), 0.0);
    tcp->SetClock(clock);
    // tcp_ keeps a typed view of the same driver, so TakeClearLine stays callable after ownership
    // moves into driver_.
    tcp_ = tcp.get();
    driver_ = std::move(tcp);
    connector_ = std::make_unique<ztDriverConnector>(*driver_, s.serialNumber, clock, s.tcpStepMs, true, true);
  }
  ~TcpDelivery() override {
    if (!connector_) return;
    // The connector hands the driver back (or not); whatever comes back is closed.
    driver_ = connector_->Abandon(std::move(driver_));
    if (driver_) driver_->Close();
  }

  State Step() override {
    // Once delivered or failed, Step only repeats that state.
    if (state_ != State::Running) return state_;
    // The connect is stepped by the connector until Connected; the answer's timer starts once, at
    // that moment.
    if (!acking_) {
      const auto st = connector_->Step();
      if (st == ztDriverConnector::State::Failed) return Failed({});
      if (st != ztDriverConnector::State::Connected) return state_;
      acking_ = true;
      ackStart_ = clock_.NowMs();
    }
    QElapsedTimer budget;
    budget.start();
    do {
      if (driver_->Poll() < 0) return Failed({});
      // A link state of 0 is taken as the request having been handled: the link is closed and the
      // run is Delivered.
      if (driver_->LinkState() == 0) {
        driver_->Close();
        state_ = State::Delivered;
        return state_;
      }
      // A "NACK" or "ERROR" line is the collector's answer: no "ACK" follows.
      if (ztTunnel::IsRefusal(driver_->StatusText)) return Failed({});
      // The answer is awaited for at most tcpStepMs after the connect; for example 15000 ms yields
      // "within 15 s".
      if (clock_.NowMs() - ackStart_ >= s_.tcpStepMs) {
        // A short answer in the clear waits in vain for the rest of a block.
        if (tcp_->TakeClearLine()) return Failed({});
        return Failed(QStringLiteral("The data collector did not answer the request within %1 s.")
                          .arg(double(s_.tcpStepMs) / 1000));
      }
    } while (budget.elapsed() < kBudgetMs);
    return state_;
  }

 private:
  // The collector's last line tells why (a refusal is one). The challenge
  // came before the login and answers nothing: then the link's own reason,
  // or quiet when the collector merely said nothing.
  State Failed(const QString& quiet) {
    // A status beginning "CHL=" is the challenge and is ignored; with no status, quiet is used
    // when given, else the driver's LastError.
    QString why;
    if (!driver_->StatusText.startsWith("CHL=")) why = ztText::FromWin1252(driver_->StatusText);
    if (why.isEmpty()) why = !quiet.isEmpty() ? quiet : ztText::FromWin1252(driver_->LastError);
    driver_->Close();
    return Fail("Could not establish a TCP connection!\r\n\n" + why);
  }
  Settings s_;
  ztClock& clock_;
  std::unique_ptr<ztDriver> driver_;
  ztDriverTCP* tcp_ = nullptr;  // driver_, while acking_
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
    // The default port depends on TLS, and the address may name another.
    int port = tls ? ztPorts::kMqttTls : ztPorts::kMqtt;
    const QByteArray host = SplitHostPathPort(s.address.toUtf8(), path, port);
    // A Start that fails fails the delivery at once, and every Step then returns that state.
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
      // One step may move through several phases while the budget lasts; Connecting returns as
      // long as the socket is still connecting.
      switch (phase_) {
        case Phase::Connecting: {
          const int r = socket_.ConnectStep(5);
          if (r < 0) return Fail("Could not make a TCP connection, Exception: " + socket_.ErrorText());
          if (r > 0) return state_;
          socket_.SetReadTimeout(1);
          // The payload is the request ended by a carriage return; start_ begins the mqttLimitMs
          // limit shared by the CONNACK and PUBACK waits.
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
          // 0 is accepted and the request is published at once under mqttPacketId; a positive
          // result within the limit keeps waiting.
          if (r == 0) {
            accepted_ = true;
            const QByteArray topic = ztUpload::MqttRequestTopic(s_.serialNumber);
            if (!MqttPublishHeader(&socket_, topic, int(payload_.size()), s_.mqttPacketId) ||
                !MqttWrite(&socket_, payload_))
              return Finish("Publishing aborted by broker, try again!");
            phase_ = Phase::PubAck;
          } else if (r < 0 || clock_.NowMs() - start_ >= s_.mqttLimitMs) {
            // A refusal reports the broker's return code, a time-out reports code 0.
            return Finish(MqttConnAckText(r < 0 ? code : 0));
          }
          break;
        }
        case Phase::PubAck: {
          const int r = MqttWaitPubAck(&socket_, s_.mqttPacketId);
          // An empty outcome means success once the pause ends.
          if (r == 0) return Finish(QString());
          if (r < 0 || clock_.NowMs() - start_ >= s_.mqttLimitMs)
            return Finish("Publishing aborted by broker, try again!");
          break;
        }
        case Phase::Pause:
          // The pause flushes for 1 ms per step until mqttPauseMs after Finish, so the DISCONNECT
          // can leave; a non-empty outcome then becomes the failure.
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

// ---- HTTP(S) and FTP(S) through libcurl on a worker thread --------------------------------------

class CurlDelivery : public ztScheduleDelivery {
 public:
  // easy_ is declared after worker_, so the worker exists when its handle is taken.
  explicit CurlDelivery(ztClock& clock) : clock_(clock), easy_(static_cast<CURL*>(worker_.Easy())) {}
  ~CurlDelivery() override {
    // The worker reads the headers and the body until it has ended.
    worker_.Close();
    // The header list is freed only after the worker has closed, since the transfer reads it.
    curl_slist_free_all(headers_);
  }

  State Step() override {
    // Before Attach, or after Done, Step does nothing.
    if (state_ != State::Running || !started_) return state_;
    // Watch runs before the finished check, so a watchdog can abort a transfer that never ends.
    Watch();
    int code = 0;
    if (!worker_.Finished(code)) return state_;
    // started_ is cleared so Done runs only once.
    started_ = false;
    return Done(CURLcode(code));
  }

 protected:
  virtual State Done(CURLcode code) = 0;
  // Checks a limit of the kind's own while the transfer runs.
  virtual void Watch() {}
  QString CurlError(CURLcode code) const {
    // The library's text for the code, with the error buffer's detail in parentheses when it holds
    // any.
    QString text = QString::fromUtf8(curl_easy_strerror(code));
    const QString detail = QString::fromUtf8(errorBuffer_).trimmed();
    if (!detail.isEmpty()) text += " (" + detail + ")";
    return text;
  }
  bool Common(const Settings& s, bool tls) {
    if (!worker_.Ok()) {
      Fail(QStringLiteral("Exception: libcurl could not be started"));
      return false;
    }
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errorBuffer_);
    // "*" bypasses any proxy for every host.
    curl_easy_setopt(easy_, CURLOPT_NOPROXY, "*");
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
    // Called last, after every option is set; from here on the worker owns the handle until it
    // finishes.
    worker_.Perform();
    started_ = true;
  }
  ztClock& clock_;
  curl_slist* headers_ = nullptr;
  bool started_ = false;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
  QByteArray url_, body_, user_, password_, statusLine_;
  ztCurlWorker worker_;  // last: its thread ends before the rest goes
  CURL* easy_;
};

class HttpDelivery : public CurlDelivery {
 public:
  HttpDelivery(const Settings& s, ztClock& clock) : CurlDelivery(clock) {
    const bool tls = (s.code & ztSchedule::kTls) != 0;
    // A failed Common leaves the delivery failed and never attached, so Step returns that state.
    if (!Common(s, tls)) return;
    url_ = QByteArray(tls ? "https://" : "http://") + s.address.trimmed().toUtf8();
    if (HasControl(url_) || url_.contains(' ')) {
      Fail(QStringLiteral("Exception: the server address is not usable"));
      return;
    }
    // The body is TLR="<request>".
    body_ = "TLR=\"" + s.request + "\"";
    headers_ = curl_slist_append(headers_, "Content-Type: text/x.tlr");
    headers_ = curl_slist_append(headers_, ("X-DeviceSN: " + s.serialNumber).constData());
    // An empty Expect header keeps libcurl from sending Expect: 100-continue and waiting for it.
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(easy_, CURLOPT_URL, url_.constData());
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    // libcurl does not copy POSTFIELDS; body_ is a member and lives as long as the transfer.
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.constData());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE, long(body_.size()));
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_USERAGENT, "ZAVO/V3.0B1 (zavoTerminal)");
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, long(s.httpTimeoutMs));
    // Only the scheme chosen above is allowed.
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, tls ? "https" : "http");
    // Basic authentication is set only when a user name or a password is given.
    if (!user_.isEmpty() || !password_.isEmpty()) {
      curl_easy_setopt(easy_, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));
      curl_easy_setopt(easy_, CURLOPT_USERNAME, user_.constData());
      curl_easy_setopt(easy_, CURLOPT_PASSWORD, password_.constData());
    }
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &HeaderCb);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    // The response body is discarded, but its full size is returned so the transfer goes on.
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &DropCb);
    Attach();
  }

 private:
  // On the worker, with nothing else touching statusLine_ until it ends.
  static size_t HeaderCb(char* data, size_t size, size_t n, void* self) {
    const QByteArray line(data, qsizetype(size * n));
    // The most recent status line seen is kept, for the failure text.
    if (line.startsWith("HTTP/")) static_cast<HttpDelivery*>(self)->statusLine_ = line.trimmed();
    return size * n;
  }
  static size_t DropCb(char*, size_t size, size_t n, void*) { return size * n; }
  State Done(CURLcode code) override {
    if (code != CURLE_OK) return Fail("Exception: " + CurlError(code));
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    // Any 2xx is delivery; otherwise the status line, or "HTTP <code>" when none came, is the
    // failure.
    if (status >= 200 && status <= 299) {
      state_ = State::Delivered;
      return state_;
    }
    return Fail(QString::fromLatin1(statusLine_.isEmpty() ? "HTTP " + QByteArray::number(status) : statusLine_));
  }
};

class FtpDelivery : public CurlDelivery {
 public:
  FtpDelivery(const Settings& s, ztClock& clock) : CurlDelivery(clock), watchdogMs_(s.ftpWatchdogMs) {
    // The watchdog counts from construction, before any check can fail.
    start_ = clock.NowMs();
    const bool tls = (s.code & ztSchedule::kTls) != 0;
    if (!Common(s, tls)) return;
    QByteArray address = s.address.toUtf8();
    if (!address.endsWith('/')) address += '/';
    QByteArray path;
    int port = ztPorts::kFtp;
    QByteArray host = SplitHostPathPort(address, path, port);
    if (host.isEmpty() || port <= 0 || port > 65535 || HasControl(host) || HasControl(path)) {
      Fail(QStringLiteral("Exception: the server address is not usable"));
      return;
    }
    // A host holding a colon (an IPv6 address) is bracketed, e.g. ::1 becomes [::1].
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
    // The response timeout is in whole seconds, rounded up: 1500 ms gives 2 s.
    curl_easy_setopt(easy_, CURLOPT_SERVER_RESPONSE_TIMEOUT, long((s.ftpResponseMs + 999) / 1000));
    curl_easy_setopt(easy_, CURLOPT_TRANSFERTEXT, 0L);
    // One CWD to the full directory path, then the upload.
    curl_easy_setopt(easy_, CURLOPT_FTP_FILEMETHOD, long(CURLFTPMETHOD_SINGLECWD));
    // "-" asks for active mode on the control connection's address; nullptr keeps passive mode.
    curl_easy_setopt(easy_, CURLOPT_FTPPORT, (s.code & ztSchedule::kActive) ? "-" : nullptr);
    worker_.SetUpload(body_);
    if (tls) {
      // TLS is required on both the control and the data connection.
      curl_easy_setopt(easy_, CURLOPT_USE_SSL, long(CURLUSESSL_ALL));
      curl_easy_setopt(easy_, CURLOPT_FTPSSLAUTH, long(CURLFTPAUTH_TLS));
      // As for the uploads: TLS 1.3 session tickets on the data channel can
      // cost the file's tail when the upload closes it.
      curl_easy_setopt(easy_, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2) | long(CURL_SSLVERSION_MAX_TLSv1_2));
    }
    Attach();
  }

 private:
  // The watchdog counts from the start.
  void Watch() override {
    // The abort is issued only once, when more than watchdogMs_ has passed since construction.
    if (aborted_ || clock_.NowMs() - start_ <= watchdogMs_) return;
    aborted_ = true;
    worker_.Abort();
  }
  State Done(CURLcode code) override {
    // An aborted transfer reports the watchdog, whatever code libcurl returned.
    if (aborted_) return Fail(QStringLiteral("FTP put request aborted!"));
    if (code != CURLE_OK) return Fail("Exception: " + CurlError(code));
    state_ = State::Delivered;
    return state_;
  }
  int watchdogMs_;
  qint64 start_ = 0;
  bool aborted_ = false;
};

}  // namespace

std::unique_ptr<ztScheduleDelivery> ztScheduleDelivery::Make(const Settings& s, ztClock& clock) {
  // The bits are checked in this order, so FTP wins over HTTP and MQTT; a code with none of them
  // uses the TCP tunnel.
  if (s.code & ztSchedule::kFtp) return std::make_unique<FtpDelivery>(s, clock);
  if (s.code & ztSchedule::kHttp) return std::make_unique<HttpDelivery>(s, clock);
  if (s.code & ztSchedule::kMqtt) return std::make_unique<MqttDelivery>(s, clock);
  return std::make_unique<TcpDelivery>(s, clock);
}
