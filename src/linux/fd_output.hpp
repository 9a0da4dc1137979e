// FdOutput: where the terminal back end sends its bytes (an Output). It writes them to a file
// descriptor whole, riding over short writes and interrupted calls, and never changes the
// descriptor's blocking mode. Once the terminal has gone away (a hang-up shows as EIO or EPIPE) it
// remembers that and drops every later write silently: there is nobody left to show anything to,
// and the key source ends the program when it sees the same hang-up on the input side.
//
// A terminal whose reader has stalled (a stopped ssh, a frozen emulator) must not hold a program
// that is ending: once hurry_terminal_output() has been called, a write that the terminal does not
// take within about 100 ms counts as the terminal being gone. To wait with a bound, FdOutput
// writes a terminal through a non-blocking description of its own (open_nonblocking_twin), so the
// description shared with the user's shell stays as it is.
#pragma once

#include <chrono>
#include <string_view>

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
  explicit FdOutput(int fd);
  ~FdOutput() override;
  FdOutput(const FdOutput&) = delete;
  FdOutput& operator=(const FdOutput&) = delete;

  void write_all(std::string_view bytes) override;

  // Whether a write found the terminal gone; nothing is written any more once it has.
  bool gone() const { return gone_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int twin_fd_ = -1;
  bool gone_ = false;
};

}  // namespace vexa
