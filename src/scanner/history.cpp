// The history of checks: its folder, each check's record, the pruning, the listing and the
// showing of one report; see history.hpp.
#include "scanner/history.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <set>

#include "scanner/escape.hpp"
#include "scanner/file_writes.hpp"
#include "scanner/json_report.hpp"
#include "scanner/user_folders.hpp"

namespace vexatron {

namespace {

using vexa::UniqueFd;

// Every name in the folder is built as ID plus one of these, and is taken apart again by length
// alone, so a suffix must be the same wherever names are made, listed and pruned.
constexpr std::string_view text_suffix = ".txt";
constexpr std::string_view json_suffix = ".json";
constexpr std::string_view check_suffix = ".check";
// Added after one of the other three, so "ID.check.partial" does not end in ".check". That is how
// names_of files an unfinished record under its other names instead of listing it as a check.
constexpr std::string_view partial_suffix = ".partial";
// parse_check compares the first line with this exactly. With a new value here, records already
// written would show up as problems in a listing, and prune would count them as the oldest.
constexpr std::string_view check_format = "vexatron-history 1";
// More than any record of targets and counts needs.
constexpr std::size_t check_limit_bytes = 1 << 20;

std::string errno_text(int error) {
  return std::strerror(error);
}

// The folder's flock, held while it lives.
class FolderLock {
 public:
  // Waits until the lock is granted: a signal that interrupts flock only starts the wait again.
  // Pass LOCK_EX to change the folder's names and LOCK_SH to read them.
  FolderLock(int fd, int operation) : fd_(fd) {
    while (::flock(fd_, operation) != 0 && errno == EINTR) {
    }
  }
  ~FolderLock() { ::flock(fd_, LOCK_UN); }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  // Borrowed, not owned: the descriptor must stay open until the destructor has run, so the lock
  // is declared after the descriptor's owner. In HistoryRecord::begin the owner is moved into the
  // new record while the lock is held, and the record keeps the descriptor open.
  int fd_;
};

// Makes each missing folder of `path` 0700, but only inside a folder `user` owns: a check run as
// root with another user's HOME must not leave root's folders in that user's home.
std::optional<std::string> make_folders(const std::string& path, uid_t user) {
  // Stops at each slash and at the end of the path, so "/a/b" is handled as "/a" and then "/a/b".
  // Starting at 1 skips the leading slash, which would otherwise give an empty prefix.
  for (std::size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string prefix = path.substr(0, at);
    struct stat status {};
    // lstat, so that a link counts as something that is there, even one that points nowhere. No
    // folder is made in its place; opening the path later decides what to do about it.
    if (::lstat(prefix.c_str(), &status) == 0) continue;
    if (errno != ENOENT) return "cannot look at " + escape_path(prefix) + ": " + errno_text(errno);
    const auto slash = prefix.rfind('/');
    const std::string parent = slash == 0 ? "/" : prefix.substr(0, slash);
    struct stat parent_status {};
    // stat here, not lstat: when the parent is reached through a link, the owner of the folder it
    // leads to is what counts.
    if (::stat(parent.c_str(), &parent_status) != 0)
      return "cannot look at " + escape_path(parent) + ": " + errno_text(errno);
    if (parent_status.st_uid != user)
      return escape_path(prefix) + " is not made: " + escape_path(parent) +
             " does not belong to this user";
    // EEXIST is no failure, since another check may have made the folder after the lstat above.
    // open_folder still examines the owner and mode of the last folder once it is open.
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
      return "cannot make " + escape_path(prefix) + ": " + errno_text(errno);
  }
  return std::nullopt;
}

// The history's folder, open, and trusted no further than the user's own settings: never
// through a link, the user's, and written by nobody else. Without `create`, a folder that is not
// there gives no descriptor.
std::variant<UniqueFd, std::string> open_folder(const std::string& folder, uid_t user,
                                                bool create) {
  if (create) {
    if (auto problem = make_folders(folder, user)) return *problem;
  }
  // O_NOFOLLOW applies to the last part of the path only; links in the folders above it are
  // followed.
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // An empty descriptor, not a message: list_history turns it into an empty listing and
    // show_history into "no check".
    if (errno == ENOENT && !create) return UniqueFd();
    // With O_DIRECTORY and O_NOFOLLOW together a link can fail with either error, and a plain file
    // gives ENOTDIR too. The lstat tells them apart, so that only a real link is called one.
    if (errno == ELOOP || errno == ENOTDIR) {
      struct stat status {};
      if (::lstat(folder.c_str(), &status) == 0 && S_ISLNK(status.st_mode))
        return "the history " + escape_path(folder) + " is a symbolic link";
    }
    return "cannot open the history " + escape_path(folder) + ": " + errno_text(errno);
  }
  struct stat status {};
  // Owner and mode are read from the open descriptor, not from the path, so the folder examined is
  // the very one used afterwards, whatever happens to the path meanwhile.
  if (::fstat(fd.get(), &status) != 0)
    return "cannot open the history " + escape_path(folder) + ": " + errno_text(errno);
  if (status.st_uid != user)
    return "the history " + escape_path(folder) + " does not belong to this user";
  // Only write bits matter: 0755 passes, while 0775 has the group's 020 set and is refused.
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return "the history " + escape_path(folder) + " is open to other users (mode " +
           octal_mode(status.st_mode & 07777) + "); make it 0700";
  return fd;
}

// Looks at the name itself, so a link that points nowhere still counts as there. Any failure of
// fstatat reads as "not there".
bool exists_at(int folder, const std::string& name) {
  struct stat status {};
  return ::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

// A new file of the record, held by an flock for as long as the check writes it.
std::variant<UniqueFd, int> create_partial(int folder, const std::string& name) {
  // O_EXCL makes the call fail when the name exists, so a record never writes into a file that
  // something else made.
  UniqueFd fd(::openat(folder, name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd) return errno;
  // LOCK_NB gives up at once instead of waiting. This lock is what prune tries on a partial file
  // to learn whether its check is still running; the kernel drops it when the process ends,
  // however it ends.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::unlinkat(folder, name.c_str(), 0);
    return error;
  }
  return fd;
}

// The ID's start: the check's start in UTC, then this process, so that two checks that start in
// the same second have IDs of their own.
std::string id_stem(std::time_t started) {
  // UTC, so a change of the local clock's offset cannot make stems repeat or run backwards. A
  // start of 0 in process 42 gives "19700101-000000-42".
  std::tm parts{};
  ::gmtime_r(&started, &parts);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &parts);
  return std::string(stamp) + "-" + std::to_string(::getpid());
}

// Looks at six names, finished and partial, so an ID is refused while even one file of it remains.
// The answer holds only as long as the folder's lock does, so the caller must keep that lock until
// it has created its files.
bool taken(int folder, const std::string& id) {
  for (std::string_view suffix : {text_suffix, json_suffix, check_suffix}) {
    const std::string name = id + std::string(suffix);
    if (exists_at(folder, name) || exists_at(folder, name + std::string(partial_suffix)))
      return true;
  }
  return false;
}

// The whole text must be the number: "12x", " 12", "+12" and an empty value fail, as does a value
// too large for the type or a minus sign for an unsigned one.
template <typename Number>
bool parse_number(std::string_view text, Number& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// What ID.check says: "key: value" lines under its first line, the targets last, one a line.
struct CheckRecord {
  long long started = 0;
  CheckEnd end;                      // its targets aside
  std::vector<std::string> targets;  // escaped
};

// The counterpart of parse_check: a key added here must be added there too, because an unknown key
// makes the whole record unreadable. Targets are escaped since each has to fit on one line.
std::string format_check(std::time_t started, const CheckEnd& end) {
  std::string text = std::string(check_format) + "\n";
  text += "started: " + std::to_string(static_cast<long long>(started)) + "\n";
  text += "status: " + std::to_string(end.status) + "\n";
  text += "files: " + std::to_string(end.files) + "\n";
  text += "found: " + std::to_string(end.found) + "\n";
  text += "not-checked: " + std::to_string(end.not_checked) + "\n";
  for (const std::string& target : end.targets) text += "target: " + escape_path(target) + "\n";
  return text;
}

std::variant<CheckRecord, std::string> parse_check(std::string_view text) {
  CheckRecord record;
  std::set<std::string> seen;
  bool first = true;
  while (!text.empty()) {
    const auto newline = text.find('\n');
    // Each line format_check writes ends in a newline, so a last line without one means that the
    // end of the file is missing.
    if (newline == std::string_view::npos) return std::string("the record is cut short");
    const std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline + 1);
    if (first) {
      if (line != check_format) return std::string("not a record of a check");
      first = false;
      continue;
    }
    // Splits at the first ": " only, so a target that contains ": " itself comes through whole.
    const auto colon = line.find(": ");
    if (colon == std::string_view::npos) return "a line without a value: " + escape_path(line);
    const std::string key(line.substr(0, colon));
    const std::string_view value = line.substr(colon + 2);
    if (key == "target") {
      record.targets.emplace_back(value);
      continue;
    }
    // Stays false for a key that none of the lines below knows, so unknown keys and bad numbers
    // end in the same message. When a key comes twice, the later value replaces the earlier.
    bool read = false;
    if (key == "started") read = parse_number(value, record.started);
    if (key == "status") read = parse_number(value, record.end.status);
    if (key == "files") read = parse_number(value, record.end.files);
    if (key == "found") read = parse_number(value, record.end.found);
    if (key == "not-checked") read = parse_number(value, record.end.not_checked);
    if (!read) return "a value that cannot be: " + escape_path(line);
    seen.insert(key);
  }
  if (first) return std::string("the record is empty");
  // Without this a missing count would pass for its default of 0. Targets are not required: a
  // record may have none.
  for (const char* key : {"started", "status", "files", "found", "not-checked"})
    if (!seen.contains(key)) return std::string("no ") + key + " in the record";
  return record;
}

// A regular file of the folder, opened for reading, never through a link.
std::variant<UniqueFd, int> open_in(int folder, const std::string& name) {
  // O_NONBLOCK keeps the open from waiting for a writer when the name turns out to be a FIFO. The
  // fstat below then refuses everything but a regular file, with EINVAL.
  UniqueFd fd(
      ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return errno;
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return errno;
  if (!S_ISREG(status.st_mode)) return EINVAL;
  return fd;
}

// The check's record, read and parsed; why not, when it cannot be.
std::variant<CheckRecord, std::string> read_check(int folder, const std::string& id) {
  auto opened = open_in(folder, id + std::string(check_suffix));
  if (auto* error = std::get_if<int>(&opened)) return errno_text(*error);
  const UniqueFd& fd = std::get<UniqueFd>(opened);
  std::string bytes;
  std::array<char, 4096> buffer{};
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_text(errno);
    if (n == 0) return parse_check(bytes);
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
    // Checked after each piece is added, so at most the limit of 1048576 bytes plus one buffer of
    // 4096 is ever held.
    if (bytes.size() > check_limit_bytes) return std::string("the record is too long");
  }
}

// The IDs of the checks the folder holds (those with an ID.check), and its other names.
struct FolderNames {
  std::vector<std::string> ids;
  std::vector<std::string> others;
};

std::variant<FolderNames, std::string> names_of(int folder, const std::string& path) {
  vexa::FolderListing listing = vexa::FolderListing::of_copy(folder);
  if (!listing) return "cannot read the history " + escape_path(path) + ": " + errno_text(errno);
  FolderNames names;
  // A null from next() means either the end or a failure, and only errno tells which. It is
  // therefore cleared before each call, here and at the end of the loop, so that an error left by
  // other code is not taken for a failed read.
  errno = 0;
  while (const char* entry = listing.next()) {
    const std::string_view name(entry);
    if (name == "." || name == "..") continue;
    // A file named just ".check" has no ID in front of the suffix and goes with the other names.
    if (name.ends_with(check_suffix) && name.size() > check_suffix.size()) {
      names.ids.emplace_back(name.substr(0, name.size() - check_suffix.size()));
    } else {
      names.others.emplace_back(name);
    }
    errno = 0;
  }
  if (errno != 0) return "cannot read the history " + escape_path(path) + ": " + errno_text(errno);
  return names;
}

// A missing file counts as 0 bytes, so a check that lacks one of its files can still be added up.
std::uint64_t size_at(int folder, const std::string& name) {
  struct stat status {};
  if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  return static_cast<std::uint64_t>(status.st_size);
}

// Removes a check: its ID.check first, so that it is never listed without its report.
void remove_check(int folder, const std::string& id) {
  for (std::string_view suffix : {check_suffix, text_suffix, json_suffix})
    ::unlinkat(folder, (id + std::string(suffix)).c_str(), 0);
}

// Under the folder's lock, held alone: what killed checks left (partial files no running check
// holds, a report renamed into place without its ID.check), then the oldest checks beyond
// `limits`. `newest` is always kept.
void prune(int folder, const std::string& path, const std::string& newest,
           const HistoryLimits& limits) {
  auto listed = names_of(folder, path);
  // Gives up silently: the new record is already in place by now, and failing to tidy must not
  // turn that into an error.
  if (std::holds_alternative<std::string>(listed)) return;
  const FolderNames& names = std::get<FolderNames>(listed);
  const std::set<std::string> ids(names.ids.begin(), names.ids.end());
  for (const std::string& name : names.others) {
    if (name.ends_with(partial_suffix)) {
      // Getting the lock proves that no running check holds the file, and only then is it removed.
      // A partial name that open_in refuses, such as a link, is left alone.
      auto opened = open_in(folder, name);
      if (auto* fd = std::get_if<UniqueFd>(&opened);
          fd && ::flock(fd->get(), LOCK_EX | LOCK_NB) == 0)
        ::unlinkat(folder, name.c_str(), 0);
      continue;
    }
    // A report without its ID.check would also be seen halfway through another check's renames,
    // but those happen under the folder's lock, which the caller holds here. What is found is
    // therefore a leftover.
    for (std::string_view suffix : {text_suffix, json_suffix}) {
      if (name.ends_with(suffix) && !ids.contains(name.substr(0, name.size() - suffix.size())))
        ::unlinkat(folder, name.c_str(), 0);
    }
  }
  struct Kept {
    long long started;
    std::string id;
  };
  std::vector<Kept> checks;
  for (const std::string& id : names.ids) {
    if (id == newest) continue;
    // One that cannot be read counts as the oldest.
    auto read = read_check(folder, id);
    const auto* record = std::get_if<CheckRecord>(&read);
    checks.push_back({record != nullptr ? record->started : 0, id});
  }
  // Newest first, so that the loop below keeps from the front and removes from the back. Equal
  // starts are ordered by ID, which makes the choice the same each time.
  std::sort(checks.begin(), checks.end(), [](const Kept& a, const Kept& b) {
    return a.started != b.started ? a.started > b.started : a.id > b.id;
  });
  const auto bytes_of = [&](const std::string& id) {
    std::uint64_t bytes = 0;
    for (std::string_view suffix : {check_suffix, text_suffix, json_suffix})
      bytes += size_at(folder, id + std::string(suffix));
    return bytes;
  };
  // The newest check is counted before the loop, whatever its size, and so cannot be pruned even
  // when it exceeds the byte limit by itself.
  std::size_t count = 1;
  std::uint64_t bytes = bytes_of(newest);
  bool full = false;
  for (const Kept& check : checks) {
    const std::uint64_t size = bytes_of(check.id);
    // Once one check does not fit, the older ones go too, even those that would. With a limit of
    // 100 bytes, a newest of 60 and a next of 50 make 110, so that one is removed and so is an
    // older one of 10. What stays is an unbroken run of the latest checks.
    full = full || count + 1 > limits.checks || bytes + size > limits.bytes;
    if (full) {
      remove_check(folder, check.id);
      continue;
    }
    ++count;
    bytes += size;
  }
}

// An ID as the user gives it: the listing's, or the name of one of its files.
std::optional<std::string> check_id(std::string_view id) {
  // Tries each suffix once, in this order, so "ID.txt", "ID.json" and "ID.check" all become "ID".
  for (std::string_view suffix : {text_suffix, json_suffix, check_suffix})
    if (id.ends_with(suffix)) id.remove_suffix(suffix.size());
  // The ID becomes part of a name given to openat: a slash could lead out of the folder, and a NUL
  // would cut the name short at c_str().
  if (id.empty() || id.front() == '.' || id.find('/') != std::string_view::npos ||
      id.find('\0') != std::string_view::npos)
    return std::nullopt;
  return std::string(id);
}

}  // namespace

