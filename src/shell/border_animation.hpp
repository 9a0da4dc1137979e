// BorderAnimation: the two dashed lines of the start-up screen, drawn column by column to a rising
// sweep of tones, and wiped again at exit to a falling sweep. It has no state of its own: a run
// always goes through all 78 columns (2..79), never reads the keyboard, and writes only through
// move_cursor / write_text / end_line in the colour its caller has set.
#pragma once

#include <chrono>
#include <initializer_list>
#include <string_view>

#include "shell/shell_services.hpp"

namespace vexa {

class BorderAnimation {
 public:
  static constexpr int first_column = 2;
  static constexpr int last_column = 79;
  static constexpr int tone_offset_hz = 205;
  static constexpr double tone_duration_ticks = 0.1;
  static constexpr int pause_passes = 20;
  // Each pass of the pause waits this long: a column then takes 4 ms, a little less than its
  // 5.15 ms tone, so the dashes keep pace with the sound while the queue stays a few tones ahead
  // of the player and a late wake of the drawing never leaves a gap in the sweep.
  static constexpr std::chrono::microseconds pause_pass_us{200};

  explicit BorderAnimation(ShellServices& services);

  // Dashes on row 4 and, after each column's tone and pause, on row 23: columns 2 up to 79.
  void opening_run();
  // Blanks on rows 4 and 2 before each tone and on row 23 after the pause: columns 79 down to 2.
  void closing_run();

  // One column of either run: the rows before the tone, the tone of column + 205 Hz, the pause,
  // the rows after it.
  void column_step(float column, std::string_view character, std::initializer_list<int> rows_before,
                   std::initializer_list<int> rows_after);

 private:
  ShellServices& services_;
};

}  // namespace vexa
