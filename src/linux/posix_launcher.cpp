// PosixLauncher: posix_spawn and waitpid. glibc reports a failed exec (missing file, no access, not
// an executable) through posix_spawn's return value, so one call tells whether the child started.
#include "linux/posix_launcher.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <type_traits>

#include "base/descriptors.hpp"

namespace vexa {

namespace {

// ChildGroupWatch names a child by an int.
static_assert(std::is_same_v<pid_t, int>);

// The shell ignores or catches these while a child runs (SIGXFSZ for the whole run of the
// program); the child must not inherit that.
constexpr std::array<int, 5> default_signals{SIGINT, SIGQUIT, SIGTSTP, SIGPIPE, SIGXFSZ};

// posix_spawnattr_t with its cleanup, so every return path destroys it.
class SpawnAttributes {
 public:
  SpawnAttributes() { error_ = posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() {
    if (error_ == 0) posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  int error() const { return error_; }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
  int error_ = 0;
};

// posix_spawn_file_actions_t with its cleanup.
class SpawnActions {
 public:
  SpawnActions() { error_ = posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() {
    if (error_ == 0) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;

  int error() const { return error_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  int error_ = 0;
};

int prepare(SpawnAttributes& attributes, bool own_group) {
  if (attributes.error() != 0) return attributes.error();
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int number : default_signals) sigaddset(&defaults, number);
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  if (const int e = posix_spawnattr_setsigdefault(attributes.get(), &defaults); e != 0) return e;
  if (const int e = posix_spawnattr_setsigmask(attributes.get(), &empty_mask); e != 0) return e;
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (own_group) {
    // Group 0: a new group named after the child.
    if (const int e = posix_spawnattr_setpgroup(attributes.get(), 0); e != 0) return e;
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  return posix_spawnattr_setflags(attributes.get(), flags);
}

// The child, in its new group, takes the terminal's foreground before its exec (with every
// signal still blocked, so the change does not stop it), so it never reads the terminal from the
// background, however early.
int prepare(SpawnActions& actions, int terminal_fd) {
  if (actions.error() != 0) return actions.error();
  return posix_spawn_file_actions_addtcsetpgrp_np(actions.get(), terminal_fd);
}

// How long one wait for the child lasts before its state is looked at again: a stop is seen
// this late at most, and a signal that is only delivered when a call returns (as a thread
// sanitizer holds them back) waits no longer than this either. An end wakes the wait at once.
constexpr int child_poll_ms = 50;

LaunchResult wait_for(pid_t child, ChildGroupWatch* watch) {
  LaunchResult result;
  // Readable once the child has ended; without it (an old kernel) the waits are plain sleeps.
  const UniqueFd ended(static_cast<int>(syscall(SYS_pidfd_open, child, 0)));
  const int options = WNOHANG | (watch != nullptr ? WUNTRACED : 0);
  for (;;) {
    int status = 0;
    const pid_t got = waitpid(child, &status, options);
    if (got == -1) {
      if (errno == EINTR) continue;
      break;
    }
    if (got == child && WIFSTOPPED(status)) {
      watch->child_stopped(child);
      continue;
    }
    if (got == child) {
      result.interrupted = ended_by_interrupt(status);
      break;
    }
    pollfd end{.fd = ended.get(), .events = POLLIN, .revents = 0};
    poll(&end, ended ? 1 : 0, child_poll_ms);
  }
  return result;
}

// Whether the directory that `path` names its program in is missing (or no directory): the
// loader's ENOENT covers both a missing program and a missing directory on its way.
bool program_directory_missing(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return false;
  const std::string directory = path.substr(0, slash);
  struct stat info {};
  return ::stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode);
}

}  // namespace

bool ended_by_interrupt(int wait_status) {
  if (WIFSIGNALED(wait_status)) return WTERMSIG(wait_status) == SIGINT;
  return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 128 + SIGINT;
}

LaunchResult PosixLauncher::launch_and_wait(const std::string& path,
                                            const std::vector<std::string>& arguments,
                                            const char* const* environment) {
  if (path.find('\0') != std::string::npos) return {.refusal = EINVAL};
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) {
    if (argument.find('\0') != std::string::npos) return {.refusal = EINVAL};
    // posix_spawn's prototype predates const; it does not write to the strings.
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  const char* const no_environment[] = {nullptr};
  char* const* envp =
      const_cast<char* const*>(environment != nullptr ? environment : no_environment);

  const int terminal_fd = watch_ != nullptr ? watch_->terminal_fd() : -1;
  const bool foreground = terminal_fd >= 0 && tcgetpgrp(terminal_fd) == getpgrp();
  SpawnAttributes attributes;
  if (const int e = prepare(attributes, watch_ != nullptr); e != 0) return {.refusal = e};
  SpawnActions actions;
  if (foreground) {
    if (const int e = prepare(actions, terminal_fd); e != 0) return {.refusal = e};
  }
  // A signal that ends the program between the start and the watch's knowing of the child would
  // leave the child behind: signals wait until the watch knows.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  pid_t child = 0;
  const int e = posix_spawn(&child, path.c_str(), foreground ? actions.get() : nullptr,
                            attributes.get(), argv.data(), envp);
  if (e == 0 && watch_ != nullptr) watch_->child_running(child);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (e != 0)
    return {.refusal = e, .directory_missing = e == ENOENT && program_directory_missing(path)};
  const LaunchResult result = wait_for(child, watch_);
  if (watch_ != nullptr) watch_->child_running(0);
  return result;
}

}  // namespace vexa
