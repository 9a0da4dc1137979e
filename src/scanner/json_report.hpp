// The machine-readable report of --json: one JSON object per line, written whole with one call
// of its output, so that a reader that follows the file sees only complete lines:
//   {"event":"found","path":…,"signature":…,
//    "action":"reported|quarantined|deleted|moved|left","reason":…}
//   {"event":"not_checked","path":…,"kind":…,"reason":…}
//   {"event":"summary","files":…,"bytes":…,"found":…,"not_checked":…,"interrupted":…,
//    "engine":…,"database":…,"started":…,"ended":…}
// Every string is UTF-8 whatever the locale. A path is bytes, read in the locale's set (as UTF-8
// in a UTF-8 or ASCII locale, see decode_path): one that reads whole, and gives its bytes back in
// that set, is written as it reads; any other gets U+FFFD in "path" for each byte that is no
// character of the set, and its raw bytes in "path_base64", so that every path can be recovered
// exactly.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "scanner/database_info.hpp"
#include "scanner/report.hpp"

namespace vexatron {

// Whether `bytes` is valid UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);
// `bytes` with U+FFFD for every byte that is not part of a valid UTF-8 sequence.
std::string replace_invalid_utf8(std::string_view bytes);
// Standard base64 with padding.
std::string base64(std::string_view bytes);
// RFC 3339 in local time with its offset: "2026-12-25T12:05:31+01:00".
std::string format_timestamp(std::time_t when);

class JsonReport final : public EventSink {
 public:
  // `clock` gives the wall-clock time for "started" (read now) and "ended".
  explicit JsonReport(
      Output& out, std::function<std::time_t()> clock = [] { return std::time(nullptr); });

  // For the summary: the engine that answered, and the signature folder it loaded (none for a
  // daemon, which names its own database in its description).
  void set_engine(std::string description);
  void set_database(const DatabaseInfo& database);

  void found(std::string_view path, std::string_view signature, const Treated& outcome,
             std::string_view reason) override;
  void not_checked(std::string_view path, std::string_view kind, std::string_view reason) override;
  void summary(const Totals& totals, int stop_signal) override;

 private:
  Output& out_;
  std::function<std::time_t()> clock_;
  std::time_t started_;
  std::string engine_;
  std::string database_;  // its JSON text; "null" until set
};

}  // namespace vexatron
