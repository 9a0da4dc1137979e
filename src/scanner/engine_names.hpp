// What an engine's alert name means. libclamav (in this process or inside a daemon) reports with
// the same kind of name both a signature that matched and a file it did not examine: a limit it
// ran into, an archive or document it could not open without a password. Both engines read the
// names through this one table, so that a file is called infected only for a real finding and
// the rest are "not checked" with their reason, never findings to quarantine or delete.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "scanner/engine.hpp"

namespace vexatron {

// The limits a verdict names: the engine's own, or a daemon's from its configuration.
struct EngineLimits {
  std::uint64_t file_size = 0;  // bytes; 0: not known
  std::uint64_t scan_size = 0;  // bytes; 0: not known
  // Whether /s raises the size, file count and depth limits (it does in this process, where /s
  // is not already in force; a daemon's limits are its configuration's).
  bool thorough_raises = false;
  bool daemon = false;  // the limits are a daemon's, which the report says so of
};

// The "not checked" verdict that `name` stands for, or nothing when `name` is a finding.
std::optional<Verdict> unexamined_by_name(std::string_view name, const EngineLimits& limits);

inline bool is_unexamined_name(std::string_view name) {
  return unexamined_by_name(name, {}).has_value();
}

}  // namespace vexatron
