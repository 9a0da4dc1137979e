// Parsing daemon addresses and finding the local daemon's socket.
#include "scanner/clamd/address.hpp"

#include <sys/stat.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include "scanner/clamd/config.hpp"

namespace vexatron {
namespace {

// The result is a view into the caller's text. Text of nothing but blanks gives an empty view,
// which parse_clamd_list reports as an empty entry.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

std::optional<std::uint16_t> parse_port(std::string_view digits) {
  // Five digits hold at most 99999, so the value cannot overflow and the range check below settles
  // the rest: 65536 is refused, while 00080 passes as 80.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops without an error at the first character it cannot use, so 33a yields 33; only
  // the comparison of end refuses it.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string ClamdAddress::text() const {
  if (kind == Kind::local) return path;
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::optional<ClamdAddress> parse_clamd_address(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // A path is anything with a slash: "/run/clamav/clamd.ctl", "./clamd.sock".
  if (text.find('/') != std::string_view::npos) {
    // A socket path ends at its first NUL when connecting, so one inside the text would name a
    // different file.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    ClamdAddress a;
    a.kind = ClamdAddress::Kind::local;
    a.path = std::string(text);
    return a;
  }
  std::string_view host;
  std::string_view port;
  if (text.front() == '[') {
    const auto close = text.find(']');
    // The bracket must be followed by a colon, and the length test keeps the index in range when
    // the bracket ends the text. In [::1]:3310 it closes at 4, so the host is the 3 characters
    // from 1 and the port starts at 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // The last colon is taken, so an extra one stays in the host, where the check below finds it:
    // ::1:3310 splits into ::1 and 3310 and is refused.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // An unbracketed IPv6 address would be ambiguous about where its port starts.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  for (const char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == ':' || c == '_' || c == '%';
    if (!ok) return std::nullopt;
  }
  const auto number = parse_port(port);
  if (!number) return std::nullopt;
  ClamdAddress a;
  a.kind = ClamdAddress::Kind::tcp;
  a.host = std::string(host);
  a.port = *number;
  return a;
}

std::variant<std::vector<ClamdAddress>, std::string> parse_clamd_list(std::string_view text) {
  std::vector<ClamdAddress> list;
  std::size_t start = 0;
  for (;;) {
    // Empty text still makes one pass with an empty entry and fails, so a list that is returned
    // holds at least one address. A trailing comma fails the same way.
    const auto comma = text.find(',', start);
    const auto entry =
        trim(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    const auto address = parse_clamd_address(entry);
    if (!address) {
      if (entry.empty()) return std::string("empty entry in the clamd list");
      return "not a socket path or HOST:PORT: " + std::string(entry);
    }
    list.push_back(*address);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return list;
}

std::optional<std::string> clamd_conf_local_socket(std::string_view conf_text) {
  const ClamdConfig config = ClamdConfig::parse(conf_text);
  const auto socket = config.value("LocalSocket");
  if (!socket) return std::nullopt;
  return std::string(*socket);
}

std::optional<ClamdAddress> discover_local_clamd(const ClamdDiscoveryFs& fs) {
  std::optional<std::string> socket;
  for (const auto conf : clamd_conf_paths) {
    if (const auto text = fs.read_file(std::string(conf))) {
      socket = clamd_conf_local_socket(*text);
      if (socket) break;
    }
  }
  if (!socket) socket = std::string(debian_clamd_socket);
  // A configured socket that is not there ends the search with nothing: Debian's path is not tried
  // in its place.
  if (!fs.is_socket(*socket)) return std::nullopt;
  ClamdAddress a;
  a.kind = ClamdAddress::Kind::local;
  a.path = *socket;
  return a;
}

std::optional<ClamdAddress> discover_local_clamd() {
  ClamdDiscoveryFs fs;
  fs.read_file = [](const std::string& path) -> std::optional<std::string> {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  };
  fs.is_socket = [](const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a socket counts; a path that cannot be examined
    // counts as no socket.
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  };
  return discover_local_clamd(fs);
}

}  // namespace vexatron
