// The scanner's private scratch folder for what libclamav unpacks: made once, removed on exit.
#include "scanner/scratch_folder.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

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

std::variant<std::unique_ptr<ScratchFolder>, std::string> ScratchFolder::make(
    const char* tmpdir, const std::function<void()>& between) {
  const std::vector<std::string> where = parents(tmpdir);
  std::string parent = where.front();
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  // Another scanner starting at the same moment may take a folder made here for a stale one in
  // the instant before it is locked, and remove it: the lock is then refused while it removes,
  // or the folder is found gone once locked. Either way a fresh name is made.
  constexpr int attempts = 8;
  std::string error;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    std::string pattern = parent + "/" + name_prefix + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return pattern + ": " + std::strerror(errno);
    if (between) between();
    vexa::UniqueFd fd(::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
      error = pattern + ": " + std::strerror(errno);
      if (errno == ENOENT) continue;
      return error;
    }
    struct stat status {};
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(fd.get(), &status) != 0 ||
        status.st_nlink == 0) {
      error = pattern + ": taken for a stale folder by another scanner";
      continue;
    }
    return std::unique_ptr<ScratchFolder>(new ScratchFolder(std::move(pattern), std::move(fd)));
  }
  return error;
}

void ScratchFolder::remove() {
  std::lock_guard lock(mutex_);
  if (path_.empty()) return;
  // Workers still inside libclamav may go on making files here while the folder goes (on the
  // way out after a signal). Under another name it cannot be reached by its own any more, so
  // only a file already on its way can land in it; each pass removes what did, and once the
  // folder itself is gone nothing can. The lock stays held meanwhile, so no other scanner takes
  // it for a stale one; should this one be killed half-way, the next start removes the rest.
  const std::string gone = path_ + "-gone";
  const std::string& target =
      ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, gone.c_str(), RENAME_NOREPLACE) == 0 ? gone
                                                                                          : path_;
  constexpr int passes = 100;
  for (int pass = 0; pass < passes; ++pass) {
    std::error_code error;
    std::filesystem::remove_all(target, error);
    if (!error) break;
  }
  lock_fd_.reset();
  path_.clear();
}

int ScratchFolder::remove_stale(const std::string& parent, uid_t user) {
  std::vector<std::pair<std::string, vexa::UniqueFd>> stale;  // names, and their locks
  {
    vexa::FolderListing listing(
        vexa::UniqueFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    if (!listing) return 0;
    const int parent_fd = listing.fd();
    const std::size_t prefix_size = std::strlen(name_prefix);
    while (const char* name = listing.next()) {
      if (std::strncmp(name, name_prefix, prefix_size) != 0) continue;
      struct stat status {};
      if (::fstatat(parent_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISDIR(status.st_mode) || status.st_uid != user)
        continue;
      vexa::UniqueFd fd(::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
      // The lock is free only when the scanner that made the folder is gone, or in the instant
      // between a new scanner's mkdtemp and its lock. It is held until the folder is gone, so
      // such a scanner finds its folder locked or removed, and makes another.
      if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) stale.emplace_back(name, std::move(fd));
    }
  }
  int removed = 0;
  for (const auto& [name, lock] : stale) {
    std::error_code error;
    std::filesystem::remove_all(std::filesystem::path(parent) / name, error);
    if (!error) ++removed;
  }
  return removed;
}

}  // namespace vexatron
