// The scanner's command line, in two forms that mix with GNU options.
//
// The DOS form: the menu runs `vexatron` + drive + ":" + option string, and the interpreter
// splits that at blanks, so the operands are joined again with single blanks: the text up to the
// first colon names the drive (a letter, or a path when it holds a '/'), the rest is a run of
// '/'-switches, case-insensitive, with blanks between them allowed. It is taken whenever any
// operand before "--" holds a colon.
//
// Plain paths: when no operand holds a colon, every operand is a path to check; after "--" every
// argument is one, whatever it holds.
//
// GNU options (--help, -j N, --database DIR, --all-files, ...) are read with getopt_long from
// one table in options.cpp; they may stand anywhere among the operands.
#pragma once

#include <cstdint>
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

// What happens to an infected file: /f, /x, or --move's folder.
enum class Treatment { report_only, quarantine, erase, move };

// Work on the quarantine itself instead of a check.
struct QuarantineCommand {
  enum class Action { none, list, restore, erase };
  Action action = Action::none;
  std::string id;                 // --quarantine-restore ID, --quarantine-delete ID|all
  std::optional<std::string> to;  // --to PATH, with --quarantine-restore only
  bool yes = false;               // --yes: --quarantine-delete all without asking
};

// Work on the history of checks instead of a check.
struct HistoryCommand {
  enum class Action { none, list, show };
  Action action = Action::none;
  std::string id;  // --history-show ID
};

// What the user asks of a check besides its targets: which files, and what becomes of an
// infected one. The command line fills it in and the run obeys it; Options and RunSettings are
// each one, so that neither copies it field by field.
struct CheckChoices {
  bool all_files = false;  // /g --all-files
  // /f --quarantine, /x --delete --remove (wins over /f), --move DIR (goes with neither)
  Treatment treatment = Treatment::report_only;
  bool ask = false;  // /q --ask
};

// When the result waits for a key (Options::wait_for_key): by the scanner's rule (a check the
// menu started, with standard input a terminal), or as --wait and --no-wait say, the last of
// them winning.
enum class WaitForKey { when_menu, always, never };

// What the screen shows of a check: everything, only what -i names (findings, files not
// checked, the summary), or nothing but errors (--quiet, which wins over -i). The /p copy
// (--log) and --json are whole whatever it says.
enum class Shows { everything, findings, errors };
struct ScreenChoices {
  Shows shows = Shows::everything;
  bool summary = true;  // --no-summary: none at the end
  bool bell = false;    // --bell: the terminal's bell with each finding
  bool operator==(const ScreenChoices&) const = default;
};

// The engine's limits the user chose (--max-filesize, --max-scansize, --max-files,
// --max-recursion); 0: the engine's own, or those of /s.
struct ScanLimits {
  std::uint64_t file_size_bytes = 0;
  std::uint64_t scan_size_bytes = 0;
  std::uint64_t files = 0;
  std::uint64_t recursion = 0;
  bool any() const {
    return file_size_bytes != 0 || scan_size_bytes != 0 || files != 0 || recursion != 0;
  }
  bool operator==(const ScanLimits&) const = default;
};

// --exclude, --exclude-dir, --include, --include-dir: POSIX extended regular expressions as
// given, each option as often as it is given (path_filter.hpp matches them).
struct PathPatterns {
  std::vector<std::string> exclude, exclude_folders, include, include_folders;
  bool operator==(const PathPatterns&) const = default;
};

struct Options : CheckChoices {
  // The DOS form's target: one upper-case letter, or a path to check.
  char drive_letter = 0;
  std::string path;
  // Plain paths to check, in the order given; after the DOS form's target when there is one.
  // "-" stands for standard input.
  std::vector<std::string> paths;

  bool thorough = false;                  // /s --thorough
  ReportCopy report_copy;                 // /p --report -l --log
  Language language = Language::russian;  // /l --english
  std::vector<std::string> ignored;       // /m /e /Z /A as given, for the notice

  unsigned jobs = 0;  // -j N; 0: one per core
  WaitForKey wait_for_key = WaitForKey::when_menu;
  // --clamd-config FILE, each time it is given: the daemons' configuration files
  std::vector<std::string> clamd_configs;
  std::optional<std::string> database;  // -d --database DIR: one folder
  std::optional<std::string> clamd;     // --clamd SOCKET|HOST:PORT[,...], as given
  bool no_clamd = false;                // --no-clamd
  unsigned clamd_timeout_s = 0;         // --clamd-timeout S; 0: the client's own bounds
  bool list_drives = false;             // --list-drives: print the letter map, check nothing
  QuarantineCommand quarantine;         // --quarantine-list, -restore, -delete
  std::optional<std::string> json;      // --json FILE; "-": standard output
  bool use_cache = true;                // --no-cache: scan every file, keep no verdict
  bool cache_clear = false;             // --cache-clear: empty the verdict cache, check nothing
  HistoryCommand history;               // --history, --history-show ID
  bool keep_history = true;             // --no-history: this check leaves no record
  std::optional<std::string> move_to;   // --move DIR: Treatment::move into this folder
  ScreenChoices screen;                 // -i --quiet --no-summary --bell
  ScanLimits limits{};                  // --max-filesize --max-scansize --max-files ...
  PathPatterns patterns;                // --exclude --exclude-dir --include --include-dir
  // Said with a failure that a log file given to -l may explain: the DOS user's /l (English)
  // typed as -l takes the drive that follows as the log's name. Empty when the name is no drive.
  std::string log_hint;
  bool help = false;
  bool version = false;
};

struct UsageError {
  std::string message;  // names the fault, in English
  // What the words before the fault said of the wait, so that the message can wait as well.
  WaitForKey wait_for_key = WaitForKey::when_menu;
};

[[nodiscard]] std::variant<Options, UsageError> parse_command_line(
    const std::vector<std::string>& arguments);

// Splits "drive:switches" (the arguments already joined) into `options`; a UsageError names the
// first thing that is wrong.
[[nodiscard]] std::optional<UsageError> parse_scan_text(std::string_view text, Options& options);

// A daemon's commands carry no scan options, so the engine's limits go with the in-process
// engine only: a usage error when the command line names a daemon as well. The one place that
// rule is kept, whichever option names the daemon.
[[nodiscard]] std::optional<UsageError> daemon_refuses_limits(const Options& options);

// For a plain path that is not there but reads as DOS switches ("/g", "/f/g"): how to write them
// in the DOS form and as long options. Empty when it does not read so.
std::string switch_hint(std::string_view operand);

}  // namespace vexatron
