// What a signature folder holds, read without loading an engine: for each signature file its
// name, its version, build time and signature count from the header of a ClamAV database
// (.cvd, .cld, .cud, read with libclamav's cl_cvdhead), or its signature count alone for a plain
// signature file (.hdb, .ndb, ...), and for every file the identity the file system gives it
// (device, inode, size, change and modification times). Reading costs one open and a 512-byte
// read per file, so it can be done before every check: the engine line names the database
// from it, the age warning is decided from it, and a verdict cache can tell from the
// identities whether the signatures changed since an earlier check.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "scanner/options.hpp"

namespace vexatron {

struct DatabaseFile {
  std::string name;  // the file's name in the folder
  // A ClamAV database with a header: version, build time and signatures come from it.
  bool has_header = false;
  unsigned version = 0;
  std::time_t build_time = 0;  // seconds since the epoch; 0 when the header gives none
  std::uint64_t signatures = 0;
  // The header names a newer version of this file beside it (daily.cvd beside a newer
  // daily.cld): libclamav loads the newer one only.
  bool superseded = false;

  // Identity, from fstat on the file that was read.
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t size = 0;
  timespec modified{};
  timespec changed{};
};

struct DatabaseInfo {
  std::string path;                 // the folder, or the single file, as given
  bool single_file = false;         // the path names one signature file, not a folder
  std::vector<DatabaseFile> files;  // in name order; only the files libclamav would load
};

struct DatabaseError {
  std::string message;  // names the path and what went wrong
};

// Whether libclamav loads a file of this name from a signature folder (by its extension).
bool is_signature_file(std::string_view name);
// `end` is lower case.
bool ends_with_ignoring_case(std::string_view name, std::string_view end);

// The file with the newest build time among those with a header, if any.
const DatabaseFile* newest_file(const DatabaseInfo& info);

// Whether the newest build time is more than `stale_after_s` before `now`. A folder without
// any header has no build time and is never stale.
constexpr std::time_t stale_after_s = 7 * 24 * 60 * 60;
bool is_stale(const DatabaseInfo& info, std::time_t now);

// Whole days from the newest build time to `now` (0 when there is none).
long age_days(const DatabaseInfo& info, std::time_t now);

// "2026-12-20", in UTC.
std::string format_build_date(std::time_t when);

// For the engine line: "database 27480 of 2026-12-20 (daily.cld 27480 of 2026-12-20: 2073000
// signatures; main.cvd 62 of 2021-09-16: 6647427 signatures)", or for a folder without a
// header "database: folder of signature files /x (local.hdb: 3 signatures)"; in Russian
// "база: папка файлов сигнатур /x (local.hdb: 3 сигнатуры)".
std::string describe_database(const DatabaseInfo& info, Language language = Language::english);

}  // namespace vexatron
