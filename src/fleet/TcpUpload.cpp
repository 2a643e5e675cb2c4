#include "fleet/TcpUpload.h"

#include "common/TextUtil.h"
#include "drivers/Driver.h"
#include "drivers/DriverTCP.h"
#include "drivers/TunnelLink.h"

#include <algorithm>
#include <climits>

namespace {

// A collector that will not take the file says so in a line of its own.
using ztTunnel::IsRefusal;

// The message box after a broken link: the collector's own refusal when the
// driver took one as the reason, else the general hint.
QString LostMessage(const ztDriverTCP& d) {
  if (!IsRefusal(d.LastError)) return {};
  return QStringLiteral("The data collector refused the file: ") + ztText::FromWin1252(d.LastError);
}

// The driver's reason, when it has one worth showing.
QString Reason(const ztDriverTCP& d) {
  if (d.LastError.isEmpty() || d.LastError == "Disconnected") return {};
  return QStringLiteral(" ") + ztText::FromWin1252(d.LastError);
}

// The probe's status line when the link was not accepted. After the login
// the driver shows "LINKING_TO: <S/N>" itself; when the collector said
// nothing since, that alone does not tell what went wrong.
QString NotAccepted(const QString& line, const QByteArray& serialNumber, const QString& what) {
  if (line.isEmpty()) return QStringLiteral("Could not establish a TCP connection!");
  if (line != "LINKING_TO: " + ztText::FromWin1252(serialNumber)) return line;
  return line + QStringLiteral(": the data collector ") + what;
}

}  // namespace

ztTcpUpload::ztTcpUpload() : ztTcpUpload(ztSteadyClock()) {}

ztTcpUpload::ztTcpUpload(ztClock& clock) : clock_(clock) {}

ztTcpUpload::~ztTcpUpload() { Stop(); }

bool ztTcpUpload::Start(const Settings& settings, const QStringList& serialNumbers, const QByteArray& data) {
  Stop();
  settings_ = settings;
  if (settings_.firmware) settings_.encryption = false;  // firmware always goes plain
  serials_ = serialNumbers;
  data_ = data;
  accepted_ = false;
  nextLogger_ = true;
  runIndex_ = -1;
  done_ = 0;
  written_ = 0;
  progress_ = 0;
  progressMax_ = 0;
  statusLine_.clear();
  failText_.clear();
  messageText_.clear();
  phase_ = Phase::None;
  if (serials_.isEmpty() || data_.isEmpty()) {
    state_ = State::Failed;
    failText_ = QStringLiteral("Nothing to transfer!");
    return false;
  }
  state_ = State::Probing;
  NewDriver(ztText::ToWin1252(serials_.first().trimmed()), ztTunnel::kCmdLink, 0);
  return true;
}

void ztTcpUpload::NewDriver(const QByteArray& serialNumber, int command, int size) {
  DropDriver();
  driver_ = std::make_unique<ztDriverTCP>(settings_.host, settings_.port, serialNumber, settings_.user,
                                          settings_.password, settings_.encryption, command, size, QByteArray(),
                                          QByteArray(), 0.0);
  driver_->SetClock(clock_);
  // The password only ever leaves as a challenge response.
  driver_->SetChallengeRequired(true);
  if (command != ztTunnel::kCmdLink) driver_->LoginName = settings_.fileName;
  connector_ = std::make_unique<ztDriverConnector>(*driver_, serialNumber, clock_, settings_.limitMs, true, true);
}

void ztTcpUpload::DropDriver() {
  if (connector_) {
    // An open still running on the worker keeps the driver until it returns.
    std::unique_ptr<ztDriver> back = connector_->Abandon(std::unique_ptr<ztDriver>(driver_.release()));
    connector_.reset();
    back.reset();  // closes it, unless the worker still holds it
  }
  driver_.reset();
}

void ztTcpUpload::Stop() {
  DropDriver();
  phase_ = Phase::None;
}

bool ztTcpUpload::Waiting() const {
  if (state_ == State::Probing || state_ == State::WaitingAccept) return true;
  return state_ == State::Transferring && (phase_ == Phase::Connecting || phase_ == Phase::WaitingAck);
}

QString ztTcpUpload::StatusText() const {
  switch (state_) {
    case State::Probing:
    case State::WaitingAccept:
      return statusLine_;
    case State::Transferring:
      // A link being made leaves the last logger's line up.
      return phase_ == Phase::WaitingAck ? QStringLiteral("Waiting for acknowlegde...")
             : phase_ == Phase::Sending  ? QStringLiteral("Transferring...")
                                         : QString();
    case State::Failed:
      return failText_;
    default:
      return {};
  }
}

void ztTcpUpload::Fail(const QString& text, const QString& message) {
  state_ = State::Failed;
  failText_ = text;
  statusLine_ = text;
  messageText_ = message;
  Stop();
}

void ztTcpUpload::ServerAbort(const QString& message) {
  Fail(QStringLiteral("Transfer aborted by server at logger: %1!").arg(serials_.value(runIndex_)),
       message.isEmpty() ? QStringLiteral("The targeted data collector might no support background file tranfer!")
                         : message);
}

