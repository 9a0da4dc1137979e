// PosixLauncher: posix_spawn and waitpid. glibc reports a failed exec (missing file, no access, not
// an executable) through posix_spawn's return value, so one call tells whether the child started.
#include "system/posix_launcher.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>

namespace vexa {

namespace {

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

int prepare(SpawnAttributes& attributes) {
  if (attributes.error() != 0) return attributes.error();
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int number : default_signals) sigaddset(&defaults, number);
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  if (const int e = posix_spawnattr_setsigdefault(attributes.get(), &defaults); e != 0) return e;
  if (const int e = posix_spawnattr_setsigmask(attributes.get(), &empty_mask); e != 0) return e;
  return posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

}  // namespace

int PosixLauncher::launch_and_wait(const std::string& path,
                                   const std::vector<std::string>& arguments,
                                   const char* const* environment) {
  if (path.find('\0') != std::string::npos) return EINVAL;
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) {
    if (argument.find('\0') != std::string::npos) return EINVAL;
    // posix_spawn's prototype predates const; it does not write to the strings.
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  const char* const no_environment[] = {nullptr};
  char* const* envp =
      const_cast<char* const*>(environment != nullptr ? environment : no_environment);

  SpawnAttributes attributes;
  if (const int e = prepare(attributes); e != 0) return e;
  pid_t child = 0;
  if (const int e = posix_spawn(&child, path.c_str(), nullptr, attributes.get(), argv.data(), envp);
      e != 0) {
    return e;
  }
  int status = 0;
  while (waitpid(child, &status, 0) == -1 && errno == EINTR) {
  }
  return 0;
}

}  // namespace vexa
