// What the drive letters mean on Linux. C: is the root file system; D: onwards are the further
// local disk file systems in mount order (block devices, without loop, ram and zram devices);
// A: and B: are the first and second removable media (a removable block device, or a mount under
// /media or /run/media). Lines of the drive file ("C: /home/me") override any letter.
//
// The map is built from texts and a sysfs directory handed in, so the tests use fixtures.
//
// The targets of a check (a drive letter, a path of the DOS form, plain paths) are resolved here
// too, every one before anything is scanned.
#pragma once

#include <sys/types.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "scanner/options.hpp"

namespace vexatron {

// The file system --list-drives names for a drive of the drives file whose folder is not there.
inline constexpr std::string_view missing_file_system = "missing";

struct Drive {
  std::string root;              // the directory to walk
  bool one_file_system = true;   // a mount stays on its own file system; a drive-file path does not
  std::string file_system;       // the mount table's type for the mount `root` is on; "" unknown,
                                 // missing_file_system when `root` is not there
  bool from_drive_file = false;  // set by a line of the drives file, not by the mount table
};

class DriveMap {
 public:
  // `mounts` is the text of /proc/self/mounts; `sys_block` the /sys/block directory, read for
  // each device's `removable` flag.
  static DriveMap from_mounts(std::string_view mounts, const std::string& sys_block);

  // Applies the drive file; an error names the line at fault and leaves the map as it was. Each
  // path is resolved (links, "..", ".") with realpath where it exists, so that the guard for
  // system folders sees the real folder a drive stands for.
  [[nodiscard]] std::optional<std::string> apply_drive_file(std::string_view text);

  const std::optional<Drive>& drive(char letter) const;  // letter 'A'..'Z'

 private:
  // The type of the file system `path` is on: that of the longest mount point above it.
  std::string file_system_of(std::string_view path) const;

  std::array<std::optional<Drive>, 26> drives_{};
  std::vector<std::pair<std::string, std::string>> mounts_;  // mount point, file system type
};

// This machine's drive map: /proc/self/mounts, /sys/block and the user's drives file
// ($XDG_CONFIG_HOME/vexatron/drives, else ~/.config/vexatron/drives). The error names the drives
// file and its line at fault.
[[nodiscard]] std::variant<DriveMap, std::string> load_drive_map();

// One folder or file to check, resolved to its real path.
struct Target {
  std::string path;
  bool one_file_system = true;  // a drive of the drives file may cross into other mounts
  bool standard_input = false;  // "-": `path` is the name the report gives it
};

// Why the targets of a check could not all be found; nothing is scanned then.
struct TargetFailure {
  enum class Kind { drive_file, not_ready, missing };
  Kind kind = Kind::missing;
  std::string drive_file_error;  // drive_file: the drives file and its line at fault
  char letter = 0;               // not_ready: the drive that is not there
  struct Missing {
    std::string path;      // as given
    int error_number = 0;  // why realpath or stat refused it; 0 when it is there
    mode_t file_type = 0;  // else its S_IFMT type: neither a folder nor a regular file
    // The system's words for the error, or what the path is instead of a file to check.
    std::string why() const;
    bool operator==(const Missing&) const = default;
  };
  // missing: every path that realpath refused or that names a FIFO, a socket or a device, in
  // order
  std::vector<Missing> missing;
};

// The targets of `options`, in the order given: the drive letter's folder, then the DOS form's
// path and the plain paths, each through realpath. Each must be a folder or a regular file: a
// FIFO, a socket or a device would be left out by the walk, and a check of nothing must not end
// as if it had found nothing. `load_map` is called only for a drive letter.
[[nodiscard]] std::variant<std::vector<Target>, TargetFailure> resolve_targets(
    const Options& options,
    const std::function<std::variant<DriveMap, std::string>()>& load_map = load_drive_map);

// Decodes the octal escapes (\040 and the like) of a field of /proc/self/mounts.
std::string decode_mount_field(std::string_view field);

}  // namespace vexatron
