// Whether a found file is a quarantine's entry; what it promises is in quarantine_entry.hpp.
#include "scanner/quarantine_entry.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

namespace vexatron {

namespace {

// The two halves of an entry, as the quarantine names them.
constexpr std::string_view data_ending = ".data";
constexpr std::string_view record_ending = ".record";

}  // namespace

std::optional<uid_t> quarantine_entry_owner(int folder_fd, std::string_view name) {
  std::string other;
  if (name.size() > data_ending.size() && name.ends_with(data_ending)) {
    other = std::string(name.substr(0, name.size() - data_ending.size())) + record_ending.data();
  } else if (name.size() > record_ending.size() && name.ends_with(record_ending)) {
    other = std::string(name.substr(0, name.size() - record_ending.size())) + data_ending.data();
  } else {
    return std::nullopt;
  }
  struct stat folder {
  }, pair{};
  if (::fstat(folder_fd, &folder) != 0 || (folder.st_mode & 077) != 0) return std::nullopt;
  if (::fstatat(folder_fd, other.c_str(), &pair, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(pair.st_mode))
    return std::nullopt;
  return folder.st_uid;
}

}  // namespace vexatron
