// Helper threads (the tone player, the sound writer) block the signals that the terminal's
// handlers act on, so those handlers always run on the shell's thread and never interleave with
// a change of terminal modes made there.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace vexa {

inline void block_terminal_signals_in_this_thread() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : {SIGINT, SIGQUIT, SIGTSTP, SIGCONT, SIGWINCH, SIGTERM, SIGHUP}) {
    sigaddset(&set, signal_number);
  }
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace vexa
