// Whether this check may believe a running daemon's "OK": its configuration found, matched to
// it, known to be the one it runs with, and assessed (trust.hpp).
//
// The configuration is the first of the candidate files (--clamd-config, else ClamAV's own
// clamd.conf) whose LocalSocket is the daemon's socket, compared by device and inode, since one
// socket has several names (/var/run/clamav/clamd.ctl is /run/clamav/clamd.ctl on Debian).
// clamd reads that file once, when it starts: a file changed since then does not vouch, and
// neither does a file with a fault (no daemon runs with one). A daemon over TCP, or one no file
// can be matched to, does not vouch either. Nothing is ever sent to find out: every FOUND a
// probe caused would run the daemon's VirusEvent and land in its log.
//
// When the daemon started is learnt from the socket's peer (SO_PEERCRED) and /proc; when a
// service manager holds the socket for it (systemd's socket units), from the clamd processes
// whose command line names the same file. The file system and /proc are reached through
// ClamdTrustProbe, so the rules are tested on fixtures.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "scanner/clamd/address.hpp"
#include "scanner/clamd/config.hpp"
#include "scanner/clamd/trust.hpp"

namespace vexatron {

// What the check knows of one daemon.
struct ClamdTrust {
  bool vouches = false;  // its "OK" means examined to the end
  // Otherwise what is wrong and what to do, in English: "add \"AlertExceedsMax yes\" to
  // /etc/clamav/clamd.conf and restart clamd".
  std::string why_not;
  // The limits it runs with, when its file is known to be the one it read.
  std::optional<ClamdLimits> limits;
  std::string config_path;  // the file matched to it, or empty
  // That file as read, when it is known to be the one the daemon runs with (the verdict cache
  // reads its database folder and settings from it), and when the daemon started.
  std::optional<ClamdConfig> config;
  std::optional<std::int64_t> started_ns;
};

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct ClamdTrustProbe {
  std::function<std::variant<ClamdConfig, std::string>(const std::string& path)> read_config;
  // The device and inode of what `path` names (links followed), or nothing.
  std::function<std::optional<FileIdentity>(const std::string& path)> identify;
  // When the daemon listening at `socket` started, in nanoseconds since the epoch, taken late
  // rather than early; nothing when it cannot be told. `config` is the file matched to it.
  std::function<std::optional<std::int64_t>(const std::string& socket, const ClamdConfig& config)>
      started_ns;
};

// The same on the real system.
ClamdTrustProbe system_trust_probe();

// `explicit_configs`: the files named with --clamd-config; empty for ClamAV's own
// (clamd_conf_paths in address.hpp).
ClamdTrust trust_for_daemon(const ClamdAddress& daemon,
                            const std::vector<std::string>& explicit_configs,
                            const ClamdTrustProbe& probe);

// The configuration file a clamd command line names (-c FILE, -cFILE, --config-file=FILE,
// --config-file FILE), or clamd's own default when it names none.
std::string clamd_config_argument(const std::vector<std::string>& arguments);
inline constexpr std::string_view clamd_default_config = "/etc/clamav/clamd.conf";

}  // namespace vexatron
