#pragma once
// One stall scenario: a step run on the user-interface thread under a
// StallProbe, with a watchdog that ends the program when the step runs past
// its limit, so a step that hangs still leaves a line in the figures.
#include "StallProbe.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <unistd.h>

namespace ztBench {

// Turns the event loop for ms, so the probe's pings are answered.
inline void Turn(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

struct StallFigures {
  double longestMs;  // longest stall, the settling turn after the step included
  qint64 stepMs;     // how long the step itself took
};

// Runs step after a 60 ms turn of the event loop, then turns it settleMs more.
// A step still running after limitS seconds prints "<name> longest stall > N s
// (stopped)", name left-aligned in width columns, and ends the program.
inline StallFigures RunStallStep(const char* name, int width, int limitS, int settleMs,
                                 const std::function<void()>& step) {
  StallProbe probe;
  probe.Start();
  Turn(60);
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(limitS);
    while (!done && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!done) {
      std::printf("%-*s longest stall > %d s (stopped)\n", width, name, limitS);
      std::fflush(stdout);
      ::_exit(0);
    }
  });
  QElapsedTimer t;
  t.start();
  step();
  const qint64 ms = t.elapsed();
  done = true;
  watchdog.join();
  Turn(settleMs);
  return {probe.Stop(), ms};
}

}  // namespace ztBench
