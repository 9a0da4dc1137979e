#include "linux/posix_file_operations.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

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

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

int PosixFileOperations::open(const std::string& path, int flags, mode_t mode) {
  return static_cast<int>(retried([&] { return ::open(path.c_str(), flags, mode); }));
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

int PosixFileOperations::fstat(int fd, struct stat& info) {
  return ::fstat(fd, &info) == 0 ? 0 : -errno;
}

int PosixFileOperations::fchmod(int fd, mode_t mode) {
  return static_cast<int>(retried([&] { return ::fchmod(fd, mode); }));
}

int PosixFileOperations::fchown(int fd, uid_t owner, gid_t group) {
  return static_cast<int>(retried([&] { return ::fchown(fd, owner, group); }));
}

int PosixFileOperations::stat(const std::string& path, struct stat& info) {
  return ::stat(path.c_str(), &info) == 0 ? 0 : -errno;
}

int PosixFileOperations::lstat(const std::string& path, struct stat& info) {
  return ::lstat(path.c_str(), &info) == 0 ? 0 : -errno;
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

int PosixFileOperations::list_directory(const std::string& path, std::vector<std::string>& names) {
  const std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
  if (!dir) return -errno;
  names.clear();
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) break;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  // readdir leaves errno at 0 when the listing simply ended.
  return errno == 0 ? 0 : -errno;
}

namespace {

// A user's primary group is private when it bears the user's name and lists no other member.
std::optional<gid_t> private_group_of(uid_t user) {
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
  const uid_t user = ::geteuid();
  trust.owners.push_back(user);
  if (user != 0) trust.owners.push_back(0);
  if (user == 0) {
    const char* sudo_uid = std::getenv("SUDO_UID");
    if (const auto sudo_user = parse_sudo_uid(sudo_uid != nullptr ? sudo_uid : "")) {
      if (*sudo_user != 0) trust.owners.push_back(*sudo_user);
    }
  }
  for (const uid_t owner : trust.owners) {
    if (const auto group = private_group_of(owner))
      trust.private_groups.emplace_back(owner, *group);
  }
  return trust;
}

}  // namespace vexa
