// Whether a file the check found is a quarantine's entry, and whose: such a file is checked but
// never moved or deleted, since taking it in again would lose its record, and taking it from
// another user's quarantine would undo what that user chose. Told from the entry's pair of files
// and its folder's owner and mode, never from the folder's path or name.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

namespace vexatron {

// Whose quarantine holds the entry `name` of the folder open on `folder_fd`: the folder's owner
// when `name` is ID.data or ID.record with the other of the pair beside it as a regular file,
// in a folder closed to everyone but its owner, as a quarantine always is; nothing otherwise.
std::optional<uid_t> quarantine_entry_owner(int folder_fd, std::string_view name);

}  // namespace vexatron
