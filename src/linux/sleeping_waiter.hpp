// SleepingWaiter: the program's Waiter, sleeping on the monotonic clock with clock_nanosleep.
#pragma once

#include <chrono>

#include "console/waiter.hpp"

namespace vexa {

// Sleeps on the monotonic clock. Waits that follow each other closely form one timeline: each ends
// at the previous deadline plus its duration, so the wake-up latency of every sleep (some 60 us on
// a busy machine, as much as a short pause itself) does not add up over a run of them. A run of
// 20 pauses of 250 us then lasts 5 ms, not 6.
class SleepingWaiter : public Waiter {
 public:
  // A wait that begins later than this after the previous deadline starts a new timeline.
  static constexpr std::chrono::microseconds timeline_gap_us{2000};

  void wait(std::chrono::microseconds duration) override;

 private:
  std::chrono::steady_clock::time_point deadline_{};
};

}  // namespace vexa
