// The verdict cache: what earlier checks found in each file, kept so that a file whose key
// (file_key.hpp) has not changed is not scanned again by the same check. It holds clean verdicts
// and findings, each under the identity of the check that gave it (an opaque digest from the
// engine of everything that can change a verdict), and a lookup sees only the current check's.
//
// This is the table and its file format; cache_store.hpp puts it on disk. The file is one
// whole: a header, the checks, the signature names and the entries sorted by file, closed by a
// checksum of all of it, so a file that was cut or damaged is recognised and never half used.
// Each entry remembers the last day a check used it, and each check the last write of the file
// that used it; the oldest go first when the cache is full.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "scanner/file_key.hpp"

namespace vexatron {

// The checksum that closes a cache file, of every byte before it.
std::uint64_t cache_checksum(std::string_view bytes);

using CheckId = std::string;

struct CachedVerdict {
  bool infected = false;
  std::string signature;      // infected: the name of the signature that matched
  bool program_head = false;  // the file's first bytes are a program's (ELF, MZ, #!)
  bool archive = false;       // the file's first bytes are an archive's
  friend bool operator==(const CachedVerdict&, const CachedVerdict&) = default;
};

// A file's ctime must be at least this much older than the check's start for its verdict to be
// kept: timestamps are coarser than the writes they stamp, and a file written just before or
// during the check may be written again within the same tick.
inline constexpr std::int64_t settle_ns = 2'000'000'000;

// Whether a verdict may be kept: the engine examined the file to its end, the file's key after
// the scan is the one it had before, and its ctime is settled (above) at the check's start.
bool may_remember(bool examined_to_end, const FileKey& before, const FileKey& after,
                  std::int64_t check_start_ns);

// The most a cache holds. The cache never writes more, and a file that claims more is refused
// whole before anything is made of its claims, so these bound what a cache file can cost.
struct CacheLimits {
  std::size_t max_entries = 10'000'000;  // 64 bytes each in the file and in memory
  std::size_t max_checks = 16;  // databases, /s and limits in use; the least recently used go
  // The signature names of the findings kept, and their bytes together: a finding whose name
  // would pass either is not kept, and is scanned again the next time.
  std::size_t max_names = 1'000'000;
  std::size_t max_name_bytes = 64 << 20;
};

// The longest file a cache within `limits` can be.
std::uint64_t max_file_bytes(const CacheLimits& limits = {});

class VerdictCache {
 public:
  // An empty cache for the check `check`, used on day `today` (days since 1970).
  VerdictCache(CheckId check, std::uint32_t today, CacheLimits limits = {});

  // Takes the contents of a cache file. Returns false, leaving the cache empty, when the bytes
  // are not a whole cache as merged() writes it (cut, damaged, or of another format).
  bool load(std::string_view bytes);

  // Thread-safe, like remember().
  std::optional<CachedVerdict> find(const FileKey& key) const;
  void remember(const FileKey& key, const CachedVerdict& verdict);

  // Whether there is anything to write: verdicts remembered, entries first used today, or a
  // check used less recently than another in the file, which its use makes the latest.
  bool changed() const;
  // Entries of every check, as loaded.
  std::size_t loaded_entries() const { return table_.records.size(); }

  // The file to write: `on_disk` (the cache file as it is now, which another check may have
  // replaced since load; empty or damaged counts as empty) with this check's new verdicts and
  // use merged in, bounded by the limits.
  std::string merged(std::string_view on_disk) const;

  // The file's parts, in memory as on disk.
  struct Record {
    std::uint64_t fsid = 0, device = 0, inode = 0;
    std::uint32_t check = 0;      // index in checks
    std::uint32_t signature = 0;  // 0: clean; else 1 + index in names
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0, ctime_ns = 0;
    std::uint32_t day = 0;  // last used
    std::uint32_t flags = 0;
  };
  struct Check {
    CheckId id;
    // Its last use, as a count that each write raises above every other check's: days are too
    // coarse to order checks used in turn, and a count needs no clock.
    std::uint32_t used = 0;
  };
  struct Table {
    std::vector<Check> checks;
    std::vector<std::string> names;
    std::vector<Record> records;  // sorted by file and check, one per pair
  };

 private:
  using Slot = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;  // fsid, device, inode

  CheckId check_;
  std::uint32_t today_;
  CacheLimits limits_;
  Table table_;
  std::uint32_t current_ = 0;  // this check's index in table_.checks, when has_current_
  bool has_current_ = false;
  bool current_behind_ = false;  // another check in the file was used after this one

  mutable std::mutex mutex_;
  std::map<Slot, std::pair<FileKey, CachedVerdict>> added_;  // this check's new verdicts
  mutable std::map<Slot, FileKey> used_today_;  // loaded entries of this check found on a new day
};

}  // namespace vexatron
