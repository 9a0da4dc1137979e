// CommandRunner: runs one command line through the command interpreter named by COMSPEC and waits
// until it has ended, handing the terminal and the speaker to the child meanwhile.
//
// The interpreter is started as `COMSPEC -c COMMAND` (the command's first 255 bytes, their bytes
// 0x80-0xFF in the terminal's character set), or with no arguments for an empty command. Only
// COMSPEC names a program to start; nothing from the environment or the file system is ever
// pasted into the command. Of the command's outcome only one thing is looked at: whether it ended
// because of Ctrl+C.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "console/terminal_handover.hpp"
#include "console/text_screen.hpp"
#include "console/tone_generator.hpp"

namespace vexa {

// How a program start went.
struct LaunchResult {
  // The errno value with which the system refused to start it; 0 when it ran.
  int refusal = 0;
  // With ENOENT: what is missing is a directory on the program's path, not the program itself
  // (the loader says ENOENT for both).
  bool directory_missing = false;
  // It ran and ended because of Ctrl+C: killed by SIGINT, or exit status 128 + SIGINT, as shells
  // report a command that SIGINT killed.
  bool interrupted = false;
  friend bool operator==(const LaunchResult&, const LaunchResult&) = default;
};

// Starts a program and waits for it to end.
class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  virtual LaunchResult launch_and_wait(const std::string& path,
                                       const std::vector<std::string>& arguments,
                                       const char* const* environment) = 0;
};

// The command's bytes 0x80-0xFF as the terminal's character set has them.
class CommandCharset {
 public:
  virtual ~CommandCharset() = default;
  // The bytes in the terminal's set for code page 866 byte `byte` (0x80..0xFF); empty when the
  // set has no such character.
  virtual std::string from_cp866(unsigned char byte) const = 0;
};

// What became of a command.
enum class CommandEnd { ran, interrupted };

class CommandRunner {
 public:
  static constexpr std::size_t command_capacity = 255;

  // `environment` is a null-terminated array of "NAME=value" entries (environ in the program).
  // Without a `charset` the command's bytes are handed over unchanged.
  CommandRunner(ToneGenerator& tones, TextScreen& screen, TerminalHandover& terminal,
                ProcessLauncher& launcher, const char* const* environment,
                const CommandCharset* charset = nullptr);

  // Error 5 without a COMSPEC entry; 53, 76, 75, 7 or 51 when the interpreter cannot be started.
  // The exit status is looked at only for an end by Ctrl+C.
  CommandEnd run_command(std::string_view command);

  // The command as the interpreter gets it: its first 255 bytes, then each byte 0x80-0xFF in the
  // terminal's character set; a character the set lacks keeps its code page 866 byte.
  static std::string for_terminal(std::string_view command, const CommandCharset* charset);

 private:
  // argv for the interpreter at `path`: {path, "-c", command} or {path}.
  std::vector<std::string> interpreter_arguments(std::string_view path,
                                                 std::string_view command) const;
  // The undo of the hand-over (terminal and sound), run after every launch, refused or not.
  void take_back();

  ToneGenerator& tones_;
  TextScreen& screen_;
  TerminalHandover& terminal_;
  ProcessLauncher& launcher_;
  const char* const* environment_;
  const CommandCharset* charset_ = nullptr;
};

}  // namespace vexa
