// Which paths a check takes by the user's regular expressions (--exclude, --exclude-dir,
// --include, --include-dir): POSIX extended ones, as ClamAV's scanner matches them, against the
// whole path as the walk builds it, the byte strings as they are. A file is taken when no
// --exclude matches its path and, when there is any --include, one of those does; a folder
// (the root as well) likewise by --exclude-dir and --include-dir, and nothing under a folder
// left out is looked at. What they leave out is skipped: neither checked nor "not checked".
#pragma once

#include <regex.h>

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "scanner/options.hpp"

namespace vexatron {

class PathFilter {
 public:
  // The patterns compiled; the message names the option and the pattern that is none.
  [[nodiscard]] static std::variant<PathFilter, std::string> make(const PathPatterns& patterns);

  // Whether the walk takes the file or folder at `path`.
  bool takes(const std::string& path, bool folder) const;

 private:
  struct Compiled {
    regex_t regex{};
    bool made = false;  // regcomp succeeded: only then is there anything to free
    Compiled() = default;
    Compiled(const Compiled&) = delete;
    Compiled& operator=(const Compiled&) = delete;
    ~Compiled() {
      if (made) ::regfree(&regex);
    }
  };
  using List = std::vector<std::unique_ptr<Compiled>>;
  static std::string compile(const std::vector<std::string>& patterns, const char* option,
                             List& into);
  static bool any_matches(const List& list, const std::string& path);
  List exclude_, exclude_folders_, include_, include_folders_;
};

// Why `pattern` is no extended regular expression, in regcomp's words; empty when it is one.
std::string regex_problem(const std::string& pattern);

}  // namespace vexatron
