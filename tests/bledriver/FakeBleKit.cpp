/*
 * Records every kit call under mutex_ and wakes WaitFor through changed_, then runs onCall with no
 * lock held, so onCall may call Calls or Count. Events go through Fire, which holds fireMutex_ for
 * the whole callback. Shutdown takes the same mutex, so it waits for a running batch, and every
 * later Fire is dropped, as is any Fire made before Start sets events_.
 */
#include "bledriver/FakeBleKit.h"

#include <chrono>
#include <thread>

void ztFakeBleKit::SetServerName(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  serverName_ = name;
}

std::string ztFakeBleKit::ServerName() {
  std::lock_guard<std::mutex> lock(mutex_);
  return serverName_;
}

void ztFakeBleKit::Start(ztBleKitEvents* events) {
  std::lock_guard<std::mutex> lock(fireMutex_);
  events_ = events;
}

void ztFakeBleKit::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(fireMutex_);
    shutDown_ = true;
  }
  Record({"Shutdown"});
}

bool ztFakeBleKit::IsShutDown() const {
  std::lock_guard<std::mutex> lock(fireMutex_);
  return shutDown_;
}

void ztFakeBleKit::Fire(const std::function<void(ztBleKitEvents&)>& events) {
  std::lock_guard<std::mutex> lock(fireMutex_);
  if (shutDown_ || !events_) return;
  events(*events_);
}

void ztFakeBleKit::FireFromThread(const std::function<void(ztBleKitEvents&)>& events) {
  // Capturing events by reference holds because the thread is joined before this returns.
  std::thread t([this, &events] { Fire(events); });
  t.join();
}

void ztFakeBleKit::Record(Call call) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }
  changed_.notify_all();
  if (onCall) onCall(call);
}

std::vector<ztFakeBleKit::Call> ztFakeBleKit::Calls(const std::string& op) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty op returns every call, in the order made.
  if (op.empty()) return calls_;
  std::vector<Call> out;
  for (const auto& c : calls_)
    if (c.op == op) out.push_back(c);
  return out;
}

size_t ztFakeBleKit::Count(const std::string& op) const { return Calls(op).size(); }

bool ztFakeBleKit::WaitFor(const std::string& op, size_t n, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    size_t count = 0;
    for (const auto& c : calls_) count += c.op == op;
    return count >= n;
  });
}
