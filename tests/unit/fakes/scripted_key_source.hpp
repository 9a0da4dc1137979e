// A KeySource fed by the test: keys are queued up front (or between steps) and handed out as the
// keyboard fetches. Waits take no real time; they are counted. When the script has run dry and
// the keyboard would wait for ever, `on_starve` runs (by default it ends the program, so a test
// that forgets a key fails quickly instead of hanging).
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <string_view>

#include "console/keyboard.hpp"
#include "system/error_number.hpp"

namespace vexa::testing {

class ScriptedKeySource : public KeySource {
 public:
  void fetch(std::chrono::microseconds max_wait, std::deque<Key>& out) override {
    ++fetches;
    if (max_wait.count() > 0) {
      ++waits;
      waited += max_wait;
    }
    if (pending.empty() && max_wait >= std::chrono::seconds(1) && on_starve) on_starve();
    // Keys come one fetch at a time when `one_at_a_time` is set, as a slow typist would.
    while (!pending.empty()) {
      out.push_back(pending.front());
      pending.pop_front();
      if (one_at_a_time) break;
    }
    if (before_fetch_returns) before_fetch_returns();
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

  std::deque<Key> pending;
  bool break_requested = false;
  bool one_at_a_time = false;
  int fetches = 0;
  int waits = 0;
  std::chrono::microseconds waited{0};
  std::function<void()> on_starve = [] { throw ProgramEndSignal{.at_once = true}; };
  std::function<void()> before_fetch_returns;
};

}  // namespace vexa::testing
