// LinuxTerminal: terminal modes, their undo, the signal handlers and the hand-over to a child.
#include "linux/linux_terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "base/error_number.hpp"

namespace vexa {

namespace {

// The globals a signal handler may touch: flags for the shell's thread, the self-pipe that wakes
// the key source, the text screen's cursor for the last words on a fatal signal, and the data
// prepared for the handlers.
std::atomic<bool> break_signalled{false};
std::atomic<bool> resize_signalled{false};
std::atomic<bool> redraw_signalled{false};
std::atomic<int> wake_read_fd{-1};
std::atomic<int> wake_write_fd{-1};
std::atomic<int> screen_cursor_row{1};
std::atomic<int> screen_cursor_column{1};
std::atomic<const LinuxTerminal::SignalData*> signal_data{nullptr};
std::atomic<long long> timed_stop_ns{0};
std::atomic<unsigned> untimed_resumes{0};
std::atomic<long long> last_resume_ns{0};
std::atomic<bool> stopping_ourselves{false};

constexpr std::string_view hide_cursor_bytes = "\x1b[?25l";
constexpr std::string_view normal_screen_bytes = "\x1b[?1049l";
constexpr std::string_view reset_colours_bytes = "\x1b[0m";
// G0 and G1 back to ASCII and G0 selected: a child's line-drawing set must not stay behind.
constexpr std::string_view reset_charsets_bytes = "\x1b(B\x1b)B\x0f";
constexpr std::string_view show_cursor_bytes = "\x1b[?25h";

// A child's process group is given this long to end after the signal is passed on; then it is
// killed.
constexpr std::chrono::milliseconds child_end_limit_ms{2000};
constexpr long child_end_poll_ns = 10'000'000;

// Appends `text`; no library call, so that a signal handler can use it.
char* append(char* out, std::string_view text) {
  for (char c : text) *out++ = c;
  return out;
}

// Appends the decimal digits of a small non-negative number.
char* format_number(char* out, int n) {
  char digits[12];
  int length = 0;
  unsigned value = n < 0 ? 0U : static_cast<unsigned>(n);
  do {
    digits[length++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (length > 0) *out++ = digits[--length];
  return out;
}

// The last words to a terminal that goes back to its owner: SGR 0, the character sets reset, the
// cursor at (row, column) unless row is 0, and the cursor shown or hidden. At most 40 bytes.
char* format_give_back(char* out, int row, int column, bool show_cursor) {
  out = append(out, reset_colours_bytes);
  out = append(out, reset_charsets_bytes);
  if (row > 0) {
    *out++ = '\x1b';
    *out++ = '[';
    out = format_number(out, row);
    *out++ = ';';
    out = format_number(out, column);
    *out++ = 'H';
  }
  return append(out, show_cursor ? show_cursor_bytes : hide_cursor_bytes);
}

void write_raw(int fd, const char* bytes, std::size_t length) {
  while (length > 0) {
    const ssize_t written = ::write(fd, bytes, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    bytes += written;
    length -= static_cast<std::size_t>(written);
  }
}

long long monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

void wake_key_source() {
  const int fd = wake_write_fd.load();
  if (fd >= 0) {
    const char byte = 0;
    // A full pipe already holds a wake-up; nothing is lost when this write fails.
    [[maybe_unused]] const ssize_t ignored = ::write(fd, &byte, 1);
  }
}

// Makes `group` the terminal's foreground process group. A background process that does so is
// sent SIGTTOU, which would stop it: the signal is blocked meanwhile. Async-signal-safe.
void set_foreground(int fd, pid_t group) {
  sigset_t ttou;
  sigset_t previous;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  ::pthread_sigmask(SIG_BLOCK, &ttou, &previous);
  ::tcsetpgrp(fd, group);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// The terminal in its start modes, each write bounded. `at_cursor`: the cursor goes to the text
// screen's position (not after a child, whose output the cursor stays behind).
void give_terminal_back(const LinuxTerminal::SignalData& data, bool at_cursor,
                        const timespec& deadline) {
  char bytes[64];
  const int row = at_cursor ? screen_cursor_row.load(std::memory_order_relaxed) : 0;
  char* end = format_give_back(bytes, row, screen_cursor_column.load(std::memory_order_relaxed),
                               !data.cursor_hidden_at_start.load());
  write_until(data.quick_output_fd, bytes, static_cast<std::size_t>(end - bytes), deadline);
  ::tcsetattr(data.input_fd, TCSANOW, &data.original);
}

void take_terminal_again(const LinuxTerminal::SignalData& data) {
  ::tcsetattr(data.input_fd, TCSANOW, &data.raw);
  write_raw(data.output_fd, hide_cursor_bytes.data(), hide_cursor_bytes.size());
}

// Stops the program by SIGTSTP at its default action: the whole process group (as the terminal's
// own Ctrl+Z) or this process only. In an orphaned process group the kernel drops the signal,
// and this returns at once. SIGTSTP is blocked while the disposition is changed, so the stop
// comes exactly when it is unblocked. Async-signal-safe.
void stop_by_default(bool whole_group) {
  sigset_t tstp;
  sigset_t previous;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  ::pthread_sigmask(SIG_BLOCK, &tstp, &previous);
  struct sigaction by_default {};
  by_default.sa_handler = SIG_DFL;
  sigemptyset(&by_default.sa_mask);
  struct sigaction ours {};
  ::sigaction(SIGTSTP, &by_default, &ours);
  if (whole_group) {
    ::kill(0, SIGTSTP);
  } else {
    ::raise(SIGTSTP);
  }
  ::pthread_sigmask(SIG_UNBLOCK, &tstp, nullptr);
  // Stopped here until SIGCONT, or not at all.
  ::pthread_sigmask(SIG_BLOCK, &tstp, nullptr);
  ::sigaction(SIGTSTP, &ours, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

long long nanoseconds_until(const timespec& deadline) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return (static_cast<long long>(deadline.tv_sec) - now.tv_sec) * 1'000'000'000LL +
         (deadline.tv_nsec - now.tv_nsec);
}

// Passes an ending signal on to the child's process group and waits up to child_end_limit_ms for
// the child and the rest of its group to end; what is left is killed. Async-signal-safe.
void end_child_group(pid_t child, int signal_number) {
  ::kill(-child, signal_number);
  // A stopped group would never see the signal.
  ::kill(-child, SIGCONT);
  const timespec deadline = deadline_after(child_end_limit_ms);
  bool child_gone = false;
  while (nanoseconds_until(deadline) > 0) {
    if (!child_gone) {
      int status = 0;
      const pid_t got = ::waitpid(child, &status, WNOHANG);
      child_gone = got == child || (got < 0 && errno == ECHILD);
    }
    if (child_gone && ::kill(-child, 0) != 0) return;
    const timespec pause{0, child_end_poll_ns};
    ::nanosleep(&pause, nullptr);
  }
  ::kill(-child, SIGKILL);
  if (!child_gone) {
    int status = 0;
    const timespec last = deadline_after(std::chrono::milliseconds(500));
    while (::waitpid(child, &status, WNOHANG) == 0 && nanoseconds_until(last) > 0) {
      const timespec pause{0, child_end_poll_ns};
      ::nanosleep(&pause, nullptr);
    }
  }
}

void on_interrupt(int) {
  const int saved_errno = errno;
  break_signalled.store(true);
  // The break ends the program; a stalled terminal must not keep it from getting there.
  hurry_terminal_output();
  wake_key_source();
  errno = saved_errno;
}

void on_resize(int) {
  const int saved_errno = errno;
  resize_signalled.store(true);
  wake_key_source();
  errno = saved_errno;
}

// Before the terminal: a terminal that does not take our bytes (a hung-up or flow-stopped one)
// could hold the handler up, with the speaker still sounding.
void hold_speaker(const LinuxTerminal::SignalData* data, bool off) {
  if (data == nullptr) return;
  if (const LinuxTerminal::SpeakerHold hold = data->speaker_hold.load()) hold(off);
}

// Gives the terminal back, stops by SIGTSTP's default action, and on the resume takes the
// terminal again if the program held it. Async-signal-safe; SIGTSTP is blocked by the caller.
void suspend_program(const LinuxTerminal::SignalData* data, bool whole_group) {
  using Holder = LinuxTerminal::Holder;
  hold_speaker(data, true);
  // Midway through a change of hands the terminal may already be raw without the program holding
  // it yet, or still raw while the program lets go: the user's shell gets the start modes all the
  // same. Only the program's own raw mode is taken again on the resume.
  const Holder held = data != nullptr ? data->holder.exchange(Holder::nobody) : Holder::nobody;
  if (data != nullptr && held != Holder::child) {
    give_terminal_back(*data, true, deadline_after(ending_write_limit_ms));
  }
  // The stop is timed, so that waits can leave it out of the time the program ran.
  stopping_ourselves.store(true);
  const long long stopped_at = monotonic_ns();
  stop_by_default(whole_group);
  const long long resumed_at = monotonic_ns();
  timed_stop_ns.fetch_add(resumed_at - stopped_at);
  last_resume_ns.store(resumed_at);
  stopping_ourselves.store(false);
  if (data != nullptr && held == Holder::program) take_terminal_again(*data);
  if (data != nullptr) data->holder.store(held);
  hold_speaker(data, false);
  redraw_signalled.store(true);
  wake_key_source();
}

void on_suspend(int) {
  const int saved_errno = errno;
  // Sent to this process from outside: only this process stops.
  suspend_program(signal_data.load(), false);
  errno = saved_errno;
}

void on_continue(int) {
  const int saved_errno = errno;
  // A stop from outside (SIGSTOP) came without our hand-back; whoever had the terminal meanwhile
  // may have changed its modes. Within a suspend nobody holds it, and that path retakes it.
  const LinuxTerminal::SignalData* data = signal_data.load();
  if (data != nullptr && data->holder.load() == LinuxTerminal::Holder::program) {
    take_terminal_again(*data);
  }
  if (!stopping_ourselves.load()) {
    last_resume_ns.store(monotonic_ns());
    untimed_resumes.fetch_add(1);
  }
  redraw_signalled.store(true);
  wake_key_source();
  errno = saved_errno;
}

void on_fatal(int signal_number) {
  hurry_terminal_output();
  const LinuxTerminal::SignalData* data = signal_data.load();
  hold_speaker(data, true);
  if (data != nullptr) {
    // A child left running would keep the terminal and swallow the user's next keys.
    const pid_t child = data->child.exchange(0);
    if (child > 0) {
      end_child_group(child, signal_number == SIGHUP ? SIGHUP : SIGTERM);
      set_foreground(data->input_fd, ::getpgrp());
    }
    const bool after_child = data->holder.load() == LinuxTerminal::Holder::child;
    give_terminal_back(*data, !after_child, deadline_after(ending_write_limit_ms));
  }
  // The handler was installed with SA_RESETHAND and every signal blocked: the signal, pending
  // until this handler returns, then takes its default action.
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

void (*handler_for(int signal_number))(int) {
  switch (signal_number) {
    case SIGINT:
      return on_interrupt;
    case SIGWINCH:
      return on_resize;
    case SIGTSTP:
      return on_suspend;
    case SIGCONT:
      return on_continue;
    case SIGPIPE:
      return SIG_IGN;
    default:
      return on_fatal;
  }
}

// Every signal whose default action ends the process (with or without a core dump), but SIGINT
// (the break), SIGPIPE (ignored: a broken pipe is an error of the write) and SIGKILL.
std::vector<int> ending_signals() {
  std::vector<int> signals{SIGHUP,    SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,  SIGFPE,
                           SIGUSR1,   SIGSEGV, SIGUSR2, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ,
                           SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS,
#ifdef SIGSTKFLT
                           SIGSTKFLT
#endif
  };
  for (int n = SIGRTMIN; n <= SIGRTMAX; ++n) signals.push_back(n);
  return signals;
}

// The terminal's signal keys are off while the menu holds the terminal: Ctrl+C and Ctrl+Z arrive
// as bytes for the key source, so that they reach neither whatever started the program (make, a
// script) nor the rest of its process group.
termios raw_modes(termios modes) {
  modes.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR | ISTRIP);
  modes.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  modes.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
  modes.c_cc[VMIN] = 1;
  modes.c_cc[VTIME] = 0;
  return modes;
}

}  // namespace

LinuxTerminal::LinuxTerminal(int input_fd, int output_fd, Output& output, TerminalDisplay& display)
    : input_fd_(input_fd), output_fd_(output_fd), output_(output), display_(display) {
  data_.input_fd = input_fd;
  data_.output_fd = output_fd;
  data_.quick_output_fd = output_fd;
  display_.set_cursor_watch(this);
}

LinuxTerminal::~LinuxTerminal() {
  restore();
  display_.set_cursor_watch(nullptr);
}

bool LinuxTerminal::check_standard_streams(int input_fd, int output_fd, int error_fd) {
  if (::isatty(input_fd) == 1 && ::isatty(output_fd) == 1) return true;
  constexpr std::string_view message = "vexamenu: standard input and output must be a terminal\n";
  write_raw(error_fd, message.data(), message.size());
  return false;
}

void LinuxTerminal::start() {
  if (!undo_.empty()) return;
  const LinuxTerminal::SignalData* none = nullptr;
  if (!signal_data.compare_exchange_strong(none, &data_)) raise(ErrorNumber::device_io);
  if (::tcgetattr(input_fd_, &data_.original) != 0) {
    signal_data.store(nullptr);
    raise(ErrorNumber::device_io);
  }
  data_.raw = raw_modes(data_.original);

  int pipe_fds[2] = {-1, -1};
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    signal_data.store(nullptr);
    raise(ErrorNumber::device_io);
  }
  wake_read_fd.store(pipe_fds[0]);
  wake_write_fd.store(pipe_fds[1]);
  undo_.push_back(Undo::wake_pipe);

  if (const int quick = open_nonblocking_twin(output_fd_); quick >= 0) {
    data_.quick_output_fd = quick;
    undo_.push_back(Undo::quick_output);
  }

  // The handlers come before raw mode and go after it, so that no stop or death can ever find
  // the terminal raw with nobody to give it back.
  break_signalled.store(false);
  unhurry_terminal_output();
  resize_signalled.store(false);
  redraw_signalled.store(false);
  handled_ = {SIGINT, SIGWINCH, SIGTSTP, SIGCONT, SIGPIPE};
  for (const int n : ending_signals()) handled_.push_back(n);
  std::erase_if(handled_, [&](int n) {
    ::sigaction(n, nullptr, &previous_[static_cast<std::size_t>(n)]);
    // A signal ignored from the start stays ignored (nohup, a shell's background job), but
    // SIGPIPE, which is ignored either way.
    return n != SIGPIPE && previous_[static_cast<std::size_t>(n)].sa_handler == SIG_IGN;
  });
  for (const int n : handled_) install_handler(n);
  undo_.push_back(Undo::handlers);

  data_.holder.store(Holder::program);
  undo_.push_back(Undo::modes);
  if (::tcsetattr(input_fd_, TCSANOW, &data_.raw) != 0) {
    restore();
    raise(ErrorNumber::device_io);
  }

  if (ask_cursor_) query_cursor_visibility();
  output_.write(hide_cursor_bytes);
  undo_.push_back(Undo::cursor);
}

CursorAnswer parse_cursor_answer(std::string_view bytes) {
  CursorAnswer answer;
  std::size_t at = 0;
  while (at < bytes.size()) {
    // Both answers are CSI ? <digits and semicolons> followed by "$y" or "c".
    if (bytes.substr(at, 3) == "\x1b[?") {
      std::size_t end = at + 3;
      while (end < bytes.size() &&
             ((bytes[end] >= '0' && bytes[end] <= '9') || bytes[end] == ';')) {
        ++end;
      }
      const std::string_view parameters = bytes.substr(at + 3, end - at - 3);
      if (end < bytes.size() && bytes[end] == 'c') {
        answer.answered = true;
        at = end + 1;
        continue;
      }
      if (bytes.substr(end, 2) == "$y" && parameters.starts_with("25;")) {
        // 1 and 3: set (shown); 2 and 4: reset (hidden); 0: not recognised.
        const std::string_view state = parameters.substr(3);
        if (state == "1" || state == "3") answer.hidden = false;
        if (state == "2" || state == "4") answer.hidden = true;
        at = end + 2;
        continue;
      }
    }
    answer.rest.push_back(bytes[at]);
    ++at;
  }
  return answer;
}

void LinuxTerminal::query_cursor_visibility() {
  constexpr std::string_view question = "\x1b[?25$p\x1b[c";
  output_.write(question);
  std::string heard;
  const auto give_up = std::chrono::steady_clock::now() + cursor_query_limit_ms;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        give_up - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd readable{.fd = input_fd_, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (readable.revents & POLLIN) == 0) break;
    char bytes[256];
    const ssize_t got = ::read(input_fd_, bytes, sizeof bytes);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    heard.append(bytes, static_cast<std::size_t>(got));
    if (parse_cursor_answer(heard).answered) break;
  }
  CursorAnswer answer = parse_cursor_answer(heard);
  if (answer.hidden) data_.cursor_hidden_at_start.store(*answer.hidden);
  early_input_ = std::move(answer.rest);
}

void LinuxTerminal::install_handler(int signal_number) {
  struct sigaction action {};
  action.sa_handler = handler_for(signal_number);
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (action.sa_handler == on_fatal) {
    action.sa_flags |= SA_RESETHAND;
    // The ending path may wait for a child; nothing else of ours may cut in meanwhile.
    sigfillset(&action.sa_mask);
  }
  if (signal_number == SIGTSTP) sigaddset(&action.sa_mask, SIGTSTP);
  ::sigaction(signal_number, &action, nullptr);
}

void LinuxTerminal::restore() {
  while (!undo_.empty()) {
    const Undo undo = undo_.back();
    undo_.pop_back();
    switch (undo) {
      case Undo::handlers:
        for (const int n : handled_) {
          // Once ending, the terminal's own signal keys must not turn the end into a death.
          if (ending_ && (n == SIGINT || n == SIGQUIT || n == SIGTSTP)) {
            ::signal(n, SIG_IGN);
            continue;
          }
          ::sigaction(n, &previous_[static_cast<std::size_t>(n)], nullptr);
        }
        handed_over_ = false;
        break;
      case Undo::cursor: {
        std::string bytes(reset_colours_bytes);
        bytes += reset_charsets_bytes;
        bytes += data_.cursor_hidden_at_start.load() ? hide_cursor_bytes : show_cursor_bytes;
        write_now(bytes);
        break;
      }
      case Undo::quick_output:
        ::close(data_.quick_output_fd);
        data_.quick_output_fd = output_fd_;
        break;
      case Undo::wake_pipe:
        ::close(wake_write_fd.exchange(-1));
        ::close(wake_read_fd.exchange(-1));
        // The first thing entered and the last undone: no handler of ours is left to use it.
        signal_data.store(nullptr);
        break;
      case Undo::modes:
        data_.holder.store(Holder::nobody);
        ::tcsetattr(input_fd_, TCSANOW, &data_.original);
        break;
    }
  }
}

void LinuxTerminal::write_now(std::string_view bytes) {
  // The ending's bytes wait a bounded time for the terminal, whoever else is stuck on it.
  if (ending_) {
    write_until(data_.quick_output_fd, bytes.data(), bytes.size(),
                deadline_after(ending_write_limit_ms));
  } else {
    output_.write(bytes);
  }
}

void LinuxTerminal::finish(const CursorState& cursor) {
  if (undo_.empty()) return;
  // The end's status is decided: a Ctrl+C or Ctrl+\ typed in its last moments must not change
  // it. Ignored before the start modes (with their signal keys) come back.
  ending_ = true;
  hurry_terminal_output();
  for (const int n : {SIGINT, SIGQUIT, SIGTSTP}) ::signal(n, SIG_IGN);
  if (handed_over_) take_back();
  char bytes[64];
  char* end =
      format_give_back(bytes, cursor.row, cursor.column, !data_.cursor_hidden_at_start.load());
  write_now(std::string_view(bytes, static_cast<std::size_t>(end - bytes)));
  // The cursor undo would only repeat what was just written.
  std::erase(undo_, Undo::cursor);
  restore();
}

void LinuxTerminal::hand_over(const CursorState& cursor) {
  if (undo_.empty() || handed_over_) return;
  char bytes[64];
  char* end = format_give_back(bytes, cursor.row, cursor.column, true);
  output_.write(std::string_view(bytes, static_cast<std::size_t>(end - bytes)));
  // Nobody holds the terminal until the child does: a stop or death meanwhile restores the start
  // modes, whether or not they are back yet.
  data_.holder.store(Holder::nobody);
  ::tcsetattr(input_fd_, TCSANOW, &data_.original);
  foreground_before_child_ = ::tcgetpgrp(input_fd_);
  // The child runs in a process group of its own, which gets the terminal's Ctrl+C, Ctrl+\ and
  // Ctrl+Z; should one still reach this program, it stops along with the child as a job would.
  ::signal(SIGTSTP, SIG_DFL);
  data_.holder.store(Holder::child);
  handed_over_ = true;
}

void LinuxTerminal::take_back() {
  if (undo_.empty() || !handed_over_) return;
  handed_over_ = false;
  if (foreground_before_child_ > 0 && ::tcgetpgrp(input_fd_) != foreground_before_child_) {
    set_foreground(input_fd_, foreground_before_child_);
  }
  // Held before anything changes: a stop or death from here on gives the start modes back, and a
  // resume after a plain stop retakes raw mode.
  data_.holder.store(Holder::program);
  install_handler(SIGTSTP);
  ::tcsetattr(input_fd_, TCSANOW, &data_.raw);
  // A child that ended on its alternate screen or in another character set would leave the menu
  // drawn there, and the user stranded in it after the program ends.
  std::string bytes(normal_screen_bytes);
  bytes += reset_charsets_bytes;
  bytes += hide_cursor_bytes;
  output_.write(bytes);
  display_.invalidate();
}

void LinuxTerminal::child_running(pid_t child) {
  data_.child.store(child);
}

void LinuxTerminal::child_stopped(pid_t child) {
  termios child_modes{};
  const bool have_modes = ::tcgetattr(input_fd_, &child_modes) == 0;
  set_foreground(input_fd_, ::getpgrp());
  // The user's shell gets the terminal as the program found it, and the program's group stops as
  // the child's did (a Ctrl+Z), through the same async-signal-safe path as a stop from outside.
  sigset_t tstp;
  sigset_t previous;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  ::pthread_sigmask(SIG_BLOCK, &tstp, &previous);
  data_.holder.store(Holder::nobody);
  give_terminal_back(data_, false, deadline_after(ending_write_limit_ms));
  stop_by_default(true);
  // Continued (or never stopped): the terminal goes back to the child as it had it, and so on.
  if (have_modes) ::tcsetattr(input_fd_, TCSANOW, &child_modes);
  set_foreground(input_fd_, child);
  data_.holder.store(Holder::child);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::kill(-child, SIGCONT);
}

void LinuxTerminal::suspend() {
  if (undo_.empty()) return;
  sigset_t tstp;
  sigset_t previous;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  ::pthread_sigmask(SIG_BLOCK, &tstp, &previous);
  suspend_program(&data_, true);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void LinuxTerminal::cursor_moved(const CursorState& cursor) {
  screen_cursor_row.store(cursor.row, std::memory_order_relaxed);
  screen_cursor_column.store(cursor.column, std::memory_order_relaxed);
}

TerminalSize LinuxTerminal::size() const {
  winsize size{};
  if (::ioctl(output_fd_, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0) {
    return TerminalSize{};
  }
  return TerminalSize{size.ws_row, size.ws_col};
}

int LinuxTerminal::wake_fd() const {
  return wake_read_fd.load();
}

void LinuxTerminal::drain_wake() const {
  const int fd = wake_read_fd.load();
  if (fd < 0) return;
  std::array<char, 64> bytes{};
  while (::read(fd, bytes.data(), bytes.size()) > 0) {
  }
}

bool LinuxTerminal::take_break() {
  return break_signalled.exchange(false);
}
bool LinuxTerminal::take_resize() {
  return resize_signalled.exchange(false);
}
bool LinuxTerminal::take_redraw() {
  return redraw_signalled.exchange(false);
}

LinuxTerminal::StopTimes LinuxTerminal::stop_times() {
  return StopTimes{timed_stop_ns.load(), untimed_resumes.load(), last_resume_ns.load()};
}

}  // namespace vexa
