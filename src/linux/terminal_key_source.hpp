// TerminalKeySource: the keyboard's keys from the terminal. It waits on the terminal and on the
// signal handlers' wake-up pipe together, so a wait ends as soon as a byte or a signal arrives,
// and never blocks when asked not to wait. The bytes go through the key decoder, which reads them
// in the display's character set (the locale's) and settles a lone Esc once it has waited long
// enough. While the display shows its size notice instead of the menu, typed keys are dropped,
// never held: each would act on a screen nobody sees (C and a key start a check that may move
// files). Ctrl+C is no key and still breaks; once it has, keys pass again, since the first one
// the menu takes ends the program. On the shell's thread it also acts on what the signal
// handlers noted: a resize (the display learns the new size and repaints) and a resume or
// outside redraw request (the display forgets its picture and repaints), and a typed Ctrl+Z
// (the terminal suspends the program). A hung-up terminal ends the program at once. A wait
// reports how long the program ran during it, the time it spent stopped left out.
#pragma once

#include <array>
#include <chrono>
#include <deque>

#include "console/keyboard.hpp"
#include "linux/linux_terminal.hpp"
#include "terminal/key_decoder.hpp"
#include "terminal/terminal_display.hpp"

namespace vexa {

// The part of the wait from `start_ns` to `end_ns` (CLOCK_MONOTONIC) in which the program ran,
// given the stop records before and after it: a timed stop is taken off; after an untimed one
// (its start unknown) only the time since its resume counts, so a stop never counts as running.
std::chrono::nanoseconds running_time(long long start_ns, long long end_ns,
                                      const LinuxTerminal::StopTimes& before,
                                      const LinuxTerminal::StopTimes& after);

class TerminalKeySource : public KeySource {
 public:
  TerminalKeySource(LinuxTerminal& terminal, TerminalDisplay& display);

  std::chrono::microseconds fetch(std::chrono::microseconds max_wait,
                                  std::deque<Key>& out) override;
  bool take_break() override;

 private:
  void wait_for_keys(std::chrono::microseconds max_wait, std::deque<Key>& out);
  // Waits up to `timeout` for input or a wake-up; returns whether anything arrived.
  bool wait_and_read(std::chrono::microseconds timeout, std::deque<Key>& out);
  // Reads what the terminal holds; throws ProgramEndSignal when it has hung up.
  void read_terminal(std::deque<Key>& out);
  // The same without waiting, when the terminal holds anything.
  void read_waiting(std::deque<Key>& out);
  // Drops the keys of `out` from `first` on while the notice shows and no break has come.
  void drop_blind_keys(std::deque<Key>& out, std::size_t first);
  void act_on_signals(std::deque<Key>& out);

  LinuxTerminal& terminal_;
  TerminalDisplay& display_;
  KeyDecoder decoder_;
  std::array<char, 4096> bytes_{};
  // A break taken here from the terminal and the decoder, still to be handed on by take_break.
  bool held_break_ = false;
  // A break has come: the program ends at the next key, so keys are no longer dropped.
  bool break_came_ = false;
};

}  // namespace vexa
