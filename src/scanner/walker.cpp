#include "scanner/walker.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "scanner/path_filter.hpp"

namespace vexatron {

namespace {

using vexa::FolderListing;

constexpr int file_flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
constexpr int folder_flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_DIRECTORY;

// One folder on the way down. The levels nearest the root keep their folder and listing open;
// deeper ones let go of both while a subfolder is walked (the names not yet looked at are read
// into `pending` first), and are opened again on the way back, so that the depth of a tree never
// meets the limit on open descriptors.
struct Level {
  FolderListing listing;                   // while the names are read from the folder itself
  std::vector<std::string> pending;        // otherwise: the names left, the next one last
  std::shared_ptr<const UniqueFd> folder;  // null while a subfolder of a deep level is walked
  std::string path;
  std::string name;  // the entry's name in the folder above
  dev_t device = 0;
  ino_t inode = 0;
};

// Levels up to this depth stay open: with the root's, twice as many descriptors.
constexpr std::size_t open_levels = 16;

std::string join(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

bool is_dot_or_dot_dot(const std::string& name) {
  return name == "." || name == "..";
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `fd` is the very folder recorded for `level` on the way down.
bool is_recorded(int fd, const Level& level) {
  struct stat now {};
  return ::fstat(fd, &now) == 0 && now.st_dev == level.device && now.st_ino == level.inode;
}

bool stopped(const WalkRules& rules) {
  return rules.stop != nullptr && rules.stop->load(std::memory_order_relaxed);
}

// The one place the walk asks the user's regular expressions: of every entry, and of the root.
bool taken(const WalkRules& rules, const std::string& path, const struct stat& seen) {
  return rules.filter == nullptr || rules.filter->takes(path, S_ISDIR(seen.st_mode));
}

// Opens an entry found as a regular file; it is checked again once open, so that an entry
// swapped for a FIFO or link in between is not used. Returns false when the sink ends the walk.
bool hand_on_file(int folder_fd, const std::shared_ptr<const UniqueFd>& folder, const char* name,
                  std::string path, const struct stat& seen, WalkSink& sink) {
  UniqueFd fd(::openat(folder_fd, name, file_flags));
  if (!fd) {
    if (errno == ELOOP) {
      sink.refused(path, Refusal::symbolic_link);
    } else {
      sink.unreadable(path, errno);
    }
    return true;
  }
  struct stat now {};
  if (::fstat(fd.get(), &now) != 0 || !S_ISREG(now.st_mode) || !same_file(now, seen)) {
    sink.refused(path, Refusal::special_file);
    return true;
  }
  return sink.file(FoundFile{std::move(fd), folder, name, std::move(path), now});
}

// A root that is a link to a file: it is followed, as the user named it. Without the real
// entry's folder the file can be reported but not moved.
int hand_on_through_link(const std::string& root, const std::string& name, WalkSink& sink) {
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return errno;
  struct stat now {};
  if (::fstat(fd.get(), &now) != 0 || !S_ISREG(now.st_mode)) return EINVAL;
  sink.file(FoundFile{std::move(fd), nullptr, name, root, now});
  return 0;
}

// A single file as the root: its folder is opened as named, the file itself by its last name.
int walk_one_file(const std::string& root, WalkSink& sink) {
  const auto slash = root.rfind('/');
  const std::string folder_path =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : root.substr(0, slash));
  const std::string name = slash == std::string::npos ? root : root.substr(slash + 1);
  auto folder = std::make_shared<const UniqueFd>(
      ::open(folder_path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
  if (!*folder) return errno;
  struct stat seen {};
  if (::fstatat(folder->get(), name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (S_ISLNK(seen.st_mode)) return hand_on_through_link(root, name, sink);
  hand_on_file(folder->get(), folder, name.c_str(), root, seen, sink);
  return 0;
}

// The walk of a folder's tree, one level per folder on the way down from the root.
class TreeWalk {
 public:
  TreeWalk(const WalkRules& rules, WalkSink& sink, dev_t root_device)
      : rules_(rules), sink_(sink), root_device_(root_device) {}

  void run(UniqueFd root, std::string path, const struct stat& status);

 private:
  bool enter(UniqueFd fd, std::string path, std::string name, const struct stat& status);
  void release(Level& level);
  void leave();
  bool reopen(int child_fd);
  UniqueFd reopen_by_names() const;
  std::optional<std::string> next_name(Level& level);
  bool visit(std::string name);
  std::optional<Refusal> refusal_of_folder(const std::string& path, const struct stat& seen) const;
  void descend(int folder_fd, std::string path, std::string name, const struct stat& seen);

  const WalkRules& rules_;
  WalkSink& sink_;
  const dev_t root_device_;
  std::vector<Level> levels_;
};

void TreeWalk::run(UniqueFd root, std::string path, const struct stat& status) {
  enter(std::move(root), std::move(path), {}, status);
  bool go_on = true;
  while (!levels_.empty() && go_on && !stopped(rules_)) {
    std::optional<std::string> name = next_name(levels_.back());
    if (!name) {
      leave();
    } else if (!is_dot_or_dot_dot(*name)) {
      go_on = visit(std::move(*name));
    }
  }
}

// Pushes the level of the folder open on `fd`; false, with the folder reported, when it cannot
// be listed.
bool TreeWalk::enter(UniqueFd fd, std::string path, std::string name, const struct stat& status) {
  auto folder = std::make_shared<const UniqueFd>(std::move(fd));
  FolderListing listing = FolderListing::of_copy(folder->get());
  if (!listing) {
    sink_.unreadable(path, errno);
    return false;
  }
  Level level;
  level.listing = std::move(listing);
  level.folder = std::move(folder);
  level.path = std::move(path);
  level.name = std::move(name);
  level.device = status.st_dev;
  level.inode = status.st_ino;
  levels_.push_back(std::move(level));
  return true;
}

// Lets go of a deep level's descriptors before one of its subfolders is walked.
void TreeWalk::release(Level& level) {
  if (level.listing) {
    std::vector<std::string> names;
    while (const char* name = level.listing.next()) names.emplace_back(name);
    if (errno != 0) sink_.unreadable(level.path, errno);
    level.listing = FolderListing();
    level.pending.assign(names.rbegin(), names.rend());
  }
  level.folder.reset();
}

// Leaves the last level, and opens the one above again when it had let go of its folder.
void TreeWalk::leave() {
  const std::shared_ptr<const UniqueFd> child = std::move(levels_.back().folder);
  levels_.pop_back();
  while (!levels_.empty() && !levels_.back().folder) {
    if (reopen(child ? child->get() : -1)) return;
    // Moved or replaced while its subfolder was walked: what is left in it is not walked
    // through whatever now stands at its place.
    sink_.unreadable(levels_.back().path, ESTALE);
    levels_.pop_back();
  }
}

// Opens the last level again on the way back from its subfolder `child_fd` (-1: unknown):
// through the subfolder's "..", else by the names from the deepest level still open. Each step
// must be the very folder recorded on the way down: one swapped meanwhile is never entered.
// False when it cannot be opened.
bool TreeWalk::reopen(int child_fd) {
  Level& level = levels_.back();
  UniqueFd fd;
  if (child_fd >= 0) {
    fd = UniqueFd(::openat(child_fd, "..", folder_flags));
    if (fd && !is_recorded(fd.get(), level)) fd.reset();
  }
  if (!fd) fd = reopen_by_names();
  if (!fd) return false;
  level.folder = std::make_shared<const UniqueFd>(std::move(fd));
  return true;
}

UniqueFd TreeWalk::reopen_by_names() const {
  std::size_t from = levels_.size() - 1;
  while (from > 0 && !levels_[from - 1].folder) --from;
  if (from == 0) return {};
  UniqueFd at;
  int base = levels_[from - 1].folder->get();
  for (std::size_t i = from; i < levels_.size(); ++i) {
    UniqueFd next(::openat(base, levels_[i].name.c_str(), folder_flags));
    if (!next || !is_recorded(next.get(), levels_[i])) return {};
    at = std::move(next);
    base = at.get();
  }
  return at;
}

// The next name of `level`, from its listing or from the names read ahead; nothing once the
// level is done (a listing that fails on the way is reported).
std::optional<std::string> TreeWalk::next_name(Level& level) {
  if (level.listing) {
    const char* name = level.listing.next();
    if (name != nullptr) return std::string(name);
    if (errno != 0) sink_.unreadable(level.path, errno);
    return std::nullopt;
  }
  if (level.pending.empty()) return std::nullopt;
  std::string name = std::move(level.pending.back());
  level.pending.pop_back();
  return name;
}

// Looks at the entry `name` of the last level and does with it what its kind asks. Returns
// false when the sink ends the walk.
bool TreeWalk::visit(std::string name) {
  const Level& level = levels_.back();
  std::string path = join(level.path, name);
  const int folder_fd = level.folder->get();
  struct stat seen {};
  if (::fstatat(folder_fd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) sink_.unreadable(path, errno);  // gone meanwhile: nothing to check
    return true;
  }
  if (!taken(rules_, path, seen)) return true;
  if (S_ISLNK(seen.st_mode)) {
    sink_.refused(path, Refusal::symbolic_link);
  } else if (S_ISDIR(seen.st_mode)) {
    if (const auto why = refusal_of_folder(path, seen)) {
      sink_.refused(path, *why);
    } else {
      descend(folder_fd, std::move(path), std::move(name), seen);  // `level` may dangle after
    }
  } else if (S_ISREG(seen.st_mode)) {
    if (sink_.settled(folder_fd, name.c_str(), seen)) return true;
    return hand_on_file(folder_fd, level.folder, name.c_str(), std::move(path), seen, sink_);
  } else {
    sink_.refused(path, Refusal::special_file);
  }
  return true;
}

// Why the rules keep the walk out of the folder at `path`, if they do.
std::optional<Refusal> TreeWalk::refusal_of_folder(const std::string& path,
                                                   const struct stat& seen) const {
  if (std::find(rules_.excluded.begin(), rules_.excluded.end(), path) != rules_.excluded.end())
    return Refusal::system_tree;
  if (rules_.one_file_system && seen.st_dev != root_device_) return Refusal::other_file_system;
  return std::nullopt;
}

// Opens the subfolder `name` of `folder_fd`, seen as `seen`, and enters it.
void TreeWalk::descend(int folder_fd, std::string path, std::string name, const struct stat& seen) {
  UniqueFd fd(::openat(folder_fd, name.c_str(), folder_flags));
  if (!fd) {
    if (errno == ELOOP || errno == ENOTDIR) {
      sink_.refused(path, Refusal::symbolic_link);
    } else {
      sink_.unreadable(path, errno);
    }
    return;
  }
  struct stat now {};
  if (::fstat(fd.get(), &now) != 0 || !same_file(now, seen)) {
    fd.reset();  // swapped while we looked: a mount or a race, not ours to enter
    sink_.refused(path, Refusal::other_file_system);
    return;
  }
  const std::size_t parent = levels_.size() - 1;
  if (enter(std::move(fd), std::move(path), std::move(name), now) && parent >= open_levels)
    release(levels_[parent]);
}

}  // namespace

int walk(const std::string& root, const WalkRules& rules, WalkSink& sink) {
  struct stat root_status {};
  if (::stat(root.c_str(), &root_status) != 0) return errno;
  std::string root_path = root;
  while (root_path.size() > 1 && root_path.back() == '/') root_path.pop_back();
  if (!taken(rules, root_path, root_status)) return 0;
  if (S_ISREG(root_status.st_mode)) return walk_one_file(root, sink);
  if (!S_ISDIR(root_status.st_mode)) {
    sink.refused(root, Refusal::special_file);
    return 0;
  }
  UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
  if (!root_fd) return errno;
  struct stat root_folder {};
  if (::fstat(root_fd.get(), &root_folder) != 0) return errno;
  TreeWalk(rules, sink, root_status.st_dev)
      .run(std::move(root_fd), std::move(root_path), root_folder);
  return 0;
}

}  // namespace vexatron
