// The check identity (check_identity.hpp) of a check through one local daemon: what the verdict
// cache files that daemon's verdicts under, so that a verdict kept from it stands in for a scan
// only while the daemon would still say the same.
//
// A daemon scans with what it loaded, not with what is on disk now, so the identity is made
// only when the two are known to agree: its configuration is the one it started with and
// vouches for its "OK" (daemon_trust.hpp), and every file of its database folder was there
// before it started or long enough for its SelfCheck to have loaded it (a file dropped into the
// folder is loaded only then, or on a RELOAD). The identity is then its VERSION reply, the
// folder's files as the in-process identity sees them, and every setting of its configuration
// that can change a verdict. Anything missing gives no identity, and says why.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "scanner/clamd/daemon_trust.hpp"
#include "scanner/database_info.hpp"

namespace vexatron {

struct ClamdCacheFacts {
  std::string version_reply;           // the daemon's VERSION line, whole; empty when it gave none
  std::string scanner_file;            // this program's file, as program_file_identity() gives it
  ClamdTrust trust;                    // with the configuration and the daemon's start
  DatabaseInfo database;               // its DatabaseDirectory, as read now
  std::int64_t folder_changed_ns = 0;  // the folder's own last change (a file taken out)
  std::int64_t now_ns = 0;
};

struct ClamdCacheIdentity {
  std::string digest;
  bool operator==(const ClamdCacheIdentity&) const = default;
};

// The identity, or why there is none, in English and not escaped ("clamd at ...: " is for the
// caller).
[[nodiscard]] std::variant<ClamdCacheIdentity, std::string> clamd_cache_identity(
    const ClamdCacheFacts& facts);

// The settings of `config` that can change a verdict, every line of each in the file's order:
// the limits, the formats, the alerts, the heuristics, bytecode, PUA, phishing, the structured
// data detection, the signature choice and the certificate check, with their older names.
std::vector<std::pair<std::string, std::string>> clamd_verdict_settings(const ClamdConfig& config);

// Its DatabaseDirectory, or clamd's own default.
std::string clamd_database_folder(const ClamdConfig& config);
inline constexpr std::string_view clamd_default_database = "/var/lib/clamav";
// clamd's SelfCheck interval where its file sets none, in seconds.
inline constexpr std::uint64_t clamd_default_self_check_s = 600;

// The running program's file by device, inode, size and times: a rebuild reads the daemon's
// replies by other rules.
std::string program_file_identity();

}  // namespace vexatron
