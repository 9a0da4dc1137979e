// FileChannel on POSIX files, and the field rules of FieldReader.
//
// How the channel model meets Linux:
//
//   channel model                      | here
//   -----------------------------------+--------------------------------------------------------
//   file name                          | the first 255 bytes, up to a NUL byte if there is one;
//                                      | "/" separates directories, a bare name is relative to
//                                      | the current directory
//   letters a-z and A-Z are one name   | the last part of a name is looked up in its directory
//                                      | without regard to ASCII letter case; an exact spelling
//                                      | wins, otherwise the lowest in byte order; a new file is
//                                      | created in the letters given
//   path not found (76)                | the directory of the name does not exist (ENOENT or
//                                      | ENOTDIR on the directory itself)
//   read-only file (75)                | a regular file with no write permission bit at all
//                                      | (permissions & 0222 == 0); checked before acting, because
//                                      | root would otherwise write or delete it
//   directory of that name (75)        | anything but a regular file: refused by an input open
//                                      | (fstat on what was opened) and before an output open
//   hidden file                        | a name beginning with "."; never matched by a delete
//   ordinary file                      | FileKind::regular after following symbolic links
//   create or cut a file for output    | write a hidden temporary file beside it (create_new, so
//                                      | no link is followed), fsync, then rename it over the name
//                                      | at commit; a replaced file keeps its permission bits
//   "every file of the directory"      | a delete name ending in "/"
//   wildcards * and ?                  | the last part of a delete name only, fnmatch style,
//                                      | ASCII case-insensitive; dots have no special meaning
//   file system refusals               | errno through error_from_errno; EINTR is retried by the
//                                      | FileOperations
//   device errors remembered           | no counterpart: Linux never asks the user about a device
//   "ordinary attributes" of a new file| mode 0666 less the umask (create_new)
//   handle not inherited by the scanner| every OpenKind is close-on-exec
//
// An input open is read_existing, so that a FIFO or a terminal of that name cannot hang the
// program in open(); fstat then refuses it before anything is read.
#include "system/file_channel.hpp"

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <new>
#include <optional>
#include <random>
#include <stdexcept>
#include <utility>

#include "base/error_number.hpp"

namespace vexa {

namespace {

constexpr int blank = 0x20;
constexpr int tab = 0x09;
constexpr int quote = 0x22;
constexpr int comma = 0x2C;
constexpr int cr = 0x0D;
constexpr int lf = 0x0A;
constexpr unsigned char ctrl_z = FieldReader::ctrl_z;
constexpr int temporary_name_attempts = 100;
// Of the name's last part, so that the temporary name stays within the 255 bytes a name may have.
constexpr std::size_t temporary_stem_bytes = 200;

constexpr FieldReader::StopBytes stop_bytes(std::initializer_list<unsigned char> bytes) {
  FieldReader::StopBytes table{};
  for (unsigned char byte : bytes) table[byte] = true;
  return table;
}

// The bytes that end a run of field bytes: the field's own ends, and Ctrl-Z, which ends the file.
constexpr FieldReader::StopBytes unquoted_stop = stop_bytes({comma, cr, lf, ctrl_z});
constexpr FieldReader::StopBytes quoted_stop = stop_bytes({quote, ctrl_z});

// Blocks read from an open file; counts the bytes as they arrive.
class FileBlocks final : public BlockSource {
 public:
  FileBlocks(FileOperations& system, int fd, std::uint64_t& byte_count)
      : system_(system), fd_(fd), byte_count_(byte_count) {}

