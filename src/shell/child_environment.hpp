// ChildEnvironment: the environment the menu hands to the command it runs, built once from its
// own. Every entry is kept, in order, and the menu's mark VEXAMENU=1 is added once: it tells the
// scanner that a check was started here, where the screen is redrawn as soon as it ends, so that
// its last words wait for a key. The mark travels in the environment and never in the command
// line, whose text is the user's own (and `NAME=value command` is one interpreter's syntax).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vexa {

class ChildEnvironment {
 public:
  static constexpr std::string_view mark_name = "VEXAMENU";
  static constexpr std::string_view mark = "VEXAMENU=1";

  // `environment`: a null-terminated array of "NAME=value" entries (environ), or null.
  explicit ChildEnvironment(const char* const* environment);
  // The launcher keeps the entries' addresses: they stay where they are.
  ChildEnvironment(const ChildEnvironment&) = delete;
  ChildEnvironment& operator=(const ChildEnvironment&) = delete;

  // A null-terminated array, as the environment given, with the mark.
  const char* const* entries() const { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<const char*> pointers_;
};

}  // namespace vexa
