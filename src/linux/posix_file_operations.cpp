// PosixFileOperations: each FileOperations call as its system call, errno as the return value.
#include "linux/posix_file_operations.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "base/descriptors.hpp"

namespace vexa {

namespace {

// Runs a call until it is not interrupted; a failure comes back as -errno.
template <typename Call>
long retried(Call call) {
  for (;;) {
    const long result = call();
    if (result >= 0) return result;
    if (errno != EINTR) return -errno;
  }
}

// The interface's permission bits are the POSIX ones, and its ids hold every id.
static_assert(FileStatus::permission_bits == (S_IRWXU | S_IRWXG | S_IRWXO));
static_assert(FileStatus::anyone_may_write == (S_IWUSR | S_IWGRP | S_IWOTH));
static_assert(FileStatus::group_may_write == S_IWGRP);
static_assert(FileStatus::others_may_write == S_IWOTH);
static_assert(sizeof(uid_t) == sizeof(UserId) && static_cast<uid_t>(-1) > 0);
static_assert(sizeof(gid_t) == sizeof(GroupId) && static_cast<gid_t>(-1) > 0);

constexpr mode_t new_file_mode = 0666;  // less the umask, by open() itself
constexpr mode_t all_permission_bits = 07777;

struct OpenFlags {
  int flags = 0;
  mode_t mode = 0;
};

// Every open is O_CLOEXEC, so that the scanner inherits no channel. Reading passes O_NONBLOCK and
// O_NOCTTY, so that a FIFO or a terminal cannot hang the program in open(); on a regular file
// O_NONBLOCK changes nothing. O_EXCL makes a new file without following a link at the name.
OpenFlags open_flags(OpenKind kind) {
  switch (kind) {
    case OpenKind::read_existing:
      return {O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0};
    case OpenKind::create_new:
      return {O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, new_file_mode};
  }
  return {O_RDONLY | O_CLOEXEC, 0};  // not reached: every kind is named above
}

FileKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::regular;
  if (S_ISDIR(mode)) return FileKind::directory;
  if (S_ISLNK(mode)) return FileKind::symbolic_link;
  return FileKind::other;
}

FileStatus status_of(const struct stat& info) {
  return {.kind = kind_of(info.st_mode),
          .permissions = static_cast<std::uint32_t>(info.st_mode & all_permission_bits),
          .owner = info.st_uid,
          .group = info.st_gid};
}

// One of the stat calls: the status on success, -errno otherwise.
template <typename Call>
int stat_into(FileStatus& status, Call call) {
  struct stat info {};
  if (call(info) != 0) return -errno;
  status = status_of(info);
  return 0;
}

}  // namespace

int PosixFileOperations::open(const std::string& path, OpenKind kind) {
  const OpenFlags how = open_flags(kind);
  return static_cast<int>(retried([&] { return ::open(path.c_str(), how.flags, how.mode); }));
}

long PosixFileOperations::read(int fd, std::span<char> buffer) {
  return retried([&] { return ::read(fd, buffer.data(), buffer.size()); });
}

long PosixFileOperations::write(int fd, std::span<const char> bytes) {
  return retried([&] { return ::write(fd, bytes.data(), bytes.size()); });
}

int PosixFileOperations::fsync(int fd) {
  return static_cast<int>(retried([&] { return ::fsync(fd); }));
}

int PosixFileOperations::close(int fd) {
  // Never retried: on Linux the descriptor is gone even when close reports EINTR, and a second
  // close could hit a descriptor that another open has been given meanwhile.
  return ::close(fd) == 0 || errno == EINTR ? 0 : -errno;
}

int PosixFileOperations::fstat(int fd, FileStatus& status) {
  return stat_into(status, [&](struct stat& info) { return ::fstat(fd, &info); });
}

int PosixFileOperations::fchmod(int fd, std::uint32_t permissions) {
  const auto mode = static_cast<mode_t>(permissions);
  return static_cast<int>(retried([&] { return ::fchmod(fd, mode); }));
}

int PosixFileOperations::fchown(int fd, UserId owner, GroupId group) {
  return static_cast<int>(retried([&] { return ::fchown(fd, owner, group); }));
}

int PosixFileOperations::stat(const std::string& path, FileStatus& status) {
  return stat_into(status, [&](struct stat& info) { return ::stat(path.c_str(), &info); });
}

int PosixFileOperations::lstat(const std::string& path, FileStatus& status) {
  return stat_into(status, [&](struct stat& info) { return ::lstat(path.c_str(), &info); });
}

int PosixFileOperations::rename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : -errno;
}

int PosixFileOperations::rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -errno;
  // A file system without RENAME_NOREPLACE: a hard link fails on an existing name just the same.
  if (::link(from.c_str(), to.c_str()) != 0) return -errno;
  ::unlink(from.c_str());
  return 0;
}

int PosixFileOperations::unlink(const std::string& path) {
  return ::unlink(path.c_str()) == 0 ? 0 : -errno;
}

int PosixFileOperations::sync_directory(const std::string& path) {
  const int opened = static_cast<int>(
      retried([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (opened < 0) return opened;
  const UniqueFd fd(opened);
  return static_cast<int>(retried([&] { return ::fsync(fd.get()); }));
}

int PosixFileOperations::list_directory(const std::string& path, std::vector<std::string>& names) {
  FolderListing listing(UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  if (!listing) return -errno;
  names.clear();
  while (const char* name = listing.next()) {
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    names.emplace_back(name);
  }
  // The listing leaves errno at 0 when it simply ended.
  return errno == 0 ? 0 : -errno;
}

namespace {

// A user's primary group is private when it bears the user's name and lists no other member.
std::optional<GroupId> private_group_of(UserId user) {
  std::string buffer(16384, '\0');
  passwd account{};
  passwd* found_account = nullptr;
  if (::getpwuid_r(user, &account, buffer.data(), buffer.size(), &found_account) != 0 ||
      found_account == nullptr) {
    return std::nullopt;
  }
  const std::string name = account.pw_name;
  const gid_t primary = account.pw_gid;
  std::string group_buffer(16384, '\0');
  group entry{};
  group* found_group = nullptr;
  if (::getgrgid_r(primary, &entry, group_buffer.data(), group_buffer.size(), &found_group) != 0 ||
      found_group == nullptr || name != entry.gr_name) {
    return std::nullopt;
  }
  for (char** member = entry.gr_mem; member != nullptr && *member != nullptr; ++member) {
    if (name != *member) return std::nullopt;
  }
  return primary;
}

}  // namespace

FileTrust process_file_trust() {
  FileTrust trust;
  const UserId user = ::geteuid();
  trust.owners.push_back(user);
  if (user != 0) trust.owners.push_back(0);
  if (user == 0) {
    const char* sudo_uid = std::getenv("SUDO_UID");
    if (const auto sudo_user = parse_sudo_uid(sudo_uid != nullptr ? sudo_uid : "")) {
      if (*sudo_user != 0) trust.owners.push_back(*sudo_user);
    }
  }
  for (const UserId owner : trust.owners) {
    if (const auto group = private_group_of(owner))
      trust.private_groups.emplace_back(owner, *group);
  }
  return trust;
}

}  // namespace vexa
