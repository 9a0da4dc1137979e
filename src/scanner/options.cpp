// Parser of the scanner's command line; see options.hpp for the grammar.
#include "scanner/options.hpp"

#include <getopt.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iterator>

#include "scanner/path_filter.hpp"

namespace vexatron {

namespace {

// Space and tab are the whole set, the same two that end a switch in parse_scan_text; a character
// added here must go into the searches there too, or a switch would run past it.
bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// The cast matters: std::tolower is undefined for a negative value other than EOF, and a byte of a
// UTF-8 name is negative where char is signed.
char lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// The lengths are compared first, so b[i] stays in range in the loop.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// The result is a view into the caller's characters, not a copy, and is valid as long as they are.
// Text made of blanks alone comes back empty.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// /pFILE and --report FILE: LPT1 and PRN are the printer.
ReportCopy report_copy_for(std::string_view argument) {
  // The whole argument must match: "prn" and "LPT1" are the printer, while "lpt1.txt" and "./prn"
  // are files.
  if (equals_ignoring_case(argument, "lpt1") || equals_ignoring_case(argument, "prn"))
    return {ReportCopy::Kind::printer, {}};
  return {ReportCopy::Kind::file, std::string(argument)};
}

// Said after a drive that is neither form, so that the user sees how each is written.
constexpr std::string_view both_forms =
    "; write a drive letter and switches as in \"vexatron C:/g\", a folder and switches as in "
    "\"vexatron /home/me:/g\", or plain paths as in \"vexatron --all-files /home/me /tmp\"";

// Fills options.path or options.drive_letter from the text before the colon. A slash decides for a
// path before the letter is tried, and whether the path exists is not asked here.
std::optional<UsageError> parse_drive(std::string_view drive, Options& options) {
  drive = trim(drive);
  if (drive.find('/') != std::string_view::npos) {
    options.path = std::string(drive);
    return std::nullopt;
  }
  // std::isalpha follows the program's LC_CTYPE and may accept bytes above ASCII in a single-byte
  // locale, so the range is tested as well: a drive is A to Z in either case.
  if (drive.size() == 1 && std::isalpha(static_cast<unsigned char>(drive[0])) &&
      static_cast<unsigned char>(drive[0]) < 0x80) {
    // Kept in upper case, so that "c:" and "C:" give the same options.
    options.drive_letter = static_cast<char>(std::toupper(static_cast<unsigned char>(drive[0])));
    return std::nullopt;
  }
  // After the trim this catches ":/g" and "  :/g" alike; what remains for the last return is text
  // such as "CD" or "1".
  if (drive.empty()) return UsageError{"no drive given before the colon" + std::string(both_forms)};
  return UsageError{"malformed drive \"" + std::string(drive) +
                    ":\": neither a drive letter nor a path" + std::string(both_forms)};
}

}  // namespace

// Reads the DOS form from one line of text: the drive or path up to the colon, then the switches.
// It serves the command line, with its operands joined by blanks, and switch_hint. Options are
// written as the switches are met, so after an error those before the fault are already set; /f
// and /x alone wait for the end.
std::optional<UsageError> parse_scan_text(std::string_view text, Options& options) {
  // The first colon divides the text, so a path with a colon in its name cannot be written in this
  // form; it can be given after "--", where parse_words looks for no colon. Later colons belong to
  // the switches, as in "C:/pD:out", which names the file "D:out".
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) {
    if (trim(text).empty()) return UsageError{"no drive given" + std::string(both_forms)};
    return UsageError{"malformed drive \"" + std::string(trim(text)) +
                      "\": a colon must follow it" + std::string(both_forms)};
  }
  if (auto error = parse_drive(text.substr(0, colon), options)) return error;

