// Where the user's own files go: the XDG variables, HOME, and root's rule of making no folder
// inside one that root does not own, tried against a file system of folders and owners.
#include "scanner/user_folders.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace vexatron {
namespace {

// Serves both as the ordinary caller and as the foreign owner in the folders below, so /home/u is
// the caller's own in one row and another user's when the caller is 0.
constexpr uid_t someone = 1000;

// The folders that exist, and their owners.
const std::map<std::string, uid_t> folders = {
    {"/", 0},
    {"/root", 0},
    {"/home", 0},
    {"/home/u", someone},
    {"/home/u/.cache", someone},
    {"/srv", 0},
    {"/srv/r", 0},
    {"/srv/r/.cache", someone},
    {"/opt", 0},
    {"/opt/r", 0},
    {"/opt/r/.cache", 0},
    {"/opt/r/.cache/vexatron", someone},
    {"/tmp", 0},
};

TEST(UserFolders, FromXdgOrHomeAndAsRootNeverInsideAFolderRootDoesNotOwn) {
  struct Case {
    const char* what;
    UserFolderKind kind;
    // Null stands for an unset variable. Null, "" and a relative value all lead to the same
    // expected result: the folder is taken from HOME instead.
    const char* xdg;
    const char* home;
    uid_t user;
    // Where root turns when a folder is passed over, and held to the same ownership rule: with
    // /srv/r here, /srv/r/.cache belongs to 1000, so the expected path is empty. A missing HOME
    // alone does not lead here; that row expects an empty path although this is /root.
    std::string root_home;
    std::string path;
    // Names the folder that stopped the choice, not the one that was wanted: for HOME=/home/u/gone
    // it is /home/u, the nearest one that exists. It stays set even when no path is found in the
    // end.
    std::optional<PassedOver> passed_over;
  };
  // Rows are filled by position, so the order of the fields above matters. The kind alone can
  // change the outcome: under HOME=/srv/r, cache meets .cache owned by 1000 and is refused, while
  // data finds no .local, only root's /srv/r above it, and is accepted.
  const Case cases[] = {
      {"a user, XDG_DATA_HOME", UserFolderKind::data, "/x/data", "/home/me", someone, "/root",
       "/x/data/vexatron", std::nullopt},
      {"a user, no XDG_DATA_HOME", UserFolderKind::data, nullptr, "/home/me", someone, "/root",
       "/home/me/.local/share/vexatron", std::nullopt},
      {"a user, a relative XDG_CACHE_HOME", UserFolderKind::cache, "relative", "/home/me", someone,
       "/root", "/home/me/.cache/vexatron", std::nullopt},
      {"a user, the state under HOME", UserFolderKind::state, "", "/home/me", someone, "/root",
       "/home/me/.local/state/vexatron", std::nullopt},
      {"a user, nothing absolute", UserFolderKind::cache, "rel", "home", someone, "/root", "",
       std::nullopt},
      {"a user's own HOME is theirs", UserFolderKind::cache, nullptr, "/home/u", someone, "/root",
       "/home/u/.cache/vexatron", std::nullopt},
      {"root, its own HOME", UserFolderKind::cache, nullptr, "/root", 0, "/root",
       "/root/.cache/vexatron", std::nullopt},
      {"root, another user's HOME", UserFolderKind::data, nullptr, "/home/u", 0, "/root",
       "/root/.local/share/vexatron", PassedOver{"HOME", "/home/u", someone}},
      {"root, a missing HOME inside another user's", UserFolderKind::state, nullptr, "/home/u/gone",
       0, "/root", "/root/.local/state/vexatron", PassedOver{"HOME", "/home/u", someone}},
      {"root, another user's XDG_CACHE_HOME", UserFolderKind::cache, "/home/u/.cache", "/root", 0,
       "/root", "/root/.cache/vexatron", PassedOver{"XDG_CACHE_HOME", "/home/u/.cache", someone}},
      {"root, its HOME holding another user's .cache", UserFolderKind::cache, nullptr, "/srv/r", 0,
       "/root", "/root/.cache/vexatron", PassedOver{"HOME", "/srv/r/.cache", someone}},
      {"root, another user's folder at the end", UserFolderKind::cache, nullptr, "/opt/r", 0,
       "/root", "/root/.cache/vexatron", PassedOver{"HOME", "/opt/r/.cache/vexatron", someone}},
      {"root, its HOME's .local to be made", UserFolderKind::data, nullptr, "/srv/r", 0, "/root",
       "/srv/r/.local/share/vexatron", std::nullopt},
      {"root, an XDG folder in a folder of root's", UserFolderKind::data, "/tmp", "/home/u", 0,
       "/root", "/tmp/vexatron", std::nullopt},
      {"root, and its own home not root's either", UserFolderKind::cache, nullptr, "/home/u", 0,
       "/srv/r", "", PassedOver{"HOME", "/home/u", someone}},
      {"root, without HOME", UserFolderKind::cache, nullptr, nullptr, 0, "/root", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FolderFacts facts;
    facts.xdg = c.xdg;
    facts.home = c.home;
    facts.user = c.user;
    facts.root_home = c.root_home;
    // An absent folder must give nullopt rather than 0, or it would pass for one that root owns.
    // The lookup is by exact text, so "/srv/r/" would count as absent.
    facts.owner_of = [](const std::string& folder) -> std::optional<uid_t> {
      const auto found = folders.find(folder);
      if (found == folders.end()) return std::nullopt;
      return found->second;
    };
    const UserFolder chosen = choose_user_folder(c.kind, facts);
    EXPECT_EQ(chosen.path, c.path);
    // Stops the test on a mismatch, because the lines below dereference the chosen value whenever
    // the row expects one; the remaining rows are then not run.
    ASSERT_EQ(chosen.passed_over.has_value(), c.passed_over.has_value());
    if (c.passed_over) {
      EXPECT_EQ(chosen.passed_over->variable, c.passed_over->variable);
      EXPECT_EQ(chosen.passed_over->folder, c.passed_over->folder);
      EXPECT_EQ(chosen.passed_over->owner, c.passed_over->owner);
    }
  }
}

}  // namespace
}  // namespace vexatron
