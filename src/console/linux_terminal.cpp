// LinuxTerminal: terminal modes, their undo, the signal handlers and the hand-over to a child.
#include "console/linux_terminal.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "system/error_number.hpp"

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

constexpr std::string_view hide_cursor_bytes = "\x1b[?25l";
constexpr std::string_view normal_screen_bytes = "\x1b[?1049l";
constexpr std::string_view reset_colours_bytes = "\x1b[0m";
constexpr std::string_view show_cursor_bytes = "\x1b[?25h";

// Appends the decimal digits of a small non-negative number; no library call, so that a signal
// handler can use it.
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

// "SGR 0, cursor at (row, column), cursor shown" into `out`; returns the end.
char* format_cursor_shown(char* out, int row, int column) {
  for (char c : reset_colours_bytes) *out++ = c;
  *out++ = '\x1b';
  *out++ = '[';
  out = format_number(out, row);
  *out++ = ';';
  out = format_number(out, column);
  *out++ = 'H';
  for (char c : show_cursor_bytes) *out++ = c;
  return out;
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

void wake_key_source() {
  const int fd = wake_write_fd.load();
  if (fd >= 0) {
    const char byte = 0;
    // A full pipe already holds a wake-up; nothing is lost when this write fails.
    [[maybe_unused]] const ssize_t ignored = ::write(fd, &byte, 1);
  }
}

void give_terminal_back(const LinuxTerminal::SignalData& data) {
  char bytes[64];
  char* end = format_cursor_shown(bytes, screen_cursor_row.load(std::memory_order_relaxed),
                                  screen_cursor_column.load(std::memory_order_relaxed));
  write_raw(data.output_fd, bytes, static_cast<std::size_t>(end - bytes));
  ::tcsetattr(data.input_fd, TCSANOW, &data.original);
}

void take_terminal_again(const LinuxTerminal::SignalData& data) {
  ::tcsetattr(data.input_fd, TCSANOW, &data.raw);
  write_raw(data.output_fd, hide_cursor_bytes.data(), hide_cursor_bytes.size());
}

void on_interrupt(int) {
  const int saved_errno = errno;
  break_signalled.store(true);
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

void on_suspend(int) {
  using Holder = LinuxTerminal::Holder;
  const int saved_errno = errno;
  const LinuxTerminal::SignalData* data = signal_data.load();
  hold_speaker(data, true);
  // Midway through a change of hands the terminal may already be raw without the program holding
  // it yet, or still raw while the program lets go: the user's shell gets the start modes all the
  // same. Only the program's own raw mode is taken again on the resume.
  const Holder held = data != nullptr ? data->holder.exchange(Holder::nobody) : Holder::nobody;
  if (data != nullptr && held != Holder::child) give_terminal_back(*data);
  // SIGSTOP cannot be caught, so the process stops here; it resumes on SIGCONT.
  ::raise(SIGSTOP);
  if (data != nullptr && held == Holder::program) take_terminal_again(*data);
  if (data != nullptr) data->holder.store(held);
  hold_speaker(data, false);
  redraw_signalled.store(true);
  wake_key_source();
  errno = saved_errno;
}

void on_continue(int) {
  const int saved_errno = errno;
  // A stop from outside (SIGSTOP) came without our hand-back; whoever had the terminal meanwhile
  // may have changed its modes. Within on_suspend nobody holds it, and that handler retakes it.
  const LinuxTerminal::SignalData* data = signal_data.load();
  if (data != nullptr && data->holder.load() == LinuxTerminal::Holder::program) {
    take_terminal_again(*data);
  }
  redraw_signalled.store(true);
  wake_key_source();
  errno = saved_errno;
}

void on_fatal(int signal_number) {
  const LinuxTerminal::SignalData* data = signal_data.load();
  hold_speaker(data, true);
  if (data != nullptr && data->holder.load() != LinuxTerminal::Holder::child) {
    give_terminal_back(*data);
  }
  // The handler was installed with SA_RESETHAND: the signal, pending until this handler returns,
  // then takes its default action.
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

termios raw_modes(termios modes) {
  modes.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR | ISTRIP);
  modes.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  modes.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN);
  // Ctrl+C and Ctrl+Z stay signals, and a signal key must not throw away keys typed before it.
  modes.c_lflag |= ISIG | NOFLSH;
  modes.c_cc[VMIN] = 1;
  modes.c_cc[VTIME] = 0;
  modes.c_cc[VINTR] = 3;
  modes.c_cc[VSUSP] = 26;
  modes.c_cc[VQUIT] = _POSIX_VDISABLE;
  return modes;
}

}  // namespace