// Empty stays empty instead of becoming "/history", which would be a folder at the root.
std::string history_folder() {
  const std::string state = user_folder(UserFolderKind::state).path;
  return state.empty() ? state : state + "/history";
}

std::variant<std::unique_ptr<HistoryRecord>, std::string> HistoryRecord::begin(
    const std::string& folder, uid_t user, std::time_t started, HistoryLimits limits) {
  auto opened = open_folder(folder, user, true);
  if (auto* problem = std::get_if<std::string>(&opened)) return std::move(*problem);
  UniqueFd folder_fd = std::move(std::get<UniqueFd>(opened));
  // Held from the search for a free ID until both files exist, so that two checks starting
  // together cannot settle on the same one.
  const FolderLock lock(folder_fd.get(), LOCK_EX);
  const std::string stem = id_stem(started);
  std::string id = stem;
  // The plain stem is tried first, then the stem with "-2", "-3" and so on.
  for (unsigned n = 2; taken(folder_fd.get(), id); ++n) id = stem + "-" + std::to_string(n);
  std::array<Partial, 2> partials;
  const std::array<std::string_view, 2> suffixes = {text_suffix, json_suffix};
  for (std::size_t i = 0; i < partials.size(); ++i) {
    partials[i].name = id + std::string(suffixes[i]) + std::string(partial_suffix);
    auto made = create_partial(folder_fd.get(), partials[i].name);
    if (auto* error = std::get_if<int>(&made)) {
      // The text file was made in the first round and no HistoryRecord exists yet to remove it, so
      // it is removed here. A failure in the first round leaves nothing to undo.
      if (i == 1) ::unlinkat(folder_fd.get(), partials[0].name.c_str(), 0);
      return "cannot write in the history " + escape_path(folder) + ": " + errno_text(*error);
    }
    partials[i].fd = std::move(std::get<UniqueFd>(made));
  }
  return std::unique_ptr<HistoryRecord>(new HistoryRecord(folder, std::move(folder_fd), id, started,
                                                          limits, std::move(partials[0]),
                                                          std::move(partials[1])));
}

