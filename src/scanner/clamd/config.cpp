// Reading clamd.conf as clamd 1.4 does: its line reader, its value rules, its first-line-wins.
#include "scanner/clamd/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/descriptors.hpp"

namespace vexatron {
namespace {

// clamd reads its file with fgets into 512 bytes: a longer line goes on as the next one.
constexpr std::size_t line_bytes_max = 511;
// No configuration is anywhere near this; a file that is must not fill the memory.
constexpr std::size_t file_bytes_max = 4 << 20;

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only A to Z are folded, by `lower`, so the result does not depend on the locale.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// An empty string is not a number here, so a size of just "K" is refused once its unit is removed.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The digits as strtoul with base 0 reads them (a leading 0 means octal), saturating; nothing
// when it stops before their end, as at an 8 or a 9 after a leading 0.
std::optional<std::uint64_t> whole_number(std::string_view digits) {
  // A lone "0" stays decimal; "010" is octal and gives 8.
  const unsigned base = digits.size() > 1 && digits.front() == '0' ? 8 : 10;
  std::uint64_t value = 0;
  for (const char c : digits) {
    const auto digit = static_cast<unsigned>(c - '0');
    if (digit >= base) return std::nullopt;
    // The limit is tested before multiplying, since the product could wrap. Once at UINT64_MAX the
    // value stays there, but the loop runs on so that a bad octal digit further along is still
    // refused.
    value = value > (UINT64_MAX - digit) / base ? UINT64_MAX : value * base + digit;
  }
  return value;
}

std::string line_fault(std::string_view what, int line) {
  return std::string(what) + " at line " + std::to_string(line);
}

}  // namespace

// Stops at the first fault and records it in `fault_`; the settings read before that line stay in
// the result.
ClamdConfig ClamdConfig::parse(std::string_view text) {
  ClamdConfig config;
  std::size_t at = 0;
  int line = 0;
  while (at < text.size()) {
    const auto newline = text.find('\n', at);
    // The length takes in the newline, which the size test below relies on. The rest of an
    // overlong line counts as a line of its own, so later line numbers run ahead of an editor's.
    std::size_t length = (newline == std::string_view::npos ? text.size() : newline + 1) - at;
    if (length > line_bytes_max) length = line_bytes_max;
    std::string_view buffer = text.substr(at, length);
    at += length;
    ++line;
    // Its string functions stop at a NUL byte.
    buffer = buffer.substr(0, buffer.find('\0'));
    // Blanks in front go, but never the last character.
    while (buffer.size() > 1 && is_blank(buffer.front())) buffer.remove_prefix(1);
    // The newline counts towards the two bytes: "\n" and "A\n" are both skipped, and so is a final
    // "ab" with no newline.
    if (buffer.size() <= 2 || buffer.front() == '#') continue;
    if (buffer.starts_with("Example")) {
      config.fault_ = line_fault("the sample file's \"Example\" line", line);
      break;
    }
    const auto blank = buffer.find_first_of(" \t");
    if (blank == std::string_view::npos) {
      config.fault_ = line_fault("a setting without a value", line);
      break;
    }
    const std::string_view name = buffer.substr(0, blank);
    std::string_view value = buffer.substr(blank + 1);
    while (value.size() > 1 && is_blank(value.front())) value.remove_prefix(1);
    while (!value.empty() && (is_blank(value.back()) || value.back() == '\n'))
      value.remove_suffix(1);
    // For "Name  \n" the loops above leave "\n" and then nothing, so blanks alone do not count as
    // a value.
    if (value.empty()) {
      config.fault_ = line_fault("a setting without a value", line);
      break;
    }
    if (value.front() == '"') {
      value.remove_prefix(1);
      // The search is for the last quote, so quotes inside are kept and whatever follows the last
      // one is dropped: `"a "b" c" x` gives `a "b" c`.
      const auto close = value.rfind('"');
      if (close == std::string_view::npos) {
        config.fault_ = line_fault("a quote without its end", line);
        break;
      }
      value = value.substr(0, close);
      if (value.empty()) {
        config.fault_ = line_fault("an empty quoted value", line);
        break;
      }
    }
    // Repeated names are all kept, in file order: `value` answers with the first and `values` with
    // every one. The strings are copied because the views point into the caller's text.
    config.settings_.push_back({std::string(name), std::string(value), line});
  }
  return config;
}

// The view borrows from `settings_`, so it must not be used after this config is gone. Names are
// matched with their case.
std::optional<std::string_view> ClamdConfig::value(std::string_view name) const& {
  for (const ClamdSetting& s : settings_)
    if (s.name == name) return std::string_view(s.value);
  return std::nullopt;
}

std::vector<std::string_view> ClamdConfig::values(std::string_view name) const& {
  std::vector<std::string_view> all;
  for (const ClamdSetting& s : settings_)
    if (s.name == name) all.emplace_back(s.value);
  return all;
}

// An absent setting gives `otherwise`; one that is present but is none of the six words gives
// nothing, so a caller can tell the two apart.
std::optional<bool> ClamdConfig::flag(std::string_view name, bool otherwise) const {
  const auto v = value(name);
  if (!v) return otherwise;
  for (const std::string_view yes : {"yes", "true", "1"})
    if (equals_ignoring_case(*v, yes)) return true;
  for (const std::string_view no : {"no", "false", "0"})
    if (equals_ignoring_case(*v, no)) return false;
  return std::nullopt;
}

std::optional<std::uint64_t> ClamdConfig::size(std::string_view name,
                                               std::uint64_t otherwise) const {
  const auto v = value(name);
  if (!v) return otherwise;
  std::string_view digits = *v;
  std::uint64_t unit = 1;
  if (!digits.empty() && lower(digits.back()) == 'k') unit = 1024;
  if (!digits.empty() && lower(digits.back()) == 'm') unit = 1024 * 1024;
  if (unit != 1) digits.remove_suffix(1);
  if (!all_digits(digits)) return std::nullopt;
  const auto number = whole_number(digits);
  // "08" passes the digit test but is not octal, so it ends here.
  if (!number) return std::nullopt;
  // With a unit clamd stops at 4 GB; without one it keeps what it read.
  if (unit != 1) return *number <= UINT_MAX / unit ? *number * unit : std::uint64_t{UINT_MAX};
  return *number;
}

std::optional<std::uint64_t> ClamdConfig::number(std::string_view name,
                                                 std::uint64_t otherwise) const {
  const auto v = value(name);
  if (!v) return otherwise;
  // Signs and units are refused here, before the loop, so its early return cannot let a bad tail
  // through.
  if (!all_digits(*v)) return std::nullopt;
  // atoi: decimal, and no more than an int holds.
  std::uint64_t n = 0;
  for (const char c : *v) {
    n = n * 10 + static_cast<unsigned>(c - '0');
    // Stopping as soon as INT_MAX is passed also keeps `n` far from overflowing. "010" is 10 here,
    // though `size` reads it as 8.
    if (n > INT_MAX) return std::uint64_t{INT_MAX};
  }
  return n;
}

// The string is returned only when the file cannot be read; a fault in its text comes back inside
// the config.
std::variant<ClamdConfig, std::string> read_clamd_config(const std::string& path) {
  const auto failed = [&](int error) {
    return "cannot read " + path + ": " + std::strerror(error);
  };
  vexa::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return failed(errno);
  struct stat st {};
  // Asking the descriptor rather than the path ties the recorded identity to the file whose bytes
  // are read, even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return failed(errno);
  if (!S_ISREG(st.st_mode)) return failed(EINVAL);
  std::string text;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    // Checked after each chunk, so `text` passes the limit by at most 8192 bytes; a file of
    // exactly 4 MiB is accepted.
    if (text.size() > file_bytes_max) return failed(EFBIG);
  }
  ClamdConfig config = ClamdConfig::parse(text);
  ClamdConfigSource source;
  source.path = path;
  source.device = st.st_dev;
  source.inode = st.st_ino;
  // The seconds are widened to 64 bits before the multiplication. These times were taken before
  // the first read, so they do not reflect a write made during it.
  source.modified_ns = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  source.changed_ns = std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec;
  config.set_source(std::move(source));
  return config;
}

}  // namespace vexatron