  // For "C:/g /p/tmp/r.txt" the rest is "/g /p/tmp/r.txt". The first turn takes the word "g" with
  // an empty argument; the second takes "p/tmp/r.txt", whose argument is "/tmp/r.txt".
  std::string_view rest = text.substr(colon + 1);
  bool fix = false;
  bool erase = false;
  while (true) {
    while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
    if (rest.empty()) break;
    // Reached by text straight after the colon or after a blank, as in "C:abc/g", where the
    // message quotes "abc".
    if (rest.front() != '/')
      return UsageError{"unexpected \"" + std::string(rest.substr(0, rest.find_first_of(" \t/"))) +
                        "\": switches begin with /"};
    rest.remove_prefix(1);
    // A switch runs to the next '/' or blank; /p's file name runs to the next blank when it is
    // an absolute path, so that "/p/tmp/report.txt" names a file.
    const char letter = rest.empty() ? '\0' : lower(rest.front());
    // The search starts at 1 so that the character after the slash is in the word whatever it is:
    // "//g" is reported as the unknown switch "//g" and the loop still moves forward.
    std::size_t end = rest.find_first_of(" \t/", 1);
    // The price of an absolute name is that switches after it need a blank: "/p/tmp/r /g" is a
    // report and a switch, "/p/tmp/r/g" one file name. A relative name still ends at its first
    // slash.
    if (letter == 'p' && rest.size() > 1 && rest[1] == '/') end = rest.find_first_of(" \t", 1);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view word = rest.substr(0, end);
    // A lone slash leaves word empty, and substr(1) of an empty view would throw
    // std::out_of_range.
    const std::string_view argument = word.empty() ? word : word.substr(1);
    // Cutting here does not disturb word and argument, which are views of the text and not of
    // rest.
    rest.remove_prefix(end);

    // For switches that take no argument. Switches cannot be run together: "/gx" is one unknown
    // switch, to be written "/g/x". On a refusal the target keeps its value.
    auto flag = [&](bool& target) -> std::optional<UsageError> {
      if (!argument.empty()) return UsageError{"unknown switch /" + std::string(word)};
      target = true;
      return std::nullopt;
    };
    std::optional<UsageError> error;
    // flag sets a bool and the language is an enum, so the answer goes through this local; the
    // same is done with seen for /m and /e.
    bool english = false;
    switch (letter) {
      case 'f':
        error = flag(fix);
        break;
      case 'x':
        error = flag(erase);
        break;
      case 'g':
        error = flag(options.all_files);
        break;
      case 's':
        error = flag(options.thorough);
        break;
      case 'q':
        error = flag(options.ask);
        break;
      case 'l':
        error = flag(english);
        if (english) options.language = Language::english;
        break;
      case 'm':
      case 'e': {
        bool seen = false;
        error = flag(seen);
        // Recorded as the user typed it, slash and case included, so "/M" is kept as "/M". The
        // switch is accepted and changes nothing else in the options.
        if (seen) options.ignored.push_back(std::string("/").append(word));
        break;
      }
      case 'z':
      case 'a': {
        // The number may be missing: digits starts true, so "/z" and "/a12" are both taken, and
        // "/a1b" is unknown.
        bool digits = true;
        for (char c : argument) digits = digits && std::isdigit(static_cast<unsigned char>(c));
        if (!digits) return UsageError{"unknown switch /" + std::string(word)};
        options.ignored.push_back(std::string("/").append(word));
        break;
      }
      case 'p':
        // A bare /p means the printer. A later /p replaces an earlier one, and also a --report or
        // --log on the same command line, since the operands are parsed after the options.
        options.report_copy = argument.empty() ? ReportCopy{ReportCopy::Kind::printer, {}}
                                               : report_copy_for(argument);
        break;
      default:
        // An empty word comes from a slash at the end of the text, as in "C:/"; letter is then
        // '\0' and falls through to here.
        return UsageError{word.empty() ? std::string("a / without a switch letter")
                                       : "unknown switch /" + std::string(word)};
    }
    if (error) return error;
  }
  // /x wins over /f, and over --quarantine, whichever comes first.
  if (erase) {
    options.treatment = Treatment::erase;
  } else if (fix && options.treatment != Treatment::erase) {
    // The treatment may already be erase from --delete or --remove, which parse_words has applied
    // by now; /f must not weaken it.
    options.treatment = Treatment::quarantine;
  }
  return std::nullopt;
}

namespace {

// One GNU option: its long name, its short letter (0: none), what its argument is (null: it
// takes none), its kind, and what it does to the options. Adding an option is one row here and
// its field in Options.
enum class Kind {
  setting,      // changes how the check is made
  action,       // does something else instead of a check: no drive or path then
  information,  // --help, --version: the rest of the line is not looked at
};
using Apply = std::optional<std::string> (*)(Options& options, const std::string& value);
// One table feeds getopt_long, the error messages and the actions. A null argument makes the
// option one without a value, otherwise the text completes the message "... needs ...". apply
// returns the words of a fault, or nothing when the value was taken.
struct OptionRow {
  const char* name;
  char short_name;
  const char* argument;  // for "--name needs ..."
  Kind kind;
  Apply apply;
};

// The whole text must be digits: from_chars takes no leading blank or sign for an unsigned, a rest
// as in "12x" leaves end short of the text's end, and a number too large for unsigned comes back
// as an error in ec.
std::optional<unsigned> number_in(std::string_view text, unsigned low, unsigned high) {
  unsigned n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < low || n > high)
    return std::nullopt;
  return n;
}

