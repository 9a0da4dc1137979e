// Starting a thread: the one place where the scanner meets an exception it does not throw
// itself. std::thread says that the system would not make a thread (the user's limit on
// processes, no room for its stack) by throwing std::system_error, and the thread's state may
// not be allocated; here either becomes a value, so that the caller can go on with the threads
// it has, or say why it has none.
#pragma once

#include <cerrno>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

namespace vexatron {

// Why a thread was not started: the errno the system gave (EAGAIN for the limit on processes or
// for a stack it could not map), ENOMEM when its state could not be allocated.
struct ThreadRefusal {
  int error_number = 0;
};

// Runs `body` on a new thread: the thread, or why there is none.
template <typename Body>
[[nodiscard]] std::variant<std::thread, ThreadRefusal> start_thread(Body&& body) noexcept {
  try {
    return std::thread(std::forward<Body>(body));
  } catch (const std::system_error& refused) {
    return ThreadRefusal{refused.code().value()};
  } catch (const std::bad_alloc&) {
    return ThreadRefusal{ENOMEM};
  }
}

// Runs `body` on a new thread that is never joined: nothing, or why it did not start.
template <typename Body>
[[nodiscard]] std::optional<ThreadRefusal> start_detached_thread(Body&& body) noexcept {
  auto started = start_thread(std::forward<Body>(body));
  if (auto* refusal = std::get_if<ThreadRefusal>(&started)) return *refusal;
  std::get<std::thread>(started).detach();
  return std::nullopt;
}

}  // namespace vexatron
