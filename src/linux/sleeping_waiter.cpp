// SleepingWaiter: waits on the monotonic clock with clock_nanosleep.
#include "linux/sleeping_waiter.hpp"

#include <time.h>

#include <cerrno>

namespace vexa {

void SleepingWaiter::wait(std::chrono::microseconds duration) {
  if (duration.count() <= 0) return;
  const auto now = std::chrono::steady_clock::now();
  // Begun 60 us after the deadline, a 250 us wait sleeps 190; begun 2100 us after, the full 250.
  if (now - deadline_ > timeline_gap_us) deadline_ = now;
  deadline_ += duration;
  if (deadline_ <= now) return;  // catching up after a late wake

  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(deadline_.time_since_epoch()).count();
  timespec target{};
  target.tv_sec = static_cast<time_t>(since_epoch / 1'000'000'000LL);
  target.tv_nsec = static_cast<long>(since_epoch % 1'000'000'000LL);
  // The target is absolute, so restarting after a signal does not lengthen the wait.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &target, nullptr) == EINTR) {
  }
}

}  // namespace vexa
