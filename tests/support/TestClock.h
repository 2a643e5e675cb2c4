#pragma once
// A clock the test drives: it reads `now`, plus `step` at every reading for
// code that waits by reading the clock in a loop. Another thread may read it
// while the test moves it (a relay thread's send interval); set `step` before
// the clock is handed out.
#include "drivers/Driver.h"

#include <atomic>

namespace ztTest {

class TestClock : public ztClock {
 public:
  explicit TestClock(qint64 start = 1000, qint64 stepMs = 0) : now(start), step(stepMs) {}
  std::atomic<qint64> now;
  qint64 step;
  std::atomic<int> reads = 0;
  qint64 NowMs() override {
    ++reads;
    return now += step;
  }
};

}  // namespace ztTest
