// What the verdict cache takes as proof that a file is still the one it checked before: the
// kernel's own record of it. A write, truncate, chmod, rename or utime changes the file's ctime,
// which no unprivileged user can set, so content replaced and its mtime then set back still
// gives another key.
//
// The proof holds only on file systems that keep inode numbers and ctime faithfully across
// mounts, and write a file's pages back. They are one allowlist, by statfs f_type; on every
// other file system each file is checked afresh.
//
// One change moves no time by itself: a store through a shared writable mapping to a page that
// an earlier store left dirty takes no fault, and the kernel moves mtime and ctime only on the
// fault. Writing the file's dirty pages back write-protects them in every mapping, so that the
// next store faults and moves the times; the key is worth something only after that.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vexatron {

struct FileKey {
  std::uint64_t fsid = 0;    // statfs f_fsid: tells file systems apart across mounts
  std::uint64_t device = 0;  // st_dev
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  friend bool operator==(const FileKey&, const FileKey&) = default;
};

FileKey file_key(const struct stat& status, std::uint64_t fsid);

// Whether a file system of this statfs f_type keeps keys that prove a file unchanged: ext2/3/4,
// xfs, btrfs and f2fs. Not tmpfs (its pages are never written back, so a page dirtied through a
// mapping stays writable without a fault), vfat, exfat or ntfs (removable media, where ctime is
// not what the kernel keeps), fuse, nfs, cifs or 9p (another program or machine decides), nor
// overlay (its inode numbers need not survive a remount), nor anything not named here.
bool keys_are_proof(std::uint64_t f_type);

// Writes the dirty pages of the file open on `fd` back and waits until they are written: 0, or
// the errno of the failure.
int write_back(int fd);

// The file's access ACL as the kernel keeps it (the system.posix_acl_access attribute): empty
// when it has none beyond its mode, nothing when it cannot be read.
std::optional<std::string> access_acl(int fd);

// Whether a verdict of a file whose write-back failed may still be kept for `user`, the one
// checking: only when the file is the user's own and no one else is granted write by its mode
// or its ACL (`acl`, as access_acl reads it). A writable mapping outlives a chmod, so a file of
// another owner is never trusted by the mode it has now.
bool kept_without_write_back(const struct stat& status, uid_t user,
                             const std::optional<std::string>& acl);

// Each device's file system, asked once with fstatfs and remembered for the run. Safe to use
// from several threads.
class FileSystems {
 public:
  // The fsid of the file system holding the file that `fd` refers to (any descriptor, O_PATH
  // will do; `status` is its fstat), or nothing when that file system's keys are no proof.
  std::optional<std::uint64_t> proof_fsid(int fd, const struct stat& status);
  // The same for the entry `name` of the open folder `folder_fd`, found by fstatat as `status`:
  // the entry is opened (O_PATH) only the first time its device is met.
  std::optional<std::uint64_t> proof_fsid_at(int folder_fd, const char* name,
                                             const struct stat& status);

 private:
  std::optional<std::optional<std::uint64_t>> known(dev_t device);
  std::optional<std::uint64_t> learn(int fd, const struct stat& status);

  std::mutex mutex_;
  std::unordered_map<dev_t, std::optional<std::uint64_t>> devices_;
};

}  // namespace vexatron
