// FdOutput: whole writes to a descriptor that may be interrupted, short, found hung up or stalled.
#include "linux/fd_output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>

namespace vexa {

namespace {

// Set by a signal handler or the ending path; read by every wait for the terminal.
std::atomic<bool> output_hurried{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// What a blocking descriptor is given per write while a bound holds.
constexpr std::size_t blocking_chunk_bytes = 64;

long milliseconds_until(const timespec& deadline) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const long long ms = (static_cast<long long>(deadline.tv_sec) - now.tv_sec) * 1000 +
                       (deadline.tv_nsec - now.tv_nsec) / 1'000'000;
  return ms < 0 ? 0 : static_cast<long>(ms);
}

bool is_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

}  // namespace

void hurry_terminal_output() noexcept {
  output_hurried.store(true);
}

void unhurry_terminal_output() noexcept {
  output_hurried.store(false);
}

bool terminal_output_hurried() noexcept {
  return output_hurried.load();
}

int open_nonblocking_twin(int fd) {
  if (::isatty(fd) != 1) return -1;
  char path[40];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  UniqueFd twin(::open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!twin) return -1;
  struct stat original_info {};
  struct stat twin_info {};
  if (::fstat(fd, &original_info) != 0 || ::fstat(twin.get(), &twin_info) != 0 ||
      original_info.st_rdev != twin_info.st_rdev || !S_ISCHR(twin_info.st_mode))
    return -1;
  return twin.release();
}

timespec deadline_after(std::chrono::milliseconds limit) noexcept {
  timespec at{};
  ::clock_gettime(CLOCK_MONOTONIC, &at);
  const long long ns = at.tv_nsec + static_cast<long long>(limit.count() % 1000) * 1'000'000;
  at.tv_sec += static_cast<time_t>(limit.count() / 1000 + ns / 1'000'000'000);
  at.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  return at;
}

bool write_until(int fd, const char* bytes, std::size_t length, const timespec& deadline) {
  const bool nonblocking = is_nonblocking(fd);
  while (length > 0) {
    pollfd room{.fd = fd, .events = POLLOUT, .revents = 0};
    const int ready = ::poll(&room, 1, static_cast<int>(milliseconds_until(deadline)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (room.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
    const std::size_t chunk = nonblocking ? length : std::min(length, blocking_chunk_bytes);
    const ssize_t written = ::write(fd, bytes, chunk);
    if (written < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (written <= 0) return false;
    bytes += written;
    length -= static_cast<std::size_t>(written);
  }
  return true;
}

FdOutput::FdOutput(int fd, Waits waits)
    : fd_(fd),
      twin_fd_(waits == Waits::bounded_once_hurried ? open_nonblocking_twin(fd) : -1),
      bounded_(waits == Waits::bounded_once_hurried) {}

FdOutput::~FdOutput() = default;

void FdOutput::write(std::string_view bytes) {
  const int fd = twin_fd_ ? twin_fd_.get() : fd_;
  bool bounded = false;
  timespec deadline{};
  while (error_ == 0 && !bytes.empty()) {
    if (bounded_ && !bounded && terminal_output_hurried()) {
      bounded = true;
      deadline = deadline_after(ending_write_limit_ms);
    }
    if (bounded) {
      // The program is ending: what the terminal takes in time is all it gets.
      const bool all = write_until(fd, bytes.data(), bytes.size(), deadline);
      if (!all) error_ = ETIMEDOUT;
      return;
    }
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // No room yet (our own non-blocking twin, or someone else made the descriptor
      // non-blocking). The wait ends on room or on a signal, which may have hurried the output.
      pollfd waiting{.fd = fd, .events = POLLOUT, .revents = 0};
      if (::poll(&waiting, 1, -1) >= 0 || errno == EINTR) {
        if ((waiting.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0) continue;
      }
      errno = (waiting.revents & POLLHUP) != 0 ? EPIPE : EIO;
    }
    // EIO and EPIPE mean a terminal hung up or a pipe's reader went, ENOSPC and EFBIG a file that
    // can take no more. Any refusal leaves no way on; for the terminal, raising a numbered
    // failure would only try to report it on the same terminal.
    error_ = written == 0 ? EIO : errno;
  }
}

}  // namespace vexa