  // Loops over short reads, so that fewer bytes than asked for really means the end of the data.
  std::size_t read_block(std::span<char> block) override {
    std::size_t got = 0;
    while (got < block.size()) {
      const long n = system_.read(fd_, block.subspan(got));
      if (n < 0) raise(error_from_errno(static_cast<int>(-n)));
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    byte_count_ += got;
    return got;
  }

 private:
  FileOperations& system_;
  int fd_ = -1;
  std::uint64_t& byte_count_;
};

constexpr char fold_case(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return fold_case(x) == fold_case(y);
         });
}

// * stands for any run of bytes, ? for any one byte; letters match in either case.
bool pattern_matches(std::string_view pattern, std::string_view name) {
  std::size_t p = 0;
  std::size_t n = 0;
  std::size_t star = std::string_view::npos;
  std::size_t resume_at = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume_at = n;
    } else if (p < pattern.size() &&
               (pattern[p] == '?' || fold_case(pattern[p]) == fold_case(name[n]))) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume_at;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// The part of a name that is used: the first 255 bytes, and of those the ones before a NUL (the
// file system could not see past it anyway).
std::string usable_name(std::string_view name) {
  name = name.substr(0, FileChannel::name_capacity);
  name = name.substr(0, name.find('\0'));
  return std::string(name);
}

// A name split at its last "/": the directory to list, the prefix that reaches it from here (the
// directory as it was spelled, with its "/"), and the last part.
struct SplitName {
  std::string directory;
  std::string prefix;
  std::string last;
};

SplitName split_name(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  if (slash == std::string::npos) return {".", "", name};
  return {slash == 0 ? std::string("/") : name.substr(0, slash), name.substr(0, slash + 1),
          name.substr(slash + 1)};
}

[[noreturn]] void raise_directory_error(int errno_value) {
  raise(errno_value == ENOENT || errno_value == ENOTDIR ? ErrorNumber::path_not_found
                                                        : error_from_errno(errno_value));
}

[[noreturn]] void raise_errno(long negated_errno) {
  raise(error_from_errno(static_cast<int>(-negated_errno)));
}

bool read_only(const FileStatus& status) {
  return status.kind == FileKind::regular &&
         (status.permissions & FileStatus::anyone_may_write) == 0;
}

}  // namespace

// ---- FieldReader ----

void FieldReader::start(BlockSource& source) {
  valid_ = 0;
  index_ = 0;
  end_of_data_ = false;
  refill(source);
}

void FieldReader::refill(BlockSource& source) {
  const std::size_t got = std::min(source.read_block(block_), block_size);
  valid_ = got;
  index_ = 0;
  if (got < block_size) end_of_data_ = true;
}

int FieldReader::peek_next_block(BlockSource& source) {
  if (end_of_data_) return end_of_file;
  refill(source);
  return index_ == valid_ ? end_of_file : peek(source);
}

// The byte at the read index belongs to the field; it and the bytes behind it in the block up to
// the next stop byte are taken in one go, as far as the field has room.
void FieldReader::take_run(std::string& field, const StopBytes& stops) {
  const std::size_t end = std::min(valid_, index_ + (field_capacity - field.size()));
  std::size_t stop = index_ + 1;
  while (stop < end && !stops[static_cast<unsigned char>(block_[stop])]) ++stop;
  field.append(block_.data() + index_, stop - index_);
  index_ = stop;
}

// A line end is CR LF*, or LF followed by one CR or LF and then LF*.
void FieldReader::skip_line_end(BlockSource& source, int first) {
  take();
  if (first == lf) {
    const int next = peek(source);
    if (next == cr || next == lf) take();
  }
  while (peek(source) == lf) take();
}

void FieldReader::read_separator_after_quote(BlockSource& source) {
  int next = peek(source);
  while (next == blank || next == tab) {
    take();
    next = peek(source);
  }
  if (next == comma) {
    take();
  } else if (next == cr || next == lf) {
    skip_line_end(source, next);
  }
  // Anything else stays unread and begins the next field.
}

void FieldReader::read_quoted(BlockSource& source, std::string& field) {
  for (;;) {
    const int next = peek(source);
    if (next == end_of_file) raise(ErrorNumber::input_past_end);
    if (next == quote) {
      take();
      read_separator_after_quote(source);
      return;
    }
    take_run(field, quoted_stop);
    if (field.size() == field_capacity) return;
  }
}