ztTcpUpload::State ztTcpUpload::Tick() {
  switch (state_) {
    case State::Probing:
      TickProbe();
      break;
    case State::WaitingAccept:
      TickAccept();
      break;
    case State::Transferring:
      TickLogger();
      break;
    default:
      break;
  }
  return state_;
}

void ztTcpUpload::TickProbe() {
  const auto st = connector_->Step();
  if (st == ztDriverConnector::State::Opening || st == ztDriverConnector::State::Handshaking) return;
  if (st == ztDriverConnector::State::Failed) {
    Fail(QStringLiteral("Could not establish a TCP connection!") + Reason(*driver_));
    return;
  }
  connector_.reset();
  waitStart_ = clock_.NowMs();
  state_ = State::WaitingAccept;
}

void ztTcpUpload::TickAccept() {
  ztDriverTCP& d = *driver_;
  const int r = d.Poll();
  const bool accepted = d.IsTunnelAccepted();
  if (!d.StatusText.isEmpty()) statusLine_ = ztText::FromWin1252(d.StatusText);
  if (accepted) {
    DropDriver();
    accepted_ = true;
    state_ = State::Transferring;
    nextLogger_ = true;
    runIndex_ = -1;
    progressMax_ = int(std::min<qint64>((data_.size() / kPieceSize + 1) * qint64(serials_.size()), INT_MAX));
    return;
  }
  const QByteArray sn = ztText::ToWin1252(serials_.first().trimmed());
  if (r == -1) {
    // A refusal before the hang-up is the driver's reason.
    if (IsRefusal(d.LastError)) {
      Fail(ztText::FromWin1252(d.LastError));
      return;
    }
    // A reset or a failed send says more than a plain close.
    const QString why =
        d.LastError.startsWith("Connection lost") ? " (" + ztText::FromWin1252(d.LastError) + ")" : QString();
    Fail(NotAccepted(statusLine_, sn, "closed the connection without accepting the link" + why));
    return;
  }
  if (clock_.NowMs() - waitStart_ >= settings_.limitMs) {
    Fail(NotAccepted(statusLine_, sn,
                     QStringLiteral("did not accept the link within %1 s").arg(double(settings_.limitMs) / 1000)));
  }
}

void ztTcpUpload::TickLogger() {
  if (nextLogger_) {
    if (runIndex_ >= 0) done_ = runIndex_ + 1;
    ++runIndex_;
    if (runIndex_ >= serials_.size()) {
      state_ = State::Completed;
      Stop();
      return;
    }
    written_ = 0;
    nextLogger_ = false;
    NewDriver(ztText::ToWin1252(serials_[runIndex_].trimmed()),
              settings_.firmware ? ztTunnel::kCmdFirmwareUpload : ztTunnel::kCmdConfigUpload,
              int(std::min<qsizetype>(data_.size(), INT_MAX)));
    phase_ = Phase::Connecting;
  }
  ztDriverTCP& d = *driver_;
  if (phase_ == Phase::Connecting) {
    const auto st = connector_->Step();
    if (st == ztDriverConnector::State::Opening || st == ztDriverConnector::State::Handshaking) return;
    if (st == ztDriverConnector::State::Failed) {
      Fail(QStringLiteral("Transfer aborted at logger: %1!").arg(serials_[runIndex_]) + Reason(d));
      return;
    }
    connector_.reset();
    phase_ = Phase::Sending;
    return;
  }

  const int r = d.Poll();
  if (phase_ == Phase::Sending) {
    if (r == -1) return ServerAbort(LostMessage(d));
    // Lines that come while the file goes out are not its acknowledgement;
    // a refusal among them ends the logger at once.
    d.ProcessInput();
    if (IsRefusal(d.StatusText))
      return ServerAbort(QStringLiteral("The data collector refused the file: ") + ztText::FromWin1252(d.StatusText));
    if (d.Queued() > kMaxQueued) return;  // the collector is slower than the ticks
    progress_ = std::min(progress_ + 1, progressMax_);
    const int piece = int(std::min<qsizetype>(kPieceSize, data_.size() - written_));
    if (d.WriteAndFlush(reinterpret_cast<const uint8_t*>(data_.constData() + written_), piece) != 1)
      return ServerAbort(QString());
    written_ += piece;
    if (written_ == data_.size()) {
      // Only a line completed from now on can acknowledge the file.
      d.StatusText.clear();
      phase_ = Phase::WaitingAck;
    }
    return;
  }

  // Waiting for the acknowledgement; no time limit (the operator may abort).
  if (d.AckReceived() == 0) {
    nextLogger_ = true;
    phase_ = Phase::None;
    return;
  }
  if (IsRefusal(d.StatusText))
    return ServerAbort(QStringLiteral("The data collector refused the file: ") + ztText::FromWin1252(d.StatusText));
  if (r == -1) return ServerAbort(LostMessage(d));
}