// A size as ClamAV's scanner takes one: bytes, or with K, M or G (in either case) after the
// number, kilobytes, megabytes or gigabytes of 1024.
std::optional<std::uint64_t> size_in(std::string_view text, std::uint64_t most) {
  std::uint64_t unit = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'k':
      case 'K':
        unit = 1024;
        break;
      case 'm':
      case 'M':
        unit = 1024 * 1024;
        break;
      case 'g':
      case 'G':
        unit = 1024 * 1024 * 1024;
        break;
      default:
        break;
    }
  }
  // Once the letter is off, only digits may remain; "K" alone leaves an empty text, which
  // from_chars refuses.
  if (unit != 1) text.remove_suffix(1);
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The limit is divided instead of n being multiplied, so the product below cannot overflow. With
  // most at 2047M, "2047M" passes (2047 > 2047 is false), while "2G" fails, since 2047M / 1G
  // rounds down to 1. Zero is refused because daemon_refuses_limits reads a zero field as a limit
  // not given.
  if (ec != std::errc() || end != text.data() + text.size() || n == 0 || n > most / unit)
    return std::nullopt;
  return n * unit;
}

using Result = std::optional<std::string>;

constexpr std::uint64_t mebibyte = 1024 * 1024;
// libclamav scans no file larger than 2 GiB less a little, and keeps a larger file limit as that.
constexpr std::uint64_t most_file_size_bytes = 2047 * mebibyte;
// The products are worked out in 64 bits because mebibyte is one; both limits are whole mebibytes,
// so set_size can print them exactly as "2047M" and "4095M".
constexpr std::uint64_t most_scan_size_bytes = 4095 * mebibyte;
// The largest value of a 32-bit unsigned, the type number_in reads into; a higher limit here would
// need a wider type there.
constexpr unsigned most_files = 4294967295u;
constexpr unsigned most_recursion = 255;

// The rows of the engine's limits: each the same but for its field, its range and its words.
Result set_size(std::uint64_t& field, const std::string& value, const char* option,
                std::uint64_t most) {
  const auto n = size_in(value, most);
  if (!n)
    return std::string(option) + " needs a size from 1 byte to " + std::to_string(most / mebibyte) +
           "M: a number of bytes, or with K, M or G after it for kilobytes, megabytes or "
           "gigabytes, not \"" +
           value + "\"";
  field = *n;
  return {};
}

// The count starts at 1 for the same reason that size_in refuses zero: a zero in the field stands
// for no limit given.
Result set_count(std::uint64_t& field, const std::string& value, const char* option, unsigned most,
                 const char* what) {
  const auto n = number_in(value, 1, most);
  if (!n)
    return std::string(option) + " needs a number of " + what + " from 1 to " +
           std::to_string(most) + ", not \"" + value + "\"";
  field = *n;
  return {};
}

// The pattern is tried here, so that a faulty one stops the command line with its reason. Good
// ones add up in the order given, across repeated options.
Result add_pattern(std::vector<std::string>& into, const std::string& value, const char* option) {
  if (const std::string problem = regex_problem(value); !problem.empty())
    return std::string(option) + ": \"" + value + "\" is no regular expression: " + problem;
  into.push_back(value);
  return {};
}

