#pragma once
// Measures how long the user-interface thread keeps a caller waiting: a
// watcher thread posts a queued call to the thread that made the probe every
// 20 ms and records how late each one runs. Longest() is the longest stall
// seen between Start() and Stop(), in milliseconds.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace ztBench {

class StallProbe {
 public:
  explicit StallProbe(int periodMs = 20) : periodMs_(periodMs) {
    target_ = new QObject;  // lives on the calling (UI) thread
  }
  ~StallProbe() {
    Stop();
    delete target_;
  }
  StallProbe(const StallProbe&) = delete;
  StallProbe& operator=(const StallProbe&) = delete;

  void Start() {
    Stop();
    longestNs_ = 0;
    pings_ = 0;
    running_ = true;
    clock_.start();
    watcher_ = std::thread([this] { Watch(); });
  }

  // Stops the watcher; a ping still pending counts for as long as it waited.
  double Stop() {
    if (running_.exchange(false)) {
      if (watcher_.joinable()) watcher_.join();
    }
    return Longest();
  }

  double Longest() const { return longestNs_.load() / 1e6; }
  int Pings() const { return pings_.load(); }

 private:
  void Watch() {
    while (running_) {
      const qint64 sent = clock_.nsecsElapsed();
      auto answered = std::make_shared<std::atomic<bool>>(false);
      QMetaObject::invokeMethod(
          target_, [answered] { answered->store(true); }, Qt::QueuedConnection);
      // Wait for the answer (however long), then keep the period.
      while (!answered->load()) {
        Note(clock_.nsecsElapsed() - sent);
        // Stop() runs on the probed thread, so this answer cannot come.
        if (!running_) return;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      Note(clock_.nsecsElapsed() - sent);
      ++pings_;
      const qint64 next = sent + qint64(periodMs_) * 1'000'000;
      while (running_ && clock_.nsecsElapsed() < next)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void Note(qint64 ns) {
    qint64 cur = longestNs_.load();
    while (ns > cur && !longestNs_.compare_exchange_weak(cur, ns)) {
    }
  }

  int periodMs_;
  QObject* target_;
  QElapsedTimer clock_;
  std::thread watcher_;
  std::atomic<bool> running_{false};
  std::atomic<qint64> longestNs_{0};
  std::atomic<int> pings_{0};
};

}  // namespace ztBench
