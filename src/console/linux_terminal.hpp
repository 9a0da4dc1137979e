// LinuxTerminal: owns the controlling terminal's modes and the process's signal handling.
//
// start() saves the terminal's modes and enters raw mode with the cursor hidden; every mode it
// enters pushes its undo, and restore() pops them all, so the restore is safe to run twice and
// the destructor runs it too. Ctrl+C stays a signal (the break, noticed even while the shell is
// busy), Ctrl+Z suspends with the terminal given back and taken again on resume, and a fatal or
// terminating signal gives the terminal back through an async-signal-safe path before the process
// dies; a stop or a death switches the speaker off first. The screen content stays on the terminal
// after the end; no alternate screen is used. The terminal is never made non-blocking.
//
// Signal handlers touch only a few atomics and a self-pipe that wakes the key source; those are
// the program's only globals, so only one LinuxTerminal may be started at a time.
#pragma once

#include <termios.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <vector>

#include "console/fd_output.hpp"
#include "console/terminal_display.hpp"
#include "console/terminal_handover.hpp"
#include "console/thread_signals.hpp"

namespace vexa {

struct TerminalSize {
  int rows = screen_rows;
  int columns = screen_columns;
  friend constexpr bool operator==(TerminalSize, TerminalSize) = default;
};

class LinuxTerminal : public TerminalHandover, public CursorWatch {
 public:
  // `input_fd` is read for keys and carries the terminal modes; `output` writes to `output_fd`,
  // which the signal paths write to directly. The display is told to forget its picture whenever
  // something else has drawn on the terminal, and reports its cursor here.
  LinuxTerminal(int input_fd, int output_fd, Output& output, TerminalDisplay& display);
  ~LinuxTerminal() override;
  LinuxTerminal(const LinuxTerminal&) = delete;
  LinuxTerminal& operator=(const LinuxTerminal&) = delete;

  // Whether standard input and output are both terminals; when not, says so on `error_fd`.
  // Called before anything touches the terminal; the program exits 1 when it fails.
  static bool check_standard_streams(int input_fd = 0, int output_fd = 1, int error_fd = 2);

  // Raw mode, cursor hidden, signal handlers in place. Error 51 when the modes cannot be read or
  // set, or another LinuxTerminal is started.
  void start();
  // The normal end: colours reset, the cursor shown at `cursor`, the modes and signal handling
  // as they were before start().
  void finish(const CursorState& cursor);
  // Undoes whatever start() entered that is still in force.
  void restore();

  void hand_over(const CursorState& cursor) override;
  void take_back() override;

  void cursor_moved(const CursorState& cursor) override;

  // The terminal's size; an unanswered or empty report counts as the 80x25 the program assumes.
  TerminalSize size() const;

  int input_fd() const { return input_fd_; }
  // Readable whenever a signal has come that the key source must look at; -1 before start().
  int wake_fd() const;
  // Empties the wake pipe.
  void drain_wake() const;
  // Whether a Ctrl+C, a resize or a resume came since the last call of each; the call clears it.
  bool take_break();
  bool take_resize();
  bool take_redraw();

  // What a stop or a fatal signal does about the sound, from inside the signal handler, so only
  // async-signal-safe calls: hold(true) switches the speaker off and keeps it off, hold(false)
  // lets it sound again after a resume. The default holds the console speaker
  // (hold_console_speaker_off); another device or a test may put its own in, at any time.
  using SpeakerHold = void (*)(bool off) noexcept;
  void set_speaker_hold(SpeakerHold hold) { data_.speaker_hold.store(hold); }

  // Who has the terminal, as the signal handlers must know it at every step of a change of hands.
  enum class Holder : std::uint8_t {
    nobody,   // in its start modes, or on the way to or from them: a stop or a death restores them
    program,  // raw from here on: a stop or a death gives the terminal back, a resume retakes it
    child,    // a child program's: its modes are the child's business
  };

  // What the signal handlers need, prepared before they are installed.
  struct SignalData {
    int input_fd = -1;
    int output_fd = -1;
    termios original{};
    termios raw{};
    mutable std::atomic<Holder> holder{Holder::nobody};
    std::atomic<SpeakerHold> speaker_hold{hold_console_speaker_off};
  };
  static_assert(std::atomic<SpeakerHold>::is_always_lock_free);

 private:
  enum class Undo { modes, wake_pipe, cursor, handlers };
  static constexpr std::array<int, 13> handled_signals{SIGINT,  SIGWINCH, SIGTSTP, SIGCONT, SIGTERM,
                                                       SIGHUP,  SIGSEGV,  SIGBUS,  SIGFPE,  SIGILL,
                                                       SIGABRT, SIGQUIT,  SIGPIPE};

  void install_handler(int signal_number);
  void write_cursor_shown(const CursorState& cursor);

  int input_fd_ = -1;
  int output_fd_ = -1;
  Output& output_;
  TerminalDisplay& display_;
  SignalData data_{};
  std::array<struct sigaction, handled_signals.size()> previous_{};
  std::vector<Undo> undo_;
  bool handed_over_ = false;
};

}  // namespace vexa