// The rows are applied in the order of the command line, so for a plain field the last word wins.
// The lambdas capture nothing, which is what lets them turn into Apply pointers. A short letter
// must be unique in the table, as row_of returns the first match; rows without a letter are told
// apart by their position.
const OptionRow option_rows[] = {
    {"help", 'h', nullptr, Kind::information,
     [](Options& o, const std::string&) -> Result {
       o.help = true;
       return {};
     }},
    {"version", 0, nullptr, Kind::information,
     [](Options& o, const std::string&) -> Result {
       o.version = true;
       return {};
     }},
    {"all-files", 0, nullptr, Kind::setting,
     [](Options& o, const std::string&) -> Result {
       o.all_files = true;
       return {};
     }},
    {"thorough", 0, nullptr, Kind::setting,
     [](Options& o, const std::string&) -> Result {
       o.thorough = true;
       return {};
     }},
    {"max-filesize", 0, "a size", Kind::setting,
     [](Options& o, const std::string& v) -> Result {
       return set_size(o.limits.file_size_bytes, v, "--max-filesize", most_file_size_bytes);
     }},
    {"max-scansize", 0, "a size", Kind::setting,
     [](Options& o, const std::string& v) -> Result {
       return set_size(o.limits.scan_size_bytes, v, "--max-scansize", most_scan_size_bytes);
     }},
    {"max-files", 0, "a number of files", Kind::setting,
     [](Options& o, const std::string& v) -> Result {
       return set_count(o.limits.files, v, "--max-files", most_files, "files");
     }},
    {"max-recursion", 0, "a number of levels", Kind::setting,
     [](Options& o, const std::string& v) -> Result {
       return set_count(o.limits.recursion, v, "--max-recursion", most_recursion, "levels");
     }},
    {"report", 0, "a file name", Kind::setting,
     [](Options& o, const std::string& v) -> Result {
       // getopt_long makes sure that a value is there, not that it has any text: "--report="
       // arrives as an empty string. The other file, folder and ID options test for the same case.
       if (v.empty()) return "--report needs a file name";
       o.report_copy = report_copy_for(v);
       return {};
     }},
    {"log", 'l', "a file name", Kind::setting,
     [](Options& o, const std::string& v) -> Result {
       // ClamAV's --log: the same as --report, appended to.
       if (v.empty()) return "--log needs a file name";
       // Shares its field with --report, so of the two the last one given holds.
       o.report_copy = report_copy_for(v);
       return {};
     }},
    {"quarantine", 0, nullptr, Kind::setting,
     [](Options& o, const std::string&) -> Result {
       // The test makes the order of --quarantine and --delete immaterial: erase stays once it is
       // set.
       if (o.treatment != Treatment::erase) o.treatment = Treatment::quarantine;
       return {};
     }},
    {"delete", 0, nullptr, Kind::setting,
     [](Options& o, const std::string&) -> Result {
       o.treatment = Treatment::erase;
       return {};
     }},
    {"remove", 0, nullptr, Kind::setting,
     [](Options& o, const std::string&) -> Result {
       o.treatment = Treatment::erase;
       return {};
     }},
    {"move", 0, "a folder", Kind::setting,
     [](Options& o, const std::string& v) -> Result {
       if (v.empty()) return "--move needs a folder";
       // Only the folder is noted here. The treatment is left alone until parse_words has checked
       // it against the other options, which could otherwise overwrite each other unseen.
       o.move_to = v;
       return {};
     }},
    {"ask", 0, nullptr, Kind::setting,
     [](Options& o, const std::string&) -> Result {
       o.ask = true;
       return {};
     }},
    {"english", 0, nullptr, Kind::setting,
     [](Options& o, const std::string&) -> Result {
       o.language = Language::english;
       return {};
     }},
    {"jobs", 'j', "a number of threads", Kind::setting,
     [](Options& o, const std::string& v) -> Result {
       const auto n = number_in(v, 1, 1024);
       if (!n) return "-j needs a number of threads from 1 to 1024, not \"" + v + "\"";
       o.jobs = *n;
       return {};
     }},
    {"wait", 0, nullptr, Kind::setting,
     [](Options& o, const std::string&) -> Result {
       // --wait and --no-wait write one field and the later wins. The value also travels with a
       // usage error, so it counts even when a later word is at fault.
       o.wait_for_key = WaitForKey::always;
       return {};
     }},
    {"no-wait", 0, nullptr, Kind::setting,
     [](Options& o, const std::string&) -> Result {
       o.wait_for_key = WaitForKey::never;
       return {};
     }},
    {"database", 'd', "a directory", Kind::setting,
     [](Options& o, const std::string& v) -> Result {
       if (v.empty()) return "--database needs a directory";
       // ClamAV's -d may be given more than once: here one signature folder (or one file)
       // is taken, and a second is refused rather than left unloaded without a word.
       if (o.database && *o.database != v)
         return "-d and --database take one signature folder or file, not a second (\"" + v + "\")";
       // The same text twice passes; the comparison is of spelling, so "/db" and "/db/" count as
       // two.
       o.database = v;
       return {};
     }},
    {"clamd", 0, "a socket or HOST:PORT, or a list", Kind::setting,
     [](Options& o, const std::string& v) -> Result {
       if (v.empty()) return "--clamd needs a socket or HOST:PORT, or a list";
       o.clamd = v;
       return {};
     }},
    {"clamd-config", 0, "a file", Kind::setting,
     [](Options& o, const std::string& v) -> Result {
       if (v.empty()) return "--clamd-config needs a file";
       // Unlike --clamd, where the last value replaces the earlier ones, these files add up.
       o.clamd_configs.push_back(v);
       return {};
     }},
    {"no-clamd", 0, nullptr, Kind::setting,
     [](Options& o, const std::string&) -> Result {
       o.no_clamd = true;
       return {};
     }},
    {"clamd-timeout", 0, "a number of seconds from 1 to 3600", Kind::setting,
     [](Options& o, const std::string& v) -> Result {
       const auto n = number_in(v, 1, 3600);
       if (!n) return "--clamd-timeout needs a number of seconds from 1 to 3600";
       o.clamd_timeout_s = *n;
       return {};
     }},
    {"json", 0, "a file name, or - for standard output", Kind::setting,
     [](Options& o, const std::string& v) -> Result {
       if (v.empty()) return "--json needs a file name, or - for standard output";
       o.json = v;
       return {};
     }},
    {"list-drives", 0, nullptr, Kind::action,
     [](Options& o, const std::string&) -> Result {
       o.list_drives = true;
       return {};
     }},
    {"quarantine-list", 0, nullptr, Kind::action,
     [](Options& o, const std::string&) -> Result {
       o.quarantine.action = QuarantineCommand::Action::list;
       return {};
     }},
    {"quarantine-restore", 0, "an entry's ID", Kind::action,
     [](Options& o, const std::string& v) -> Result {
       if (v.empty()) return "--quarantine-restore needs an entry's ID";
       o.quarantine.action = QuarantineCommand::Action::restore;
       o.quarantine.id = v;
       return {};
     }},
    {"to", 0, "a path", Kind::setting,
     [](Options& o, const std::string& v) -> Result {
       if (v.empty()) return "--to needs a path";
       // Whether --to belongs to a restore is checked after the last word, so it may stand before
       // or after --quarantine-restore.
       o.quarantine.to = v;
       return {};
     }},
    {"quarantine-delete", 0, "an entry's ID, or all", Kind::action,
     [](Options& o, const std::string& v) -> Result {
       if (v.empty()) return "--quarantine-delete needs an entry's ID, or all";
       o.quarantine.action = QuarantineCommand::Action::erase;
       o.quarantine.id = v;
       return {};
     }},
    {"yes", 0, nullptr, Kind::setting,
     [](Options& o, const std::string&) -> Result {
       o.quarantine.yes = true;
       return {};
     }},
    {"no-cache", 0, nullptr, Kind::setting,
     [](Options& o, const std::string&) -> Result {
       o.use_cache = false;
       return {};
     }},
    {"cache-clear", 0, nullptr, Kind::action,
     [](Options& o, const std::string&) -> Result {
       o.cache_clear = true;
       return {};
     }},
    {"history", 0, nullptr, Kind::action,
     [](Options& o, const std::string&) -> Result {
       o.history.action = HistoryCommand::Action::list;
       return {};
     }},
    {"history-show", 0, "a check's ID", Kind::action,
     [](Options& o, const std::string& v) -> Result {
       if (v.empty()) return "--history-show needs a check's ID";
       o.history.action = HistoryCommand::Action::show;
       o.history.id = v;
       return {};
     }},
    {"no-history", 0, nullptr, Kind::setting,
     [](Options& o, const std::string&) -> Result {
       o.keep_history = false;
       return {};
     }},
    {"recursive", 'r', nullptr, Kind::setting,
     [](Options&, const std::string&) -> Result {
       return {};  // folders are always walked
     }},
    {"stdout", 0, nullptr, Kind::setting,
     [](Options&, const std::string&) -> Result {
       return {};  // the report goes to standard output already
     }},
    {"infected", 'i', nullptr, Kind::setting,
     [](Options& o, const std::string&) -> Result {
       // --quiet is the stricter of the two and holds whichever comes first.
       if (o.screen.shows != Shows::errors) o.screen.shows = Shows::findings;
       return {};
     }},
    {"quiet", 0, nullptr, Kind::setting,
     [](Options& o, const std::string&) -> Result {
       o.screen.shows = Shows::errors;
       return {};
     }},
    {"no-summary", 0, nullptr, Kind::setting,
     [](Options& o, const std::string&) -> Result {
       o.screen.summary = false;
       return {};
     }},
    {"bell", 0, nullptr, Kind::setting,
     [](Options& o, const std::string&) -> Result {
       o.screen.bell = true;
       return {};
     }},
    {"exclude", 0, "a regular expression", Kind::setting,
     [](Options& o, const std::string& v) -> Result {
       return add_pattern(o.patterns.exclude, v, "--exclude");
     }},
    {"exclude-dir", 0, "a regular expression", Kind::setting,
     [](Options& o, const std::string& v) -> Result {
       return add_pattern(o.patterns.exclude_folders, v, "--exclude-dir");
     }},
    {"include", 0, "a regular expression", Kind::setting,
     [](Options& o, const std::string& v) -> Result {
       return add_pattern(o.patterns.include, v, "--include");
     }},
    {"include-dir", 0, "a regular expression", Kind::setting,
     [](Options& o, const std::string& v) -> Result {
       return add_pattern(o.patterns.include_folders, v, "--include-dir");
     }},
};
constexpr int row_count = static_cast<int>(std::size(option_rows));
// getopt_long's value for a row without a short letter: above every character.
constexpr int first_long_value = 256;

