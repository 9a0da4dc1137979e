// Keyboard: the type-ahead, the break flag and the shell's four input operations (poll_key,
// wait_keys, prompt_line, prompt_number), with the text and number item scans of the prompts.
// Keys come from a KeySource (the terminal's decoder in the program, a script in the tests); the
// echo of line input goes through the TextScreen.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "console/text_screen.hpp"

namespace vexa {

// One key as a PC keyboard delivers it: a character byte, or character 0 and a scan code for an
// extended key (F1 = 59, Left = 75, ...).
struct Key {
  std::uint8_t character = 0;
  std::uint8_t scan_code = 0;
  constexpr bool extended() const { return character == 0; }
  friend constexpr bool operator==(Key, Key) = default;
};

// Where keys come from.
class KeySource {
 public:
  virtual ~KeySource() = default;
  // Appends to `out`, in arrival order, every key that has arrived since the last call. When none
  // has, waits up to `max_wait` for one (zero: never waits); the wait ends as soon as a key or a
  // signal (a break, a resize, a resume) arrives. Returns how long the program ran meanwhile: the
  // wait's length without the time the program spent stopped (Ctrl+Z). Throws
  // ProgramEndSignal{.at_once = true} when the keyboard is gone for good.
  virtual std::chrono::microseconds fetch(std::chrono::microseconds max_wait,
                                          std::deque<Key>& out) = 0;
  // Whether a break (Ctrl+C) has come since the last call; the call clears it.
  virtual bool take_break() = 0;
};

class Keyboard : public BreakCheck {
 public:
  // Keys beyond this many waiting are dropped, as a full PC type-ahead drops them.
  static constexpr std::size_t type_ahead_capacity = 1024;
  static constexpr std::size_t line_capacity = 255;

  Keyboard(KeySource& source, TextScreen& screen);

  // The oldest waiting key as 1 byte (ordinary) or 2 bytes (0 and the scan code); empty when no
  // key waits. Never waits. Acts on a pending break before it returns a key.
  std::string poll_key();
  // n keys, one byte each (0 for an extended key); error 5 for n < 0.
  std::string wait_keys(int count);
  // The prompted line inputs; `question` writes "? " behind the prompt, `line_end` ends the line.
  std::string prompt_line(std::string_view prompt, bool question = false, bool line_end = true);
  double prompt_number(std::string_view prompt, bool question = false, bool line_end = true);

  // Pacing for the shell's waiting loops: waits up to `max_wait` for a key to arrive and returns as
  // soon as one is waiting, or a signal came. Returns how long it waited while the program ran (0
  // when a key was already waiting), so that a loop of short polls can be one long wait that
  // accounts afterwards for the polls that found nothing. Consumes nothing and does not look at
  // the break.
  std::chrono::microseconds pause_for_key(std::chrono::microseconds max_wait);

  // The longest single wait for a key of wait_keys and the prompts; a break or a signal ends it
  // sooner, so it only bounds the time between two looks at the break flag.
  static constexpr std::chrono::seconds key_wait{60};

  // Ctrl+Break: whether one is pending, and acting on it (clear it, discard the type-ahead, end
  // the program through ProgramEndSignal). Acting does nothing when none is pending.
  bool break_pending();
  void act_on_pending_break() override;

  std::size_t keys_waiting() const { return type_ahead_.size(); }

 private:
  std::chrono::microseconds collect(std::chrono::microseconds max_wait);
  Key wait_key();
  std::string edit_line(std::string_view prompt, bool question, bool line_end);

  KeySource& source_;
  TextScreen& screen_;
  std::deque<Key> type_ahead_;
  bool break_pending_ = false;
};

// The first item of a typed line as text: leading blanks, tabs and line feeds passed over, a
// quoted item up to its closing quote, otherwise up to the first comma.
std::string scan_text_item(std::string_view line);

// The first item of a typed line as a number: decimal (sign, digits, point, E/D exponent) or radix
// (&H, &O, &Q, &B, & octal; 16-bit signed) form; 0 for anything that is not a number.
double scan_number_item(std::string_view line);

}  // namespace vexa
