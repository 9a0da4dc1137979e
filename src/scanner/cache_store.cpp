// The verdict cache's private folder and files: their checks, the lock, the read and the replace.
#include "scanner/cache_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "scanner/file_writes.hpp"
#include "scanner/verdict_cache.hpp"

namespace vexatron {

namespace {

constexpr const char* cache_name = "verdicts";
constexpr const char* new_cache_name = "verdicts.new";
constexpr const char* lock_name = "lock";

constexpr int file_read_flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
// How many times read() opens a cache file again that was replaced as it opened it.
constexpr int replaced_while_opened_tries = 100;
// Less than any cache file, header and checksum alone, can be.
constexpr std::size_t too_long_start_bytes = 16;

}  // namespace

// The first test that fails names the reason, so a foreign file that is also group-writable is
// reported as other_owner. Mode 0664 has the group write bit (0664 & 0022 = 0020) and is refused
// with detail 0664; 0644 passes. Link counts are tested for files only, since a folder's count can
// exceed 1 through its own entries.
Distrust distrust(const struct stat& status, uid_t user, bool folder) {
  if (S_ISLNK(status.st_mode)) return {Distrust::Why::symbolic_link, 0};
  if (folder ? !S_ISDIR(status.st_mode) : !S_ISREG(status.st_mode))
    return {Distrust::Why::wrong_kind, 0};
  if (status.st_uid != user) return {Distrust::Why::other_owner, status.st_uid};
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return {Distrust::Why::writable_by_others, status.st_mode & 07777u};
  if (!folder && status.st_nlink != 1) return {Distrust::Why::links, status.st_nlink};
  return {};
}

CacheRefusal CacheStore::refusal(const char* name, Distrust why, int error_number) const {
  return CacheRefusal{path_ + "/" + name, why, error_number};
}

std::variant<CacheStore, CacheRefusal> CacheStore::open(const std::string& folder, uid_t user) {
  std::string path = folder;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const auto slash = path.rfind('/');
  // The last component is split off because it gets stricter treatment than the parents. "/a/b//"
  // has become "/a/b" by now, giving "/a" and "b"; a name without a slash, an empty one and "/"
  // itself end here with EINVAL.
  if (slash == std::string::npos || slash + 1 == path.size()) return CacheRefusal{path, {}, EINVAL};
  const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = path.substr(slash + 1);

  // The parents: each missing one made private, as for any XDG base folder.
  for (std::size_t at = 1; at <= parent.size(); ++at) {
    // A prefix is tried at each slash and at the end: "/home/u/.cache" gives "/home", "/home/u"
    // and then the whole. EEXIST is the usual answer for those already there.
    if (at != parent.size() && parent[at] != '/') continue;
    const std::string prefix = parent.substr(0, at);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
      return CacheRefusal{prefix, {}, errno};
  }
  UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd) return CacheRefusal{parent, {}, errno};
  struct stat seen {};
  if (::fstatat(parent_fd.get(), name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return CacheRefusal{path, {}, errno};
    struct stat parent_status {};
    if (::fstat(parent_fd.get(), &parent_status) != 0) return CacheRefusal{parent, {}, errno};
    // Ownership of the parent matters only when the folder has to be made; an existing folder is
    // judged by its own status below.
    if (parent_status.st_uid != user)
      return CacheRefusal{parent, {Distrust::Why::other_owner, parent_status.st_uid}, 0};
    // EEXIST means that another process made the folder since the look above. That is no failure,
    // because whatever now bears the name is opened and judged next.
    if (::mkdirat(parent_fd.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
      return CacheRefusal{path, {}, errno};
  }
  auto fd = std::make_shared<UniqueFd>(
      ::openat(parent_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!*fd) {
    if (errno == ELOOP) return CacheRefusal{path, {Distrust::Why::symbolic_link, 0}, 0};
    if (errno == ENOTDIR) return CacheRefusal{path, {Distrust::Why::wrong_kind, 0}, 0};
    return CacheRefusal{path, {}, errno};
  }
  struct stat status {};
  // The status is taken from the descriptor, not the name, so the folder judged is the very one
  // that later calls work in.
  if (::fstat(fd->get(), &status) != 0) return CacheRefusal{path, {}, errno};
  if (const Distrust why = distrust(status, user, true); why.why != Distrust::Why::none)
    return CacheRefusal{path, why, 0};
  return CacheStore(path, std::move(fd), user);
}

std::variant<std::string, CacheRefusal> CacheStore::read() const {
  UniqueFd fd;
  struct stat status {};
  // A file with no links left was renamed over by another check's replace() after it was
  // opened here, which is no link planted by someone else: the file now in its place is opened
  // instead. Only a writer that replaces the cache again each time, every time, is refused.
  for (int attempt = 0;; ++attempt) {
    fd = UniqueFd(::openat(folder_->get(), cache_name, file_read_flags));
    if (!fd) {
      if (errno == ENOENT) return std::string();
      if (errno == ELOOP) return refusal(cache_name, {Distrust::Why::symbolic_link, 0}, 0);
      return refusal(cache_name, {}, errno);
    }
    if (::fstat(fd.get(), &status) != 0) return refusal(cache_name, {}, errno);
    if (status.st_nlink != 0 || attempt == replaced_while_opened_tries) break;
  }
  if (const Distrust why = distrust(status, user_, false); why.why != Distrust::Why::none)
    return refusal(cache_name, why, 0);
  // A file longer than any cache can be is no cache, and is not read into memory: its start
  // alone is handed on, which load() refuses as cut, so the check says once that the cache was
  // damaged and the next replace() writes it anew.
  const auto size = static_cast<std::uint64_t>(status.st_size);
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(size > max_file_bytes() ? too_long_start_bytes : size));
  std::size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t n =
        ::pread(fd.get(), bytes.data() + have, bytes.size() - have, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refusal(cache_name, {}, errno);
    if (n == 0) break;  // shorter than it was: what is there is checked like any other
    have += static_cast<std::size_t>(n);
  }
  bytes.resize(have);
  return bytes;
}

// The lock lasts as long as the returned descriptor, so callers must keep it in a variable until
// their work is done. The wait has no time limit. The lock file is left in place afterwards: if it
// were removed, two processes could hold locks on different files of the same name.
std::variant<UniqueFd, CacheRefusal> CacheStore::lock() const {
  UniqueFd fd(::openat(folder_->get(), lock_name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    if (errno == ELOOP) return refusal(lock_name, {Distrust::Why::symbolic_link, 0}, 0);
    return refusal(lock_name, {}, errno);
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return refusal(lock_name, {}, errno);
  if (const Distrust why = distrust(status, user_, false); why.why != Distrust::Why::none)
    return refusal(lock_name, why, 0);
  int locked = 0;
  do {
    locked = ::flock(fd.get(), LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) return refusal(lock_name, {}, errno);
  return fd;
}

std::optional<CacheRefusal> CacheStore::replace(
    const std::function<std::string(std::string_view)>& merge) const {
  auto locked = lock();
  if (auto* refused = std::get_if<CacheRefusal>(&locked)) return *refused;
  auto current = read();
  if (auto* refused = std::get_if<CacheRefusal>(&current)) return *refused;
  // merge runs with the lock held, so it must not call replace() or clear() on this folder: a
  // second open of the lock file would wait for the first forever.
  const std::string bytes = merge(std::get<std::string>(current));
  // Whatever a killed check left under the new name goes first: it is never opened, so a link
  // planted there is never written through.
  if (::unlinkat(folder_->get(), new_cache_name, 0) != 0 && errno != ENOENT)
    return refusal(new_cache_name, {}, errno);
  UniqueFd out(::openat(folder_->get(), new_cache_name,
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return refusal(new_cache_name, {}, errno);
  // The sync comes before the rename, or a crash could leave the cache's name on a file whose data
  // never reached the disk.
  if (!write_all(out.get(), bytes) || ::fsync(out.get()) != 0) {
    // Saved first, because the unlinkat below may overwrite errno.
    const int error = errno;
    ::unlinkat(folder_->get(), new_cache_name, 0);
    return refusal(new_cache_name, {}, error);
  }
  out = UniqueFd();
  if (::renameat(folder_->get(), new_cache_name, folder_->get(), cache_name) != 0) {
    const int error = errno;
    ::unlinkat(folder_->get(), new_cache_name, 0);
    return refusal(cache_name, {}, error);
  }
  ::fsync(folder_->get());
  return std::nullopt;
}

// Taking the lock keeps the removal from falling between another check's read and its rename,
// which would bring the old verdicts back. A cache file that is already gone counts as success.
std::optional<CacheRefusal> CacheStore::clear() const {
  auto locked = lock();
  if (auto* refused = std::get_if<CacheRefusal>(&locked)) return *refused;
  if (::unlinkat(folder_->get(), cache_name, 0) != 0 && errno != ENOENT)
    return refusal(cache_name, {}, errno);
  ::fsync(folder_->get());
  return std::nullopt;
}

}  // namespace vexatron