// What getopt_long returns for a row: 'j' for jobs, and 258 for all-files, the row at index 2.
// Neither kind meets getopt's own results -1, 1, ':' and '?', as long as no row takes one of those
// characters as its letter.
int value_of(int row) {
  const char s = option_rows[row].short_name;
  return s != 0 ? s : first_long_value + row;
}

// The inverse of value_of; -1 tells parse_words that getopt's optopt is a letter the table does
// not have.
int row_of(int value) {
  for (int row = 0; row < row_count; ++row)
    if (value_of(row) == value) return row;
  return -1;
}

// How the user wrote the option at fault: "-j" or "--jobs".
std::string spelled(int row, bool short_form) {
  // With short_form set the row must have a short letter, or a zero byte would land in the
  // message.
  return short_form ? std::string("-") + option_rows[row].short_name
                    : std::string("--") + option_rows[row].name;
}

// An unrecognised long option: getopt_long says the same of an ambiguous abbreviation, so that
// is told apart here.
std::string unrecognised(std::string_view argument) {
  // Without a '=' find gives npos, and the count is still huge after the 2 is taken off, so substr
  // stops at the end of the text. For "--in=x" the '=' is at 4 and 2 characters are typed: "in".
  std::string_view typed = argument.substr(2, argument.find('=') - 2);
  std::string matches;
  int count = 0;
  for (const OptionRow& row : option_rows) {
    if (std::string_view(row.name).starts_with(typed)) {
      matches += std::string(count++ == 0 ? "" : ", ") + "--" + row.name;
    }
  }
  // "--in" matches --infected, --include and --include-dir and is called ambiguous. An empty name,
  // as in "--=x", is a prefix of every row and would list the whole table, so it goes to the plain
  // message.
  if (count > 1 && !typed.empty())
    return "ambiguous option --" + std::string(typed) + " (" + matches + ")";
  return "unrecognized option " + std::string(argument);
}

