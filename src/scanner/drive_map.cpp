// Builds the drive letters from the mount table; see drive_map.hpp.
#include "scanner/drive_map.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <set>
#include <vector>

#include "base/descriptors.hpp"
#include "scanner/escape.hpp"
#include "scanner/standard_input.hpp"

namespace vexatron {

namespace {

// Turns the kernel's mount table and the user's drives file into a table of 26 optional drives,
// then turns a check's operands into real paths. load_drive_map first lets from_mounts fill the
// table and the list of mount points, then lets apply_drive_file overwrite single letters, which
// relies on that list to name file systems. resolve_targets asks for the map only when a drive
// letter is given and handles the other operands by themselves. Failures travel back as values in
// optionals and variants, and either the complete list of targets comes out or a failure.
struct Mount {
  std::string device;
  std::string point;
};

// Runs of blanks count as one separator, so no field is empty. The fields are views into line and
// must not outlive its text. Splitting has to come before decoding: a space inside a mount point
// is still written \040 here and would otherwise cut the field in two.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

std::optional<std::string> read_small_file(const std::string& path) {
  // O_NOFOLLOW concerns the last path component only, so a link such as /sys/block/sdb on the way
  // to the flag is still followed.
  const vexa::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  char buffer[64];
  // One read of at most 64 bytes is enough for a flag such as "1" and a newline; longer content is
  // cut off.
  const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
  if (n < 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

// The kernel name of a device path: /dev/sdb1 -> sdb1.
std::string kernel_name(const std::string& device) {
  const auto slash = device.rfind('/');
  return slash == std::string::npos ? device : device.substr(slash + 1);
}

bool is_virtual_disk(const std::string& name) {
  return name.starts_with("loop") || name.starts_with("ram") || name.starts_with("zram");
}

// A partition's flag is its disk's: /sys/block/sdb/removable for sdb1 (whose folder is
// /sys/block/sdb/sdb1).
bool is_removable(const std::string& sys_block, const std::string& name) {
  // This succeeds when name is a whole disk; a partition has no folder directly under sys_block
  // and goes on to the search below.
  if (auto flag = read_small_file(sys_block + "/" + name + "/removable"))
    return flag->starts_with("1");
  std::string disk = name;
  // Shortens the name from its end until a disk folder contains the partition: nvme0n1p2 is tried
  // as nvme0n1p, then as nvme0n1, which holds nvme0n1p2. A name that matches nowhere counts as not
  // removable.
  while (!disk.empty()) {
    disk.pop_back();
    if (::access((sys_block + "/" + disk + "/" + name).c_str(), F_OK) == 0) {
      auto flag = read_small_file(sys_block + "/" + disk + "/removable");
      return flag && flag->starts_with("1");
    }
  }
  return false;
}

// The whole of a file; nullopt when it cannot be opened.
std::optional<std::string> read_whole(const std::string& path) {
  const vexa::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[4096];
  ssize_t n = 0;
  // Reads until the end instead of asking for the size first, because files under /proc report a
  // size of 0.
  while ((n = ::read(fd.get(), buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

std::string drive_file_path() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // A relative or empty XDG_CONFIG_HOME is ignored in favour of HOME.
  return (config != nullptr && config[0] == '/')
             ? std::string(config) + "/vexatron/drives"
             : std::string(home != nullptr ? home : "") + "/.config/vexatron/drives";
}

// Strictly below: the folder itself does not count, and the check for the slash keeps /media2 from
// passing as a path under /media.
bool under(const std::string& path, std::string_view folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

}  // namespace

std::string decode_mount_field(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // The first digit stops at 3 so that the value fits a byte: \377 is 255. A backslash without
    // three such digits after it is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size() + 0 && field[i + 1] >= '0' &&
        field[i + 1] <= '3' && field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' &&
        field[i + 3] <= '7') {
      // For \040 this gives 0 * 64 + 4 * 8 + 0 = 32, a space.
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                               (field[i + 3] - '0'));
      // Skips the three digits; the loop's own increment passes the backslash.
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

DriveMap DriveMap::from_mounts(std::string_view mounts, const std::string& sys_block) {
  DriveMap map;
  std::vector<Mount> removable;
  std::vector<Mount> disks;
  std::set<std::string> devices_seen;
  bool have_root = false;
  while (!mounts.empty()) {
    const auto end = mounts.find('\n');
    const std::string_view line = mounts.substr(0, end);
    // The last line may lack a newline. npos + 1 would wrap to 0, remove nothing and keep the loop
    // running forever.
    mounts.remove_prefix(end == std::string_view::npos ? mounts.size() : end + 1);
    const auto fields = split_fields(line);
    if (fields.size() < 3) continue;
    Mount m{decode_mount_field(fields[0]), decode_mount_field(fields[1])};
    // Recorded before any filter, since file_system_of needs every mount point, also those that
    // get no letter.
    map.mounts_.emplace_back(m.point, decode_mount_field(fields[2]));
    if (m.point == "/") {
      // The root file system is C: whatever its device; a later mount over / replaces it.
      map.drives_['C' - 'A'] = Drive{"/", true, map.mounts_.back().second};
      have_root = true;
      // Keeps a later mount of the root's device from taking a letter of its own.
      devices_seen.insert(m.device);
      continue;
    }
    const bool media = under(m.point, "/media") || under(m.point, "/run/media");
    // Drops entries such as proc, tmpfs and network shares, unless they are mounted below a media
    // folder.
    if (!m.device.starts_with("/dev/") && !media) continue;
    const std::string name = kernel_name(m.device);
    if (m.device.starts_with("/dev/") && is_virtual_disk(name)) continue;
    // A device mounted twice (or bind-mounted) is one drive, at its first mount point.
    if (!devices_seen.insert(m.device).second) continue;
    if (media || is_removable(sys_block, name)) {
      removable.push_back(std::move(m));
    } else {
      disks.push_back(std::move(m));
    }
  }
  if (!have_root) map.drives_['C' - 'A'] = Drive{"/", true, {}, false};
  // Letters are given out after the loop, when mounts_ is complete, so that file_system_of sees a
  // later mount over the same point. Index 0 is A: and 1 is B:; further removable media get no
  // letter.
  for (std::size_t i = 0; i < removable.size() && i < 2; ++i)
    map.drives_[i] = Drive{removable[i].point, true, map.file_system_of(removable[i].point)};
  // Index 3 is D:, so 23 disks fit, up to index 25 for Z:.
  for (std::size_t i = 0; i < disks.size() && 3 + i < 26; ++i)
    map.drives_[3 + i] = Drive{disks[i].point, true, map.file_system_of(disks[i].point)};
  return map;
}

std::optional<std::string> DriveMap::apply_drive_file(std::string_view text) {
  // Lines change this copy, and drives_ is replaced only after the last one passed; that is what
  // makes an early return leave the map untouched.
  auto changed = drives_;
  int number = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Blank lines and comments are counted too, so the number matches what an editor shows.
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    // The line still has a character: it was not empty and its first one is no blank, so trimming
    // the end stops there at the latest.
    const char c = line.front();
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!letter || line.size() < 2 || line[1] != ':')
      return "line " + std::to_string(number) +
             ": expected a drive letter and a colon, like \"C: /home/me\"";
    std::string_view path = line.substr(2);
    while (!path.empty() && (path.front() == ' ' || path.front() == '\t')) path.remove_prefix(1);
    if (path.empty() || path.front() != '/')
      return "line " + std::to_string(number) + ": the drive needs an absolute path";
    const int index = (c >= 'a' ? c - 'a' : c - 'A');
    std::string root(path);
    // A root that does not exist stays as written: the drive is then "not ready", and it is on
    // no file system, whatever mount its path would fall under.
    char resolved[PATH_MAX];
    const bool there = ::realpath(root.c_str(), resolved) != nullptr;
    if (there) root = resolved;
    const std::string type = there ? file_system_of(root) : std::string(missing_file_system);
    // When a letter occurs twice, the later line wins.
    changed[static_cast<std::size_t>(index)] = Drive{std::move(root), false, type, true};
  }
  drives_ = changed;
  return std::nullopt;
}

std::string DriveMap::file_system_of(std::string_view path) const {
  // The last of equal mount points wins, as the kernel shows the latest mount over a folder.
  std::size_t best = 0;
  std::string type;
  for (const auto& [point, kind] : mounts_) {
    // "/" needs its own test because under looks for a slash after the folder, which /home does
    // not have at index 1.
    const bool above = point == "/" || path == point || under(std::string(path), point);
    // With / as ext4 and /media/usb as vfat, /media/usb/a matches both; length 10 beats 1 and the
    // result is vfat.
    if (above && point.size() >= best) {
      best = point.size();
      type = kind;
    }
  }
  return type;
}

const std::optional<Drive>& DriveMap::drive(char letter) const {
  // The index is not range checked: the caller must pass an upper-case letter.
  return drives_[static_cast<std::size_t>(letter - 'A')];
}

std::variant<DriveMap, std::string> load_drive_map() {
  // Without a readable mount table the text is empty, and from_mounts then yields C: alone.
  DriveMap map = DriveMap::from_mounts(read_whole("/proc/self/mounts").value_or(""), "/sys/block");
  const std::string path = drive_file_path();
  if (const std::optional<std::string> text = read_whole(path)) {
    if (auto error = map.apply_drive_file(*text)) return escape_path(path) + ": " + *error;
  }
  return map;
}

std::string TargetFailure::Missing::why() const {
  // file_type has a meaning only when error_number is 0.
  if (error_number != 0) return std::strerror(error_number);
  switch (file_type) {
    case S_IFIFO:
      return "not a regular file (a FIFO)";
    case S_IFSOCK:
      return "not a regular file (a socket)";
    case S_IFCHR:
      return "not a regular file (a character device)";
    case S_IFBLK:
      return "not a regular file (a block device)";
    default:
      return "not a regular file";
  }
}

namespace {

// An operand as a target: its real path when it names a folder or a regular file, else why not.
std::variant<Target, TargetFailure::Missing> operand_target(const std::string& given,
                                                            bool one_file_system) {
  char resolved[PATH_MAX];
  if (::realpath(given.c_str(), resolved) == nullptr) return TargetFailure::Missing{given, errno};
  struct stat status {};
  // The path can vanish between realpath and this call, so stat needs its own error path.
  if (::stat(resolved, &status) != 0) return TargetFailure::Missing{given, errno};
  if (!S_ISDIR(status.st_mode) && !S_ISREG(status.st_mode))
    return TargetFailure::Missing{given, 0, static_cast<mode_t>(status.st_mode & S_IFMT)};
  return Target{resolved, one_file_system};
}

}  // namespace

std::variant<std::vector<Target>, TargetFailure> resolve_targets(
    const Options& options, const std::function<std::variant<DriveMap, std::string>()>& load_map) {
  std::vector<Target> targets;
  TargetFailure failure;
  // Collects failures instead of stopping, so that one run names every bad operand.
  const auto add = [&](std::variant<Target, TargetFailure::Missing> target) {
    if (auto* missing = std::get_if<TargetFailure::Missing>(&target)) {
      failure.missing.push_back(std::move(*missing));
    } else {
      targets.push_back(std::move(std::get<Target>(target)));
    }
  };
  if (options.drive_letter != 0) {
    auto loaded = load_map();
    if (auto* error = std::get_if<std::string>(&loaded)) {
      failure.kind = TargetFailure::Kind::drive_file;
      failure.drive_file_error = std::move(*error);
      return failure;
    }
    // A reference into loaded, which therefore has to live until the end of this block.
    const auto& drive = std::get<DriveMap>(loaded).drive(options.drive_letter);
    struct stat status {};
    // A root from the drives file that did not exist was kept as written and is caught here.
    if (!drive || ::stat(drive->root.c_str(), &status) != 0) {
      failure.kind = TargetFailure::Kind::not_ready;
      failure.letter = options.drive_letter;
      return failure;
    }
    if (S_ISDIR(status.st_mode) || S_ISREG(status.st_mode)) {
      targets.push_back({drive->root, drive->one_file_system});
    } else {
      failure.missing.push_back({drive->root, 0, static_cast<mode_t>(status.st_mode & S_IFMT)});
    }
  }
  std::vector<std::string> wanted = options.paths;
  // Goes in front of the plain paths; the drive's target, if there is one, is already in the list.
  if (!options.path.empty()) wanted.insert(wanted.begin(), options.path);
  for (const std::string& path : wanted) {
    // Standard input is there as long as the program runs: it is read when its turn comes.
    if (path == "-") {
      targets.push_back({std::string(standard_input_name), true, true});
      continue;
    }
    add(operand_target(path, true));
  }
  // One missing operand discards the targets that were found.
  if (!failure.missing.empty()) return failure;
  return targets;
}

}  // namespace vexatron
