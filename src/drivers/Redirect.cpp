#include "drivers/Driver.h"
#include "drivers/RedirectServer.h"

#include <unistd.h>

ztRedirectEngine::ztRedirectEngine(ztBytePort& driver, int tcpPort, ztClock& clock)
    : ztTransferEngine(driver, clock), tcpPort_(tcpPort) {}

ztRedirectEngine::~ztRedirectEngine() { StopServers(); }

bool ztRedirectEngine::Start() {
  // The listeners come with the first step.
  total_ = kProgressTotal;
  counter_ = 0;
  aborted_ = false;
  StopServers();
  return true;
}

bool ztRedirectEngine::CreateListeners() {
  // Loopback only: the relay has no login, so it must not be reachable from
  // the network.
  QByteArray reason;
  int v4 = TRedirectServer::Listen(false, tcpPort_, reason);
  int v6 = v4 >= 0 ? TRedirectServer::Listen(true, tcpPort_, reason) : -1;
  if (v4 < 0 || v6 < 0) {
    if (v4 >= 0) ::close(v4);
    error_ = "Redirect TCP-Server failed to create socket: " + QByteArray::number(tcpPort_);
    if (!reason.isEmpty()) error_ += " (" + reason + ")";
    return false;
  }
  v4_ = std::make_unique<TRedirectServer>(port_, v4, clock_);
  v6_ = std::make_unique<TRedirectServer>(port_, v6, clock_);
  return true;
}

ztTransferResult ztRedirectEngine::Step() {
  // Aborted, and the driver still finishing the abort (a driver may turn the
  // event loop while it writes the end of the transfer): nothing to restart.
  if (aborted_) return ztTransferGoing;
  if (!active_ && CreateListeners()) active_ = true;
  counter_ = (counter_ + 1) % 100;
  done_ = counter_ < 50 ? counter_ : 100 - counter_;
  if (!active_) return ztTransferFailed;
  // The owner's poll may have taken the logger's bytes in, and with them the
  // readiness the relay waits on.
  if (port_.HasBuffered()) {
    v4_->Kick();
    v6_->Kick();
  }
  // Exchanges normally run as soon as the event loop turns; serving them here
  // too keeps the relay going when the owner steps without turning it.
  v4_->ServePending();
  v6_->ServePending();
  return ztTransferGoing;
}

void ztRedirectEngine::Abort() {
  aborted_ = true;
  StopServers();
  // What the client sent that the line still holds back is not sent later.
  port_.DropHeldOutput();
}

void ztRedirectEngine::StopServers() {
  // Tell both first so they wind down together, then join them.
  if (v4_) v4_->Stop();
  if (v6_) v6_->Stop();
  v4_.reset();
  v6_.reset();
}

std::unique_ptr<ztTransferEngine> ztMakeRedirect(ztBytePort& port, int tcpPort, ztClock& clock) {
  return std::make_unique<ztRedirectEngine>(port, tcpPort, clock);
}
