// ThreadStarter: how a model gets the helper thread it runs on (the tone player). The model says
// what the thread does; the platform decides what a new thread starts with. On Linux that is a
// signal mask with the terminal's signals blocked, so that their handlers never run on a helper
// thread (see linux/thread_signals.hpp).
#pragma once

#include <functional>
#include <thread>

namespace vexa {

class ThreadStarter {
 public:
  virtual ~ThreadStarter() = default;
  // A running thread that calls `body` once and then ends.
  virtual std::thread start(std::function<void()> body) = 0;
};

// A thread as std::thread makes it, inheriting whatever its creator has; for tests and tools that
// handle no signals.
class PlainThreadStarter : public ThreadStarter {
 public:
  std::thread start(std::function<void()> body) override { return std::thread(std::move(body)); }
};

}  // namespace vexa
