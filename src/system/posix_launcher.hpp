// PosixLauncher: the real ProcessLauncher. It starts a program by its path (never searched for on
// PATH) in the current directory with the environment it is given, with default dispositions for
// the signals the shell ignores or catches and an empty signal mask, and waits until it has ended.
// Refusals to start, exec failures included, come back as errno values; the exit status is dropped.
#pragma once

#include "system/command_runner.hpp"

namespace vexa {

class PosixLauncher : public ProcessLauncher {
 public:
  // EINVAL for an argument holding a zero byte: it could not reach the child unchanged, and a
  // silently shortened command is not the one that was composed.
  int launch_and_wait(const std::string& path, const std::vector<std::string>& arguments,
                      const char* const* environment) override;
};

}  // namespace vexa
