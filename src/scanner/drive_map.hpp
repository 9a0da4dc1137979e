// What the drive letters mean on Linux. C: is the root file system; D: onwards are the further
// local disk file systems in mount order (block devices, without loop, ram and zram devices);
// A: and B: are the first and second removable media (a removable block device, or a mount under
// /media or /run/media). Lines of the drive file ("C: /home/me") override any letter.
//
// The map is built from texts and a sysfs directory handed in, so the tests use fixtures.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vexatron {

struct Drive {
  std::string root;              // the directory to walk
  bool one_file_system = true;   // a mount stays on its own file system; a drive-file path does not
  std::string file_system;       // the mount table's type for the mount `root` is on; "" unknown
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
  std::optional<std::string> apply_drive_file(std::string_view text);

  const std::optional<Drive>& drive(char letter) const;  // letter 'A'..'Z'

 private:
  // The type of the file system `path` is on: that of the longest mount point above it.
  std::string file_system_of(std::string_view path) const;

  std::array<std::optional<Drive>, 26> drives_{};
  std::vector<std::pair<std::string, std::string>> mounts_;  // mount point, file system type
};

// Decodes the octal escapes (\040 and the like) of a field of /proc/self/mounts.
std::string decode_mount_field(std::string_view field);

}  // namespace vexatron
