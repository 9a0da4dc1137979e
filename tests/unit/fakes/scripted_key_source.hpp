// A KeySource fed by the test: keys are queued up front (or between steps) and handed out as the
// keyboard fetches. Waits take no real time: the source keeps a clock of its own (`now`) that
// only its waits move on. `at(when, action)` schedules an action (typing keys, a break, a signal,
// a look at the screen) for a moment of that clock; a wait runs the actions that fall within it
// in order and ends at the first that leaves a key, a break or a signal behind, else at its full
// length. When the script has run dry and the keyboard would wait for ever (for
// Keyboard::key_wait), or the clock has passed `time_limit`, `on_starve` runs (by default it ends
// the program, so a test that forgets a key fails quickly instead of hanging).
#pragma once

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <string_view>

#include "base/error_number.hpp"
#include "console/keyboard.hpp"

namespace vexa::testing {

class ScriptedKeySource : public KeySource {
 public:
  std::chrono::microseconds fetch(std::chrono::microseconds max_wait,
                                  std::deque<Key>& out) override {
    ++fetches;
    last_max_wait = max_wait;
    if (on_wait_starts) on_wait_starts();
    const std::chrono::microseconds start = now;
    if (max_wait.count() > 0 && pending.empty()) {
      ++waits;
      const std::chrono::microseconds deadline = now + max_wait;
      // A wait ends when a key arrives or a break comes, as the terminal's wake-up ends it.
      bool woken = false;
      while (!woken && !schedule.empty() && schedule.begin()->first <= deadline) {
        const auto next = schedule.begin();
        now = std::max(now, next->first);
        const std::function<void()> action = next->second;
        schedule.erase(next);
        const bool break_before = break_requested;
        signalled = false;
        action();
        woken = !pending.empty() || (break_requested && !break_before) || signalled;
      }
      if (!woken) {
        const bool for_ever = max_wait >= Keyboard::key_wait && schedule.empty();
        if ((for_ever || now >= time_limit) && on_starve) on_starve();
        if (pending.empty()) now = deadline;
      }
      waited += now - start;
    }
    // Keys come one fetch at a time when `one_at_a_time` is set, as a slow typist would.
    while (!pending.empty()) {
      out.push_back(pending.front());
      pending.pop_front();
      if (one_at_a_time) break;
    }
    if (before_fetch_returns) before_fetch_returns();
    return now - start;
  }
  bool take_break() override {
    const bool seen = break_requested;
    break_requested = false;
    return seen;
  }

  void type(std::string_view bytes) {
    for (unsigned char b : bytes) pending.push_back(Key{b, 0});
  }
  void press_extended(std::uint8_t scan_code) { pending.push_back(Key{0, scan_code}); }
  // Runs `action` when the source's clock reaches `when` during a wait; the handle lets the test
  // take it back (schedule.erase) while it has not run.
  using Scheduled = std::multimap<std::chrono::microseconds, std::function<void()>>::iterator;
  Scheduled at(std::chrono::microseconds when, std::function<void()> action) {
    return schedule.emplace(when, std::move(action));
  }

  std::deque<Key> pending;
  bool break_requested = false;
  bool one_at_a_time = false;
  bool signalled = false;  // set by a scheduled action: a signal (a resize) ends the wait
  int fetches = 0;
  int waits = 0;                               // fetches that waited (no key was there)
  std::chrono::microseconds waited{0};         // the time those waits took, in all
  std::chrono::microseconds now{0};            // the source's clock
  std::chrono::microseconds last_max_wait{0};  // what the latest fetch was allowed to wait
  std::multimap<std::chrono::microseconds, std::function<void()>> schedule;
  std::chrono::microseconds time_limit = std::chrono::hours(1);
  std::function<void()> on_starve = [] { throw ProgramEndSignal{.at_once = true}; };
  std::function<void()> on_wait_starts;  // at every fetch, before it waits
  std::function<void()> before_fetch_returns;
};

}  // namespace vexa::testing
