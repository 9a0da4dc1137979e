// What another process has open, from /proc: for tests and benchmarks that wait until a scanner
// has reached a given file before they act on it.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace vexatron::testing {

// Whether process `pid` has `path` open with its position past `offset` bytes now: reading it
// rather than, say, a header at its start. A descriptor closed meanwhile counts as not open.
inline bool reads_past(pid_t pid, const std::filesystem::path& path, long long offset) {
  std::error_code ignored;
  const std::string proc = "/proc/" + std::to_string(pid);
  for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", ignored)) {
    if (std::filesystem::read_symlink(fd.path(), ignored) != path) continue;
    std::FILE* info = std::fopen((proc + "/fdinfo/" + fd.path().filename().string()).c_str(), "r");
    long long position = 0;
    const bool read = info != nullptr && std::fscanf(info, "pos: %lld", &position) == 1;
    if (info != nullptr) std::fclose(info);
    if (read && position > offset) return true;
  }
  return false;
}

}  // namespace vexatron::testing
