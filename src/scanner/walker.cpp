#include "scanner/walker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace vexatron {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

constexpr int file_flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
constexpr int folder_flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_DIRECTORY;

// One folder on the way down. The levels nearest the root keep their folder and listing open;
// deeper ones let go of both while a subfolder is walked (the names not yet looked at are read
// into `pending` first), and are opened again on the way back, so that the depth of a tree never
// meets the limit on open descriptors.
struct Level {
  DIR* listing = nullptr;                  // while the names are read from the folder itself
  std::vector<std::string> pending;        // otherwise: the names left, the next one last
  std::shared_ptr<const UniqueFd> folder;  // null while a subfolder of a deep level is walked
  std::string path;
  std::string name;  // the entry's name in the folder above
  dev_t device = 0;
  ino_t inode = 0;
};

// Levels up to this depth stay open: with the root's, twice as many descriptors.
constexpr std::size_t open_levels = 16;

std::string join(const std::string& folder, const char* name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool stopped(const WalkRules& rules) {
  return rules.stop != nullptr && rules.stop->load(std::memory_order_relaxed);
}

// Opens an entry found as a regular file; it is checked again once open, so that an entry
// swapped for a FIFO or link in between is not used.
bool hand_on_file(int folder_fd, const std::shared_ptr<const UniqueFd>& folder, const char* name,
                  std::string path, const struct stat& seen, WalkSink& sink, bool& go_on) {
  UniqueFd fd(::openat(folder_fd, name, file_flags));
  if (!fd) {
    if (errno == ELOOP) {
      sink.refused(path, Refusal::symbolic_link);
    } else {
      sink.unreadable(path, errno);
    }
    return false;
  }
  struct stat now {};
  if (::fstat(fd.get(), &now) != 0 || !S_ISREG(now.st_mode) || !same_file(now, seen)) {
    sink.refused(path, Refusal::special_file);
    return false;
  }
  go_on = sink.file(FoundFile{std::move(fd), folder, name, std::move(path), now});
  return true;
}

}  // namespace

