/*
 * Sleeps until an absolute deadline on the monotonic clock, so resuming after a signal does not
 * lengthen the wait and setting the wall clock does not move it.
 */
#include "console/waiter.hpp"

#include <cerrno>
#include <ctime>

namespace vexa {

void SleepingWaiter::wait(std::chrono::microseconds duration) {
  if (duration.count() <= 0) return;
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  const long long ns = deadline.tv_nsec + duration.count() * 1000LL;
  deadline.tv_sec += static_cast<time_t>(ns / 1'000'000'000LL);
  deadline.tv_nsec = static_cast<long>(ns % 1'000'000'000LL);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

}  // namespace vexa
