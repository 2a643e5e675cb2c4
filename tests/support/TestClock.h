#pragma once
// A clock the test drives: it reads `now`, plus `step` at every reading for
// code that waits by reading the clock in a loop.
#include "drivers/Driver.h"

namespace ztTest {

class TestClock : public ztClock {
 public:
  explicit TestClock(qint64 start = 1000, qint64 stepMs = 0) : now(start), step(stepMs) {}
  qint64 now;
  qint64 step;
  int reads = 0;
  qint64 NowMs() override {
    ++reads;
    now += step;
    return now;
  }
};

}  // namespace ztTest
