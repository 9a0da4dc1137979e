// The table of the alert names by which libclamav says that it did not examine a file.
#include "scanner/engine_names.hpp"

#include <array>
#include <string>

namespace vexatron {

namespace {

constexpr std::string_view limits_prefix = "Heuristics.Limits.Exceeded.";

struct NamedReason {
  std::string_view name;  // the whole name, or a prefix when `prefix`
  bool prefix;
  Unchecked why;
  bool size_limit;  // names the file size (MaxFileSize) or scan size (MaxScanSize) limit
  bool raised_by_thorough;
};

// libclamav 1.4's names for what it did not examine. "Heuristics.Limits.Exceeded.Email*" are
// the mail parser's limits (headers, MIME parts), which /s does not change; the xz dictionary
// limit is fixed in libclamav.
constexpr std::array<NamedReason, 11> reasons = {{
    {"Heuristics.Limits.Exceeded.MaxFileSize", false, Unchecked::too_large, true, true},
    {"Heuristics.Limits.Exceeded.MaxScanSize", false, Unchecked::too_large, true, true},
    {"Heuristics.Limits.Exceeded.MaxFiles", false, Unchecked::too_many_files, false, true},
    {"Heuristics.Limits.Exceeded.MaxRecursion", false, Unchecked::too_deep, false, true},
    {"Heuristics.Limits.Exceeded.MaxScanTime", false, Unchecked::time_exceeded, false, false},
    {"Heuristics.Limits.Exceeded.Email", true, Unchecked::other, false, false},
    {"Heuristics.Encrypted.Zip", false, Unchecked::encrypted, false, false},
    {"Heuristics.Encrypted.7Zip", false, Unchecked::encrypted, false, false},
    {"Heuristics.Encrypted.RAR", false, Unchecked::encrypted, false, false},
    {"Heuristics.Encrypted.PDF", false, Unchecked::encrypted, false, false},
    {"Heuristics.Encrypted.EGG", false, Unchecked::encrypted, false, false},
}};

constexpr std::string_view xz_dictionary = "Heuristics.XZ.DicSizeLimit";

bool matches(const NamedReason& r, std::string_view name) {
  return r.prefix ? name.starts_with(r.name) : name == r.name;
}

}  // namespace

std::optional<Verdict> unexamined_by_name(std::string_view name, const EngineLimits& limits) {
  if (name == xz_dictionary)
    return Verdict::unchecked(Unchecked::too_large,
                              "the xz dictionary is larger than the engine unpacks");
  for (const NamedReason& r : reasons) {
    if (!matches(r, name)) continue;
    Verdict v = Verdict::unchecked(r.why);
    if (r.why == Unchecked::other) v.reason = std::string(name);
    if (r.size_limit) {
      v.limit_bytes = name.ends_with("MaxFileSize") ? limits.file_size : limits.scan_size;
      v.daemon_limit = limits.daemon;
    }
    v.thorough_raises = r.raised_by_thorough && limits.thorough_raises;
    return v;
  }
  // A limit libclamav names that this table does not know yet is still a limit.
  if (name.starts_with(limits_prefix))
    return Verdict::unchecked(Unchecked::other, std::string(name));
  if (name.starts_with("Heuristics.Encrypted.")) return Verdict::unchecked(Unchecked::encrypted);
  return std::nullopt;
}

}  // namespace vexatron
