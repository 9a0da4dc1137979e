// Where a ClamAV daemon listens, as the user names it, and where the local one is by default.
//
// A daemon is a Unix socket (a path with a '/') or a TCP address (HOST:PORT, with an IPv6 host
// in brackets: [::1]:3310). A list separates its entries with commas. Anything else is refused
// with a message naming the entry, never guessed at.
//
// The default socket is the LocalSocket line of ClamAV's clamd.conf, then Debian's
// /run/clamav/clamd.ctl; it is taken only when a socket is there. The file system is reached
// through two small functions, so the rules are tested on fixtures.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vexatron {

struct ClamdAddress {
  enum class Kind { local, tcp };
  Kind kind = Kind::local;
  std::string path;  // local: the socket's path
  std::string host;  // tcp: a name or a numeric address, without brackets
  std::uint16_t port = 0;

  // As the user would write it: "/run/clamav/clamd.ctl", "127.0.0.1:3310", "[::1]:3310".
  std::string text() const;
  bool operator==(const ClamdAddress&) const = default;
};

std::optional<ClamdAddress> parse_clamd_address(std::string_view text);

// Parses "A,B,...": the addresses, or for a bad entry a message for the user naming it.
[[nodiscard]] std::variant<std::vector<ClamdAddress>, std::string> parse_clamd_list(
    std::string_view text);

// The socket a clamd.conf text names, as clamd reads it (its first LocalSocket line, see
// config.hpp), or nothing when it has none.
std::optional<std::string> clamd_conf_local_socket(std::string_view conf_text);

// The configuration files looked at, in order, and the socket taken when none names one.
inline constexpr std::string_view clamd_conf_paths[] = {"/etc/clamav/clamd.conf",
                                                        "/etc/clamd.d/scan.conf"};
inline constexpr std::string_view debian_clamd_socket = "/run/clamav/clamd.ctl";

struct ClamdDiscoveryFs {
  // The file's text, or nothing when it cannot be read.
  std::function<std::optional<std::string>(const std::string& path)> read_file;
  std::function<bool(const std::string& path)> is_socket;
};

// The local daemon's socket if one is there: the first configuration file that names a
// LocalSocket decides; Debian's socket path is tried when none does.
std::optional<ClamdAddress> discover_local_clamd(const ClamdDiscoveryFs& fs);

// The same on the real file system.
std::optional<ClamdAddress> discover_local_clamd();

}  // namespace vexatron
