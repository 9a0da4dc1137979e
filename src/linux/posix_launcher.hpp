// PosixLauncher: the real ProcessLauncher. It starts a program by its path (never searched for on
// PATH) in the current directory with the environment it is given, with default dispositions for
// the signals the shell ignores or catches and an empty signal mask, and waits until it has ended.
// Refusals to start, exec failures included, come back as errno values; of the exit status only
// an end by Ctrl+C is reported.
//
// With a ChildGroupWatch the program runs as a job would under a shell: in a process group of its
// own, made the terminal's foreground group from before its first instruction, so that the
// terminal's Ctrl+C, Ctrl+\ and Ctrl+Z reach it and nothing else; the watch learns of the group
// for the signal handlers and of every stop of it.
#pragma once

#include "console/terminal_handover.hpp"
#include "system/command_runner.hpp"

namespace vexa {

class PosixLauncher : public ProcessLauncher {
 public:
  explicit PosixLauncher(ChildGroupWatch* watch = nullptr) : watch_(watch) {}

  // EINVAL for an argument holding a zero byte: it could not reach the child unchanged, and a
  // silently shortened command is not the one that was composed.
  LaunchResult launch_and_wait(const std::string& path, const std::vector<std::string>& arguments,
                               const char* const* environment) override;

 private:
  ChildGroupWatch* watch_ = nullptr;
};

// Whether a wait status says the program ended because of Ctrl+C: killed by SIGINT, or exited
// with 128 + SIGINT, the status a shell reports for a command that SIGINT killed.
bool ended_by_interrupt(int wait_status);

}  // namespace vexa
