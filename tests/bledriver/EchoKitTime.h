#pragma once
// The echo kit's time, which a test may move ahead of real time. A test
// program that defines ztEchoKitTimeHook (and exports it) hands the kits its
// object; each kit then tells up to which kit time it has run every task, so
// the test can wait for the kits before it takes its next step.
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

struct ztEchoKitTime {
  std::atomic<long long> skipMs{0};  // how far the kits run ahead of real time

  long long NowMs() const {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count() + skipMs.load();
  }
  // From a kit's thread: every task due up to ms has run.
  void Done(const void* kit, long long ms) {
    std::lock_guard<std::mutex> lock(m_);
    done_[kit] = ms;
  }
  void Gone(const void* kit) {
    std::lock_guard<std::mutex> lock(m_);
    done_.erase(kit);
  }
  // Whether every running kit has run all its tasks due up to ms.
  bool AllDone(long long ms) {
    std::lock_guard<std::mutex> lock(m_);
    for (const auto& [kit, at] : done_)
      if (at < ms) return false;
    return true;
  }

 private:
  std::mutex m_;
  std::map<const void*, long long> done_;
};

extern "C" ztEchoKitTime* ztEchoKitTimeHook();