// Members are initialised in the order the class declares them, so text_ and json_ must stay
// declared before the outputs, which take their descriptors from them.
HistoryRecord::HistoryRecord(std::string folder, UniqueFd folder_fd, std::string id,
                             std::time_t started, HistoryLimits limits, Partial text, Partial json)
    : folder_(std::move(folder)),
      folder_fd_(std::move(folder_fd)),
      id_(std::move(id)),
      started_(started),
      limits_(limits),
      text_(std::move(text)),
      json_(std::move(json)),
      text_output_(text_.fd.get(), vexa::FdOutput::Waits::unbounded),
      json_output_(json_.fd.get(), vexa::FdOutput::Waits::unbounded) {}

// Covers a check that ends without keep. After a keep that failed the files are already gone, and
// removing them again does nothing.
HistoryRecord::~HistoryRecord() {
  if (!kept_) remove_partials();
}

void HistoryRecord::remove_partials() {
  for (const Partial* partial : {&text_, &json_})
    ::unlinkat(folder_fd_.get(), partial->name.c_str(), 0);
}

std::string HistoryRecord::text_path() const {
  return folder_ + "/" + id_ + std::string(text_suffix);
}

// Works in three stages: write ID.check.partial and sync all three files, rename them under the
// folder's lock, then prune. A failure before the last rename undoes what was done; a call after a
// success does nothing.
std::optional<std::string> HistoryRecord::keep(const CheckEnd& end) {
  if (kept_) return std::nullopt;
  const int folder = folder_fd_.get();
  // The error is passed in as a value because the unlinks in remove_partials may change errno
  // before the message is made.
  const auto fail = [&](const std::string& name, int error) {
    remove_partials();
    return "cannot write " + escape_path(folder_ + "/" + name) + ": " + errno_text(error);
  };
  // The check's record, beside its report until all three are renamed.
  Partial check;
  check.name = id_ + std::string(check_suffix) + std::string(partial_suffix);
  auto made = create_partial(folder, check.name);
  if (auto* error = std::get_if<int>(&made)) return fail(check.name, *error);
  check.fd = std::move(std::get<UniqueFd>(made));
  const auto remove_check_partial = [&] { ::unlinkat(folder, check.name.c_str(), 0); };
  if (!write_all(check.fd.get(), format_check(started_, end))) {
    const int error = errno;
    remove_check_partial();
    return fail(check.name, error);
  }
  // The order is that of the renames: ID.check must stay last, since its presence is what makes a
  // check listed. It has no output to ask for errors, as write_all has already reported on it.
  const std::array<std::pair<const Partial*, const vexa::FdOutput*>, 3> files = {
      {{&text_, &text_output_}, {&json_, &json_output_}, {&check, nullptr}}};
  for (const auto& [partial, output] : files) {
    // An earlier write error is taken first, and fsync runs only when there was none. All three
    // files are synced before the first rename, so a finished name never stands for data that is
    // not yet on the disk.
    const int error = output != nullptr && output->error() != 0 ? output->error()
                      : ::fsync(partial->fd.get()) != 0         ? errno
                                                                : 0;
    if (error != 0) {
      remove_check_partial();
      return fail(partial->name.substr(0, partial->name.size() - partial_suffix.size()), error);
    }
  }
  // Taken only now, after the slow syncs, so that other checks and listings wait no longer than
  // the renames and the pruning take.
  const FolderLock lock(folder, LOCK_EX);
  std::vector<std::string> placed;
  for (const auto& [partial, output] : files) {
    const std::string name = partial->name.substr(0, partial->name.size() - partial_suffix.size());
    // RENAME_NOREPLACE makes an existing name an error instead of overwriting it. On failure the
    // files already renamed are removed under their final names and the rest under their partial
    // ones.
    if (::renameat2(folder, partial->name.c_str(), folder, name.c_str(), RENAME_NOREPLACE) != 0) {
      const int error = errno;
      for (const std::string& done : placed) ::unlinkat(folder, done.c_str(), 0);
      remove_check_partial();
      return fail(name, error);
    }
    placed.push_back(name);
  }
  // From here on the destructor leaves the files alone. The fsync of the folder that follows is
  // for the new names themselves, which syncing the files does not cover.
  kept_ = true;
  ::fsync(folder);
  // Needs the exclusive lock taken above, and runs after the renames so that the new check counts
  // towards the limits.
  prune(folder, folder_, id_, limits_);
  return std::nullopt;
}

