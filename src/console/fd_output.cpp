// FdOutput: whole writes to a descriptor that may be interrupted, short or found hung up.
#include "console/fd_output.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace vexa {

void FdOutput::write_all(std::string_view bytes) {
  while (!gone_ && !bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Someone else made the descriptor non-blocking; wait for room rather than spin.
      pollfd waiting{.fd = fd_, .events = POLLOUT, .revents = 0};
      if (::poll(&waiting, 1, -1) >= 0 || errno == EINTR) {
        if ((waiting.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0) continue;
      }
    }
    // EIO and EPIPE mean the terminal hung up. Any other refusal leaves no way to show output
    // either, and raising a numbered failure would only try to report it on the same terminal.
    gone_ = true;
  }
}

}  // namespace vexa
