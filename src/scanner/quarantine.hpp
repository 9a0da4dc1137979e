// What /f and /x do to an infected file, and the rules that keep that safe with the default
// option string "/f/g": system files, other users' files and archives are only reported unless
// /q asked and the user said yes for that file.
//
// The quarantine is a folder of mode 0700 that the user owns; each entry is a file of mode 0600
// beside a record of where it came from (path, size, mode, time, SHA-256). No entry ever
// replaces an earlier one. A move within the file system is one rename; across file systems the
// file is copied, synced and only then removed from its folder.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "scanner/walker.hpp"

namespace vexatron {

// Why a finding is left where it is unless the user says yes to it.
enum class Guard { none, system_file, not_owner, archive };

Guard guard_for(std::string_view path, uid_t owner, uid_t user, bool archive);

struct QuarantineRecord {
  std::string original_path;  // escaped as the report shows it
  long long size = 0;
  unsigned mode = 0;
  std::time_t modified = 0;
  std::time_t quarantined = 0;
  std::string sha256;
  std::string signature;
};

std::string format_record(const QuarantineRecord& record);

// Success carries the entry's name; failure a message.
struct Outcome {
  bool done = false;
  std::string text;
};

class Quarantine {
 public:
  // Creates the folder (and its parents) as needed; refuses one that is a link, not the user's
  // or open to others.
  static std::variant<Quarantine, std::string> open(const std::string& folder);

  Outcome admit(const FoundFile& file, std::string_view signature, std::time_t now);
  const std::string& folder() const { return folder_; }

 private:
  Quarantine(std::string folder, UniqueFd fd) : folder_(std::move(folder)), fd_(std::move(fd)) {}
  std::string folder_;
  UniqueFd fd_;
  unsigned sequence_ = 0;
};

// Deletes the scanned entry, if its folder still holds that same file.
Outcome erase_found(const FoundFile& file);

// The quarantine folder: $XDG_DATA_HOME/vexatron/quarantine, ~/.local/share/... by default.
std::string default_quarantine_folder(const char* xdg_data_home, const char* home);

}  // namespace vexatron
