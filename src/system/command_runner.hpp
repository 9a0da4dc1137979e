// CommandRunner: runs one command line through the command interpreter named by COMSPEC and waits
// until it has ended, handing the terminal and the speaker to the child meanwhile.
//
// (Public interface; the implementation owns the private part and the constructor.)
#pragma once

#include <string_view>

namespace vexa {

class CommandRunner {
 public:
  static constexpr std::size_t command_capacity = 255;

  // Error 5 without a COMSPEC entry; 53, 76, 75, 7 or 51 when the interpreter cannot be started.
  // The exit status is never looked at.
  void run_command(std::string_view command);
};

}  // namespace vexa
