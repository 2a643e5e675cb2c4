/*
 * Runs one login test against the tunnel server without ever waiting. Start builds a TCP driver
 * for the secure-tunnel command with the token and hands it to a ztDriverConnector, which does the
 * name lookup and connect on a worker thread. Step first looks at the connector. Once it has
 * connected, Step drops the connector, starts the answer clock and then polls the driver until an
 * ACK arrives, the server closes the link, or the time limit passes. Every end, success or
 * failure, goes through Stop, so afterwards only state_ and message_ remain.
 */
#include "fleet/TunnelServerTest.h"

#include "common/TextUtil.h"
#include "drivers/Driver.h"
#include "drivers/DriverTCP.h"
#include "drivers/TunnelLink.h"

ztTunnelServerTest::ztTunnelServerTest() : ztTunnelServerTest(ztSteadyClock()) {}

ztTunnelServerTest::ztTunnelServerTest(ztClock& clock) : clock_(clock) {}

ztTunnelServerTest::~ztTunnelServerTest() { Stop(); }

void ztTunnelServerTest::Start(const QByteArray& host, int port, const QByteArray& token, qint64 limitMs) {
  // Start may be called again: Stop first releases any earlier link and worker.
  Stop();
  message_.clear();
  limitMs_ = limitMs;
  driver_ = std::make_unique<ztDriverTCP>(host, port, "n/a", QByteArray(), token, false, ztTunnel::kCmdSecureTunnel, 0,
                                          QByteArray(), QByteArray(), 0.0);
  driver_->SetClock(clock_);
  driver_->SetChallengeRequired(true);
  // Name lookup and connect run on a worker; the steps only look.
  connector_ = std::make_unique<ztDriverConnector>(*driver_, "n/a", clock_, limitMs, true, true);
  state_ = State::Connecting;
}

void ztTunnelServerTest::Stop() {
  if (connector_) {
    // While a connector exists, the driver is handed to it through Abandon rather than deleted
    // here, because the worker may still be using it; whatever comes back is destroyed.
    std::unique_ptr<ztDriver> back = connector_->Abandon(std::unique_ptr<ztDriver>(driver_.release()));
    connector_.reset();
    back.reset();  // closes it, unless the worker still holds it
  }
  driver_.reset();
}

void ztTunnelServerTest::Fail(const QString& quiet) {
  // Fail must run while driver_ still exists: the status line and error are read here, before Stop
  // releases the link.
  QByteArray line = driver_->StatusText;
  // The challenge came before the login: it is no answer to it.
  if (line.startsWith("CHL=")) line.clear();
  QString why = ztText::FromWin1252(line);
  // The server's last line comes first, then the quiet reason, then the driver's own error.
  if (why.isEmpty()) why = !quiet.isEmpty() ? quiet : ztText::FromWin1252(driver_->LastError);
  message_ = QStringLiteral("Could not establish a TCP connection!\r\n\n") + why;
  state_ = State::Failed;
  Stop();
}

ztTunnelServerTest::State ztTunnelServerTest::Step() {
  if (state_ == State::Connecting) {
    const auto st = connector_->Step();
    if (st == ztDriverConnector::State::Failed) {
      Fail({});
    } else if (st == ztDriverConnector::State::Connected) {
      // The connector is dropped once connected, so a later Stop only has to release driver_.
      connector_.reset();
      // The answer limit counts from the moment the connection is made, separately from the
      // connect time.
      waitStart_ = clock_.NowMs();
      state_ = State::WaitingAck;
    }
    return state_;
  }
  // Idle, Acknowledged and Failed return at once, so extra steps do nothing.
  if (state_ != State::WaitingAck) return state_;
  const int r = driver_->Poll();
  // The ACK is checked before the poll result, so an ACK read in the same poll as a close still
  // counts as success.
  if (driver_->AckReceived() == 0) {
    state_ = State::Acknowledged;
    Stop();
  } else if (r == -1) {
    QString quiet = QStringLiteral("The tunnel server closed the connection without answering the login.");
    // A reset or a failed send says more than a plain close.
    if (driver_->LastError.startsWith("Connection lost"))
      quiet += " (" + ztText::FromWin1252(driver_->LastError) + ")";
    Fail(quiet);
  } else if (clock_.NowMs() - waitStart_ >= limitMs_) {
    Fail(QStringLiteral("The tunnel server did not answer the login within %1 s.").arg(double(limitMs_) / 1000));
  }
  return state_;
}
