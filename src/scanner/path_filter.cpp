// The user's regular expressions on paths; see path_filter.hpp.
#include "scanner/path_filter.hpp"

#include <array>

namespace vexatron {

namespace {

// Compiles the user's patterns once, in make, and afterwards answers takes from the compiled lists
// alone. The flags are shared by regex_problem and compile, so both accept the same patterns;
// REG_NOSUB fits because only match or no match is asked.
constexpr int regex_flags = REG_EXTENDED | REG_NOSUB;

std::string problem_of(int code, const regex_t& regex) {
  std::array<char, 256> text{};
  ::regerror(code, &regex, text.data(), text.size());
  return text.data();
}

}  // namespace

std::string regex_problem(const std::string& pattern) {
  regex_t regex{};
  const int code = ::regcomp(&regex, pattern.c_str(), regex_flags);
  std::string problem = code != 0 ? problem_of(code, regex) : std::string();
  // A failed regcomp leaves nothing that may be freed.
  if (code == 0) ::regfree(&regex);
  return problem;
}

std::string PathFilter::compile(const std::vector<std::string>& patterns, const char* option,
                                List& into) {
  for (const std::string& pattern : patterns) {
    // Held by pointer, so that a growing list never moves a regex_t.
    auto compiled = std::make_unique<Compiled>();
    const int code = ::regcomp(&compiled->regex, pattern.c_str(), regex_flags);
    if (code != 0)
      return std::string(option) + ": \"" + pattern +
             "\" is no regular expression: " + problem_of(code, compiled->regex);
    compiled->made = true;
    into.push_back(std::move(compiled));
  }
  return {};
}

std::variant<PathFilter, std::string> PathFilter::make(const PathPatterns& patterns) {
  PathFilter filter;
  // All four lists are compiled, in this order, before the loop looks at a result; the first
  // problem is returned.
  for (std::string problem :
       {compile(patterns.exclude, "--exclude", filter.exclude_),
        compile(patterns.exclude_folders, "--exclude-dir", filter.exclude_folders_),
        compile(patterns.include, "--include", filter.include_),
        compile(patterns.include_folders, "--include-dir", filter.include_folders_)}) {
    if (!problem.empty()) return problem;
  }
  return filter;
}

bool PathFilter::any_matches(const List& list, const std::string& path) {
  // Patterns are unanchored: "tmp" also matches "/home/tmpfile".
  for (const auto& compiled : list)
    if (::regexec(&compiled->regex, path.c_str(), 0, nullptr, 0) == 0) return true;
  return false;
}

bool PathFilter::takes(const std::string& path, bool folder) const {
  const List& exclude = folder ? exclude_folders_ : exclude_;
  const List& include = folder ? include_folders_ : include_;
  // Exclusion wins: with --include '\.exe$' and --exclude '^/tmp/', "/tmp/a.exe" is left out.
  if (any_matches(exclude, path)) return false;
  return include.empty() || any_matches(include, path);
}

}  // namespace vexatron
