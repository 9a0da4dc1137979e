// A plain fixed wait, for pauses that must not depend on input (the border animation's pause).
// The program sleeps through SleepingWaiter (linux/sleeping_waiter.hpp); tests count instead.
#pragma once

#include <chrono>

namespace vexa {

class Waiter {
 public:
  virtual ~Waiter() = default;
  virtual void wait(std::chrono::microseconds duration) = 0;
};

}  // namespace vexa
