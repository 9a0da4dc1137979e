// The scanner's command line. The menu runs `vexatron` + drive + ":" + option string, and the
// interpreter splits that at blanks, so the arguments are joined again with single blanks: the
// text up to the first colon names the drive (a letter, or a path when it holds a '/'), the rest
// is a run of '/'-switches, case-insensitive, with blanks between them allowed. GNU-style options
// (--help, --version, --no-wait, -j N, --database DIR, --clamd LIST, --no-clamd) are separate
// arguments beginning with '-'.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vexatron {

enum class Language { russian, english };

// Where /p sends the report of infections as well.
struct ReportCopy {
  enum class Kind { none, file, printer };
  Kind kind = Kind::none;
  std::string file;  // Kind::file
};

// What happens to an infected file.
enum class Treatment { report_only, quarantine, erase };

struct Options {
  // The drive part: one upper-case letter, or a path to check.
  char drive_letter = 0;
  std::string path;

  bool all_files = false;                        // /g
  bool thorough = false;                         // /s
  bool ask = false;                              // /q
  Treatment treatment = Treatment::report_only;  // /f quarantine, /x erase (wins over /f)
  ReportCopy report_copy;                        // /p
  Language language = Language::russian;         // /l
  std::vector<std::string> ignored;              // /m /e /Z /A as given, for --help's sake

  unsigned jobs = 0;  // -j N; 0: one per core
  bool wait_for_key = true;
  std::optional<std::string> database;  // --database DIR
  std::optional<std::string> clamd;     // --clamd SOCKET|HOST:PORT[,...], as given
  bool no_clamd = false;                // --no-clamd
  unsigned clamd_timeout_s = 0;         // --clamd-timeout S; 0: the client's own bounds
  bool help = false;
  bool version = false;
};

struct UsageError {
  std::string message;  // English and Russian come from the report; this names the fault
};

std::variant<Options, UsageError> parse_command_line(const std::vector<std::string>& arguments);

// Splits "drive:switches" (the arguments already joined) into `options`; a UsageError names the
// first thing that is wrong.
std::optional<UsageError> parse_scan_text(std::string_view text, Options& options);

}  // namespace vexatron
