// A PlayerClock that takes no real time: every wait jumps the clock to its deadline at once, so
// a ToneGenerator built on it works off its queue as fast as its thread runs (78 tones of a
// start-up screen in microseconds), on an exact, repeatable tick timeline starting at tick 0.
//
//   ToneGenerator tones(speaker, clock);   // RecordingSpeaker or OffSpeaker, InstantClock
//
// `hold()` freezes the player at its next wait (before its next tick), `hold_after(n)` after n
// more waits, so a test can look at a player that cannot move on: a tone sounding, tones
// waiting, a producer blocked by a full queue. `wait_until_held()` returns once the player
// stands at the hold; `release()` lets it go on. Do not call finish_tones while held.
// `advance(by)` lets time pass, as between two runs of the player.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "console/tone_generator.hpp"

namespace vexa::testing {

class InstantClock : public PlayerClock {
 public:
  std::chrono::nanoseconds now() override { return std::chrono::nanoseconds(now_ns_.load()); }

  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                  std::chrono::nanoseconds deadline) override {
    if (should_hold()) {
      {
        const std::lock_guard guard(hold_mutex_);
        held_mutex_ = lock.mutex();
        held_wake_ = &wake;
        ++held_waits_;
      }
      held_.notify_all();
      wake.wait(lock);  // release(), or the generator's own stop, clear or shutdown
      return;
    }
    if (deadline.count() > now_ns_.load()) now_ns_.store(deadline.count());
    // Let the producers in between ticks, as real time would.
    lock.unlock();
    std::this_thread::yield();
    lock.lock();
  }

  // Time passing while the player is idle (or between its waits).
  void advance(std::chrono::nanoseconds by) { now_ns_.fetch_add(by.count()); }

  void hold() { hold_after(0); }
  void hold_after(int waits) {
    const std::lock_guard guard(hold_mutex_);
    free_waits_ = waits;
    holding_ = true;
  }
  void release() {
    std::mutex* player_mutex = nullptr;
    std::condition_variable* player_wake = nullptr;
    {
      const std::lock_guard guard(hold_mutex_);
      holding_ = false;
      player_mutex = held_mutex_;
      player_wake = held_wake_;
    }
    if (player_mutex != nullptr) {
      // Taking the player's mutex orders this notify after the player's wait has begun.
      const std::lock_guard player(*player_mutex);
      player_wake->notify_all();
    }
  }
  // Returns once the player has stopped at a hold more than `before` times in all.
  void wait_until_held(int before = 0) {
    std::unique_lock guard(hold_mutex_);
    held_.wait(guard, [&] { return held_waits_ > before; });
  }
  int held_waits() {
    const std::lock_guard guard(hold_mutex_);
    return held_waits_;
  }

 private:
  bool should_hold() {
    const std::lock_guard guard(hold_mutex_);
    if (!holding_) return false;
    if (free_waits_ > 0) {
      --free_waits_;
      return false;
    }
    return true;
  }

  std::atomic<long long> now_ns_{0};
  std::mutex hold_mutex_;
  std::condition_variable held_;
  bool holding_ = false;
  int free_waits_ = 0;
  int held_waits_ = 0;
  std::mutex* held_mutex_ = nullptr;
  std::condition_variable* held_wake_ = nullptr;
};

}  // namespace vexa::testing
