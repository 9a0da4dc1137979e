// A ClamAV daemon's configuration file (clamd.conf), read the way clamd 1.4 reads it, so that
// this program knows what the daemon it talks to does with what it cannot examine.
//
// The file is kept whole: every setting as written, in the file's order, with typed getters
// that convert a value as clamd converts it. clamd takes the first line of a setting and
// ignores later ones (only its list settings, TCPAddr, ExcludePath and the like, keep every
// line), so `value` gives the first. A line clamd would refuse (a setting without a value, an
// unclosed quote, the sample file's "Example" line) is kept as `fault`: no daemon runs with
// such a file, so whoever reads it must not take it for a running daemon's.
//
// Where it came from and its file's status (device, inode, times of change) go with it: clamd
// reads its file once, when it starts, so a file changed since says nothing of a daemon that
// was already running.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vexatron {

struct ClamdConfigSource {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t modified_ns = 0;  // st_mtim
  std::int64_t changed_ns = 0;   // st_ctim: also a rename or a change of mode
  // When the file last took its present content or place.
  std::int64_t last_change_ns() const {
    return modified_ns > changed_ns ? modified_ns : changed_ns;
  }
};

struct ClamdSetting {
  std::string name;
  std::string value;  // without the quotes clamd takes off
  int line = 0;       // counted as clamd counts them, from 1
};

class ClamdConfig {
 public:
  // Reads a configuration's text. Never fails: what clamd would refuse is in `fault()`.
  static ClamdConfig parse(std::string_view text);

  // The value clamd uses: the setting's first line. Nothing when the file does not have it.
  // The text stays this object's, so a temporary's is refused.
  std::optional<std::string_view> value(std::string_view name) const&;
  std::optional<std::string_view> value(std::string_view name) const&& = delete;
  // Every line's value, for the settings clamd keeps a list of.
  std::vector<std::string_view> values(std::string_view name) const&;
  std::vector<std::string_view> values(std::string_view name) const&& = delete;

  // The typed value, or `otherwise` when the file does not have the setting; nothing when the
  // value is not of the type (clamd would refuse the file). A boolean is yes, true or 1 or no,
  // false or 0 in any case; a size is digits with an optional K or M (either case), and digits
  // that begin with 0 are octal, as clamd's strtoul reads them, and a size above 4 GB is 4 GB.
  std::optional<bool> flag(std::string_view name, bool otherwise) const;
  std::optional<std::uint64_t> size(std::string_view name, std::uint64_t otherwise) const;
  std::optional<std::uint64_t> number(std::string_view name, std::uint64_t otherwise) const;

  const std::vector<ClamdSetting>& settings() const { return settings_; }
  // The first line clamd would refuse, in its words with the line number; nothing when none.
  [[nodiscard]] const std::optional<std::string>& fault() const { return fault_; }

  const ClamdConfigSource& source() const { return source_; }
  void set_source(ClamdConfigSource source) { source_ = std::move(source); }

 private:
  std::vector<ClamdSetting> settings_;
  std::optional<std::string> fault_;
  ClamdConfigSource source_;
};

// The file at `path` read and parsed, with its status; or why it cannot be read, in the words
// "cannot read PATH: strerror".
[[nodiscard]] std::variant<ClamdConfig, std::string> read_clamd_config(const std::string& path);

}  // namespace vexatron
