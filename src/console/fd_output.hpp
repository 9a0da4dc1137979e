// Output: where the terminal back end sends its bytes. FdOutput writes them to a file descriptor
// whole, riding over short writes and interrupted calls, and never changes the descriptor's
// blocking mode. Once the terminal has gone away (a hang-up shows as EIO or EPIPE) it remembers
// that and drops every later write silently: there is nobody left to show anything to, and the
// key source ends the program when it sees the same hang-up on the input side.
#pragma once

#include <string_view>

namespace vexa {

class Output {
 public:
  virtual ~Output() = default;
  // Sends every byte of `bytes`, in order, before it returns.
  virtual void write_all(std::string_view bytes) = 0;
};

class FdOutput : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}

  void write_all(std::string_view bytes) override;

  // Whether a write found the terminal gone; nothing is written any more once it has.
  bool gone() const { return gone_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool gone_ = false;
};

}  // namespace vexa
