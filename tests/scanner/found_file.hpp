// What the quarantine's and --move's tests hand the code under test: a file found as the walk
// finds one, open with its folder, and the names a folder holds afterwards.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "scanner/walker.hpp"

namespace vexatron::testing {

inline FoundFile found(const std::string& folder, const std::string& name) {
  FoundFile f;
  f.folder = std::make_shared<const vexa::UniqueFd>(::open(folder.c_str(), O_RDONLY | O_DIRECTORY));
  f.name = name;
  f.path = folder + "/" + name;
  f.fd = vexa::UniqueFd(::openat(f.folder->get(), name.c_str(), O_RDONLY | O_NOFOLLOW));
  ::fstat(f.fd.get(), &f.status);
  return f;
}

inline std::set<std::string> names_in(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    names.insert(e.path().filename().string());
  return names;
}

}  // namespace vexatron::testing
