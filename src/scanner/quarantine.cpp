#include "scanner/quarantine.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "scanner/escape.hpp"
#include "scanner/sha256.hpp"

namespace vexatron {

namespace {

std::string errno_text(int error) {
  return std::strerror(error);
}

bool under(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

std::string iso_time(std::time_t t) {
  std::tm parts{};
  ::gmtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

bool still_there(const FoundFile& file) {
  struct stat now {};
  return file.folder &&
         ::fstatat(file.folder->get(), file.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(now.st_mode) && now.st_dev == file.status.st_dev &&
         now.st_ino == file.status.st_ino;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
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

}  // namespace

Guard guard_for(std::string_view path, uid_t owner, uid_t user, bool archive) {
  static constexpr std::array<std::string_view, 5> system = {"/usr", "/bin", "/sbin", "/boot",
                                                             "/etc"};
  for (std::string_view folder : system)
    if (under(path, folder)) return Guard::system_file;
  if (path.starts_with("/lib")) {
    // /lib, /lib32, /lib64, /libx32 and the like
    const auto slash = path.find('/', 1);
    const std::string_view top = path.substr(1, slash == std::string_view::npos ? 0 : slash - 1);
    if (top.starts_with("lib") && slash != std::string_view::npos) return Guard::system_file;
  }
  if (owner != user) return Guard::not_owner;
  if (archive) return Guard::archive;
  return Guard::none;
}

std::string format_record(const QuarantineRecord& r) {
  char mode[16];
  std::snprintf(mode, sizeof mode, "%04o", r.mode & 07777);
  return "original-path: " + r.original_path + "\nsize: " + std::to_string(r.size) +
         "\nmode: " + mode + "\nmodified: " + iso_time(r.modified) +
         "\nquarantined: " + iso_time(r.quarantined) + "\nsha256: " + r.sha256 +
         "\nsignature: " + escape_path(r.signature) + "\n";
}

std::string default_quarantine_folder(const char* xdg_data_home, const char* home) {
  std::string base;
  if (xdg_data_home != nullptr && xdg_data_home[0] == '/') {
    base = xdg_data_home;
  } else {
    base = std::string(home != nullptr ? home : "") + "/.local/share";
  }
  return base + "/vexatron/quarantine";
}

std::variant<Quarantine, std::string> Quarantine::open(const std::string& folder) {
  // Parents as needed, each private; an existing parent is left as it is.
  for (std::size_t slash = folder.find('/', 1); slash != std::string::npos;
       slash = folder.find('/', slash + 1))
    ::mkdir(folder.substr(0, slash).c_str(), 0700);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return "cannot create the quarantine " + escape_path(folder) + ": " + errno_text(errno);
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return "cannot open the quarantine " + escape_path(folder) + ": " + errno_text(errno);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || status.st_uid != ::geteuid())
    return "the quarantine " + escape_path(folder) + " does not belong to this user";
  if ((status.st_mode & 077) != 0)
    return "the quarantine " + escape_path(folder) + " is open to other users (mode " +
           std::to_string(status.st_mode & 0777) + "); make it 0700";
  return Quarantine(folder, std::move(fd));
}

Outcome Quarantine::admit(const FoundFile& file, std::string_view signature, std::time_t now) {
  if (!file.folder) return {false, "its folder is not known (a link given as the path)"};
  if (!still_there(file)) return {false, "the file changed while it was checked"};

  QuarantineRecord record;
  record.original_path = escape_path(file.path);
  record.size = static_cast<long long>(file.status.st_size);
  record.mode = file.status.st_mode;
  record.modified = file.status.st_mtime;
  record.quarantined = now;
  record.signature = std::string(signature);
  Sha256 hash;
  std::array<char, 65536> buffer{};
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(file.fd.get(), buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {false, "cannot read it: " + errno_text(errno)};
    if (n == 0) break;
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    at += n;
  }
  record.sha256 = hash.hex_digest();

  // The record's name is taken first, with O_EXCL: it reserves the entry's name as well.
  std::string stem;
  UniqueFd record_fd;
  for (int attempt = 0; attempt < 1000 && !record_fd; ++attempt) {
    stem = entry_stem(now, sequence_++, file.name);
    record_fd = UniqueFd(::openat(fd_.get(), (stem + ".record").c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!record_fd && errno != EEXIST)
      return {false, "cannot write to the quarantine: " + errno_text(errno)};
  }
  if (!record_fd) return {false, "no free name in the quarantine"};
  const std::string entry = stem + ".data";
  auto give_up = [&](const std::string& why) {
    ::unlinkat(fd_.get(), (stem + ".record").c_str(), 0);
    return Outcome{false, why};
  };
  if (!write_all(record_fd.get(), format_record(record)) || ::fsync(record_fd.get()) != 0)
    return give_up("cannot write the quarantine record: " + errno_text(errno));

  if (::renameat2(file.folder->get(), file.name.c_str(), fd_.get(), entry.c_str(),
                  RENAME_NOREPLACE) == 0) {
    ::fchmod(file.fd.get(), 0600);
    ::fsync(fd_.get());
    return {true, entry};
  }
  if (errno != EXDEV) return give_up("cannot move it: " + errno_text(errno));

  // Another file system: copy, sync, and only then remove the original.
  UniqueFd copy(::openat(fd_.get(), entry.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!copy) return give_up("cannot write to the quarantine: " + errno_text(errno));
  auto drop_copy = [&](const std::string& why) {
    ::unlinkat(fd_.get(), entry.c_str(), 0);
    return give_up(why);
  };
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(file.fd.get(), buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return drop_copy("cannot read it: " + errno_text(errno));
    if (n == 0) break;
    if (!write_all(copy.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n))))
      return drop_copy("cannot write to the quarantine: " + errno_text(errno));
    at += n;
  }
  if (::fsync(copy.get()) != 0 || ::fsync(fd_.get()) != 0)
    return drop_copy("cannot sync the quarantine: " + errno_text(errno));
  if (!still_there(file)) return drop_copy("the file changed while it was copied");
  if (::unlinkat(file.folder->get(), file.name.c_str(), 0) != 0)
    return {false, "copied to the quarantine as " + entry +
                       ", but the original stays: " + errno_text(errno)};
  return {true, entry};
}

Outcome erase_found(const FoundFile& file) {
  if (!file.folder) return {false, "its folder is not known (a link given as the path)"};
  if (!still_there(file)) return {false, "the file changed while it was checked"};
  if (::unlinkat(file.folder->get(), file.name.c_str(), 0) != 0) return {false, errno_text(errno)};
  return {true, {}};
}

}  // namespace vexatron
