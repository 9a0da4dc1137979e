// The verdict cache as one check uses it: each file's key, the lookup and what is kept.
#include "scanner/cached_verdicts.hpp"

#include "scanner/file_kinds.hpp"

namespace vexatron {

std::optional<FileKey> CachedVerdicts::key(int fd, const struct stat& status) {
  const auto fsid = file_systems_.proof_fsid(fd, status);
  if (!fsid) return std::nullopt;
  FileKey key = file_key(status, *fsid);
  // Not kept now, and kept by no earlier check, which started before this one: a file still
  // being written is not forced to the disk for nothing.
  if (key.ctime_ns > check_start_ns_ - settle_ns) return std::nullopt;
  // The pages are nearly always clean, and then this costs one system call.
  if (write_back_(fd) != 0 && !kept_without_write_back(status, user_, access_acl(fd)))
    return std::nullopt;
  return key;
}

void CachedVerdicts::keep(int fd, const FileKey& before, const Verdict& verdict,
                          std::string_view head) {
  if (verdict.kind == Verdict::Kind::not_checked) return;
  struct stat now {};
  if (::fstat(fd, &now) != 0) return;
  const FileKey after = file_key(now, before.fsid);
  // Clean and infected both mean the engine examined the file to its end.
  if (!may_remember(true, before, after, check_start_ns_)) return;
  CachedVerdict kept;
  kept.infected = verdict.kind == Verdict::Kind::infected;
  kept.signature = verdict.signature;
  kept.program_head = is_program_head(head);
  kept.archive = is_archive(head);
  cache_.remember(before, kept);
}

}  // namespace vexatron
