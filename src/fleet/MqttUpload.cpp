/*
 * Runs one upload as a state machine that the caller advances with Tick. Start resets every
 * counter and begins the socket connect. Tick then finishes the connect, sends CONNECT and waits
 * for the CONNACK within connAckMs, and then repeats Pass until a time budget or a send backlog
 * ends the tick. Pass moves the run through one logger at a time (header, pieces, PUBACK), with
 * runIndex_, nextLogger_ and written_ as the shared cursor. Failure and completion both end
 * through Stop, which sends DISCONNECT only while the socket still reports connected.
 */
#include "fleet/MqttUpload.h"

#include "drivers/Driver.h"
#include "fleet/UploadRules.h"

#include <QElapsedTimer>

#include <algorithm>

ztMqttUpload::ztMqttUpload() : ztMqttUpload(ztSteadyClock()) {}

// The socket gets the same clock, so the connect time-out and the CONNACK limit read one time
// source.
ztMqttUpload::ztMqttUpload(ztClock& clock) : clock_(clock), socket_(clock) {}

ztMqttUpload::~ztMqttUpload() { Stop(); }

bool ztMqttUpload::Start(const Settings& settings, const QStringList& serialNumbers, const QByteArray& data,
                         int seqNr) {
  // A run started over an open one closes that link before any field is reset.
  Stop();
  settings_ = settings;
  serials_ = serialNumbers;
  data_ = data;
  seqNr_ = seqNr;
  runIndex_ = -1;
  done_ = 0;
  accepted_ = false;
  nextLogger_ = true;
  written_ = 0;
  progress_ = 0;
  progressMax_ = 0;
  returnCode_ = 0;
  failText_.clear();
  state_ = State::Connecting;
  // A false here only means the link could not even begin; the TCP or TLS connect itself completes
  // in Tick.
  if (!socket_.Start(settings.host, settings.port, settings.tls, ztTlsClientSettings(settings.certificates),
                     settings.connectTimeoutMs)) {
    Fail(QStringLiteral("Could not make a TCP connection, Exception: ") + socket_.ErrorText());
    return false;
  }
  return true;
}

void ztMqttUpload::Fail(const QString& text) {
  state_ = State::Failed;
  failText_ = text;
  // Stop leaves state_ alone, so the Failed set just above remains.
  Stop();
}

void ztMqttUpload::Stop() {
  if (socket_.IsConnected()) MqttDisconnect(&socket_);
  // Close lets the DISCONNECT leave for a bounded moment.
  socket_.Close();
}

ztMqttUpload::State ztMqttUpload::Tick() {
  switch (state_) {
    case State::Connecting: {
      // A 5 ms slice keeps each tick short; 1 means still connecting and leaves the state
      // unchanged.
      const int r = socket_.ConnectStep(5);
      if (r == 1) break;
      if (r < 0) {
        Fail(QStringLiteral("Could not make a TCP connection, Exception: ") + socket_.ErrorText());
        break;
      }
      socket_.SetReadTimeout(1);
      if (!MqttConnect(&socket_, settings_.clientId, settings_.user, settings_.password, true)) {
        const QString why = MqttLastError();
        // An empty MqttLastError falls back to the text for return code 0.
        Fail(why.isEmpty() ? MqttConnAckText(0, MqttTextStyle::UploadDialog) : why);
        break;
      }
      failText_ = QStringLiteral("Connecting...");
      connAckStart_ = clock_.NowMs();
      state_ = State::WaitingConnAck;
      break;
    }
    case State::WaitingConnAck: {
      // The CONNACK limit counts from the moment CONNECT was written, not from the start of the
      // TCP connect.
      if (clock_.NowMs() - connAckStart_ > settings_.connAckMs) {
        Fail(MqttConnAckText(0, MqttTextStyle::UploadDialog));
        break;
      }
      int rc = 0;
      const int r = MqttWaitConnAck(&socket_, rc);
      if (r == 0) {
        state_ = State::Publishing;
        accepted_ = true;
        failText_.clear();
        // One step for the header plus one per piece of each logger, clamped to INT_MAX; for
        // example 1000 bytes and 3 loggers give (1 + 1) * 3 = 6. The increments in Pass are capped
        // at this value.
        progressMax_ = int(std::min<qint64>((data_.size() / kPieceSize + 1) * qint64(serials_.size()), INT_MAX));
      } else if (r == -1) {
        returnCode_ = rc;
        Fail(MqttConnAckText(rc, MqttTextStyle::UploadDialog));
      }
      break;
    }
    case State::Publishing: {
      QElapsedTimer budget;
      budget.start();
      for (int pass = 1; Pass(); ++pass) {
        // At least 10 passes run before the 8 ms budget can end a tick, so a coarse timer still
        // lets the run progress.
        if (pass >= 10 && budget.elapsed() >= kTickBudgetMs) break;
        // While more than kMaxPending bytes wait to leave, the tick flushes for 1 ms and ends
        // instead of queueing more.
        if (socket_.PendingBytes() > kMaxPending) {
          socket_.FlushFor(1);
          break;
        }
      }
      break;
    }
    default:
      break;
  }
  return state_;
}

bool ztMqttUpload::Pass() {
  MqttPoll(&socket_);
  auto brokerAbort = [&] {
    Fail(QStringLiteral("Publishing aborted by broker at logger: %1!").arg(serials_.value(runIndex_)));
    return false;
  };
  if (nextLogger_) {
    // Each logger gets a fresh packet identifier, derived from the one used last.
    seqNr_ = ztUpload::NextSeqNr(seqNr_);
    ++runIndex_;
    // Past the last serial number the run is Completed, and Stop says goodbye to the broker.
    if (runIndex_ >= serials_.size()) {
      state_ = State::Completed;
      Stop();
      return false;
    }
    progress_ = std::min(progress_ + 1, progressMax_);
    written_ = 0;
    socket_.SetReadTimeout(0);  // nothing to wait for while the payload goes out
    const QByteArray topic = ztUpload::MqttTopic(serials_[runIndex_], settings_.firmware);
    // The header announces the whole payload length, clamped to INT_MAX, before any piece is
    // written.
    if (!MqttPublishHeader(&socket_, topic, int(std::min<qsizetype>(data_.size(), INT_MAX)), seqNr_)) {
      const QString why = MqttLastError();
      // A write that fails without a client error is reported as an abort by the broker.
      if (!why.isEmpty()) {
        Fail(QStringLiteral("Publishing aborted at logger: %1! %2").arg(serials_[runIndex_], why));
        return false;
      }
      return brokerAbort();
    }
    nextLogger_ = false;
  }
  if (written_ < data_.size()) {
    progress_ = std::min(progress_ + 1, progressMax_);
    const int piece = int(std::min<qsizetype>(kPieceSize, data_.size() - written_));
    if (!MqttWrite(&socket_, reinterpret_cast<const uint8_t*>(data_.constData() + written_), piece)) {
      return brokerAbort();
    }
    written_ += piece;
    // After the last piece the read timeout goes back to 1 ms, so the PUBACK wait below can read.
    if (written_ == data_.size()) socket_.SetReadTimeout(1);
    return true;
  }
  const int r = MqttWaitPubAck(&socket_, seqNr_);
  if (r == 0) {
    // done_ counts the loggers completed from the first, so it is the index plus one.
    done_ = runIndex_ + 1;
    nextLogger_ = true;
    return true;
  }
  if (r == -1) return brokerAbort();
  return false;  // the PUBACK is not there yet: the next tick asks again
}
