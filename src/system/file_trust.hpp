// FileTrust: which files the program may take its settings from. The option string read from a
// file is run by the command interpreter, so a file that another user could have written would
// run that user's commands as ours. Following the convention of login and shell tools for their
// own configuration, a file is trusted when
//   - its owner is the user running the program, root, or (for root under sudo) the SUDO_UID user;
//   - no one but its owner and group may write it; and
//   - if its group may write it, that group is its owner's private group (the one-member group of
//     the same name that Debian gives every user, where a umask of 002 makes files 0664).
// The rule is data plus one pure function; main builds the data for this process once
// (process_file_trust, with the POSIX file operations).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error_number.hpp"
#include "system/file_operations.hpp"

namespace vexa {

struct FileTrust {
  std::vector<UserId> owners;
  // (user, group) for each owner whose primary group is a private group.
  std::vector<std::pair<UserId, GroupId>> private_groups;
};

// none when a file of this owner, group and permissions (as in FileStatus) may be used; otherwise
// why not.
FailureDetail distrust(const FileTrust& trust, UserId owner, GroupId group,
                       std::uint32_t permissions);

// The user id that SUDO_UID names, when it is a plain decimal number.
std::optional<UserId> parse_sudo_uid(std::string_view value);

}  // namespace vexa
