#include "system/file_trust.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>

namespace vexa {

FailureDetail distrust(const FileTrust& trust, uid_t owner, gid_t group, mode_t mode) {
  if (std::find(trust.owners.begin(), trust.owners.end(), owner) == trust.owners.end()) {
    return FailureDetail::untrusted_owner;
  }
  if ((mode & S_IWOTH) != 0) return FailureDetail::untrusted_mode;
  if ((mode & S_IWGRP) != 0 && std::find(trust.private_groups.begin(), trust.private_groups.end(),
                                         std::pair{owner, group}) == trust.private_groups.end()) {
    return FailureDetail::untrusted_mode;
  }
  return FailureDetail::none;
}

std::optional<uid_t> parse_sudo_uid(std::string_view value) {
  if (value.empty() || value.size() > 10) return std::nullopt;
  unsigned long number = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (error != std::errc{} || end != value.data() + value.size()) return std::nullopt;
  if (number > static_cast<unsigned long>(static_cast<uid_t>(-1)) - 1) return std::nullopt;
  return static_cast<uid_t>(number);
}

}  // namespace vexa
