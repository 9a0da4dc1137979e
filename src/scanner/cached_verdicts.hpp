// The verdict cache as one check uses it: the key of each file it meets (from the status the
// walk already has, and each device's file system asked once), the lookup, and the rule for
// what is kept after a scan. Shared by the walker's thread and the workers.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "scanner/engine.hpp"
#include "scanner/file_key.hpp"
#include "scanner/verdict_cache.hpp"

namespace vexatron {

class CachedVerdicts {
 public:
  // `check_start_ns`: the check's start by the wall clock, in ns since 1970, that file ctimes
  // are compared with.
  CachedVerdicts(VerdictCache& cache, std::int64_t check_start_ns)
      : cache_(cache), check_start_ns_(check_start_ns) {}

  // The key of the entry `name` of the open folder `folder_fd`, found by fstatat as `status`,
  // or of a file open on `fd`; nothing where the file system's keys are no proof.
  std::optional<FileKey> key_at(int folder_fd, const char* name, const struct stat& status) {
    const auto fsid = file_systems_.proof_fsid_at(folder_fd, name, status);
    return fsid ? std::optional(file_key(status, *fsid)) : std::nullopt;
  }
  std::optional<FileKey> key(int fd, const struct stat& status) {
    const auto fsid = file_systems_.proof_fsid(fd, status);
    return fsid ? std::optional(file_key(status, *fsid)) : std::nullopt;
  }

  std::optional<CachedVerdict> find(const FileKey& key) const { return cache_.find(key); }

  // After a scan of the file open on `fd`, whose key was `before` when it was chosen: keeps a
  // clean verdict or a finding when may_remember allows it (the file is looked at again here).
  void keep(int fd, const FileKey& before, const Verdict& verdict, std::string_view head);

 private:
  VerdictCache& cache_;
  std::int64_t check_start_ns_;
  FileSystems file_systems_;
};

}  // namespace vexatron