// A log name that begins as a drive of the DOS form does ("C:/f", "c:"): the user of the menu's
// switches who typed -l for /l, whose drive was taken for the log file.
std::string log_hint_for(std::string_view name) {
  const bool drive = name.size() >= 2 && static_cast<unsigned char>(name[0]) < 0x80 &&
                     std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':';
  if (!drive) return {};
  // The slash is not doubled: "C:/" suggests "C:/l", "c:" suggests "c:/l" and "C:/f" suggests
  // "C:/f/l".
  const std::string english = std::string(name) + (name.ends_with('/') ? "l" : "/l");
  return "\"" + std::string(name) +
         "\" was taken as the log file of -l; in the DOS form the English switch /l follows the "
         "drive, as in \"vexatron " +
         english + "\"";
}

// What becomes of a finding is said once: --move goes with none of the others.
std::optional<UsageError> treatment_with_move(const Options& options) {
  // Must run before parse_words sets Treatment::move: until then a quarantine or erase seen here
  // came from another option or from a switch of the DOS form.
  if (!options.move_to) return std::nullopt;
  switch (options.treatment) {
    case Treatment::quarantine:
      return UsageError{
          "--move and /f (--quarantine) cannot be given together: each says where a finding "
          "goes"};
    case Treatment::erase:
      return UsageError{
          "--move and /x (--delete, --remove) cannot be given together: each says what becomes "
          "of a finding"};
    case Treatment::report_only:
    case Treatment::move:
      break;
  }
  return std::nullopt;
}