// A last field with no separator behind it is incomplete, so the end of the file fails even when
// bytes have been taken.
void FieldReader::read_unquoted(BlockSource& source, std::string& field) {
  for (;;) {
    const int next = peek(source);
    if (next == end_of_file) raise(ErrorNumber::input_past_end);
    // Ctrl-Z has already been turned into the end of the file, so a stop byte here is a comma or
    // the start of a line end.
    if (unquoted_stop[static_cast<std::size_t>(next)]) {
      if (next == comma) {
        take();
      } else {
        skip_line_end(source, next);
      }
      return;
    }
    take_run(field, unquoted_stop);
    if (field.size() == field_capacity) return;
  }
}

std::string FieldReader::read_field(BlockSource& source) {
  std::string field;
  try {
    int next = peek(source);
    while (next == blank) {
      take();
      next = peek(source);
    }
    if (next == end_of_file) raise(ErrorNumber::input_past_end);
    if (next == quote) {
      take();
      read_quoted(source, field);
    } else {
      read_unquoted(source, field);
    }
  } catch (const std::bad_alloc&) {
    raise(ErrorNumber::out_of_string_space);
  }
  return field;
}

// ---- FileChannel ----

FileChannel::FileChannel(FileOperations& system, std::optional<FileTrust> trust)
    : system_(system), trust_(std::move(trust)) {
  // Temporary names start at a random place, so two programs in one directory rarely meet; a
  // meeting only costs another try, as every temporary file is made by a create_new open.
  try {
    temporary_serial_ = std::random_device{}();
  } catch (...) {
    temporary_serial_ = 0;
  }
}

FileChannel::~FileChannel() {
  close_all();
}

std::string FileChannel::prepare_open(std::string_view name, int channel) {
  std::string usable = usable_name(name);
  if (usable.empty()) raise(ErrorNumber::empty_file_name);
  if (std::any_of(channels_.begin(), channels_.end(),
                  [channel](const Channel& record) { return record.number == channel; })) {
    raise(ErrorNumber::channel_already_open);
  }
  // Room for the record is made now, so that adding it after the file is open cannot fail.
  try {
    channels_.reserve(channels_.size() + 1);
  } catch (const std::bad_alloc&) {
    raise(ErrorNumber::out_of_string_space);
  } catch (const std::length_error&) {
    raise(ErrorNumber::out_of_string_space);
  }
  return usable;
}

// The path that a name reaches with letter case disregarded in the last part. A name that exists
// as spelled is taken as it is; one that matches nothing is returned unchanged, so that an output
// creates it in the letters given.
std::string FileChannel::resolve(const std::string& name) {
  FileStatus status;
  if (system_.lstat(name, status) == 0) return name;
  const SplitName split = split_name(name);
  if (split.last.empty()) return name;
  std::vector<std::string> names;
  if (const int listed = system_.list_directory(split.directory, names); listed < 0) {
    if (listed == -ENOENT || listed == -ENOTDIR) raise(ErrorNumber::path_not_found);
    return name;  // unlisted: the open itself tells what the file system thinks of the name
  }
  std::optional<std::string> found;
  for (const std::string& candidate : names) {
    if (same_name(candidate, split.last) && (!found || candidate < *found)) found = candidate;
  }
  return found ? split.prefix + *found : name;
}

void FileChannel::open_for_input(std::string_view name, int channel) {
  const std::string path = resolve(prepare_open(name, channel));
  const int fd = system_.open(path, OpenKind::read_existing);
  if (fd < 0) raise_errno(fd);
  Channel record;
  record.number = channel;
  record.fd = fd;
  try {
    FileStatus status;
    if (const int got = system_.fstat(fd, status); got < 0) raise_errno(got);
    // A FIFO, a terminal or a directory would block the read or has no text to give.
    if (status.kind != FileKind::regular) {
      raise(ErrorNumber::access_denied, FailureDetail::not_regular_file);
    }
    if (trust_) {
      const FailureDetail why = distrust(*trust_, status.owner, status.group, status.permissions);
      if (why != FailureDetail::none) raise(ErrorNumber::access_denied, why);
    }
    FileBlocks blocks(system_, record.fd, record.byte_count);
    record.reader.start(blocks);
  } catch (...) {
    system_.close(record.fd);
    throw;
  }
  channels_.push_back(std::move(record));
}

