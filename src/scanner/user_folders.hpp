// Where the scanner keeps the user's own files: the quarantine (data), the verdict cache (cache)
// and the history of checks (state), each in a vexatron folder under $XDG_DATA_HOME,
// $XDG_CACHE_HOME or $XDG_STATE_HOME when that is an absolute path, else under HOME
// (~/.local/share, ~/.cache, ~/.local/state).
//
// Root never makes a folder inside one that root does not own: with another user's HOME or XDG
// folder (sudo -E, HOME=/home/u) it would leave them folders of root's, mode 0700, that they
// can no longer use. Root then keeps its files under its own home, from the password database,
// and says so once.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vexatron {

enum class UserFolderKind { data, cache, state };

// As root: the folder that came from the environment and was passed over, and why.
struct PassedOver {
  std::string variable;  // HOME, XDG_DATA_HOME, ...
  std::string folder;    // the folder that is not root's
  uid_t owner = 0;
};

struct UserFolder {
  std::string path;  // .../vexatron; empty when there is none
  std::optional<PassedOver> passed_over;
};

// What the choice reads, handed in so that it can be tried without root or another user.
struct FolderFacts {
  const char* xdg = nullptr;   // the kind's XDG variable
  const char* home = nullptr;  // HOME
  uid_t user = 0;              // the effective user
  std::string root_home;       // root's home in the password database; empty when unknown
  // The owner of an existing folder (following links, as mkdir does); nothing when there is no
  // such folder.
  std::function<std::optional<uid_t>(const std::string&)> owner_of;
};

UserFolder choose_user_folder(UserFolderKind kind, const FolderFacts& facts);

// The folder of `kind` for this process, from its environment and the file system.
UserFolder user_folder(UserFolderKind kind);

// The line that says, once for all of `kinds`, which folders root passed over and where its
// files are instead; empty when none was passed over.
std::string passed_over_notice(const std::vector<UserFolderKind>& kinds);

}  // namespace vexatron
