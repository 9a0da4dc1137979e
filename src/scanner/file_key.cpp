/*
 * Builds the identity of a file from its stat data and finds out whether the file system below it
 * can be relied on for that identity. proof_fsid and proof_fsid_at first ask the per-device memo
 * through known, and on a miss learn queries the open descriptor and stores the answer. The fsid
 * they return is what file_key takes as its second argument. The mutex guards just the map, not
 * the system calls.
 */
#include "scanner/file_key.hpp"

#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "scanner/walker.hpp"

namespace vexatron {

namespace {

// The f_type values of the allowlist (the kernel's <linux/magic.h> names).
constexpr std::array<std::uint64_t, 5> proof_file_systems = {
    0xEF53,      // EXT2_SUPER_MAGIC, also ext3 and ext4
    0x58465342,  // XFS_SUPER_MAGIC
    0x9123683E,  // BTRFS_SUPER_MAGIC
    0xF2F52010,  // F2FS_SUPER_MAGIC
    0x01021994,  // TMPFS_MAGIC
};

// Widened to 64 bits before the multiplication, so a narrower time_t cannot overflow: 2 s and 5 ns
// give 2000000005.
std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

FileKey file_key(const struct stat& status, std::uint64_t fsid) {
  FileKey key;
  key.fsid = fsid;
  key.device = static_cast<std::uint64_t>(status.st_dev);
  key.inode = static_cast<std::uint64_t>(status.st_ino);
  key.size = static_cast<std::uint64_t>(status.st_size);
  key.mtime_ns = nanoseconds(status.st_mtim);
  key.ctime_ns = nanoseconds(status.st_ctim);
  return key;
}

bool keys_are_proof(std::uint64_t f_type) {
  // f_type is a signed word on some architectures; the magic numbers are 32 bits.
  const std::uint64_t magic = f_type & 0xFFFFFFFFu;
  return std::find(proof_file_systems.begin(), proof_file_systems.end(), magic) !=
         proof_file_systems.end();
}

// Two layers of optional: the outer one is empty when the device has not been met, the inner one
// when it was met and its keys are no proof.
std::optional<std::optional<std::uint64_t>> FileSystems::known(dev_t device) {
  std::lock_guard lock(mutex_);
  const auto it = devices_.find(device);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint64_t> FileSystems::learn(int fd, const struct stat& status) {
  struct statfs info {};
  std::optional<std::uint64_t> fsid;
  // A failed fstatfs and a file system outside the allowlist end alike: no fsid, and that answer
  // is remembered for the device.
  if (::fstatfs(fd, &info) == 0 && keys_are_proof(static_cast<std::uint64_t>(info.f_type))) {
    std::uint32_t words[2] = {};
    static_assert(sizeof words == sizeof info.f_fsid);
    std::memcpy(words, &info.f_fsid, sizeof words);
    // The first word is the low half: words 1 and 2 give 0x200000001.
    fsid = std::uint64_t{words[0]} | std::uint64_t{words[1]} << 32;
  }
  std::lock_guard lock(mutex_);
  // Two threads may both miss and query the same device; emplace then keeps the entry stored
  // first.
  devices_.emplace(status.st_dev, fsid);
  return fsid;
}

std::optional<std::uint64_t> FileSystems::proof_fsid(int fd, const struct stat& status) {
  if (auto memo = known(status.st_dev)) return *memo;
  return learn(fd, status);
}

std::optional<std::uint64_t> FileSystems::proof_fsid_at(int folder_fd, const char* name,
                                                        const struct stat& status) {
  if (auto memo = known(status.st_dev)) return *memo;
  // With O_PATH and O_NOFOLLOW a symbolic link is opened itself, not its target, and no read
  // permission on the file is needed.
  UniqueFd fd(::openat(folder_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat now {};
  // An entry swapped in between is on another device, perhaps: learn nothing from it.
  if (!fd || ::fstat(fd.get(), &now) != 0 || now.st_dev != status.st_dev) return std::nullopt;
  return learn(fd.get(), status);
}

}  // namespace vexatron
