// FileTrust: whether a file may give the program its settings, by its owner and who may write it.
#include "system/file_trust.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace vexa {

FailureDetail distrust(const FileTrust& trust, UserId owner, GroupId group,
                       std::uint32_t permissions) {
  // Ownership comes first, so a file failing both tests reports untrusted_owner.
  if (std::find(trust.owners.begin(), trust.owners.end(), owner) == trust.owners.end()) {
    return FailureDetail::untrusted_owner;
  }
  if ((permissions & FileStatus::others_may_write) != 0) return FailureDetail::untrusted_mode;
  // The pair must match as a whole: mode 0664 with owner 1000 and group 1000 passes only if {1000,
  // 1000} is listed; another owner's private group does not help.
  if ((permissions & FileStatus::group_may_write) != 0 &&
      std::find(trust.private_groups.begin(), trust.private_groups.end(),
                std::pair{owner, group}) == trust.private_groups.end()) {
    return FailureDetail::untrusted_mode;
  }
  return FailureDetail::none;
}

std::optional<UserId> parse_sudo_uid(std::string_view value) {
  // Ten digits are enough for the largest 32-bit id, 4294967295.
  if (value.empty() || value.size() > 10) return std::nullopt;
  unsigned long number = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  // from_chars skips no spaces and takes no plus sign; "1000x" parses as 1000 but stops early, so
  // the end check refuses it.
  if (error != std::errc{} || end != value.data() + value.size()) return std::nullopt;
  // The largest id is no user: to chown it means "leave unchanged".
  if (number > static_cast<unsigned long>(std::numeric_limits<UserId>::max()) - 1) {
    return std::nullopt;
  }
  return static_cast<UserId>(number);
}

}  // namespace vexa
