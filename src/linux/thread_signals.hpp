// What the helper threads and the signal handlers agree on.
//
// Helper threads (the tone player, the sound writer) block the signals that the terminal's
// handlers act on, so those handlers always run on the shell's thread and never interleave with
// a change of terminal modes made there.
//
// The console speaker (KIOCSOUND) keeps sounding after its process has stopped or died, so the
// handlers of a stop and of a fatal signal switch it off themselves. The state they use is set
// before it is needed, lock-free, and touched only with async-signal-safe calls.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>
#include <utility>

#include "console/thread_starter.hpp"

namespace vexa {

// Starts `body` on a new thread that has the terminal's signals blocked from its first instruction
// on: a thread inherits the signal mask of the thread that creates it.
template <class Body>
std::thread start_helper_thread(Body&& body) {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : {SIGINT, SIGQUIT, SIGTSTP, SIGCONT, SIGWINCH, SIGTERM, SIGHUP}) {
    sigaddset(&set, signal_number);
  }
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &set, &previous);
  std::thread thread;
  try {
    thread = std::thread(std::forward<Body>(body));
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return thread;
}

// The thread starter the program gives its models: every thread it starts is a helper thread.
class HelperThreadStarter : public ThreadStarter {
 public:
  std::thread start(std::function<void()> body) override {
    return start_helper_thread(std::move(body));
  }
};

// The descriptor of the console whose speaker a ConsoleSpeaker sounds, else -1.
inline std::atomic<int> console_speaker_fd{-1};
// While set, the console speaker stays off: the player's thread may still be running when a
// handler switches it off, and must not switch it on again behind the handler's back.
inline std::atomic<bool> console_speaker_held_off{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// Async-signal-safe. With `off`, switches the console speaker off and keeps it off; without, lets
// it sound again (after a resume). Defined with the console speaker, in speakers.cpp.
void hold_console_speaker_off(bool off) noexcept;

}  // namespace vexa