int walk(const std::string& root, const WalkRules& rules, WalkSink& sink) {
  struct stat root_status {};
  if (::stat(root.c_str(), &root_status) != 0) return errno;
  if (!S_ISDIR(root_status.st_mode)) {
    if (!S_ISREG(root_status.st_mode)) {
      sink.refused(root, Refusal::special_file);
      return 0;
    }
    // A single file: its folder is opened as named, the file itself by its last name.
    const auto slash = root.rfind('/');
    const std::string folder_path =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : root.substr(0, slash));
    const std::string name = slash == std::string::npos ? root : root.substr(slash + 1);
    auto folder = std::make_shared<const UniqueFd>(
        ::open(folder_path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
    if (!*folder) return errno;
    struct stat seen {};
    if (::fstatat(folder->get(), name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (S_ISLNK(seen.st_mode)) {
      // The path given is followed: open through the link, as the user named it.
      UniqueFd fd(::open(root.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
      if (!fd) return errno;
      struct stat now {};
      if (::fstat(fd.get(), &now) != 0 || !S_ISREG(now.st_mode)) return EINVAL;
      // Without the real entry's folder the file can be reported but not moved.
      sink.file(FoundFile{std::move(fd), nullptr, name, root, now});
      return 0;
    }
    bool go_on = true;
    hand_on_file(folder->get(), folder, name.c_str(), root, seen, sink, go_on);
    return 0;
  }

  const int root_fd = ::open(root.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  if (root_fd < 0) return errno;
  std::vector<Level> levels;
  auto enter = [&](int fd, std::string path, std::string name, const struct stat& status) {
    auto folder = std::make_shared<const UniqueFd>(fd);
    const int listing_fd = ::dup(fd);
    DIR* listing = listing_fd < 0 ? nullptr : ::fdopendir(listing_fd);
    if (listing == nullptr) {
      if (listing_fd >= 0) ::close(listing_fd);
      sink.unreadable(path, errno);
      return false;
    }
    Level level;
    level.listing = listing;
    level.folder = std::move(folder);
    level.path = std::move(path);
    level.name = std::move(name);
    level.device = status.st_dev;
    level.inode = status.st_ino;
    levels.push_back(std::move(level));
    return true;
  };
  // Lets go of a deep level's descriptors before one of its subfolders is walked.
  auto release = [&](Level& level) {
    if (level.listing != nullptr) {
      std::vector<std::string> names;
      errno = 0;
      while (const dirent* entry = ::readdir(level.listing)) names.emplace_back(entry->d_name);
      if (errno != 0) sink.unreadable(level.path, errno);
      ::closedir(level.listing);
      level.listing = nullptr;
      level.pending.assign(names.rbegin(), names.rend());
    }
    level.folder.reset();
  };
  // Opens the last level again on the way back from its subfolder `child_fd` (-1: unknown):
  // through the subfolder's "..", else by the names from the deepest level still open. Each
  // step must be the very folder recorded on the way down: one swapped meanwhile is never
  // entered. False when it cannot be opened.
  auto reopen = [&](int child_fd) -> bool {
    Level& level = levels.back();
    const auto same = [&](int fd, const Level& l) {
      struct stat now {};
      return ::fstat(fd, &now) == 0 && now.st_dev == l.device && now.st_ino == l.inode;
    };
    if (child_fd >= 0) {
      const int fd = ::openat(child_fd, "..", folder_flags);
      if (fd >= 0 && same(fd, level)) {
        level.folder = std::make_shared<const UniqueFd>(fd);
        return true;
      }
      if (fd >= 0) ::close(fd);
    }
    std::size_t from = levels.size() - 1;
    while (from > 0 && !levels[from - 1].folder) --from;
    if (from == 0) return false;
    UniqueFd at;
    int base = levels[from - 1].folder->get();
    for (std::size_t i = from; i < levels.size(); ++i) {
      UniqueFd next(::openat(base, levels[i].name.c_str(), folder_flags));
      if (!next || !same(next.get(), levels[i])) return false;
      at = std::move(next);
      base = at.get();
    }
    level.folder = std::make_shared<const UniqueFd>(at.release());
    return true;
  };
  // Leaves the last level, and opens the one above again when it had let go of its folder.
  auto leave = [&] {
    Level& done = levels.back();
    if (done.listing != nullptr) ::closedir(done.listing);
    const std::shared_ptr<const UniqueFd> child = std::move(done.folder);
    levels.pop_back();
    while (!levels.empty() && !levels.back().folder) {
      if (reopen(child ? child->get() : -1)) return;
      // Moved or replaced while its subfolder was walked: what is left in it is not walked
      // through whatever now stands at its place.
      sink.unreadable(levels.back().path, ESTALE);
      if (levels.back().listing != nullptr) ::closedir(levels.back().listing);
      levels.pop_back();
    }
  };
  std::string root_path = root;
  while (root_path.size() > 1 && root_path.back() == '/') root_path.pop_back();
  struct stat root_folder {};
  if (::fstat(root_fd, &root_folder) != 0) {
    const int error = errno;
    ::close(root_fd);
    return error;
  }
  enter(root_fd, root_path, {}, root_folder);

  bool go_on = true;
  while (!levels.empty() && go_on && !stopped(rules)) {
    Level& level = levels.back();
    std::string name_text;
    if (level.listing != nullptr) {
      errno = 0;
      const dirent* entry = ::readdir(level.listing);
      if (entry == nullptr) {
        if (errno != 0) sink.unreadable(level.path, errno);
        leave();
        continue;
      }
      name_text = entry->d_name;
    } else {
      if (level.pending.empty()) {
        leave();
        continue;
      }
      name_text = std::move(level.pending.back());
      level.pending.pop_back();
    }
    const char* name = name_text.c_str();
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    std::string path = join(level.path, name);
    const int folder_fd = level.folder->get();
    struct stat seen {};
    if (::fstatat(folder_fd, name, &seen, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) sink.unreadable(path, errno);  // gone meanwhile: nothing to check
      continue;
    }
    if (S_ISLNK(seen.st_mode)) {
      sink.refused(path, Refusal::symbolic_link);
    } else if (S_ISDIR(seen.st_mode)) {
      if (std::find(rules.excluded.begin(), rules.excluded.end(), path) != rules.excluded.end()) {
        sink.refused(path, Refusal::system_tree);
      } else if (rules.one_file_system && seen.st_dev != root_status.st_dev) {
        sink.refused(path, Refusal::other_file_system);
      } else {
        const int fd = ::openat(folder_fd, name, folder_flags);
        struct stat now {};
        if (fd < 0) {
          if (errno == ELOOP || errno == ENOTDIR) {
            sink.refused(path, Refusal::symbolic_link);
          } else {
            sink.unreadable(path, errno);
          }
        } else if (::fstat(fd, &now) != 0 || !same_file(now, seen)) {
          ::close(fd);  // swapped while we looked: a mount or a race, not ours to enter
          sink.refused(path, Refusal::other_file_system);
        } else {
          const std::size_t parent = levels.size() - 1;
          // `level` may dangle from here on.
          if (enter(fd, std::move(path), std::move(name_text), now) && parent >= open_levels)
            release(levels[parent]);
        }
      }
    } else if (S_ISREG(seen.st_mode)) {
      if (sink.settled(folder_fd, name, seen)) continue;
      hand_on_file(folder_fd, levels.back().folder, name, std::move(path), seen, sink, go_on);
    } else {
      sink.refused(path, Refusal::special_file);
    }
  }
  for (Level& level : levels)
    if (level.listing != nullptr) ::closedir(level.listing);
  return 0;
}

}  // namespace vexatron
