// A file's key for the verdict cache, from the kernel's own record of it.
#include "scanner/file_key.hpp"

#include <fcntl.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "scanner/walker.hpp"

namespace vexatron {

namespace {

// The f_type values of the allowlist (the kernel's <linux/magic.h> names).
constexpr std::array<std::uint64_t, 4> proof_file_systems = {
    0xEF53,      // EXT2_SUPER_MAGIC, also ext3 and ext4
    0x58465342,  // XFS_SUPER_MAGIC
    0x9123683E,  // BTRFS_SUPER_MAGIC
    0xF2F52010,  // F2FS_SUPER_MAGIC
};

// The kernel's ACL attribute (<linux/posix_acl_xattr.h>, <linux/posix_acl.h>): a 4-byte version,
// then 8-byte entries of a tag, permissions and an id, little-endian.
constexpr const char* acl_attribute = "system.posix_acl_access";
constexpr std::uint32_t acl_version = 2;
constexpr std::uint16_t acl_named_user = 0x02, acl_named_group = 0x08;
constexpr std::uint16_t acl_write = 0x02;

std::uint32_t little_endian(std::string_view bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = bytes.size(); i-- > 0;)
    value = value << 8 | static_cast<unsigned char>(bytes[i]);
  return value;
}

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

int write_back(int fd) {
  int result = 0;
  do {
    result = ::sync_file_range(
        fd, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : errno;
}

std::optional<std::string> access_acl(int fd) {
  std::string acl;
  for (;;) {
    const ssize_t size = ::fgetxattr(fd, acl_attribute, nullptr, 0);
    if (size < 0) {
      // No ACL beyond the mode, or a file system without them.
      if (errno == ENODATA || errno == ENOTSUP) return std::string();
      return std::nullopt;
    }
    acl.resize(static_cast<std::size_t>(size));
    const ssize_t got = ::fgetxattr(fd, acl_attribute, acl.data(), acl.size());
    if (got >= 0) {
      acl.resize(static_cast<std::size_t>(got));
      return acl;
    }
    if (errno != ERANGE) return std::nullopt;  // ERANGE: it grew between the two calls
  }
}

bool kept_without_write_back(const struct stat& status, uid_t user,
                             const std::optional<std::string>& acl) {
  if (status.st_uid != user || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 || !acl) return false;
  const std::string_view bytes = *acl;
  if (bytes.empty()) return true;
  if (bytes.size() < 4 || little_endian(bytes.substr(0, 4)) != acl_version ||
      (bytes.size() - 4) % 8 != 0)
    return false;
  for (std::size_t at = 4; at < bytes.size(); at += 8) {
    const auto tag = static_cast<std::uint16_t>(little_endian(bytes.substr(at, 2)));
    const auto permissions = static_cast<std::uint16_t>(little_endian(bytes.substr(at + 2, 2)));
    const std::uint32_t id = little_endian(bytes.substr(at + 4, 4));
    // The mask is left aside: the owner may have let it grant more when the mapping was made.
    const bool someone_else = tag == acl_named_group || (tag == acl_named_user && id != user);
    if (someone_else && (permissions & acl_write) != 0) return false;
  }
  return true;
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
