// The verdict cache as one check uses it: the key of each file it meets (from the status the
// walk already has, and each device's file system asked once), the lookup, and the rule for
// what is kept after a scan. Shared by the walker's thread and the workers.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "scanner/engine.hpp"
#include "scanner/file_key.hpp"
#include "scanner/verdict_cache.hpp"

namespace vexatron {

class CachedVerdicts {
 public:
  // Writes a file's dirty pages back and waits: 0, or the errno (write_back in file_key.hpp).
  using WriteBack = std::function<int(int fd)>;

  // `check_start_ns`: the check's start by the wall clock, in ns since 1970, that file ctimes
  // are compared with; `user`: the one checking, whose own files may be kept where the
  // write-back fails.
  CachedVerdicts(VerdictCache& cache, std::int64_t check_start_ns, uid_t user = ::geteuid(),
                 WriteBack write_back = vexatron::write_back)
      : cache_(cache),
        check_start_ns_(check_start_ns),
        user_(user),
        write_back_(std::move(write_back)) {}

  // The key of the entry `name` of the open folder `folder_fd`, found by fstatat as `status`;
  // nothing where the file system's keys are no proof. It is for a lookup only: a verdict is
  // kept under key() alone, after a write-back, and a store through a mapping after that moves
  // the times, so a key found unchanged here needs no write-back of its own.
  std::optional<FileKey> key_at(int folder_fd, const char* name, const struct stat& status) {
    const auto fsid = file_systems_.proof_fsid_at(folder_fd, name, status);
    return fsid ? std::optional(file_key(status, *fsid)) : std::nullopt;
  }
  // The key of the file open on `fd` (for reading at least), whose status is `status`, taken
  // before it is scanned: its dirty pages are written back first. Nothing where the file
  // system's keys are no proof, where its ctime is too recent for a verdict to be kept (nor can
  // one have been kept before), or where the write-back failed on a file that someone other
  // than the user could have mapped for writing.
  std::optional<FileKey> key(int fd, const struct stat& status);

  std::optional<CachedVerdict> find(const FileKey& key) const { return cache_.find(key); }

  // After a scan of the file open on `fd`, whose key was `before` when it was chosen: keeps a
  // clean verdict or a finding when may_remember allows it (the file is looked at again here).
  void keep(int fd, const FileKey& before, const Verdict& verdict, std::string_view head);

 private:
  VerdictCache& cache_;
  std::int64_t check_start_ns_;
  uid_t user_;
  WriteBack write_back_;
  FileSystems file_systems_;
};

}  // namespace vexatron