LinuxTerminal::LinuxTerminal(int input_fd, int output_fd, Output& output, TerminalDisplay& display)
    : input_fd_(input_fd), output_fd_(output_fd), output_(output), display_(display) {
  data_.input_fd = input_fd;
  data_.output_fd = output_fd;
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

  // The handlers come before raw mode and go after it, so that no stop or death can ever find
  // the terminal raw with nobody to give it back.
  break_signalled.store(false);
  resize_signalled.store(false);
  redraw_signalled.store(false);
  for (std::size_t i = 0; i < handled_signals.size(); ++i) {
    ::sigaction(handled_signals[i], nullptr, &previous_[i]);
    install_handler(handled_signals[i]);
  }
  undo_.push_back(Undo::handlers);

  data_.holder.store(Holder::program);
  undo_.push_back(Undo::modes);
  if (::tcsetattr(input_fd_, TCSANOW, &data_.raw) != 0) {
    restore();
    raise(ErrorNumber::device_io);
  }

  output_.write_all(hide_cursor_bytes);
  undo_.push_back(Undo::cursor);
}

void LinuxTerminal::install_handler(int signal_number) {
  struct sigaction action {};
  action.sa_handler = handler_for(signal_number);
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (action.sa_handler == on_fatal) action.sa_flags |= SA_RESETHAND;
  ::sigaction(signal_number, &action, nullptr);
}

void LinuxTerminal::restore() {
  while (!undo_.empty()) {
    const Undo undo = undo_.back();
    undo_.pop_back();
    switch (undo) {
      case Undo::handlers:
        for (std::size_t i = 0; i < handled_signals.size(); ++i) {
          ::sigaction(handled_signals[i], &previous_[i], nullptr);
        }
        handed_over_ = false;
        break;
      case Undo::cursor: {
        std::string bytes(reset_colours_bytes);
        bytes += show_cursor_bytes;
        output_.write_all(bytes);
        break;
      }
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

void LinuxTerminal::write_cursor_shown(const CursorState& cursor) {
  char bytes[64];
  char* end = format_cursor_shown(bytes, cursor.row, cursor.column);
  output_.write_all(std::string_view(bytes, static_cast<std::size_t>(end - bytes)));
}

void LinuxTerminal::finish(const CursorState& cursor) {
  if (undo_.empty()) return;
  if (handed_over_) take_back();
  write_cursor_shown(cursor);
  // The cursor undo would only repeat what was just written.
  std::erase(undo_, Undo::cursor);
  restore();
}

void LinuxTerminal::hand_over(const CursorState& cursor) {
  if (undo_.empty() || handed_over_) return;
  write_cursor_shown(cursor);
  // Nobody holds the terminal until the child does: a stop or death meanwhile restores the start
  // modes, whether or not they are back yet.
  data_.holder.store(Holder::nobody);
  ::tcsetattr(input_fd_, TCSANOW, &data_.original);
  // As system(3) does: the child gets Ctrl+C and Ctrl+\, we must not die of them meanwhile, and
  // a Ctrl+Z stops us along with the child without any hand-back of our own.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGQUIT, SIG_IGN);
  ::signal(SIGTSTP, SIG_DFL);
  data_.holder.store(Holder::child);
  handed_over_ = true;
}

void LinuxTerminal::take_back() {
  if (undo_.empty() || !handed_over_) return;
  handed_over_ = false;
  // Held before anything changes: a stop or death from here on gives the start modes back, and a
  // resume after a plain stop retakes raw mode.
  data_.holder.store(Holder::program);
  install_handler(SIGINT);
  install_handler(SIGQUIT);
  install_handler(SIGTSTP);
  ::tcsetattr(input_fd_, TCSANOW, &data_.raw);
  // A child that ended on its alternate screen would leave the menu drawn there, and the user
  // stranded on it after the program ends: the normal screen is selected again first.
  output_.write_all(normal_screen_bytes);
  output_.write_all(hide_cursor_bytes);
  display_.invalidate();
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

}  // namespace vexa
