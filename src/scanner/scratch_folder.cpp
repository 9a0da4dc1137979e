#include "scanner/scratch_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace vexatron {

std::vector<std::string> ScratchFolder::parents(const char* tmpdir) {
  std::vector<std::string> list;
  if (tmpdir != nullptr && tmpdir[0] != '\0') list.emplace_back(tmpdir);
  struct statfs about {};
  if (::statfs("/dev/shm", &about) == 0 && about.f_type == TMPFS_MAGIC)
    list.emplace_back("/dev/shm");
  list.emplace_back("/tmp");
  for (std::size_t i = 1; i < list.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (list[j] == list[i]) {
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i--));
        break;
      }
    }
  }
  return list;
}

ScratchFolder::ScratchFolder(const char* tmpdir, const std::function<void()>& between) {
  const std::vector<std::string> where = parents(tmpdir);
  std::string parent = where.front();
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  // Another scanner starting at the same moment may take a folder made here for a stale one in
  // the instant before it is locked, and remove it: the lock is then refused while it removes,
  // or the folder is found gone once locked. Either way a fresh name is made.
  constexpr int attempts = 8;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    std::string pattern = parent + "/" + name_prefix + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      error_ = pattern + ": " + std::strerror(errno);
      return;
    }
    if (between) between();
    const int fd = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      error_ = pattern + ": " + std::strerror(errno);
      if (errno == ENOENT) continue;
      return;
    }
    struct stat status {};
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &status) != 0 || status.st_nlink == 0) {
      error_ = pattern + ": taken for a stale folder by another scanner";
      ::close(fd);
      continue;
    }
    path_ = pattern;
    lock_fd_ = fd;
    error_.clear();
    return;
  }
}

void ScratchFolder::remove() {
  std::lock_guard lock(mutex_);
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
  path_.clear();
}

int ScratchFolder::remove_stale(const std::string& parent, uid_t user) {
  const int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) return 0;
  DIR* listing = ::fdopendir(parent_fd);
  if (listing == nullptr) {
    ::close(parent_fd);
    return 0;
  }
  std::vector<std::pair<std::string, int>> stale;  // names, and their locked descriptors
  const std::size_t prefix_size = std::strlen(name_prefix);
  while (const dirent* entry = ::readdir(listing)) {
    if (std::strncmp(entry->d_name, name_prefix, prefix_size) != 0) continue;
    struct stat status {};
    if (::fstatat(parent_fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(status.st_mode) || status.st_uid != user)
      continue;
    const int fd =
        ::openat(parent_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    // The lock is free only when the scanner that made the folder is gone, or in the instant
    // between a new scanner's mkdtemp and its lock. It is held until the folder is gone, so such
    // a scanner finds its folder locked or removed, and makes another.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      stale.emplace_back(entry->d_name, fd);
    } else {
      ::close(fd);
    }
  }
  ::closedir(listing);
  int removed = 0;
  for (const auto& [name, fd] : stale) {
    std::error_code error;
    std::filesystem::remove_all(std::filesystem::path(parent) / name, error);
    if (!error) ++removed;
    ::close(fd);
  }
  return removed;
}

}  // namespace vexatron
