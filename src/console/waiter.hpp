// A plain fixed wait, for pauses that must not depend on input (the border animation's pause).
#pragma once

#include <chrono>

namespace vexa {

class Waiter {
 public:
  virtual ~Waiter() = default;
  virtual void wait(std::chrono::microseconds duration) = 0;
};

// Sleeps on the monotonic clock.
class SleepingWaiter : public Waiter {
 public:
  void wait(std::chrono::microseconds duration) override;
};

}  // namespace vexa
