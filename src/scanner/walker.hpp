// The walk over a drive or path. It never follows a symbolic link met on the way (the root
// itself is followed, as a path the user typed), never opens a FIFO, socket or device, stays on
// the root's file system when asked to, and skips the kernel's own trees by path and its file
// systems by type, wherever they are mounted. Every regular file is handed on already open,
// together with its folder, so that a later quarantine or deletion acts on the very entry that
// was scanned and never on whatever a path might point to by then; a file whose name another
// entry took before it could be opened is named, never dropped.
//
// Memory: one path for the whole walk and a small record per level; nothing is kept per file.
// Descriptors: walk_descriptors at most, whatever the depth.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/descriptors.hpp"
#include "scanner/engine.hpp"

namespace vexatron {

class PathFilter;

// The scanner names the descriptor owner of both programs as its own.
using vexa::UniqueFd;

struct FoundFile {
  UniqueFd fd;
  std::shared_ptr<const UniqueFd> folder;  // the folder that holds the entry
  std::string name;                        // the entry's name in that folder
  std::string path;                        // for the report only
  struct stat status {};
  // The root itself, a file the user named: checked whatever the program filter says.
  bool named = false;
  // The "-" operand (standard_input.hpp): no folder holds it, and it is checked whatever it is.
  bool standard_input = false;
};

enum class Refusal {
  symbolic_link,
  special_file,
  other_file_system,
  system_tree,
  pseudo_file_system,  // the kernel's own: proc, sysfs, cgroup and the like, wherever mounted
  own_folder,          // the checking user's quarantine or verdict cache (WalkRules::left_out)
};

// A folder as the file system knows it, whatever the path to it.
struct FolderId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FolderId&) const = default;
};

class WalkSink {
 public:
  virtual ~WalkSink() = default;
  // Returns false to end the walk.
  virtual bool file(FoundFile found) = 0;
  virtual void unreadable(const std::string& path, int error_number) = 0;
  virtual void refused(const std::string& path, Refusal why) = 0;
  // A file the walk chose but could not hand on as the very file it looked at.
  virtual void not_checked(const std::string& path, Unchecked why) = 0;
  // Asked for each regular file found in a folder, before it is opened: true when the sink has
  // dealt with it from its status alone (a verdict from the cache), and it is not opened.
  virtual bool settled(int /*folder_fd*/, const char* /*name*/, const struct stat& /*status*/) {
    return false;
  }
};

struct WalkRules {
  bool one_file_system = true;
  // Folders never entered, by absolute path as the walk builds it.
  std::vector<std::string> excluded = {"/proc", "/sys", "/dev", "/run"};
  // Folders never entered below the root, by device and inode: the user's quarantine and
  // verdict cache, which a check must not take in again by whatever path it meets them.
  std::vector<FolderId> left_out;
  const std::atomic<bool>* stop = nullptr;
  // Runs before each open of a file the walk has looked at: for tests of what another process
  // may do to the entry in that instant.
  std::function<void(const std::string& path)> before_open;
  // The user's --exclude and --include (path_filter.hpp); null: every path. What it leaves out,
  // the root included, is skipped without a word to the sink.
  const PathFilter* filter = nullptr;
};

// The most descriptors the walk itself holds at once, whatever the depth of the tree: the root's
// folder and its listing, the folder being read and its listing, and a subfolder's two while it
// is entered (a file it opens takes the place of the last). Files handed on keep theirs and their
// folder's until the sink lets go of them.
inline constexpr int walk_descriptors = 6;

// The folders of `paths` that are there, as the walk's left_out takes them; a path that is
// missing or no folder is passed over, since the walk cannot meet it.
std::vector<FolderId> folder_ids(const std::vector<std::string>& paths);

// Walks `root`. Returns 0, or the errno that kept the root itself from being opened.
int walk(const std::string& root, const WalkRules& rules, WalkSink& sink);

}  // namespace vexatron
