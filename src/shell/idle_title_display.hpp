// IdleTitleDisplay: what the screen shows when no menu key has come for a while. On a black screen
// it puts the title "Vexatron Shell " at random places, cycling it through ten foreground colours,
// until a key check finds a key; that key is consumed and the shell restarts. The random source
// is reset by every restart, so every idle display shows the same series of places.
#pragma once

#include <chrono>
#include <string_view>

#include "shell/menu_shell.hpp"
#include "shell/shell_services.hpp"

namespace vexa {

class IdleTitleDisplay {
 public:
  static constexpr std::string_view title = "Vexatron Shell ";
  static constexpr std::string_view title_blanks = "               ";
  static constexpr int column_range = 72;  // columns 1..71 once 0 is drawn again
  static constexpr int row_range = 23;     // rows 1..22
  static constexpr int placements_per_clear = 50;
  static constexpr int first_colour = 1;
  static constexpr int last_colour = 10;
  static constexpr int checks_per_colour = 100;
  // Each key check waits this long for a key first, so that the colours stay visible (a colour's
  // 100 checks take one wait of up to 100 ms).
  static constexpr std::chrono::microseconds key_check_wait_us{1000};

  IdleTitleDisplay(ShellState& state, ShellServices& services);

  // Entered from the main loop; ends with restart when a key check finds a key.
  [[noreturn]] void run();

 private:
  // Sets last_key from a poll and restarts the shell when a key was waiting. Uses the locations
  // `location` to `location` + 2: the wait, then poll_check.
  void key_check(int location);
  // The poll and the test of a key check, at `location` and `location` + 1.
  void poll_check(int location);
  // Draws integer_part(next_random * range) until it is not 0.
  void draw_position(float& target, int range, int location);

  ShellState& state_;
  ShellServices& services_;
};

}  // namespace vexa
