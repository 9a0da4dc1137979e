// Runs the real vexatron without a terminal: arguments, environment changes, standard output and
// error captured, the way it ended. A run that takes longer than the timeout is killed and shows
// as such (a FIFO the scanner opened would hang it).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zip_fixture.hpp"

namespace vexatron::testing {

struct Ran {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string program = VEXATRON_BINARY;
  // Without an XDG_CACHE_HOME here, each run gets a verdict cache of its own, removed after it,
  // so that no run finds what another one left.
  std::map<std::string, std::string> environment;
  bool as_nobody = false;  // when run by root: drop to uid/gid 65534 first
  std::chrono::seconds timeout{60};
  // `ulimit -f` in bytes for the scanner, with SIGXFSZ at its default action (which ends a
  // program that does not ignore it).
  std::optional<rlim_t> file_size_limit;
  std::string input;  // standard input's bytes (a pipe); without them /dev/null
  // Further limits (setrlimit's resource and value, soft and hard), set after the switch to
  // nobody: a limit on processes set before it would be held against the switch itself.
  std::vector<std::pair<int, rlim_t>> limits;
};

// Whether uid/gid 65534 may run `program` (every folder above it can be entered); false for a
// caller that is not root, who cannot become nobody.
inline bool nobody_may_run(const std::string& program) {
  if (::geteuid() != 0) return false;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(::access(program.c_str(), X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

inline Ran run_scanner(const std::vector<std::string>& arguments, const RunOptions& options = {}) {
  int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  // Small enough for the pipe's buffer: written whole before the program starts.
  if (!options.input.empty()) {
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return {};
    if (::write(in_pipe[1], options.input.data(), options.input.size()) !=
        static_cast<ssize_t>(options.input.size()))
      return {};
    ::close(in_pipe[1]);
  }
  std::vector<std::string> env_strings = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  for (const auto& [k, v] : options.environment) env_strings.push_back(k + "=" + v);
  std::string own_cache;
  if (!options.environment.contains("XDG_CACHE_HOME")) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "vexatron-cache-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    own_cache = pattern;
    if (options.as_nobody && ::geteuid() == 0 && ::chown(own_cache.c_str(), 65534, 65534) != 0)
      return {};
    env_strings.push_back("XDG_CACHE_HOME=" + own_cache);
  }
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {options.program};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    const int null = in_pipe[0] >= 0 ? in_pipe[0] : ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::setsid();  // no controlling terminal: /q has nobody to ask
    if (options.file_size_limit) {
      const rlimit limit{*options.file_size_limit, *options.file_size_limit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
      ::signal(SIGXFSZ, SIG_DFL);
    }
    if (options.as_nobody && ::geteuid() == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(126);
    }
    for (const auto& [resource, value] : options.limits) {
      const rlimit limit{value, value};
      if (::setrlimit(resource, &limit) != 0) ::_exit(126);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (in_pipe[0] >= 0) ::close(in_pipe[0]);
  Ran ran;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ran.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? ran.out : ran.err).append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) ran.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) ran.signal = WTERMSIG(status);
  if (!own_cache.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(own_cache, ignored);
  }
  return ran;
}

// A zip archive holding one stored (uncompressed) file.
inline std::string stored_zip(const std::string& name, const std::string& data) {
  return zip_archive({{name, data}});
}

}  // namespace vexatron::testing
