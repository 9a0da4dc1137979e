// MenuShell: the program's top level. It owns ShellState, draws the start-up screen, runs the main
// loop that waits for a menu key, and provides restart, the one way back to the beginning, and
// program_end, the one way out.
#pragma once

#include <string>

namespace vexa {

// Every variable of the shell; a restart sets the numbers to 0 and the texts to empty.
struct ShellState {
  std::string last_key;
  float idle_passes = 0;
  float placements = 0;
  float title_row = 0;
  float title_column = 0;
  std::string option_string;
  std::string drive_text;
  float disk_count = 0;
  float disk_number = 0;
  std::string command_line;
  std::string new_option_string;
};

}  // namespace vexa
