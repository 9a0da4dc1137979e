// CommandRunner: runs one command line through the command interpreter named by COMSPEC and waits
// until it has ended, handing the terminal and the speaker to the child meanwhile.
//
// The interpreter is started as `COMSPEC -c COMMAND` (the command's first 255 bytes, unchanged), or
// with no arguments for an empty command. Only COMSPEC names a program to start; nothing from the
// environment or the file system is ever pasted into the command.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "console/terminal_handover.hpp"
#include "console/text_screen.hpp"
#include "console/tone_generator.hpp"

namespace vexa {

// Starts a program and waits for it to end. Returns 0 when it ran (whatever its exit status), or
// the errno value with which the system refused to start it.
class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  virtual int launch_and_wait(const std::string& path, const std::vector<std::string>& arguments,
                              const char* const* environment) = 0;
};

class CommandRunner {
 public:
  static constexpr std::size_t command_capacity = 255;

  // `environment` is a null-terminated array of "NAME=value" entries (environ in the program).
  CommandRunner(ToneGenerator& tones, TextScreen& screen, TerminalHandover& terminal,
                ProcessLauncher& launcher, const char* const* environment);

  // Error 5 without a COMSPEC entry; 53, 76, 75, 7 or 51 when the interpreter cannot be started.
  // The exit status is never looked at.
  void run_command(std::string_view command);

 private:
  // argv for the interpreter at `path`: {path, "-c", command} or {path}.
  static std::vector<std::string> interpreter_arguments(std::string_view path,
                                                        std::string_view command);
  // The undo of the hand-over (terminal and sound), run after every launch, refused or not.
  void take_back();

  ToneGenerator& tones_;
  TextScreen& screen_;
  TerminalHandover& terminal_;
  ProcessLauncher& launcher_;
  const char* const* environment_;
};

}  // namespace vexa
