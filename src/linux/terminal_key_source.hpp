// TerminalKeySource: the keyboard's keys from the terminal. It waits on the terminal and on the
// signal handlers' wake-up pipe together, so a wait ends as soon as a byte or a signal arrives,
// and never blocks when asked not to wait. The bytes go through the key decoder, which reads them
// in the display's character set (the locale's) and settles a lone Esc once it has waited long
// enough. On the shell's thread it also acts on what the signal handlers noted: a resize (the
// display learns the new size and repaints) and a resume or outside redraw request (the display
// forgets its picture and repaints), and a typed Ctrl+Z (the terminal suspends the program). A
// hung-up terminal ends the program at once. A wait reports how long the program ran during it,
// the time it spent stopped left out.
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
  void act_on_signals();

  LinuxTerminal& terminal_;
  TerminalDisplay& display_;
  KeyDecoder decoder_;
  std::array<char, 4096> bytes_{};
};

}  // namespace vexa