// Reads `arguments` into `options`; on a fault, `options` holds what the words before it set.
std::variant<Options, UsageError> parse_words(const std::vector<std::string>& arguments,
                                              Options& options) {
  // "-": operands come back in order as value 1, whatever POSIXLY_CORRECT says, so that the DOS
  // form's words keep their order; ":": a missing argument is told apart from an unknown option.
  std::string short_options = "-:";
  std::vector<option> long_options;
  for (int row = 0; row < row_count; ++row) {
    const OptionRow& r = option_rows[row];
    const int has = r.argument != nullptr ? required_argument : no_argument;
    long_options.push_back({r.name, has, nullptr, value_of(row)});
    // The table as it stands gives "-:hl:j:d:ri"; the colon after a letter tells getopt that a
    // value follows.
    if (r.short_name != 0) {
      short_options += r.short_name;
      if (has == required_argument) short_options += ':';
    }
  }
  // getopt_long has no count of the options and stops at this row of zeros.
  long_options.push_back({nullptr, 0, nullptr, 0});

  // getopt takes word 0 for the program's name and starts at word 1.
  std::vector<std::string> words = {"vexatron"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of words, so words must not grow or shrink from here on.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(words.size());

  std::vector<std::string> operands;  // before "--"
  const char* action = nullptr;       // the first action given
  bool information = false;
  optind = 0;  // a fresh scan each call
  // Keeps getopt from printing messages of its own; faults go back to the caller as UsageError.
  // getopt works through global variables, so two threads must not parse at once.
  opterr = 0;
  while (true) {
    // The index before the call is kept because getopt moves optind past the option, and past its
    // value when that is a word of its own.
    const int previous = optind == 0 ? 1 : optind;  // 0 only before the first word
    const int value =
        ::getopt_long(argc, argv.data(), short_options.c_str(), long_options.data(), nullptr);
    // Comes at the end of the words or after "--"; optind then points to the first word behind it.
    if (value == -1) break;
    // The word the option came in; for "-j" "4" the one before it.
    const std::string word = previous < argc ? argv[previous] : "";
    const bool short_form = !word.starts_with("--");
    if (value == 1) {
      operands.emplace_back(optarg);
      continue;
    }
    if (value == ':') {
      const int row = row_of(optopt);
      return UsageError{spelled(row, short_form) + " needs " + option_rows[row].argument};
    }
    if (value == '?') {
      // getopt gives '?' for three faults. "--ask=1" leaves the option's value in optopt, so its
      // row is found; "-z" leaves a letter with no row; an unknown or ambiguous long name leaves
      // 0, and the word itself is the one just passed, at optind - 1.
      const int row = optopt != 0 ? row_of(optopt) : -1;
      if (row >= 0) return UsageError{spelled(row, false) + " takes no value"};
      if (optopt != 0)
        return UsageError{std::string("unknown option -") + static_cast<char>(optopt)};
      return UsageError{unrecognised(argv[optind - 1])};
    }
    const int row = row_of(value);
    const OptionRow& r = option_rows[row];
    // optarg is null for an option without a value, and a std::string cannot be made from null.
    // The first fault ends the parse.
    if (auto error = r.apply(options, optarg != nullptr ? optarg : "")) return UsageError{*error};
    // Noted for -l and not for --log, as the mix-up is with the switch /l. It is shown only if
    // there turns out to be nothing to check: "-l C:/f" has used up its drive as the log file.
    if (value == 'l' && short_form) options.log_hint = log_hint_for(optarg);
    if (r.kind == Kind::information) information = true;
    if (r.kind == Kind::action) {
      // Comparing pointers is enough, since the names come from the one table. The same action
      // given twice passes, and its last value holds.
      if (action != nullptr && action != r.name)
        return UsageError{"--" + std::string(action) + " and --" + r.name +
                          " cannot be given together"};
      action = r.name;
    }
  }
  // Returns ahead of the checks on paths and combinations, so that --help works with nothing to
  // check.
  if (information) return options;
  // Stands before the return for actions, so --to is refused beside another action as well as in a
  // check.
  if (options.quarantine.to && options.quarantine.action != QuarantineCommand::Action::restore)
    return UsageError{"--to goes with --quarantine-restore only"};
  std::vector<std::string> after_dashes(argv.begin() + optind, argv.begin() + argc);

  if (action != nullptr) {
    if (!operands.empty() || !after_dashes.empty())
      return UsageError{"--" + std::string(action) + " checks nothing; leave out \"" +
                        (operands.empty() ? after_dashes : operands).front() + "\""};
    return options;
  }
  bool dos_form = false;
  // One colon in an operand turns the whole group into the DOS form: "C:" "/f" is joined to "C:
  // /f" and parsed as one text. Words after "--" are left out of this test and stay plain paths.
  for (const std::string& o : operands) dos_form = dos_form || o.find(':') != std::string::npos;
  if (dos_form) {
    std::string text;
    for (const std::string& o : operands) text += (text.empty() ? "" : " ") + o;
    if (auto error = parse_scan_text(text, options)) return *error;
  } else {
    options.paths = std::move(operands);
  }
  for (std::string& p : after_dashes) options.paths.push_back(std::move(p));
  for (const std::string& p : options.paths)
    if (p.empty()) return UsageError{"an empty path" + std::string(both_forms)};
  // The DOS form needs no entry in paths: parse_scan_text has put its target in path or
  // drive_letter, or has failed.
  if (!dos_form && options.paths.empty())
    return UsageError{"nothing to check" + (options.log_hint.empty() ? std::string(both_forms)
                                                                     : "; " + options.log_hint)};
  // Standard input is read to its end by its first check: a second would find it empty.
  if (std::count(options.paths.begin(), options.paths.end(), "-") > 1)
    return UsageError{"standard input (-) can be checked once"};
  if (auto error = treatment_with_move(options)) return *error;
  if (auto error = daemon_refuses_limits(options)) return *error;
  // Last on purpose: set any earlier, it would hide a quarantine or erase from
  // treatment_with_move.
  if (options.move_to) options.treatment = Treatment::move;
  return options;
}

}  // namespace

