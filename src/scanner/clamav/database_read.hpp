// What a signature folder holds, read without loading an engine: each file's header through
// libclamav's own parser, and its identity through fstat.
#pragma once

#include <string>
#include <variant>

#include "scanner/database_info.hpp"

namespace vexatron {

// Reads the folder (or the one signature file) at `path`. A file whose header cannot be read
// is listed without one; a folder that cannot be read is an error.
[[nodiscard]] std::variant<DatabaseInfo, DatabaseError> read_database_info(const std::string& path);

}  // namespace vexatron
