#include "drivers/Driver.h"
#include "drivers/RedirectServer.h"

#include <unistd.h>

ztRedirectEngine::ztRedirectEngine(ztDriver& driver, ztClock& clock) : ztTransferEngine(driver), clock_(clock) {}

ztRedirectEngine::~ztRedirectEngine() { StopServers(); }

bool ztRedirectEngine::Start() {
  // The listeners come with the first step.
  drv_.TotalSize = kProgressTotal;
  counter_ = 0;
  aborted_ = false;
  StopServers();
  return true;
}

bool ztRedirectEngine::CreateListeners() {
  // Loopback only: the relay has no login, so it must not be reachable from
  // the network.
  QByteArray reason;
  int v4 = TRedirectServer::Listen(false, drv_.RedirectPort, reason);
  int v6 = v4 >= 0 ? TRedirectServer::Listen(true, drv_.RedirectPort, reason) : -1;
  if (v4 < 0 || v6 < 0) {
    if (v4 >= 0) ::close(v4);
    drv_.LastError = "Redirect TCP-Server failed to create socket: " + QByteArray::number(drv_.RedirectPort);
    if (!reason.isEmpty()) drv_.LastError += " (" + reason + ")";
    return false;
  }
  v4_ = std::make_unique<TRedirectServer>(drv_, v4, clock_);
  v6_ = std::make_unique<TRedirectServer>(drv_, v6, clock_);
  return true;
}

int ztRedirectEngine::Step() {
  // Aborted, and the driver still finishing the abort (a driver may turn the
  // event loop while it writes the end of the transfer): nothing to restart.
  if (aborted_) return 0;
  if (!drv_.TransferActive && CreateListeners()) drv_.TransferActive = true;
  counter_ = (counter_ + 1) % 100;
  drv_.Done = counter_ < 50 ? counter_ : 100 - counter_;
  if (!drv_.TransferActive) return -1;
  // Exchanges normally run as soon as the event loop turns; serving them here
  // too keeps the relay going when the owner steps without turning it.
  v4_->ServePending();
  v6_->ServePending();
  return 0;
}

void ztRedirectEngine::Abort() {
  aborted_ = true;
  StopServers();
}

void ztRedirectEngine::StopServers() {
  // Tell both first so they wind down together, then join them.
  if (v4_) v4_->Stop();
  if (v6_) v6_->Stop();
  v4_.reset();
  v6_.reset();
}

std::unique_ptr<ztTransferEngine> ztMakeRedirect(ztDriver& driver) {
  return std::make_unique<ztRedirectEngine>(driver);
}
