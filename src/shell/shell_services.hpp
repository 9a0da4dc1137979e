// The services every part of the menu shell is written against, built once by main (or by a test
// with fake platforms behind them) and passed by reference.
#pragma once

#include "console/keyboard.hpp"
#include "console/random_source.hpp"
#include "console/text_screen.hpp"
#include "console/tone_generator.hpp"
#include "console/waiter.hpp"
#include "system/command_runner.hpp"
#include "system/error_trap.hpp"
#include "system/file_channel.hpp"

namespace vexa {

struct ShellServices {
  TextScreen& screen;
  Keyboard& keyboard;
  ToneGenerator& tones;
  RandomSource& random;
  FileChannel& files;
  CommandRunner& commands;
  ErrorTrap& trap;
  Waiter& waiter;
};

// Abandons the running action and everything that called it; MenuShell::run starts over.
[[noreturn]] inline void restart() {
  throw RestartSignal{};
}

// Ends the program: MenuShell::run lets the queued tones finish, silences the speaker, closes every
// channel, hands the cursor back and returns exit code 0.
[[noreturn]] inline void program_end() {
  throw ProgramEndSignal{};
}

}  // namespace vexa
