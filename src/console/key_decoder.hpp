// KeyDecoder: turns the bytes a terminal sends for key presses into PC keys (a character byte, or
// 0 and a scan code), one constant table of sequences walked by a small state machine that knows
// about the lone-Esc timeout. Typed UTF-8 becomes code page 866 bytes; characters the code page
// lacks are dropped. It is fed bytes and the time they arrived; it never reads a file.
//
// (Public interface; the implementation owns the private part.)
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string_view>

#include "console/keyboard.hpp"

namespace vexa {

class KeyDecoder {
 public:
  using Clock = std::chrono::steady_clock;
  // A lone Esc is told apart from the start of a sequence by this much silence behind it.
  static constexpr std::chrono::milliseconds esc_timeout{25};

  // Decodes `bytes` that arrived at `now`; complete keys are appended to `out`. A Ctrl+C byte is
  // no key: it is noted as a break.
  void feed(std::string_view bytes, Clock::time_point now, std::deque<Key>& out);
  // With no new bytes at `now`: a partial sequence that has waited esc_timeout is settled (a lone
  // Esc becomes the Esc key; anything else incomplete is dropped).
  void settle(Clock::time_point now, std::deque<Key>& out);
  // When the partial sequence held now must be settled, if one is held.
  std::optional<Clock::time_point> settle_deadline() const;
  // Whether a Ctrl+C byte has been seen since the last call; clears it.
  bool take_break();
};

}  // namespace vexa
