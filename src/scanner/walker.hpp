// The walk over a drive or path. It never follows a symbolic link met on the way (the root
// itself is followed, as a path the user typed), never opens a FIFO, socket or device, stays on
// the root's file system when asked to, and skips the kernel's own trees. Every regular file is
// handed on already open, together with its folder, so that a later quarantine or deletion acts
// on the very entry that was scanned and never on whatever a path might point to by then.
//
// Memory: one open folder per level of depth; nothing is kept per file.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/descriptors.hpp"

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
  // The "-" operand (standard_input.hpp): no folder holds it, and it is checked whatever it is.
  bool standard_input = false;
};

enum class Refusal { symbolic_link, special_file, other_file_system, system_tree };

class WalkSink {
 public:
  virtual ~WalkSink() = default;
  // Returns false to end the walk.
  virtual bool file(FoundFile found) = 0;
  virtual void unreadable(const std::string& path, int error_number) = 0;
  virtual void refused(const std::string& path, Refusal why) = 0;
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
  const std::atomic<bool>* stop = nullptr;
  // The user's --exclude and --include (path_filter.hpp); null: every path. What it leaves out,
  // the root included, is skipped without a word to the sink.
  const PathFilter* filter = nullptr;
};

// Walks `root`. Returns 0, or the errno that kept the root itself from being opened.
int walk(const std::string& root, const WalkRules& rules, WalkSink& sink);

}  // namespace vexatron
