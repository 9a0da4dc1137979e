// The folders of the user's own files, and root's rule for them: see user_folders.hpp.
#include "scanner/user_folders.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "scanner/escape.hpp"

namespace vexatron {

namespace {

// Picks the folder for each kind of user file and words the notice when root has to go elsewhere.
// user_folder() gathers the environment, the effective user and an ownership lookup into
// FolderFacts, and choose_user_folder() decides from those facts alone. For root, not_roots()
// walks the candidate path, and then the replacement under root's home, by the same test.
// passed_over_notice() runs the whole choice again for each kind, so it keeps no state between
// calls.
struct KindNames {
  const char* variable;
  const char* under_home;
};

KindNames names_of(UserFolderKind kind) {
  switch (kind) {
    case UserFolderKind::cache:
      return {"XDG_CACHE_HOME", ".cache"};
    case UserFolderKind::state:
      return {"XDG_STATE_HOME", ".local/state"};
    case UserFolderKind::data:
      break;
  }
  return {"XDG_DATA_HOME", ".local/share"};
}

// Empty and "." parts are dropped, so "/home//u/./x" gives home, u, x and depths can be compared;
// ".." is kept as a part.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// The first folder root does not own among those a mkdir of `path` would make a folder in: every
// existing folder from `base` down to `path`, and the deepest existing one above `base` when
// `base` itself is missing. Nothing when all are root's.
std::optional<std::pair<std::string, uid_t>> not_roots(const std::string& base,
                                                       const std::string& path,
                                                       const FolderFacts& facts) {
  const std::size_t base_depth = components(base).size();
  const std::vector<std::string> parts = components(path);
  std::optional<std::pair<std::string, uid_t>> deepest;
  std::string prefix;
  // Depth 0 is "/" itself, so a path of n parts is looked at in up to n + 1 steps.
  for (std::size_t depth = 0; depth <= parts.size(); ++depth) {
    if (depth > 0) prefix += "/" + parts[depth - 1];
    const std::string folder = prefix.empty() ? "/" : prefix;
    const std::optional<uid_t> owner = facts.owner_of ? facts.owner_of(folder) : std::nullopt;
    // Below a missing folder nothing can exist, so the walk ends with deepest at the folder where
    // mkdir would begin.
    if (!owner) break;
    deepest = std::make_pair(folder, *owner);
    // With base "/home/u" the base depth is 2: "/" and "/home" are only noted, while "/home/u"
    // owned by 1000 is returned at once.
    if (depth >= base_depth && *owner != 0) return deepest;
  }
  // Matters when base is missing: for base "/home/u/x" with "/home/u" owned by 1000, the walk
  // stops at depth 3 and "/home/u" is returned here.
  if (deepest && deepest->second != 0) return deepest;
  return std::nullopt;
}

// Empty when the lookup fails or the home is not an absolute path. The entry's strings live in the
// local buffer, so the result is copied into a string before that goes away.
std::string roots_home() {
  std::vector<char> buffer(16384);
  passwd account{};
  passwd* found = nullptr;
  if (::getpwuid_r(0, &account, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/')
    return {};
  return found->pw_dir;
}

}  // namespace

UserFolder choose_user_folder(UserFolderKind kind, const FolderFacts& facts) {
  const KindNames names = names_of(kind);
  std::string base, variable, path;
  // An XDG value that is unset, empty or relative falls through to HOME, and so base stays empty
  // when neither is absolute.
  if (facts.xdg != nullptr && facts.xdg[0] == '/') {
    base = facts.xdg;
    variable = names.variable;
    path = base + "/vexatron";
  } else if (facts.home != nullptr && facts.home[0] == '/') {
    base = facts.home;
    variable = "HOME";
    path = base + "/" + names.under_home + "/vexatron";
  }
  // Ownership is tested for root alone; other users get the path as it is, even an empty one.
  if (facts.user != 0 || base.empty()) return {path, std::nullopt};
  const auto passed = not_roots(base, path, facts);
  if (!passed) return {path, std::nullopt};
  // The path starts empty and stays so unless root's own home passes the same test, which tells
  // the caller there is no folder to use.
  UserFolder chosen{{}, PassedOver{variable, passed->first, passed->second}};
  if (!facts.root_home.empty() && facts.root_home[0] == '/') {
    const std::string own = facts.root_home + "/" + names.under_home + "/vexatron";
    if (!not_roots(facts.root_home, own, facts)) chosen.path = own;
  }
  return chosen;
}

UserFolder user_folder(UserFolderKind kind) {
  FolderFacts facts;
  facts.xdg = std::getenv(names_of(kind).variable);
  facts.home = std::getenv("HOME");
  facts.user = ::geteuid();
  // Looked up for root only, as the choice reads it in no other case.
  if (facts.user == 0) facts.root_home = roots_home();
  facts.owner_of = [](const std::string& folder) -> std::optional<uid_t> {
    struct stat status {};
    if (::stat(folder.c_str(), &status) == 0) return status.st_uid;
    // Only a missing folder ends the walk quietly; another error, such as EACCES, must yield an
    // owner that is not 0.
    if (errno == ENOENT) return std::nullopt;
    // What cannot be looked at is not taken for root's.
    return static_cast<uid_t>(-1);
  };
  return choose_user_folder(kind, facts);
}

std::string passed_over_notice(const std::vector<UserFolderKind>& kinds) {
  // Folder by folder, the variables that named it, in the order met.
  std::vector<std::pair<std::string, std::pair<uid_t, std::string>>> passed;
  bool any_instead = false;
  for (const UserFolderKind kind : kinds) {
    const UserFolder folder = user_folder(kind);
    if (!folder.passed_over) continue;
    any_instead = any_instead || !folder.path.empty();
    const PassedOver& p = *folder.passed_over;
    // A linear search keeps the folders in the order met, which a map would not.
    auto same = std::find_if(passed.begin(), passed.end(),
                             [&](const auto& entry) { return entry.first == p.folder; });
    if (same == passed.end()) {
      passed.push_back({p.folder, {p.owner, p.variable}});
    } else if (same->second.second.find(p.variable) == std::string::npos) {
      same->second.second += " and " + p.variable;
    }
  }
  if (passed.empty()) return {};
  std::string text = "vexatron: running as root, the scanner makes no folder inside ";
  for (std::size_t i = 0; i < passed.size(); ++i) {
    const auto& [folder, why] = passed[i];
    // Three folders read "A, B or C": a comma before the second, "or" before the last.
    if (i > 0) text += i + 1 == passed.size() ? " or " : ", ";
    text += escape_path(folder) + " (user " + std::to_string(why.first) + "'s, from " + why.second +
            ")";
  }
  if (any_instead)
    return text + "; it keeps its files under root's own home, " + escape_path(roots_home()) +
           ", instead";
  return text + "; root's own home cannot be used either";
}

}  // namespace vexatron