std::variant<Options, UsageError> parse_command_line(const std::vector<std::string>& arguments) {
  Options options;
  auto parsed = parse_words(arguments, options);
  // options lives here, outside parse_words, so that it survives a fault: a --wait or --no-wait
  // before the faulty word is still honoured, one after it has not been read.
  if (auto* error = std::get_if<UsageError>(&parsed)) error->wait_for_key = options.wait_for_key;
  return parsed;
}

std::optional<UsageError> daemon_refuses_limits(const Options& options) {
  if (!options.clamd) return std::nullopt;
  const ScanLimits& l = options.limits;
  // Zero means not given, as the parsers refuse it as a value. If several limits are set, the
  // first in this order is named, whatever their order on the command line.
  const char* given = l.file_size_bytes != 0   ? "--max-filesize"
                      : l.scan_size_bytes != 0 ? "--max-scansize"
                      : l.files != 0           ? "--max-files"
                      : l.recursion != 0       ? "--max-recursion"
                                               : nullptr;
  if (given == nullptr) return std::nullopt;
  return UsageError{std::string(given) +
                    " cannot go with --clamd: a daemon's commands carry no scan options, so it "
                    "scans with the limits of its own configuration"};
}

// Explains an operand such as "/g" that may have been meant as a switch; empty when it does not
// read as one. The switch parser itself decides, so the hint follows the switches it knows.
std::string switch_hint(std::string_view operand) {
  if (!operand.starts_with('/')) return {};
  Options read;
  if (parse_scan_text("c:" + std::string(operand), read)) return {};
  std::string long_form;
  const auto add = [&](bool given, std::string_view name) {
    if (given) long_form += (long_form.empty() ? "" : " ") + std::string(name);
  };
  // The names come out in the order of these calls, not as typed: "/f/g" gives "--all-files
  // --quarantine".
  add(read.all_files, "--all-files");
  add(read.thorough, "--thorough");
  add(read.treatment == Treatment::quarantine, "--quarantine");
  add(read.treatment == Treatment::erase, "--delete");
  add(read.ask, "--ask");
  add(read.language == Language::english, "--english");
  add(read.report_copy.kind == ReportCopy::Kind::file, "--report " + read.report_copy.file);
  // LPT1 is a name that report_copy_for takes for the printer, so the suggested option does the
  // same as /p.
  add(read.report_copy.kind == ReportCopy::Kind::printer, "--report LPT1");
  std::string hint = "\"" + std::string(operand) +
                     "\" reads as a switch: in the DOS form it follows the drive or path, as in "
                     "\"vexatron C:" +
                     std::string(operand) + "\" or \"vexatron /home/me:" + std::string(operand) +
                     "\"";
  if (!long_form.empty()) hint += "; with plain paths write " + long_form;
  if (!read.ignored.empty()) hint += "; it has no effect on Linux";
  return hint;
}

}  // namespace vexatron
