// LinuxTerminal: owns the controlling terminal's modes and the process's signal handling.
//
// start() saves the terminal's modes and enters raw mode with the cursor hidden; every mode it
// enters pushes its undo, and restore() pops them all, so the restore is safe to run twice and
// the destructor runs it too. While the menu holds the terminal its signal keys are off: Ctrl+C
// and Ctrl+Z arrive as bytes, which the key source turns into the break and into suspend(). An
// outside SIGINT is the break as well; an outside SIGTSTP gives the terminal back and stops by
// SIGTSTP's default action, which the kernel drops where no job control could ever continue the
// program. Every signal whose default action ends the process gives the terminal back through an
// async-signal-safe path, each write bounded in time, ends a running child's process group, and
// then ends the process by that same signal; a stop or a death switches the speaker off first.
// The screen content stays on the terminal after the end; no alternate screen is used. The
// terminal's shared description is never made non-blocking.
//
// Signal handlers touch only a few atomics and a self-pipe that wakes the key source; those are
// the program's only globals, so only one LinuxTerminal may be started at a time.
#pragma once

#include <termios.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/terminal_handover.hpp"
#include "linux/fd_output.hpp"
#include "linux/thread_signals.hpp"
#include "terminal/terminal_display.hpp"

namespace vexa {

struct TerminalSize {
  int rows = screen_rows;
  int columns = screen_columns;
  friend constexpr bool operator==(TerminalSize, TerminalSize) = default;
};

// What a terminal's answers to the cursor question say: the cursor's state when DECRQM for mode 25
// was answered (shown or hidden), nullopt otherwise; `answered` once the device attributes came,
// which ends the wait; `rest` holds every byte that belongs to neither answer (typed keys).
struct CursorAnswer {
  std::optional<bool> hidden;
  bool answered = false;
  std::string rest;
};
CursorAnswer parse_cursor_answer(std::string_view bytes);

class LinuxTerminal : public TerminalHandover, public ChildGroupWatch, public CursorWatch {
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
  // The normal end: colours and character sets reset, the cursor at `cursor` and shown or hidden
  // as it was at start, the modes and signal handling as they were before start(). From here on
  // the program ends with the status it is ending with: the terminal's Ctrl+C, Ctrl+\ and Ctrl+Z
  // are ignored, and a terminal that does not take the last bytes within about 100 ms is left.
  void finish(const CursorState& cursor);
  // Undoes whatever start() entered that is still in force.
  void restore();

  void hand_over(const CursorState& cursor) override;
  void take_back() override;

  int terminal_fd() const override { return input_fd_; }
  void child_running(pid_t child) override;
  void child_stopped(pid_t child) override;

  // Ctrl+Z typed at the menu: the terminal given back, then SIGTSTP at its default action to the
  // program's whole process group, as the terminal itself would send it; on the resume (at once
  // without job control) the terminal is taken again and a full redraw requested.
  void suspend();
  // Whether the cursor was hidden when the program started; the end leaves it that way. Shown
  // unless told otherwise, or asked of the terminal by start() (see ask_cursor_at_start).
  void set_cursor_hidden_at_start(bool hidden) { data_.cursor_hidden_at_start.store(hidden); }
  bool cursor_hidden_at_start() const { return data_.cursor_hidden_at_start.load(); }
  // Makes start() ask the terminal, before it hides the cursor, whether the cursor is shown
  // (DECRQM for mode 25, followed by a request for the device attributes, which every terminal
  // answers, so that the wait ends even where the first goes unanswered; at most
  // cursor_query_limit_ms). Keys typed meanwhile are kept for take_early_input().
  void ask_cursor_at_start(bool ask) { ask_cursor_ = ask; }
  static constexpr std::chrono::milliseconds cursor_query_limit_ms{300};
  // The bytes start() read that were no answer to its question; empty after the first call.
  std::string take_early_input() { return std::exchange(early_input_, std::string()); }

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

  // How the program's stops went, for waits that must not count the time spent stopped. A stop
  // the program makes itself (Ctrl+Z typed or SIGTSTP) is timed (`timed_stop_ns` in all); any
  // other stop (SIGSTOP from outside) is seen only at its resume, so only the resume's time is
  // known.
  struct StopTimes {
    long long timed_stop_ns = 0;
    unsigned untimed_resumes = 0;
    long long last_resume_ns = 0;  // CLOCK_MONOTONIC
    friend bool operator==(const StopTimes&, const StopTimes&) = default;
  };
  static StopTimes stop_times();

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
    // A non-blocking description of the terminal for the bounded writes of the ending paths;
    // output_fd when none could be opened.
    int quick_output_fd = -1;
    mutable std::atomic<Holder> holder{Holder::nobody};
    std::atomic<SpeakerHold> speaker_hold{hold_console_speaker_off};
    // The running child's pid and process group, 0 when none runs.
    mutable std::atomic<pid_t> child{0};
    std::atomic<bool> cursor_hidden_at_start{false};
  };
  static_assert(std::atomic<SpeakerHold>::is_always_lock_free);

 private:
  enum class Undo { modes, wake_pipe, quick_output, cursor, handlers };

  void install_handler(int signal_number);
  void query_cursor_visibility();
  void write_now(std::string_view bytes);

  // Every signal that start() handles: the break, resize, stop and continue, SIGPIPE (ignored),
  // and each signal whose default action ends the process, real-time ones included, unless it
  // was ignored when the program started (as nohup leaves SIGHUP).
  std::vector<int> handled_;
  int input_fd_ = -1;
  int output_fd_ = -1;
  Output& output_;
  TerminalDisplay& display_;
  SignalData data_{};
  std::array<struct sigaction, NSIG> previous_{};
  std::vector<Undo> undo_;
  bool handed_over_ = false;
  bool ending_ = false;
  bool ask_cursor_ = false;
  std::string early_input_;
  // The terminal's foreground process group when it was handed over, taken again afterwards.
  pid_t foreground_before_child_ = -1;
};

}  // namespace vexa
