// A complete ShellServices over fakes, for tests of the menu shell: a recording display, scripted
// keys, a tone generator whose player runs without real time on a recording speaker, the real
// file channels (with calls that a test can make fail) in a fresh temporary directory (made the
// current directory for the fixture's life), a command runner with a recording process launcher,
// and a counting waiter.
//
// Nothing here takes real time. A test that lets MenuShell::run loop for ever can stop it from
// a hook (keys.before_fetch_returns, waiter.on_wait, launcher.on_launch) with end_program_now().
#pragma once

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "console/keyboard.hpp"
#include "console/random_source.hpp"
#include "console/terminal_handover.hpp"
#include "console/text_screen.hpp"
#include "console/tone_generator.hpp"
#include "fakes/counting_waiter.hpp"
#include "fakes/faulty_file_operations.hpp"
#include "fakes/instant_clock.hpp"
#include "fakes/recording_display.hpp"
#include "fakes/recording_speaker.hpp"
#include "fakes/scripted_key_source.hpp"
#include "linux/posix_file_operations.hpp"
#include "shell/shell_services.hpp"
#include "system/command_runner.hpp"
#include "system/error_trap.hpp"
#include "system/file_channel.hpp"

namespace vexa::testing {

// A RecordingDisplay that also tells a test about every update, with the grid before it.
class ObservedDisplay : public RecordingDisplay {
 public:
  void show(const ScreenGrid& grid, const Damage& damage, const CursorState& cursor) override {
    const ScreenGrid before = this->grid;
    RecordingDisplay::show(grid, damage, cursor);
    if (on_show) on_show(before, damage);
  }
  std::function<void(const ScreenGrid& before, const Damage& damage)> on_show;
};

// Records every program start instead of starting anything.
class RecordingLauncher : public ProcessLauncher {
 public:
  LaunchResult launch_and_wait(const std::string& path, const std::vector<std::string>& arguments,
                               const char* const* /*environment*/) override {
    paths.push_back(path);
    argument_lists.push_back(arguments);
    if (on_launch) on_launch();
    return {.refusal = refusal, .interrupted = interrupted};
  }

  // The command line of every start ("-c COMMAND"; empty for an interpreter started bare).
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const auto& arguments : argument_lists)
      out.push_back(arguments.size() > 2 ? arguments[2] : "");
    return out;
  }

  std::vector<std::string> paths;
  std::vector<std::vector<std::string>> argument_lists;
  int refusal = 0;           // the errno value a start returns; 0 for a program that ran
  bool interrupted = false;  // every run ends because of Ctrl+C
  std::function<void()> on_launch;
};

// A terminal that is handed over and taken back without doing anything.
class QuietTerminal : public TerminalHandover {
 public:
  void hand_over(const CursorState& /*cursor*/) override { ++handovers; }
  void take_back() override { ++takebacks; }
  int handovers = 0;
  int takebacks = 0;
};

// A fresh directory that is the current directory while the object lives.
class TemporaryDirectory {
 public:
  TemporaryDirectory() : previous_(std::filesystem::current_path()) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "vexamenu-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
    std::filesystem::current_path(path_);
  }
  ~TemporaryDirectory() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path previous_;
  std::filesystem::path path_;
};

class ShellFixture {
 public:
  static constexpr std::string_view settings_name = "vexamenu.ini";

  ShellFixture() { screen.set_break_check(&keyboard); }

  // Ends MenuShell::run from inside a hook, as a terminal that went away would.
  [[noreturn]] static void end_program_now() { throw ProgramEndSignal{.at_once = true}; }

  bool settings_exist() const { return std::filesystem::exists(directory.path() / settings_name); }
  std::string settings_bytes() const {
    std::ifstream in(directory.path() / settings_name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void write_settings(std::string_view bytes) const {
    std::ofstream out(directory.path() / settings_name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  TemporaryDirectory directory;
  ObservedDisplay display;
  RecordingSpeaker speaker;
  InstantClock clock;
  ToneGenerator tones{speaker, clock};
  TextScreen screen{display, tones};
  ScriptedKeySource keys;
  Keyboard keyboard{keys, screen};
  RandomSource random;
  FaultyFileOperations file_system;  // the real file system unless a test makes a call fail
  FileChannel files{file_system, process_file_trust()};
  RecordingLauncher launcher;
  QuietTerminal terminal;
  std::array<const char*, 2> environment{"COMSPEC=/bin/sh", nullptr};
  CommandRunner commands{tones, screen, terminal, launcher, environment.data()};
  ErrorTrap trap{screen, tones};
  CountingWaiter waiter;
  ShellServices services{screen, keyboard, tones, random, files, commands, trap, waiter};
};

}  // namespace vexa::testing
