// ExitSequence: the regular way out of the program. It wipes the start-up screen from right to
// left to a falling sweep of tones, blanks rows 1 to 23, leaves the whole screen blank in white on
// black with the cursor at row 1, column 1, and ends the program; program_end lets the queued
// tones finish first. It reads no keys, so it always runs to its end (a break ends it sooner).
#pragma once

#include <string_view>

#include "shell/border_animation.hpp"
#include "shell/shell_services.hpp"

namespace vexa {

class ExitSequence {
 public:
  static constexpr std::string_view wipe_blanks =
      "                                                                              ";
  static constexpr int last_wiped_row = 23;

  ExitSequence(ShellServices& services, BorderAnimation& border);

  [[noreturn]] void run();

 private:
  ShellServices& services_;
  BorderAnimation& border_;
};

}  // namespace vexa