void FileChannel::open_for_replace(std::string_view name, int channel) {
  const std::string target = resolve(prepare_open(name, channel));
  // stat follows a link only to judge what it points at; the rename replaces the link itself.
  FileStatus status;
  const int found = system_.stat(target, status);
  if (found < 0 && found != -ENOENT) {
    if (found == -ENOTDIR) raise(ErrorNumber::path_not_found);
    raise_errno(found);
  }
  std::optional<FileStatus> existing;
  if (found == 0) {
    // A rename succeeds over a file without write permission, so the read-only rule is checked
    // here, before anything is made.
    if (status.kind != FileKind::regular) {
      raise(ErrorNumber::access_denied, FailureDetail::not_regular_file);
    }
    if (read_only(status)) raise(ErrorNumber::access_denied, FailureDetail::read_only_file);
    existing = status;
  }
  open_output(target, channel, true, existing);
}

void FileChannel::open_for_create(std::string_view name, int channel) {
  const std::string target = resolve(prepare_open(name, channel));
  FileStatus status;
  const int found = system_.lstat(target, status);
  if (found == 0) raise(ErrorNumber::access_denied, FailureDetail::name_taken);
  if (found != -ENOENT) {
    if (found == -ENOTDIR) raise(ErrorNumber::path_not_found);
    raise_errno(found);
  }
  open_output(target, channel, false, std::nullopt);
}

void FileChannel::open_output(const std::string& target, int channel, bool replace,
                              const std::optional<FileStatus>& existing) {
  const SplitName split = split_name(target);
  std::string temporary;
  int fd = -EEXIST;
  for (int attempt = 0; attempt < temporary_name_attempts && fd == -EEXIST; ++attempt) {
    // Hidden, so that no name lookup or delete pattern of the channels ever meets it.
    temporary = split.prefix + "." + split.last.substr(0, temporary_stem_bytes) + "." +
                std::to_string(temporary_serial_++) + ".tmp";
    fd = system_.open(temporary, OpenKind::create_new);
  }
  if (fd == -ENOENT || fd == -ENOTDIR) raise(ErrorNumber::path_not_found);
  if (fd < 0) raise_errno(fd);
  if (existing) {
    // The new file takes the old one's place with its owner, group and permissions, as far as
    // this process may give them; a failure here leaves the defaults, never a failed store.
    FileStatus made;
    if (system_.fstat(fd, made) == 0 &&
        (made.owner != existing->owner || made.group != existing->group)) {
      system_.fchown(fd, existing->owner, existing->group);
    }
    system_.fchmod(fd, existing->permissions & FileStatus::permission_bits);
  }
  Channel record;
  record.number = channel;
  record.fd = fd;
  record.mode = Mode::output;
  record.temporary = std::move(temporary);
  record.target = target;
  record.replace = replace;
  channels_.push_back(std::move(record));
}

FileChannel::Channel& FileChannel::find(int channel, Mode mode) {
  const auto it =
      std::find_if(channels_.begin(), channels_.end(),
                   [channel](const Channel& record) { return record.number == channel; });
  if (it == channels_.end()) raise(ErrorNumber::channel_not_open);
  if (it->mode != mode) raise(ErrorNumber::wrong_mode);
  return *it;
}

std::string FileChannel::read_field(int channel) {
  Channel& record = find(channel, Mode::input);
  FileBlocks blocks(system_, record.fd, record.byte_count);
  return record.reader.read_field(blocks);
}

