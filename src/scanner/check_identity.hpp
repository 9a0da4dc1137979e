// The check's identity for the verdict cache: one digest of everything that can change what the
// engine says of a file. Two checks with the same identity give the same verdict for the same
// content, so a verdict kept under it may stand in for a scan. It is made from facts known
// without loading the engine: the versions, the database's files as the file system and their
// headers describe them, and the options and limits.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "scanner/database_info.hpp"

namespace vexatron {

struct CheckFacts {
  std::string scanner_version;  // vexatron's own
  std::string engine_version;   // the engine library's
  // Every option and limit that can change a verdict, by name: /s, limits, load options.
  std::vector<std::pair<std::string, std::string>> settings;
  DatabaseInfo database;
};

// A SHA-256, in hex, of all of the facts (the facts themselves should libcrypto fail).
std::string check_identity(const CheckFacts& facts);

}  // namespace vexatron
