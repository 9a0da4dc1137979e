// FdOutput: where a program sends its bytes to a file descriptor (an Output): the menu's terminal,
// and the scanner's screen, standard streams and report copies. It writes them whole, riding
// over short writes and interrupted calls, and never changes the descriptor's blocking mode. Once
// a write has been refused (a terminal that hung up shows as EIO or EPIPE, a file as ENOSPC or
// EFBIG) it remembers why and drops every later write silently: there is nobody left to show
// anything to, or a copy that is cut short anyway, and error() says once what went wrong first.
//
// A terminal whose reader has stalled (a stopped ssh, a frozen emulator) must not hold a program
// that is ending: once hurry_terminal_output() has been called, a write that the terminal does not
// take within about 100 ms counts as the terminal being gone. To wait with a bound, FdOutput
// writes a terminal through a non-blocking description of its own (open_nonblocking_twin), so the
// description shared with the user's shell stays as it is. An output made to wait as long as it
// takes (Waits::unbounded) writes its descriptor itself and is never hurried.
#pragma once

#include <chrono>
#include <string_view>

#include "base/descriptors.hpp"
#include "base/output.hpp"

namespace vexa {

// How long a write made while the program ends may wait for the terminal to take its bytes.
inline constexpr std::chrono::milliseconds ending_write_limit_ms{100};

// From now on every wait for a terminal to take bytes is bounded (async-signal-safe). Called only
// when the program is on its way out; a terminal started afresh lifts it again.
void hurry_terminal_output() noexcept;
void unhurry_terminal_output() noexcept;
bool terminal_output_hurried() noexcept;

// A second open file description of the terminal on `fd`, non-blocking and close-on-exec, or -1
// when `fd` is no terminal or cannot be opened again.
int open_nonblocking_twin(int fd);

// Writes `bytes` to `fd` until they are all taken or `deadline` (CLOCK_MONOTONIC) passes, with
// async-signal-safe calls only. `fd` should be non-blocking; on a blocking one each write is kept
// small, so that a stalled terminal holds it little beyond the deadline. Returns whether all went.
bool write_until(int fd, const char* bytes, std::size_t length, const struct timespec& deadline);
// The monotonic time `limit` from now (async-signal-safe).
struct timespec deadline_after(std::chrono::milliseconds limit) noexcept;

class FdOutput : public Output {
 public:
  // How a write waits for a descriptor that takes no more for now.
  enum class Waits {
    bounded_once_hurried,  // a terminal that must not hold a program on its way out
    unbounded,             // a file, pipe or terminal that the program waits for, however long
  };

  explicit FdOutput(int fd, Waits waits = Waits::bounded_once_hurried);
  ~FdOutput() override;
  FdOutput(const FdOutput&) = delete;
  FdOutput& operator=(const FdOutput&) = delete;

  void write(std::string_view bytes) override;

  // Whether a write found the descriptor gone; nothing is written any more once it has.
  bool gone() const { return error_ != 0; }
  // Why: the errno of the refused write, EIO for a write that took nothing, ETIMEDOUT for a
  // terminal that did not take its bytes in time while the program ends; 0 while all went.
  int error() const { return error_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  UniqueFd twin_fd_;  // a terminal's non-blocking description, for the bounded writes
  bool bounded_ = true;
  int error_ = 0;
};

}  // namespace vexa
