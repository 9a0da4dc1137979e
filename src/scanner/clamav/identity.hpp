// The check identity (check_identity.hpp) of a check with libclamav in this process, from the
// settings the engine would be loaded with and the database as it is on disk; libclamav is
// asked for its version only, so nothing is loaded.
#pragma once

#include <string>

#include "scanner/clamav/engine.hpp"
#include "scanner/database_info.hpp"

namespace vexatron {

std::string clamav_check_identity(const ClamavSettings& settings, const DatabaseInfo& database);

// "libclamav 1.4.6", as the engine line names it.
std::string clamav_version();

}  // namespace vexatron
