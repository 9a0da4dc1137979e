// A Waiter that takes no real time: it counts the waits and adds up what they asked for, and can
// run a hook on every wait (to interleave a test's own checks with a pause).
#pragma once

#include <chrono>
#include <functional>

#include "console/waiter.hpp"

namespace vexa::testing {

class CountingWaiter : public Waiter {
 public:
  void wait(std::chrono::microseconds duration) override {
    ++waits;
    waited += duration;
    if (on_wait) on_wait();
  }

  int waits = 0;
  std::chrono::microseconds waited{0};
  std::function<void()> on_wait;
};

}  // namespace vexa::testing
