// The walk over a drive or path; what it promises is in walker.hpp.
#include "scanner/walker.hpp"

#include <fcntl.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "scanner/file_kinds.hpp"
#include "scanner/path_filter.hpp"

namespace vexatron {

namespace {

using vexa::FolderListing;

constexpr int file_flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
constexpr int folder_flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_DIRECTORY;

// One folder on the way down. The root keeps its folder and listing open; every deeper level
// lets go of both while one of its subfolders is walked (the names not yet looked at are read
// into `pending` first), and is opened again on the way back, so that neither the depth of a tree
// nor the limit on open descriptors decides where the walk ends.
//
// A level keeps no path of its own: its folder's path is the walk's one path up to `path_end`,
// and its name in the folder above the part from `name_start`, so that the memory of a walk
// grows with the length of the deepest path and not with depth times length.
struct Level {
  FolderListing listing;                   // while the names are read from the folder itself
  std::vector<std::string> pending;        // otherwise: the names left, the next one last
  std::shared_ptr<const UniqueFd> folder;  // null while a subfolder of a deep level is walked
  std::size_t path_end = 0;
  std::size_t name_start = 0;
  dev_t device = 0;
  ino_t inode = 0;
};

// Levels that stay open while their subfolders are walked: the root alone. Opening a level again
// costs two calls on the way back from each subfolder, next to the dozens its files take.
constexpr std::size_t open_levels = 1;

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

bool on_pseudo_file_system(int fd) {
  struct statfs about {};
  return ::fstatfs(fd, &about) == 0 &&
         is_pseudo_file_system(static_cast<std::uint64_t>(about.f_type));
}

bool stopped(const WalkRules& rules) {
  return rules.stop != nullptr && rules.stop->load(std::memory_order_relaxed);
}

// Whether a failed open says that another entry holds the name now (a link, a socket, a device
// without its driver) rather than that the file itself cannot be opened.
bool is_another_kind(int error_number) {
  return error_number == ELOOP || error_number == ENXIO || error_number == ENODEV;
}

// The one place the walk asks the user's regular expressions: of every entry, and of the root.
bool taken(const WalkRules& rules, const std::string& path, const struct stat& seen) {
  return rules.filter == nullptr || rules.filter->takes(path, S_ISDIR(seen.st_mode));
}

// Opens an entry seen as the regular file `seen` and hands it on. What is opened must be that
// very file: when another entry has taken its name in between (a file renamed over it, a FIFO, a
// link), the entry is looked at and opened once more, and one that changed again is named not
// checked rather than left out. `walked_in`: the device of the folder the walk met the file in,
// none for a file named as the root, which is read on any file system. Returns false when the
// sink ends the walk.
bool hand_on_file(int folder_fd, const std::shared_ptr<const UniqueFd>& folder, const char* name,
                  const std::string& path, struct stat seen, std::optional<dev_t> walked_in,
                  const WalkRules& rules, WalkSink& sink) {
  for (int attempt = 1;; ++attempt) {
    if (rules.before_open) rules.before_open(path);
    UniqueFd fd(::openat(folder_fd, name, file_flags));
    if (!fd && !is_another_kind(errno)) {
      sink.unreadable(path, errno);
      return true;
    }
    struct stat now {};
    if (fd && ::fstat(fd.get(), &now) != 0) {
      sink.unreadable(path, errno);
      return true;
    }
    if (fd && S_ISREG(now.st_mode) && same_file(now, seen)) {
      // A file of the kernel's bound over one of the tree's.
      if (walked_in && now.st_dev != *walked_in && on_pseudo_file_system(fd.get())) {
        sink.refused(path, Refusal::pseudo_file_system);
        return true;
      }
      return sink.file(FoundFile{std::move(fd), folder, name, path, now, !walked_in.has_value()});
    }
    if (attempt == 2 || ::fstatat(folder_fd, name, &seen, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(seen.st_mode)) {
      sink.not_checked(path, Unchecked::replaced);
      return true;
    }
  }
}

// A root that is a link to a file: it is followed, as the user named it. Without the real
// entry's folder the file can be reported but not moved.
int hand_on_through_link(const std::string& root, const std::string& name, WalkSink& sink) {
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return errno;
  struct stat now {};
  if (::fstat(fd.get(), &now) != 0 || !S_ISREG(now.st_mode)) return EINVAL;
  sink.file(FoundFile{std::move(fd), nullptr, name, root, now, true});
  return 0;
}

// A single file as the root: its folder is opened as named, the file itself by its last name.
int walk_one_file(const std::string& root, const WalkRules& rules, WalkSink& sink) {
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
  hand_on_file(folder->get(), folder, name.c_str(), root, seen, std::nullopt, rules, sink);
  return 0;
}

// The walk of a folder's tree, one level per folder on the way down from the root.
class TreeWalk {
 public:
  TreeWalk(const WalkRules& rules, WalkSink& sink, dev_t root_device)
      : rules_(rules), sink_(sink), root_device_(root_device) {}

  void run(UniqueFd root, std::string path, const struct stat& status);

 private:
  bool enter(UniqueFd fd, std::size_t name_start, const struct stat& status);
  void release(Level& level);
  void leave();
  int reopen(int child_fd);
  UniqueFd reopen_by_names() const;
  std::optional<std::string> next_name(Level& level);
  bool visit(const std::string& name);
  std::optional<Refusal> refusal_of_folder(const struct stat& seen) const;
  void descend(int folder_fd, std::size_t name_start, const struct stat& seen);
  std::string path_of(const Level& level) const { return path_.substr(0, level.path_end); }

  const WalkRules& rules_;
  WalkSink& sink_;
  const dev_t root_device_;
  std::vector<Level> levels_;
  // The path of the last level's folder, followed by the name of the entry looked at in it.
  std::string path_;
};

void TreeWalk::run(UniqueFd root, std::string path, const struct stat& status) {
  path_ = std::move(path);
  enter(std::move(root), 0, status);
  bool go_on = true;
  while (!levels_.empty() && go_on && !stopped(rules_)) {
    std::optional<std::string> name = next_name(levels_.back());
    if (!name) {
      leave();
    } else if (!is_dot_or_dot_dot(*name)) {
      go_on = visit(*name);
    }
  }
}

// Pushes the level of the folder open on `fd`, whose path is the walk's path as it stands; false,
// with the folder reported, when it cannot be listed.
bool TreeWalk::enter(UniqueFd fd, std::size_t name_start, const struct stat& status) {
  auto folder = std::make_shared<const UniqueFd>(std::move(fd));
  FolderListing listing = FolderListing::of_copy(folder->get());
  if (!listing) {
    sink_.unreadable(path_, errno);
    return false;
  }
  Level level;
  level.listing = std::move(listing);
  level.folder = std::move(folder);
  level.path_end = path_.size();
  level.name_start = name_start;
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
    if (errno != 0) sink_.unreadable(path_of(level), errno);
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
    const int error = reopen(child ? child->get() : -1);
    if (error == 0) return;
    // Moved or replaced while its subfolder was walked (or out of descriptors): what is left in
    // it is not walked through whatever now stands at its place.
    sink_.unreadable(path_of(levels_.back()), error);
    levels_.pop_back();
  }
}

// Opens the last level again on the way back from its subfolder `child_fd` (-1: unknown):
// through the subfolder's "..", else by the names from the deepest level still open. Each step
// must be the very folder recorded on the way down: one swapped meanwhile is never entered.
// Returns 0, or why it could not be opened (ESTALE: another folder stands at its place).
int TreeWalk::reopen(int child_fd) {
  Level& level = levels_.back();
  UniqueFd fd;
  if (child_fd >= 0) {
    fd = UniqueFd(::openat(child_fd, "..", folder_flags));
    if (fd && !is_recorded(fd.get(), level)) fd.reset();
  }
  if (!fd) fd = reopen_by_names();
  if (!fd) return errno;
  level.folder = std::make_shared<const UniqueFd>(std::move(fd));
  return 0;
}

// The last level opened by its names, step by step from the deepest level still open; none, with
// errno saying why, when a step cannot be opened or is not the folder recorded.
UniqueFd TreeWalk::reopen_by_names() const {
  std::size_t from = levels_.size() - 1;
  while (from > 0 && !levels_[from - 1].folder) --from;
  errno = ESTALE;
  if (from == 0) return {};
  UniqueFd at;
  int base = levels_[from - 1].folder->get();
  for (std::size_t i = from; i < levels_.size(); ++i) {
    const Level& level = levels_[i];
    const std::string name = path_.substr(level.name_start, level.path_end - level.name_start);
    UniqueFd next(::openat(base, name.c_str(), folder_flags));
    if (!next) return {};
    if (!is_recorded(next.get(), level)) {
      errno = ESTALE;
      return {};
    }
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
    if (errno != 0) sink_.unreadable(path_of(level), errno);
    return std::nullopt;
  }
  if (level.pending.empty()) return std::nullopt;
  std::string name = std::move(level.pending.back());
  level.pending.pop_back();
  return name;
}

// Looks at the entry `name` of the last level and does with it what its kind asks. Returns
// false when the sink ends the walk.
bool TreeWalk::visit(const std::string& name) {
  const Level& level = levels_.back();
  path_.resize(level.path_end);
  if (path_.empty() || path_.back() != '/') path_ += '/';
  const std::size_t name_start = path_.size();
  path_ += name;
  const int folder_fd = level.folder->get();
  struct stat seen {};
  if (::fstatat(folder_fd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) sink_.unreadable(path_, errno);  // gone meanwhile: nothing to check
    return true;
  }
  if (!taken(rules_, path_, seen)) return true;
  if (S_ISLNK(seen.st_mode)) {
    sink_.refused(path_, Refusal::symbolic_link);
  } else if (S_ISDIR(seen.st_mode)) {
    if (const auto why = refusal_of_folder(seen)) {
      sink_.refused(path_, *why);
    } else {
      descend(folder_fd, name_start, seen);  // `level` may dangle after
    }
  } else if (S_ISREG(seen.st_mode)) {
    if (sink_.settled(folder_fd, name.c_str(), seen)) return true;
    return hand_on_file(folder_fd, level.folder, name.c_str(), path_, seen, level.device, rules_,
                        sink_);
  } else {
    sink_.refused(path_, Refusal::special_file);
  }
  return true;
}

// Why the rules keep the walk out of the folder at the walk's path, seen as `seen`, if they do.
std::optional<Refusal> TreeWalk::refusal_of_folder(const struct stat& seen) const {
  if (std::find(rules_.excluded.begin(), rules_.excluded.end(), path_) != rules_.excluded.end())
    return Refusal::system_tree;
  if (std::find(rules_.left_out.begin(), rules_.left_out.end(),
                FolderId{seen.st_dev, seen.st_ino}) != rules_.left_out.end())
    return Refusal::own_folder;
  if (rules_.one_file_system && seen.st_dev != root_device_) return Refusal::other_file_system;
  return std::nullopt;
}

// Opens the subfolder of `folder_fd` whose name starts the walk's path at `name_start`, seen as
// `seen`, and enters it.
void TreeWalk::descend(int folder_fd, std::size_t name_start, const struct stat& seen) {
  UniqueFd fd(::openat(folder_fd, path_.c_str() + name_start, folder_flags));
  if (!fd) {
    if (errno == ELOOP || errno == ENOTDIR) {
      sink_.refused(path_, Refusal::symbolic_link);
    } else {
      sink_.unreadable(path_, errno);
    }
    return;
  }
  struct stat now {};
  if (::fstat(fd.get(), &now) != 0 || !same_file(now, seen)) {
    fd.reset();  // swapped while we looked: a mount or a race, not ours to enter
    sink_.refused(path_, Refusal::other_file_system);
    return;
  }
  const std::size_t parent = levels_.size() - 1;
  // Another file system begins here; the kernel's own are never entered.
  if (now.st_dev != levels_[parent].device && on_pseudo_file_system(fd.get())) {
    sink_.refused(path_, Refusal::pseudo_file_system);
    return;
  }
  if (enter(std::move(fd), name_start, now) && parent >= open_levels) release(levels_[parent]);
}

}  // namespace

std::vector<FolderId> folder_ids(const std::vector<std::string>& paths) {
  std::vector<FolderId> ids;
  for (const std::string& path : paths) {
    struct stat status {};
    if (!path.empty() && ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
      ids.push_back({status.st_dev, status.st_ino});
  }
  return ids;
}

int walk(const std::string& root, const WalkRules& rules, WalkSink& sink) {
  struct stat root_status {};
  if (::stat(root.c_str(), &root_status) != 0) return errno;
  std::string root_path = root;
  while (root_path.size() > 1 && root_path.back() == '/') root_path.pop_back();
  if (!taken(rules, root_path, root_status)) return 0;
  if (S_ISREG(root_status.st_mode)) return walk_one_file(root, rules, sink);
  if (!S_ISDIR(root_status.st_mode)) {
    sink.refused(root, Refusal::special_file);
    return 0;
  }
  UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
  if (!root_fd) return errno;
  struct stat root_folder {};
  if (::fstat(root_fd.get(), &root_folder) != 0) return errno;
  if (on_pseudo_file_system(root_fd.get())) {
    sink.refused(root_path, Refusal::pseudo_file_system);
    return 0;
  }
  TreeWalk(rules, sink, root_status.st_dev)
      .run(std::move(root_fd), std::move(root_path), root_folder);
  return 0;
}

}  // namespace vexatron
