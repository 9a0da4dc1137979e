// The verdict cache on disk: a private folder, $XDG_CACHE_HOME/vexatron (by default
// ~/.cache/vexatron, for root too), holding the cache file `verdicts` and the lock file `lock`.
//   - The folder is made 0700 and the files 0600, owned by the user. A folder or file that
//     someone else could have written (another owner, group or other write permission, a
//     symbolic link, a second hard link) is refused: the cache decides which files are not
//     scanned, so it is trusted no further than the user's own settings are.
//   - The cache file is replaced whole, never written in place: the new one is written beside
//     it, synced and renamed over it. A kill at any moment leaves the old file or the new one.
//   - Replacing holds an flock of `lock`, and the new contents are made from the file as it is
//     under the lock, so two checks that end together write one after the other, each merging
//     into what the other wrote.
// Every call works relative to the folder opened once, so a folder swapped after the open is
// never followed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "scanner/walker.hpp"

namespace vexatron {

struct Distrust {
  enum class Why { none, symbolic_link, wrong_kind, other_owner, writable_by_others, links };
  Why why = Why::none;
  std::uint64_t detail = 0;  // the owner's user id, the mode, or the number of links
};

// Whether a folder (`folder`) or file of this status may hold `user`'s cache.
Distrust distrust(const struct stat& status, uid_t user, bool folder);

// Why the cache could not be used: the path, and what is wrong with it (or the errno).
struct CacheRefusal {
  std::string path;
  Distrust distrust;
  int error_number = 0;
};

class CacheStore {
 public:
  // Opens the folder, making it (and its missing parents) when it is not there. A missing folder
  // is made only inside a folder of the user's own, so that a check run as root never leaves a
  // folder in another user's home that the user could not use.
  [[nodiscard]] static std::variant<CacheStore, CacheRefusal> open(const std::string& folder,
                                                                   uid_t user);

  // The cache file's contents; empty when there is none yet. Of a file longer than any cache
  // can be (max_file_bytes), only a start too short to be a cache.
  [[nodiscard]] std::variant<std::string, CacheRefusal> read() const;
  // Under the lock, replaces the cache file with what `merge` makes of its present contents
  // (empty when there is none). Nothing without a refusal.
  [[nodiscard]] std::optional<CacheRefusal> replace(
      const std::function<std::string(std::string_view current)>& merge) const;
  // Under the lock, removes the cache file.
  [[nodiscard]] std::optional<CacheRefusal> clear() const;

  const std::string& folder() const { return path_; }

 private:
  CacheStore(std::string path, std::shared_ptr<UniqueFd> folder, uid_t user)
      : path_(std::move(path)), folder_(std::move(folder)), user_(user) {}
  [[nodiscard]] std::variant<UniqueFd, CacheRefusal> lock() const;
  CacheRefusal refusal(const char* name, Distrust why, int error_number) const;

  std::string path_;
  std::shared_ptr<UniqueFd> folder_;
  uid_t user_;
};

}  // namespace vexatron