void FileChannel::write_all(Channel& record, std::string_view bytes) {
  if (bytes.empty()) return;
  const long written = system_.write(record.fd, bytes);
  if (written < 0) raise_errno(written);
  record.byte_count += static_cast<std::uint64_t>(written);
  if (static_cast<std::size_t>(written) < bytes.size()) raise(ErrorNumber::disk_full);
}

void FileChannel::write_line(int channel, std::string_view text) {
  Channel& record = find(channel, Mode::output);
  write_all(record, text);
  write_all(record, "\r\n");
}

void FileChannel::commit(int channel) {
  Channel& record = find(channel, Mode::output);
  if (record.fd >= 0) {
    // A full disk or a quota often shows only here, when the data must reach the disk.
    if (const int synced = system_.fsync(record.fd); synced < 0) raise_errno(synced);
    const int closed = system_.close(record.fd);
    record.fd = -1;
    if (closed < 0) raise_errno(closed);
  }
  const int moved = record.replace ? system_.rename(record.temporary, record.target)
                                   : system_.rename_no_replace(record.temporary, record.target);
  const std::string target = record.target;
  // Done either way: a refused rename (an immutable file, another user's file in a sticky
  // directory) means the name cannot be replaced, so the temporary file goes at once and the
  // channel is closed, as a refused delete left nothing open.
  if (moved < 0) discard(record);
  channels_.erase(std::find_if(channels_.begin(), channels_.end(),
                               [channel](const Channel& r) { return r.number == channel; }));
  if (moved == -EEXIST) raise(ErrorNumber::access_denied, FailureDetail::name_taken);
  if (moved < 0) raise_errno(moved);
  sync_directory_of(target);
}

// Makes the rename itself durable. It has happened already and the new content is in place, so a
// failure here is not reported: that would tell the user the store failed when it did not.
void FileChannel::sync_directory_of(const std::string& path) noexcept {
  system_.sync_directory(split_name(path).directory);
}

void FileChannel::discard(Channel& record) noexcept {
  // A refused close drops the record all the same; retrying close on Linux could close a
  // descriptor that another open has been given meanwhile.
  if (record.fd >= 0) system_.close(record.fd);
  record.fd = -1;
  // An output that was not committed leaves the name as it was and no temporary file behind.
  if (record.mode == Mode::output && !record.temporary.empty()) system_.unlink(record.temporary);
}

void FileChannel::close_all() noexcept {
  for (Channel& record : channels_) discard(record);
  channels_.clear();
}

void FileChannel::delete_file(std::string_view name) {
  const std::string usable = usable_name(name);
  if (usable.empty()) raise(ErrorNumber::invalid_request);
  const SplitName split = split_name(usable);
  const std::string pattern = split.last.empty() ? std::string("*") : split.last;

  // Every match is found before the first deletion, so that deleting cannot disturb the listing.
  std::vector<std::string> names;
  if (const int listed = system_.list_directory(split.directory, names); listed < 0) {
    raise_directory_error(-listed);
  }
  std::vector<std::pair<std::string, std::uint32_t>> matches;
  for (const std::string& candidate : names) {
    if (candidate.front() == '.' || !pattern_matches(pattern, candidate)) continue;
    FileStatus status;
    if (system_.stat(split.prefix + candidate, status) != 0 || status.kind != FileKind::regular) {
      continue;
    }
    matches.emplace_back(candidate, status.permissions);
  }
  if (matches.empty()) raise(ErrorNumber::file_not_found);

  for (const auto& [file, permissions] : matches) {
    if ((permissions & FileStatus::anyone_may_write) == 0) raise(ErrorNumber::access_denied);
    // A file that has gone meanwhile is as good as deleted.
    const int removed = system_.unlink(split.prefix + file);
    if (removed < 0 && removed != -ENOENT) raise_errno(removed);
  }
}

}  // namespace vexa
