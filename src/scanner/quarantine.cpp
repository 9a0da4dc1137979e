// The quarantine (/f) and the erasing (/x) of an infected file; entries listed, restored, deleted.
#include "scanner/quarantine.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include "scanner/escape.hpp"
#include "scanner/file_writes.hpp"
#include "scanner/sha256.hpp"
#include "scanner/user_folders.hpp"

namespace vexatron {

namespace {

constexpr std::string_view record_suffix = ".record";
constexpr std::string_view data_suffix = ".data";
constexpr std::string_view record_new_suffix = ".record-new";
constexpr std::string_view partial_suffix = ".partial";
constexpr std::string_view restoring_suffix = ".restoring";
constexpr std::string_view restoring_new_suffix = ".restoring-new";
constexpr std::string_view restore_copy_prefix = ".vexatron-restore-";
constexpr std::string_view version_key = "vexatron-quarantine-record";
constexpr std::string_view path_key = "path-bytes";
constexpr std::size_t record_limit_bytes = 1 << 20;

std::string errno_text(int error) {
  return std::strerror(error);
}

// ISO 8601 in UTC, the year with at least four digits (and a sign before 1 BC): any time a file
// can carry is written so that it reads back the same.
std::string iso_time_of(std::time_t seconds, const long* nanoseconds) {
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[64];
  int n = std::snprintf(text, sizeof text, "%04lld-%02d-%02dT%02d:%02d:%02d",
                        static_cast<long long>(parts.tm_year) + 1900, parts.tm_mon + 1,
                        parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  if (nanoseconds != nullptr) n += std::snprintf(text + n, sizeof text - n, ".%09ld", *nanoseconds);
  std::snprintf(text + n, sizeof text - n, "Z");
  return text;
}

std::string iso_time(std::time_t t) {
  return iso_time_of(t, nullptr);
}

std::string iso_time_ns(const timespec& t) {
  const long ns = t.tv_nsec;
  return iso_time_of(t.tv_sec, &ns);
}

template <typename Number>
bool parse_number(std::string_view text, Number& value, int base = 10) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// "2026-12-22T07:50:14Z", or with nine digits of nanoseconds before the Z.
std::optional<timespec> parse_iso_time(std::string_view text) {
  if (!text.ends_with('Z')) return std::nullopt;
  text.remove_suffix(1);
  timespec t{};
  if (text.size() > 10 && text[text.size() - 10] == '.') {
    long ns = 0;
    if (!parse_number(text.substr(text.size() - 9), ns) || ns < 0) return std::nullopt;
    t.tv_nsec = ns;
    text.remove_suffix(10);
  }
  // What follows the year has a fixed width: "-MM-DDTHH:MM:SS".
  constexpr std::size_t tail_size = 15;
  if (text.size() < tail_size + 1) return std::nullopt;
  const std::string_view tail = text.substr(text.size() - tail_size);
  if (tail[0] != '-' || tail[3] != '-' || tail[6] != 'T' || tail[9] != ':' || tail[12] != ':')
    return std::nullopt;
  long long year = 0;
  std::array<int, 5> values{};
  if (!parse_number(text.substr(0, text.size() - tail_size), year)) return std::nullopt;
  for (std::size_t i = 0; i < values.size(); ++i)
    if (!parse_number(tail.substr(1 + 3 * i, 2), values[i])) return std::nullopt;
  // tm_year is an int, counted from 1900: a year beyond it is refused, not wrapped.
  constexpr long long min_year = std::numeric_limits<int>::min() + 1900LL;
  constexpr long long max_year = std::numeric_limits<int>::max() + 1900LL;
  if (year < min_year || year > max_year) return std::nullopt;
  std::tm parts{};
  parts.tm_year = static_cast<int>(year - 1900);
  parts.tm_mon = values[0] - 1;
  parts.tm_mday = values[1];
  parts.tm_hour = values[2];
  parts.tm_min = values[3];
  parts.tm_sec = values[4];
  // timegm gives -1 both for the second before 1970 and for a date no time_t holds; only on
  // success does it set the day of the week, which it never reads.
  parts.tm_wday = -1;
  t.tv_sec = ::timegm(&parts);
  if (t.tv_sec == -1 && parts.tm_wday == -1) return std::nullopt;
  return t;
}

// The inverse of escape_path: "\\" and "\xHH" back to their bytes.
std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == '\\') {
      out += '\\';
      ++i;
    } else if (i + 3 < text.size() && text[i + 1] == 'x') {
      unsigned byte = 0;
      if (!parse_number(text.substr(i + 2, 2), byte, 16)) return std::nullopt;
      out += static_cast<char>(byte);
      i += 3;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

bool still_there(const FoundFile& file) {
  struct stat now {};
  return file.folder &&
         ::fstatat(file.folder->get(), file.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(now.st_mode) && now.st_dev == file.status.st_dev &&
         now.st_ino == file.status.st_ino;
}

// Reads `fd` from its start to its end, handing each piece to `take`; false (errno set) when a
// read fails or `take` says stop.
template <typename Take>
bool read_all(int fd, Take take) {
  std::array<char, 65536> buffer{};
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!take(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return false;
    at += n;
  }
}

bool exists_at(int folder, const std::string& name) {
  struct stat status {};
  return ::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

// The entry name keeps a readable tail of the original name, only of harmless characters.
std::string entry_stem(std::time_t now, unsigned sequence, std::string_view name) {
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &parts);
  std::string tail;
  for (char c : name.substr(name.size() > 40 ? name.size() - 40 : 0)) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == '_';
    tail += plain ? c : '_';
  }
  return std::string(stamp) + "-" + std::to_string(::getpid()) + "-" + std::to_string(sequence) +
         "-" + tail;
}

// Whether `id` could be an entry's name: not empty, not hidden, no folder in it.
bool plain_id(std::string_view id) {
  return !id.empty() && id.front() != '.' && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

// The entry an ID as the user gives it names: the ID as it is when it is an entry's (a file
// named level.data gives the ID ...-level.data), else the same without the .data or .record
// behind it that the report shows.
std::optional<std::string> entry_id(int folder, std::string_view id) {
  if (!plain_id(id)) return std::nullopt;
  if (exists_at(folder, std::string(id) + std::string(record_suffix))) return std::string(id);
  for (std::string_view suffix : {data_suffix, record_suffix}) {
    if (!id.ends_with(suffix)) continue;
    id.remove_suffix(suffix.size());
    return plain_id(id) ? std::optional<std::string>(id) : std::nullopt;
  }
  return std::string(id);
}

std::variant<QuarantineRecord, std::string> read_record_from(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return "not a regular file";
  if (static_cast<std::size_t>(status.st_size) > record_limit_bytes) return "too large";
  std::string text;
  if (!read_all(fd, [&](std::string_view piece) {
        text += piece;
        return text.size() <= record_limit_bytes;
      }))
    return "cannot read it: " + errno_text(errno);
  return parse_record(text);
}

std::variant<QuarantineRecord, std::string> read_record(int folder, const std::string& id) {
  UniqueFd fd(::openat(folder, (id + std::string(record_suffix)).c_str(),
                       O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return "no such entry";
  return read_record_from(fd.get());
}

// An entry this run restores or deletes: its record open and locked for as long as this is
// held, so that no other run restores or deletes it meanwhile.
struct HeldEntry {
  std::string id;
  UniqueFd record;
};

struct HoldRefusal {
  bool missing = false;  // no such entry: each caller words that its own way
  std::string id;        // the entry's name the ID was taken for; empty when it can name none
  std::string text;
};

std::variant<HeldEntry, HoldRefusal> hold_entry(int folder, std::string_view given_id) {
  const std::optional<std::string> id = entry_id(folder, given_id);
  if (!id) return HoldRefusal{true, {}, {}};
  const std::string name = *id + std::string(record_suffix);
  UniqueFd record(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!record) return HoldRefusal{true, *id, {}};
  // Never waits: another run's restore of a large file may take long, or be stopped.
  if (::flock(record.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      return HoldRefusal{false, *id,
                         "entry " + escape_path(*id) +
                             " is being restored or deleted by another run; nothing done"};
    return HoldRefusal{false, *id,
                       "entry " + escape_path(*id) + ": cannot lock it: " + errno_text(errno)};
  }
  // The other run may have finished, and the entry gone, between the opening and the lock.
  struct stat held {
  }, there{};
  if (::fstat(record.get(), &held) != 0 ||
      ::fstatat(folder, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
      held.st_dev != there.st_dev || held.st_ino != there.st_ino)
    return HoldRefusal{true, *id, {}};
  return HeldEntry{*id, std::move(record)};
}

// Where a file is to be made: its folder, open, and its name there.
struct PlaceInFolder {
  UniqueFd folder;
  std::string name;
};

// The folder that will hold `path`, reached without following any link: every component is
// opened with O_NOFOLLOW. The folder is opened for reading, so that it can be synced.
std::variant<PlaceInFolder, std::string> open_folder_without_links(std::string_view path) {
  if (path.empty()) return std::string("an empty path");
  if (path.back() == '/') return std::string("the path names a folder, not a file");
  const auto slash = path.rfind('/');
  std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  if (name == "." || name == "..") return std::string("the path names a folder, not a file");
  std::string_view rest = slash == std::string_view::npos ? "" : path.substr(0, slash);
  UniqueFd here;
  std::string walked;
  if (path.front() == '/') {
    here = UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!here) return "cannot open /: " + errno_text(errno);
  }
  while (!rest.empty()) {
    const auto end = rest.find('/');
    const std::string part(rest.substr(0, end));
    rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
    if (part.empty() || part == ".") continue;
    walked += (walked.empty() && path.front() != '/' ? "" : "/") + part;
    const int at = here ? here.get() : AT_FDCWD;
    UniqueFd next(::openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      const int error = errno;
      struct stat status {};
      if (::fstatat(at, part.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode))
        return escape_path(walked) + " is a link; links are not followed on the way to a restore";
      return escape_path(walked) + ": " + errno_text(error);
    }
    here = std::move(next);
  }
  UniqueFd folder(::openat(here ? here.get() : AT_FDCWD, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder)
    return (walked.empty() ? std::string(".") : escape_path(walked)) + ": " + errno_text(errno);
  return PlaceInFolder{std::move(folder), std::move(name)};
}

// Removes `name` from `folder` only while it is still the file `fd` wrote.
void remove_created(int folder, const std::string& name, int fd) {
  struct stat made {
  }, there{};
  if (::fstat(fd, &made) == 0 &&
      ::fstatat(folder, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
      made.st_dev == there.st_dev && made.st_ino == there.st_ino)
    ::unlinkat(folder, name.c_str(), 0);
}

// A restore writes its file first under a name of its own in the target's folder, and only the
// whole, synced file is moved to the target's name: a restore cut short leaves no file cut
// short where the user looks. The entry notes that name (ID.restoring) before the file is made,
// and the file's device, inode and (where the file system keeps one) birth time once it is, so
// that the next restore or delete of the entry removes what a cut one left, and only while it
// is still that very file: a freed inode's number is soon given to another file. A note that
// has only the name was cut between the two: the file can then be no more than an empty one.
struct RestoreCopy {
  std::string folder;  // absolute
  std::string name;
  bool made = false;  // the facts below are known
  dev_t device = 0;
  ino_t inode = 0;
  std::optional<timespec> born;
};

// The birth time of `name` in `folder` (of `folder` itself when `name` is empty), where the file
// system keeps one.
std::optional<timespec> birth_time(int folder, const std::string& name) {
  struct statx facts {};
  if (::statx(folder, name.c_str(), AT_SYMLINK_NOFOLLOW | (name.empty() ? AT_EMPTY_PATH : 0),
              STATX_BTIME, &facts) != 0 ||
      (facts.stx_mask & STATX_BTIME) == 0)
    return std::nullopt;
  return timespec{facts.stx_btime.tv_sec, facts.stx_btime.tv_nsec};
}

std::string format_restore_note(const RestoreCopy& copy) {
  std::string text = "device: " + (copy.made ? std::to_string(copy.device) : "-") +
                     "\ninode: " + (copy.made ? std::to_string(copy.inode) : "-") + "\nborn: ";
  text += copy.born ? std::to_string(copy.born->tv_sec) + "." + std::to_string(copy.born->tv_nsec)
                    : std::string("-");
  return text + "\nname: " + copy.name + "\nfolder-bytes: " + std::to_string(copy.folder.size()) +
         "\n" + copy.folder + "\n";
}

// Nothing when the note is damaged: then nothing is removed on its word.
std::optional<RestoreCopy> parse_restore_note(std::string_view text) {
  auto field = [&](std::string_view key) -> std::optional<std::string_view> {
    const auto end = text.find('\n');
    if (end == std::string_view::npos || !text.starts_with(key) ||
        text.substr(key.size(), 2) != ": ")
      return std::nullopt;
    const std::string_view value = text.substr(key.size() + 2, end - key.size() - 2);
    text.remove_prefix(end + 1);
    return value;
  };
  RestoreCopy copy;
  std::size_t folder_bytes = 0;
  const auto device = field("device");
  const auto inode = field("inode");
  const auto born = field("born");
  const auto name = field("name");
  const auto length = field("folder-bytes");
  if (!device || !inode || !born || !name || !length || !parse_number(*length, folder_bytes) ||
      text.size() != folder_bytes + 1 || text.back() != '\n')
    return std::nullopt;
  copy.made = *device != "-";
  if (copy.made && (!parse_number(*device, copy.device) || !parse_number(*inode, copy.inode)))
    return std::nullopt;
  if (!copy.made && (*inode != "-" || *born != "-")) return std::nullopt;
  if (*born != "-") {
    const auto dot = born->find('.');
    timespec t{};
    if (dot == std::string_view::npos || !parse_number(born->substr(0, dot), t.tv_sec) ||
        !parse_number(born->substr(dot + 1), t.tv_nsec))
      return std::nullopt;
    copy.born = t;
  }
  copy.name = std::string(*name);
  copy.folder = std::string(text.substr(0, folder_bytes));
  // Only a name this program makes, in a folder named whole.
  if (!copy.name.starts_with(restore_copy_prefix) || copy.name.find('/') != std::string::npos ||
      copy.folder.empty() || copy.folder.front() != '/' ||
      copy.folder.find('\0') != std::string::npos)
    return std::nullopt;
  return copy;
}

// Whether the file `there` (named `name` in `folder`) is the copy the note tells of.
bool is_noted_copy(const RestoreCopy& copy, int folder, const std::string& name,
                   const struct stat& there) {
  if (!S_ISREG(there.st_mode)) return false;
  if (!copy.made) return there.st_size == 0 && there.st_nlink == 1;
  if (there.st_dev != copy.device || there.st_ino != copy.inode) return false;
  if (!copy.born) return true;
  const std::optional<timespec> born = birth_time(folder, name);
  return born && born->tv_sec == copy.born->tv_sec && born->tv_nsec == copy.born->tv_nsec;
}

// Removes what a restore of entry `id` cut short left, while it is still the file that restore
// made, and the entry's note of it.
void remove_restore_leftover(int quarantine, const std::string& id) {
  const std::string note = id + std::string(restoring_suffix);
  UniqueFd fd(::openat(quarantine, note.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return;
  constexpr std::size_t note_limit_bytes = 1 << 16;
  std::string text;
  const bool read = read_all(fd.get(), [&](std::string_view piece) {
    text += piece;
    return text.size() <= note_limit_bytes;
  });
  const std::optional<RestoreCopy> copy = read ? parse_restore_note(text) : std::nullopt;
  if (copy) {
    auto place = open_folder_without_links(copy->folder + "/" + copy->name);
    if (auto* found = std::get_if<PlaceInFolder>(&place)) {
      const int folder = found->folder.get();
      struct stat there {};
      if (::fstatat(folder, found->name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
          is_noted_copy(*copy, folder, found->name, there) &&
          ::unlinkat(folder, found->name.c_str(), 0) == 0)
        ::fsync(folder);
    }
  }
  ::unlinkat(quarantine, note.c_str(), 0);
}

// The note is replaced whole, never rewritten: a kill leaves the earlier one or this one.
std::optional<std::string> write_restore_note(int quarantine, const std::string& id,
                                              const RestoreCopy& copy) {
  const std::string staged = id + std::string(restoring_new_suffix);
  const std::string note = id + std::string(restoring_suffix);
  ::unlinkat(quarantine, staged.c_str(), 0);
  UniqueFd fd(::openat(quarantine, staged.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd || !write_all(fd.get(), format_restore_note(copy)) || ::fsync(fd.get()) != 0 ||
      ::renameat(quarantine, staged.c_str(), quarantine, note.c_str()) != 0 ||
      ::fsync(quarantine) != 0) {
    const int error = errno;
    ::unlinkat(quarantine, staged.c_str(), 0);
    return "cannot note the restore in the quarantine: " + errno_text(error);
  }
  return std::nullopt;
}

// The folder part of `target` as an absolute path, to find a cut restore's copy from any
// current folder; empty (errno set) when the current folder cannot be told.
std::string absolute_folder_of(const std::string& target) {
  const auto slash = target.rfind('/');
  std::string folder = slash == std::string::npos ? "." : target.substr(0, slash);
  if (folder.empty()) return "/";
  if (folder.front() == '/') return folder;
  std::array<char, 4096> cwd{};
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return {};
  return std::string(cwd.data()) + "/" + folder;
}

// The restore's own file in the target's folder, created anew once its name is noted, and
// noted again with its facts.
struct MadeCopy {
  UniqueFd fd;
  RestoreCopy where;
};

std::variant<MadeCopy, std::string> make_restore_copy(int quarantine, const std::string& id,
                                                      int folder, const std::string& folder_path) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    RestoreCopy copy{folder_path,
                     std::string(restore_copy_prefix) + std::to_string(::getpid()) + "-" +
                         std::to_string(attempt),
                     false,
                     0,
                     0,
                     std::nullopt};
    if (exists_at(folder, copy.name)) continue;
    if (std::optional<std::string> problem = write_restore_note(quarantine, id, copy))
      return *problem;
    UniqueFd fd(::openat(folder, copy.name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (!fd && errno == EEXIST) continue;
    if (!fd) return errno_text(errno);
    struct stat made {};
    std::optional<std::string> problem;
    if (::fstat(fd.get(), &made) != 0) {
      problem = errno_text(errno);
    } else {
      copy.made = true;
      copy.device = made.st_dev;
      copy.inode = made.st_ino;
      copy.born = birth_time(fd.get(), {});
      problem = write_restore_note(quarantine, id, copy);
    }
    if (problem) {
      remove_created(folder, copy.name, fd.get());
      return *problem;
    }
    return MadeCopy{std::move(fd), std::move(copy)};
  }
  return std::string("no free name for the copy in its folder");
}

// Moves the whole copy to the target's name without ever replacing what is there: in one
// renameat2 with RENAME_NOREPLACE, or, where the file system answers that with EINVAL, by a hard
// link to the target's name and then the copy's name removed. On failure errno says why
// (EEXIST: the target exists).
bool move_into_place(int folder, const std::string& copy, const std::string& name) {
  if (::renameat2(folder, copy.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL) return false;
  if (::linkat(folder, copy.c_str(), folder, name.c_str(), 0) != 0) return false;
  ::unlinkat(folder, copy.c_str(), 0);
  return true;
}

// The names in the quarantine open on `folder`, read through a listing of its own; nothing when
// it cannot be listed.
std::optional<std::set<std::string>> names_in(int folder) {
  vexa::FolderListing listing = vexa::FolderListing::of_copy(folder);
  if (!listing) return std::nullopt;
  std::set<std::string> names;
  while (const char* name = listing.next()) names.insert(name);
  return names;
}

// The record of `file` as it is now: where it came from, its facts, and the SHA-256 of what it
// holds.
std::variant<QuarantineRecord, std::string> record_for(const FoundFile& file,
                                                       std::string_view signature,
                                                       std::time_t now) {
  QuarantineRecord record;
  record.original_path = file.path;
  record.size = static_cast<long long>(file.status.st_size);
  record.mode = file.status.st_mode & 07777;
  record.owner = file.status.st_uid;
  record.group = file.status.st_gid;
  record.modified = file.status.st_mtim;
  record.accessed = file.status.st_atim;
  record.quarantined = now;
  record.signature = std::string(signature);
  Sha256 hash;
  if (!read_all(file.fd.get(), [&](std::string_view piece) {
        hash.update(piece);
        return true;
      }))
    return "cannot read it: " + errno_text(errno);
  record.sha256 = hash.hex_digest();
  // Without it the entry could never be checked on its way out.
  if (record.sha256.empty()) return std::string("cannot compute its SHA-256: out of memory");
  return record;
}

// The names one attempt at an entry uses in the quarantine: the record while it is staged and
// once in place, the copy while it is written and the data once in place.
struct EntryNames {
  std::string record_new;
  std::string record;
  std::string partial;
  std::string data;
};

EntryNames entry_names(const std::string& stem) {
  return {stem + std::string(record_new_suffix), stem + std::string(record_suffix),
          stem + std::string(partial_suffix), stem + std::string(data_suffix)};
}

// An attempt that ends here takes its staged record with it.
Outcome give_up(int quarantine, const EntryNames& names, std::string why) {
  ::unlinkat(quarantine, names.record_new.c_str(), 0);
  return {false, std::move(why)};
}

// The same, once the copy has been begun.
Outcome drop_copy(int quarantine, const EntryNames& names, std::string why) {
  ::unlinkat(quarantine, names.partial.c_str(), 0);
  return give_up(quarantine, names, std::move(why));
}

// Puts a file moved in as `names.data` back under its own name, unless that name was taken
// meanwhile: then it stays, rather than replace what took its place.
bool move_back(int quarantine, const FoundFile& file, const EntryNames& names) {
  return ::renameat2(quarantine, names.data.c_str(), file.folder->get(), file.name.c_str(),
                     RENAME_NOREPLACE) == 0;
}

// What follows a move within the file system: the check that what arrived is the file scanned,
// the file made private, its record put in place and the quarantine synced.
Outcome finish_move(int quarantine, const FoundFile& file, const EntryNames& names) {
  // The name is checked before the rename but could be taken by another file in between: what
  // arrived must be the file that was scanned, or it goes back.
  struct stat arrived {};
  if (::fstatat(quarantine, names.data.c_str(), &arrived, AT_SYMLINK_NOFOLLOW) != 0 ||
      arrived.st_dev != file.status.st_dev || arrived.st_ino != file.status.st_ino) {
    if (move_back(quarantine, file, names))
      return give_up(quarantine, names, "the file changed while it was checked");
    // Another file came in, and its name has been taken again: it stays where it is, without
    // the scanned file's record beside it, and the user is told where to find it.
    return give_up(quarantine, names,
                   "the file changed while it was checked, and what was moved in its place "
                   "could not go back; it is in the quarantine as " +
                       names.data);
  }
  if (::fchmod(file.fd.get(), 0600) != 0) {
    const int error = errno;
    // Not the user's own file: it goes back, rather than stay in the quarantine readable by
    // whoever could read it before.
    if (move_back(quarantine, file, names))
      return give_up(quarantine, names,
                     "cannot make it private in the quarantine: " + errno_text(error));
  }
  if (::renameat2(quarantine, names.record_new.c_str(), quarantine, names.record.c_str(),
                  RENAME_NOREPLACE) != 0)
    return {false, "moved to the quarantine as " + names.data +
                       ", but its record could not be put in place: " + errno_text(errno)};
  if (::fsync(quarantine) != 0)
    return {false, "moved to the quarantine as " + names.data +
                       ", but the quarantine could not be synced: " + errno_text(errno)};
  return {true, names.data};
}

// Copies what `from` holds to `to` and syncs it; what went wrong, when something did, with `to`
// named as `where`.
std::optional<std::string> copy_content(int from, int to,
                                        const std::string& where = "the quarantine") {
  bool wrote = true;
  if (!read_all(from, [&](std::string_view piece) {
        wrote = write_all(to, piece);
        return wrote;
      }))
    return (wrote ? "cannot read it: " : "cannot write to " + where + ": ") + errno_text(errno);
  if (::fsync(to) != 0) return "cannot sync " + where + ": " + errno_text(errno);
  return std::nullopt;
}

// The last step across file systems, once the entry is whole and synced: the original leaves its
// folder. Should this removal not reach the disk, a crash brings back the original, with the
// entry: nothing is lost either way.
Outcome remove_original(const FoundFile& file, const EntryNames& names) {
  if (!still_there(file))
    return {false, "copied to the quarantine as " + names.data +
                       ", but the original stays: it changed while it was copied"};
  if (::unlinkat(file.folder->get(), file.name.c_str(), 0) != 0)
    return {false, "copied to the quarantine as " + names.data +
                       ", but the original stays: " + errno_text(errno)};
  ::fsync(file.folder->get());
  return {true, names.data};
}

// Another file system: copy and sync under a name of its own, put the record in place, then the
// data, and only then remove the original. A kill at any step leaves the original whole and
// nothing that the next opening does not tidy away. Nothing when the copy's names were taken.
std::optional<Outcome> copy_across(int quarantine, const FoundFile& file, const EntryNames& names) {
  UniqueFd out(::openat(quarantine, names.partial.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out && errno == EEXIST) {
    ::unlinkat(quarantine, names.record_new.c_str(), 0);
    return std::nullopt;
  }
  if (!out)
    return give_up(quarantine, names, "cannot write to the quarantine: " + errno_text(errno));
  if (std::optional<std::string> problem = copy_content(file.fd.get(), out.get()))
    return drop_copy(quarantine, names, std::move(*problem));
  if (!still_there(file))
    return drop_copy(quarantine, names, "the file changed while it was copied");
  if (::renameat2(quarantine, names.record_new.c_str(), quarantine, names.record.c_str(),
                  RENAME_NOREPLACE) != 0)
    return drop_copy(quarantine, names,
                     "cannot put the quarantine record in place: " + errno_text(errno));
  if (::renameat2(quarantine, names.partial.c_str(), quarantine, names.data.c_str(),
                  RENAME_NOREPLACE) != 0) {
    const int error = errno;
    ::unlinkat(quarantine, names.record.c_str(), 0);
    ::unlinkat(quarantine, names.partial.c_str(), 0);
    if (error == EEXIST) return std::nullopt;
    return Outcome{false, "cannot put the copy in place: " + errno_text(error)};
  }
  if (::fsync(quarantine) != 0) {
    const int error = errno;
    ::unlinkat(quarantine, names.data.c_str(), 0);
    ::unlinkat(quarantine, names.record.c_str(), 0);
    return Outcome{false, "cannot sync the quarantine: " + errno_text(error)};
  }
  return remove_original(file, names);
}

// One attempt at admitting `file` under `names`: the record staged and synced, then the file moved
// within its file system, which never replaces an entry of the same name, or copied across.
// Nothing when one of the names was taken and the next is to be tried.
std::optional<Outcome> admit_as(int quarantine, const FoundFile& file, std::string_view record_text,
                                const EntryNames& names, const std::function<void()>& before_move) {
  if (exists_at(quarantine, names.record)) return std::nullopt;
  UniqueFd staged(::openat(quarantine, names.record_new.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!staged && errno == EEXIST) return std::nullopt;
  if (!staged) return Outcome{false, "cannot write to the quarantine: " + errno_text(errno)};
  if (!write_all(staged.get(), record_text) || ::fsync(staged.get()) != 0)
    return give_up(quarantine, names, "cannot write the quarantine record: " + errno_text(errno));
  if (before_move) before_move();
  if (::renameat2(file.folder->get(), file.name.c_str(), quarantine, names.data.c_str(),
                  RENAME_NOREPLACE) == 0)
    return finish_move(quarantine, file, names);
  if (errno == EEXIST) {
    ::unlinkat(quarantine, names.record_new.c_str(), 0);
    return std::nullopt;
  }
  if (errno != EXDEV) return give_up(quarantine, names, "cannot move it: " + errno_text(errno));
  return copy_across(quarantine, file, names);
}

}  // namespace

std::string format_record(const QuarantineRecord& r) {
  std::string text = std::string(version_key) +
                     ": 2\noriginal-path: " + escape_path(r.original_path) +
                     "\nsize: " + std::to_string(r.size) + "\nmode: " + octal_mode(r.mode & 07777);
  if (r.owner) text += "\nowner: " + std::to_string(*r.owner);
  if (r.group) text += "\ngroup: " + std::to_string(*r.group);
  text += "\nmodified: " + iso_time_ns(r.modified);
  if (r.accessed) text += "\naccessed: " + iso_time_ns(*r.accessed);
  text += "\nquarantined: " + iso_time(r.quarantined) + "\nsha256: " + r.sha256 +
          "\nsignature: " + escape_path(r.signature) + "\n" + std::string(path_key) + ": " +
          std::to_string(r.original_path.size()) + "\n" + r.original_path + "\n";
  return text;
}

std::variant<QuarantineRecord, std::string> parse_record(std::string_view text) {
  std::map<std::string, std::string, std::less<>> fields;
  QuarantineRecord r;
  r.version = 1;
  bool have_path = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) return std::string("the record is cut short");
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const auto colon = line.find(": ");
    if (colon == std::string_view::npos) return "a malformed line: " + escape_path(line);
    const std::string_view key = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 2);
    if (key == path_key) {
      // The path's bytes and a newline are all that follow; `length + 1` would wrap.
      std::size_t length = 0;
      if (!parse_number(value, length) || text.empty() || length != text.size() - 1 ||
          text.back() != '\n')
        return std::string("the path's length does not match the record");
      r.original_path = std::string(text.substr(0, length));
      have_path = true;
      break;
    }
    fields.emplace(key, value);
  }
  auto field = [&](std::string_view key) -> const std::string* {
    const auto it = fields.find(key);
    return it == fields.end() ? nullptr : &it->second;
  };
  if (const std::string* version = field(version_key)) {
    if (!parse_number(*version, r.version) || r.version < 2)
      return "an unknown record version " + escape_path(*version);
    if (r.version > 2) return "a record of a newer version (" + escape_path(*version) + ")";
    if (!have_path) return std::string("the record has no path-bytes");
  } else if (!have_path) {
    // The first version kept the path escaped, as the report shows it.
    const std::string* escaped = field("original-path");
    std::optional<std::string> path = escaped ? unescape(*escaped) : std::nullopt;
    if (!path) return std::string("the record has no readable original-path");
    r.original_path = std::move(*path);
  } else {
    return std::string("path-bytes in a record without a version");
  }
  if (r.original_path.empty()) return std::string("the record's original path is empty");
  // No file's path holds a NUL: the record is damaged, or made to reach the path cut there.
  if (r.original_path.find('\0') != std::string::npos)
    return std::string("the record's original path holds a NUL byte");
  const std::string* size = field("size");
  const std::string* mode = field("mode");
  const std::string* modified = field("modified");
  const std::string* quarantined = field("quarantined");
  const std::string* sha256 = field("sha256");
  const std::string* signature = field("signature");
  if (!size || !parse_number(*size, r.size) || r.size < 0) return std::string("no size");
  if (!mode || !parse_number(*mode, r.mode, 8) || r.mode > 07777) return std::string("no mode");
  const auto modified_at = modified ? parse_iso_time(*modified) : std::nullopt;
  const auto quarantined_at = quarantined ? parse_iso_time(*quarantined) : std::nullopt;
  if (!modified_at || !quarantined_at) return std::string("no times");
  r.modified = *modified_at;
  r.quarantined = quarantined_at->tv_sec;
  if (!sha256 || sha256->size() != 64) return std::string("no SHA-256");
  r.sha256 = *sha256;
  std::optional<std::string> name = signature ? unescape(*signature) : std::nullopt;
  if (!name) return std::string("no signature");
  r.signature = std::move(*name);
  if (r.version >= 2) {
    const std::string* owner = field("owner");
    const std::string* group = field("group");
    const std::string* accessed = field("accessed");
    uid_t uid = 0;
    gid_t gid = 0;
    if (!owner || !parse_number(*owner, uid) || !group || !parse_number(*group, gid))
      return std::string("no owner or group");
    r.owner = uid;
    r.group = gid;
    r.accessed = accessed ? parse_iso_time(*accessed) : std::nullopt;
    if (!r.accessed) return std::string("no access time");
  }
  return r;
}

std::string list_line(const QuarantineEntry& entry) {
  if (!entry.record) return entry.id + "\t-\t-\t-";
  const QuarantineRecord& r = *entry.record;
  return entry.id + "\t" + iso_time(r.quarantined) + "\t" + escape_path(r.original_path) + "\t" +
         escape_path(r.signature);
}

std::string quarantine_folder() {
  const std::string data = user_folder(UserFolderKind::data).path;
  return data.empty() ? data : data + "/quarantine";
}

std::variant<Quarantine, std::string> Quarantine::open(const std::string& folder, bool create) {
  if (create) {
    // Parents as needed, each private; an existing parent is left as it is.
    for (std::size_t slash = folder.find('/', 1); slash != std::string::npos;
         slash = folder.find('/', slash + 1))
      ::mkdir(folder.substr(0, slash).c_str(), 0700);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      return "cannot create the quarantine " + escape_path(folder) + ": " + errno_text(errno);
  }
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return "cannot open the quarantine " + escape_path(folder) + ": " + errno_text(errno);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || status.st_uid != ::geteuid())
    return "the quarantine " + escape_path(folder) + " does not belong to this user";
  if ((status.st_mode & 077) != 0)
    return "the quarantine " + escape_path(folder) + " is open to other users (mode " +
           octal_mode(status.st_mode & 07777) + "); make it 0700";
  Quarantine opened(folder, std::move(fd));
  // Every run holds a shared lock while it has the quarantine open; only a run that is alone
  // may take for left over what another run might still be writing.
  if (::flock(opened.fd_.get(), LOCK_EX | LOCK_NB) == 0) opened.tidy();
  ::flock(opened.fd_.get(), LOCK_SH);
  return opened;
}

// What a run that was killed can leave, and what becomes of it:
//   ID.partial                         a copy cut short: removed (the original stays whole);
//   ID.record-new beside ID.data       the move happened: the record is put in place;
//   ID.record-new alone                the move did not happen: removed;
//   ID.record without ID.data          a move not made, or a restore or delete cut short: removed;
//   ID.restoring-new                   a restore's note cut short (its copy is still empty):
//   removed; ID.restoring without ID.record     the note of a restore or delete that completed:
//   removed.
// A .data without any record is never removed: it may be the only copy of a file.
void Quarantine::tidy() {
  std::optional<std::set<std::string>> listed = names_in(fd_.get());
  if (!listed) return;
  std::set<std::string>& names = *listed;
  auto has = [&](const std::string& name) { return names.count(name) != 0; };
  bool changed = false;
  auto unlink = [&](const std::string& name) {
    changed = ::unlinkat(fd_.get(), name.c_str(), 0) == 0 || changed;
    names.erase(name);
  };
  for (const std::string& name : std::set<std::string>(names)) {
    if (name.ends_with(partial_suffix)) unlink(name);
  }
  for (const std::string& name : std::set<std::string>(names)) {
    if (!name.ends_with(record_new_suffix)) continue;
    const std::string stem = name.substr(0, name.size() - record_new_suffix.size());
    const std::string record = stem + std::string(record_suffix);
    if (has(stem + std::string(data_suffix)) && !has(record)) {
      if (::renameat2(fd_.get(), name.c_str(), fd_.get(), record.c_str(), RENAME_NOREPLACE) == 0) {
        changed = true;
        names.insert(record);
      }
    } else if (!has(stem + std::string(data_suffix))) {
      unlink(name);
    }
  }
  for (const std::string& name : std::set<std::string>(names)) {
    if (!name.ends_with(record_suffix)) continue;
    const std::string stem = name.substr(0, name.size() - record_suffix.size());
    if (!has(stem + std::string(data_suffix))) unlink(name);
  }
  for (const std::string& name : std::set<std::string>(names)) {
    if (name.ends_with(restoring_new_suffix)) unlink(name);
    if (!name.ends_with(restoring_suffix)) continue;
    const std::string stem = name.substr(0, name.size() - restoring_suffix.size());
    if (!has(stem + std::string(record_suffix))) unlink(name);
  }
  if (changed) ::fsync(fd_.get());
}

Outcome Quarantine::admit(const FoundFile& file, std::string_view signature, std::time_t now,
                          const std::function<void()>& before_move) {
  if (!file.folder) return {false, "its folder is not known (a link given as the path)"};
  if (!still_there(file)) return {false, "the file changed while it was checked"};
  const auto record = record_for(file, signature, now);
  if (const auto* problem = std::get_if<std::string>(&record)) return {false, *problem};
  const std::string record_text = format_record(std::get<QuarantineRecord>(record));
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const EntryNames names = entry_names(entry_stem(now, sequence_++, file.name));
    if (std::optional<Outcome> outcome = admit_as(fd_.get(), file, record_text, names, before_move))
      return *outcome;
  }
  return {false, "no free name in the quarantine"};
}

std::vector<QuarantineEntry> Quarantine::entries() const {
  std::vector<QuarantineEntry> list;
  const std::optional<std::set<std::string>> listed = names_in(fd_.get());
  if (!listed) return list;
  const std::set<std::string>& names = *listed;
  for (const std::string& name : names) {
    if (!name.ends_with(record_suffix) || name.front() == '.') continue;
    QuarantineEntry entry;
    entry.id = name.substr(0, name.size() - record_suffix.size());
    if (names.count(entry.id + std::string(data_suffix)) == 0) continue;
    auto read = read_record(fd_.get(), entry.id);
    if (auto* record = std::get_if<QuarantineRecord>(&read)) {
      entry.record = std::move(*record);
    } else {
      entry.problem = std::get<std::string>(read);
    }
    list.push_back(std::move(entry));
  }
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    const std::time_t ta = a.record ? a.record->quarantined : 0;
    const std::time_t tb = b.record ? b.record->quarantined : 0;
    return ta < tb;
  });
  return list;
}

Outcome Quarantine::restore(std::string_view given_id, const std::optional<std::string>& to,
                            uid_t user, const std::function<void()>& while_copying) {
  // Held to the end, so that no other run restores or deletes the entry meanwhile.
  auto holding = hold_entry(fd_.get(), given_id);
  if (auto* refused = std::get_if<HoldRefusal>(&holding)) {
    if (refused->id.empty())
      return {false, "no entry " + escape_path(given_id) + " in the quarantine"};
    return {false, refused->missing ? "entry " + escape_path(refused->id) + ": no such entry"
                                    : refused->text};
  }
  const HeldEntry& held = std::get<HeldEntry>(holding);
  const std::string& id = held.id;
  auto read = read_record_from(held.record.get());
  if (auto* problem = std::get_if<std::string>(&read))
    return {false, "entry " + escape_path(id) + ": " + *problem};
  const QuarantineRecord& record = std::get<QuarantineRecord>(read);
  if (record.owner && *record.owner != user && user != 0)
    return {false, "entry " + escape_path(id) + " was a file of user " +
                       std::to_string(*record.owner) + ": restoring it needs root"};

  const std::string data_name = id + std::string(data_suffix);
  UniqueFd data(::openat(fd_.get(), data_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (!data || ::fstat(data.get(), &status) != 0 || !S_ISREG(status.st_mode))
    return {false, "entry " + escape_path(id) + ": its file is missing"};
  Sha256 check;
  if (!read_all(data.get(), [&](std::string_view piece) {
        check.update(piece);
        return true;
      }))
    return {false, "entry " + escape_path(id) + ": cannot read it: " + errno_text(errno)};
  if (check.hex_digest() != record.sha256 || status.st_size != record.size)
    return {false, "entry " + escape_path(id) +
                       ": its SHA-256 does not match the record; nothing restored"};

  const std::string target = to ? *to : record.original_path;
  auto opened = open_folder_without_links(target);
  if (auto* problem = std::get_if<std::string>(&opened))
    return {false, "cannot restore to " + escape_path(target) + ": " + *problem};
  const UniqueFd& folder = std::get<PlaceInFolder>(opened).folder;
  const std::string& name = std::get<PlaceInFolder>(opened).name;
  remove_restore_leftover(fd_.get(), id);
  const Outcome exists{false, escape_path(target) +
                                  " exists: nothing is overwritten, and the entry stays in the "
                                  "quarantine (--to PATH restores it elsewhere)"};
  if (exists_at(folder.get(), name)) return exists;
  const std::string folder_path = absolute_folder_of(target);
  if (folder_path.empty())
    return {false, "cannot restore to " + escape_path(target) + ": " + errno_text(errno)};
  auto made = make_restore_copy(fd_.get(), id, folder.get(), folder_path);
  if (auto* problem = std::get_if<std::string>(&made)) {
    ::unlinkat(fd_.get(), (id + std::string(restoring_suffix)).c_str(), 0);
    return {false, "cannot restore to " + escape_path(target) + ": " + *problem};
  }
  const UniqueFd& out = std::get<MadeCopy>(made).fd;
  const RestoreCopy& copy = std::get<MadeCopy>(made).where;
  // The copy goes with a restore that does not end in place; its note with it.
  auto drop_copy = [&] {
    remove_created(folder.get(), copy.name, out.get());
    ::unlinkat(fd_.get(), (id + std::string(restoring_suffix)).c_str(), 0);
  };
  auto fail = [&](const std::string& why) {
    const int error = errno;
    drop_copy();
    return Outcome{
        false, "cannot restore to " + escape_path(target) + ": " + why + ": " + errno_text(error)};
  };
  Sha256 copied;
  bool wrote = true;
  bool hooked = false;
  if (!read_all(data.get(), [&](std::string_view piece) {
        copied.update(piece);
        wrote = write_all(out.get(), piece);
        if (wrote && while_copying && !hooked) {
          hooked = true;
          while_copying();
        }
        return wrote;
      }))
    return fail(wrote ? "cannot read the entry" : "cannot write");
  if (copied.hex_digest() != record.sha256) {
    errno = EIO;
    return fail("the entry changed while it was copied");
  }
  // Root gives the file back to its owner; anyone else keeps it as their own, as it was created.
  if (user == 0 && record.owner && ::fchown(out.get(), *record.owner, *record.group) != 0)
    return fail("cannot give it back to its owner");
  // Never setuid, setgid or sticky: this is known malware.
  if (::fchmod(out.get(), record.mode & 0777) != 0) return fail("cannot set its mode");
  const timespec times[2] = {record.accessed ? *record.accessed : timespec{0, UTIME_OMIT},
                             record.modified};
  if (::futimens(out.get(), times) != 0) return fail("cannot set its times");
  if (::fsync(out.get()) != 0) return fail("cannot sync");
  if (!move_into_place(folder.get(), copy.name, name)) {
    if (errno != EEXIST) return fail("cannot move it into place");
    // Another file took the name while the entry was copied: it stays, and so does the entry.
    drop_copy();
    return exists;
  }
  if (::fsync(folder.get()) != 0) return fail("cannot sync");

  // Only now that the restored file is on disk does the entry go; its record after its file, so
  // that a removal cut short leaves nothing that looks whole, and its note last.
  const std::string record_name = id + std::string(record_suffix);
  const std::string note_name = id + std::string(restoring_suffix);
  if (::unlinkat(fd_.get(), data_name.c_str(), 0) != 0 ||
      ::unlinkat(fd_.get(), record_name.c_str(), 0) != 0 ||
      ::unlinkat(fd_.get(), note_name.c_str(), 0) != 0 || ::fsync(fd_.get()) != 0)
    return {true, "restored " + escape_path(target) +
                      ", but the entry could not be removed: " + errno_text(errno)};
  return {true, "restored " + escape_path(target)};
}

Outcome Quarantine::remove(std::string_view given_id) {
  auto holding = hold_entry(fd_.get(), given_id);
  if (auto* refused = std::get_if<HoldRefusal>(&holding))
    return {false, refused->missing ? "no entry " + escape_path(given_id) + " in the quarantine"
                                    : refused->text};
  const std::string& id = std::get<HeldEntry>(holding).id;
  const std::string data = id + std::string(data_suffix);
  const std::string record = id + std::string(record_suffix);
  // What a restore cut short left outside goes with the entry.
  remove_restore_leftover(fd_.get(), id);
  if ((::unlinkat(fd_.get(), data.c_str(), 0) != 0 && errno != ENOENT) ||
      ::unlinkat(fd_.get(), record.c_str(), 0) != 0)
    return {false, "cannot delete entry " + escape_path(id) + ": " + errno_text(errno)};
  if (::fsync(fd_.get()) != 0)
    return {false, "deleted entry " + escape_path(id) +
                       ", but the quarantine could not be synced: " + errno_text(errno)};
  return {true, "deleted " + id};
}

namespace {

// The folder at `path` itself, every component opened without following a link, and open for
// reading so that it can be synced.
std::variant<UniqueFd, std::string> open_folder_itself(const std::string& path) {
  if (path.empty()) return std::string("an empty path");
  UniqueFd here(::open(path.front() == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!here) return escape_path(path) + ": " + errno_text(errno);
  std::string walked = path.front() == '/' ? "" : ".";
  for (std::size_t from = 0; from < path.size();) {
    const std::size_t end = std::min(path.find('/', from), path.size());
    const std::string part = path.substr(from, end - from);
    from = end + 1;
    if (part.empty() || part == ".") continue;
    walked += "/" + part;
    UniqueFd next(
        ::openat(here.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      const int error = errno;
      struct stat status {};
      if (::fstatat(here.get(), part.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(status.st_mode))
        return escape_path(walked) + " is a link; links are not followed on the way to a folder";
      return escape_path(walked) + ": " + errno_text(error);
    }
    here = std::move(next);
  }
  UniqueFd folder(::openat(here.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return escape_path(path) + ": " + errno_text(errno);
  return folder;
}

// The names a finding may take in the folder of --move: its own, then with .1, .2, ... after it.
constexpr unsigned move_names = 1000;

}  // namespace

std::variant<MoveFolder, std::string> MoveFolder::open(const std::string& folder) {
  std::string trimmed = folder;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  auto opened = open_folder_itself(trimmed);
  if (auto* problem = std::get_if<std::string>(&opened))
    return "cannot move findings into " + escape_path(folder) + ": " + *problem;
  UniqueFd fd = std::move(std::get<UniqueFd>(opened));
  if (::faccessat(fd.get(), ".", W_OK | X_OK, AT_EACCESS) != 0)
    return "cannot move findings into " + escape_path(folder) + ": " + errno_text(errno);
  return MoveFolder(std::move(trimmed), std::move(fd));
}

// The outcome's texts hold paths as they are: the report escapes what it shows.
Outcome MoveFolder::take(const FoundFile& file, std::string_view, std::time_t) {
  if (!file.folder) return {false, "its folder is not known (a link given as the path)"};
  if (!still_there(file)) return {false, "the file changed while it was checked"};
  const std::string prefix = folder_ == "/" ? "/" : folder_ + "/";
  for (unsigned n = 0; n < move_names; ++n) {
    const std::string name = n == 0 ? file.name : file.name + "." + std::to_string(n);
    const std::string path = prefix + name;
    if (exists_at(fd_.get(), name)) continue;
    if (::renameat2(file.folder->get(), file.name.c_str(), fd_.get(), name.c_str(),
                    RENAME_NOREPLACE) == 0) {
      // What arrived must be the file that was scanned: another one that took its name since
      // the look goes back, and the scanned one stays where it was.
      struct stat arrived {};
      if (::fstatat(fd_.get(), name.c_str(), &arrived, AT_SYMLINK_NOFOLLOW) != 0 ||
          arrived.st_dev != file.status.st_dev || arrived.st_ino != file.status.st_ino) {
        if (::renameat2(fd_.get(), name.c_str(), file.folder->get(), file.name.c_str(),
                        RENAME_NOREPLACE) == 0)
          return {false, "the file changed while it was checked"};
        return {false,
                "the file changed while it was checked, and what was moved in its place could "
                "not go back; it is " +
                    path};
      }
      if (::fchmod(file.fd.get(), 0600) != 0) {
        const int error = errno;
        if (::renameat2(fd_.get(), name.c_str(), file.folder->get(), file.name.c_str(),
                        RENAME_NOREPLACE) == 0)
          return {false, "cannot make it private in " + folder_ + ": " + errno_text(error)};
      }
      ::fsync(fd_.get());
      ::fsync(file.folder->get());
      return {true, path};
    }
    if (errno == EEXIST) continue;
    if (errno != EXDEV) return {false, "cannot move it: " + errno_text(errno)};
    // Another file system: copied under a hidden name and synced, put in place without
    // replacing anything, and only then removed from its own folder. A kill on the way leaves
    // the original whole, and at most the hidden copy beside it.
    const std::string hidden = "." + name + ".partial";
    UniqueFd out(::openat(fd_.get(), hidden.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out && errno == EEXIST) continue;
    if (!out) return {false, "cannot write to " + folder_ + ": " + errno_text(errno)};
    const auto drop = [&](std::string why) {
      remove_created(fd_.get(), hidden, out.get());
      return Outcome{false, std::move(why)};
    };
    if (auto problem = copy_content(file.fd.get(), out.get(), folder_))
      return drop(std::move(*problem));
    if (!still_there(file)) return drop("the file changed while it was copied");
    if (::renameat2(fd_.get(), hidden.c_str(), fd_.get(), name.c_str(), RENAME_NOREPLACE) != 0) {
      const int error = errno;
      remove_created(fd_.get(), hidden, out.get());
      if (error == EEXIST) continue;
      return {false, "cannot put the copy in place: " + errno_text(error)};
    }
    if (::fsync(fd_.get()) != 0) {
      const int error = errno;
      remove_created(fd_.get(), name, out.get());
      return {false, "cannot sync " + folder_ + ": " + errno_text(error)};
    }
    if (!still_there(file))
      return {false,
              "copied to " + path + ", but the original stays: it changed while it was copied"};
    if (::unlinkat(file.folder->get(), file.name.c_str(), 0) != 0)
      return {false, "copied to " + path + ", but the original stays: " + errno_text(errno)};
    ::fsync(file.folder->get());
    return {true, path};
  }
  return {false, "no free name in " + folder_};
}

Outcome erase_found(const FoundFile& file) {
  if (!file.folder) return {false, "its folder is not known (a link given as the path)"};
  if (!still_there(file)) return {false, "the file changed while it was checked"};
  if (::unlinkat(file.folder->get(), file.name.c_str(), 0) != 0) return {false, errno_text(errno)};
  return {true, {}};
}

}  // namespace vexatron