std::variant<HistoryListing, std::string> list_history(const std::string& folder, uid_t user) {
  auto opened = open_folder(folder, user, false);
  if (auto* problem = std::get_if<std::string>(&opened)) return std::move(*problem);
  const UniqueFd& fd = std::get<UniqueFd>(opened);
  HistoryListing listing;
  // Must come before the lock, as there is no descriptor to lock when the folder does not exist.
  if (!fd) return listing;
  const FolderLock lock(fd.get(), LOCK_SH);
  auto listed = names_of(fd.get(), folder);
  if (auto* problem = std::get_if<std::string>(&listed)) return std::move(*problem);
  std::vector<std::pair<CheckRecord, std::string>> checks;
  for (const std::string& id : std::get<FolderNames>(listed).ids) {
    auto read = read_check(fd.get(), id);
    if (auto* problem = std::get_if<std::string>(&read)) {
      // One bad record does not stop the listing: it gets a problem line and the others are still
      // shown.
      listing.problems.push_back(escape_path(id) + ": " + *problem);
      continue;
    }
    checks.emplace_back(std::move(std::get<CheckRecord>(read)), id);
  }
  // Oldest first, the reverse of the order prune uses, with equal starts again parted by ID.
  std::sort(checks.begin(), checks.end(), [](const auto& a, const auto& b) {
    return a.first.started != b.first.started ? a.first.started < b.first.started
                                              : a.second < b.second;
  });
  for (const auto& [record, id] : checks) {
    std::string targets;
    // Targets were escaped when the record was written and are joined as they stand; escaping them
    // again would change them. The ID below comes from a file name and is escaped here.
    for (const std::string& t : record.targets) targets += (targets.empty() ? "" : " ") + t;
    listing.lines.push_back(
        escape_path(id) + "\t" + format_timestamp(static_cast<std::time_t>(record.started)) + "\t" +
        targets + "\t" + std::to_string(record.end.status) + "\t" +
        std::to_string(record.end.files) + "\t" + std::to_string(record.end.found) + "\t" +
        std::to_string(record.end.not_checked));
  }
  return listing;
}

std::optional<std::string> show_history(const std::string& folder, uid_t user,
                                        std::string_view given, Output& out) {
  const std::string no_such = "no check " + escape_path(given) + " in the history";
  const std::optional<std::string> id = check_id(given);
  if (!id) return no_such;
  auto opened = open_folder(folder, user, false);
  if (auto* problem = std::get_if<std::string>(&opened)) return std::move(*problem);
  const UniqueFd& fd = std::get<UniqueFd>(opened);
  if (!fd) return no_such;
  // Declared outside the block so that the open report outlives the lock. If a later check prunes
  // this one meanwhile, the descriptor still reads the removed file to its end.
  UniqueFd report;
  {
    // Only while the report is opened: a slow reader of it must not hold up a check's end.
    const FolderLock lock(fd.get(), LOCK_SH);
    // ID.check decides whether the check exists, as in the listing; a report without one is
    // treated as no check.
    if (!exists_at(fd.get(), *id + std::string(check_suffix))) return no_such;
    auto read = open_in(fd.get(), *id + std::string(text_suffix));
    if (auto* error = std::get_if<int>(&read))
      return "cannot read " + escape_path(folder + "/" + *id + std::string(text_suffix)) + ": " +
             errno_text(*error);
    report = std::move(std::get<UniqueFd>(read));
  }
  // Handed on a line at a time, so that a character is never cut between two writes.
  std::string pending;
  std::array<char, 65536> buffer{};
  while (true) {
    const ssize_t n = ::read(report.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return "cannot read " + escape_path(folder + "/" + *id + std::string(text_suffix)) + ": " +
             errno_text(errno);
    if (n == 0) break;
    pending.append(buffer.data(), static_cast<std::size_t>(n));
    // Writes up to the last newline and keeps the rest: "ab\ncd" sends "ab\n" and holds "cd" for
    // the next read. A line longer than the buffer gathers in pending until its newline arrives.
    const auto newline = pending.rfind('\n');
    if (newline == std::string::npos) continue;
    out.write(std::string_view(pending).substr(0, newline + 1));
    pending.erase(0, newline + 1);
  }
  // The rest of a report that does not end in a newline.
  if (!pending.empty()) out.write(pending);
  return std::nullopt;
}

std::string HistoryTexts::kept(std::string_view path) const {
  return (english_ ? "Report saved: " : "Отчёт сохранён: ") + escape_path(path);
}

// The reason is added as it is, because the messages from begin and keep already have their paths
// escaped; kept gets a raw path and escapes it itself.
std::string HistoryTexts::not_kept(std::string_view why) const {
  return (english_ ? "no record of this check is kept: "
                   : "запись об этой проверке не сохранена: ") +
         std::string(why);
}

}  // namespace vexatron
