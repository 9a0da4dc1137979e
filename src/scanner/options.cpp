// Parser of the scanner's command line; see options.hpp for the grammar.
#include "scanner/options.hpp"

#include <cctype>
#include <charconv>

namespace vexatron {

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

char lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<UsageError> parse_drive(std::string_view drive, Options& options) {
  drive = trim(drive);
  if (drive.find('/') != std::string_view::npos) {
    options.path = std::string(drive);
    return std::nullopt;
  }
  if (drive.size() == 1 && std::isalpha(static_cast<unsigned char>(drive[0])) &&
      static_cast<unsigned char>(drive[0]) < 0x80) {
    options.drive_letter = static_cast<char>(std::toupper(static_cast<unsigned char>(drive[0])));
    return std::nullopt;
  }
  if (drive.empty()) return UsageError{"no drive given before the colon"};
  return UsageError{"malformed drive \"" + std::string(drive) + ":\""};
}

}  // namespace

std::optional<UsageError> parse_scan_text(std::string_view text, Options& options) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) {
    if (trim(text).empty()) return UsageError{"no drive given"};
    return UsageError{"malformed drive \"" + std::string(trim(text)) +
                      "\": a colon must follow it"};
  }
  if (auto error = parse_drive(text.substr(0, colon), options)) return error;

  std::string_view rest = text.substr(colon + 1);
  bool fix = false;
  bool erase = false;
  while (true) {
    while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
    if (rest.empty()) break;
    if (rest.front() != '/')
      return UsageError{"unexpected \"" + std::string(rest.substr(0, rest.find_first_of(" \t/"))) +
                        "\": switches begin with /"};
    rest.remove_prefix(1);
    // A switch runs to the next '/' or blank; /p's file name runs to the next blank when it is
    // an absolute path, so that "/p/tmp/report.txt" names a file.
    const char letter = rest.empty() ? '\0' : lower(rest.front());
    std::size_t end = rest.find_first_of(" \t/", 1);
    if (letter == 'p' && rest.size() > 1 && rest[1] == '/') end = rest.find_first_of(" \t", 1);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view word = rest.substr(0, end);
    const std::string_view argument = word.empty() ? word : word.substr(1);
    rest.remove_prefix(end);

    auto flag = [&](bool& target) -> std::optional<UsageError> {
      if (!argument.empty()) return UsageError{"unknown switch /" + std::string(word)};
      target = true;
      return std::nullopt;
    };
    std::optional<UsageError> error;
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
        if (seen) options.ignored.push_back(std::string("/").append(word));
        break;
      }
      case 'z':
      case 'a': {
        bool digits = true;
        for (char c : argument) digits = digits && std::isdigit(static_cast<unsigned char>(c));
        if (!digits) return UsageError{"unknown switch /" + std::string(word)};
        options.ignored.push_back(std::string("/").append(word));
        break;
      }
      case 'p':
        if (argument.empty() || equals_ignoring_case(argument, "lpt1") ||
            equals_ignoring_case(argument, "prn")) {
          options.report_copy = {ReportCopy::Kind::printer, {}};
        } else {
          options.report_copy = {ReportCopy::Kind::file, std::string(argument)};
        }
        break;
      default:
        return UsageError{word.empty() ? std::string("a / without a switch letter")
                                       : "unknown switch /" + std::string(word)};
    }
    if (error) return error;
  }
  if (erase) {
    options.treatment = Treatment::erase;
  } else if (fix) {
    options.treatment = Treatment::quarantine;
  }
  return std::nullopt;
}

std::variant<Options, UsageError> parse_command_line(const std::vector<std::string>& arguments) {
  Options options;
  std::string text;
  bool options_end = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    const bool gnu = !options_end && a.size() > 1 && a[0] == '-';
    if (!gnu) {
      if (!text.empty()) text += ' ';
      text += a;
      continue;
    }
    auto value = [&](std::string_view name) -> std::optional<std::string> {
      // "--name=VALUE", "--name VALUE", "-jN", "-j N"
      if (a.size() > name.size() && a.compare(0, name.size(), name) == 0) {
        std::string_view v = std::string_view(a).substr(name.size());
        if (name.starts_with("--")) {
          if (v.front() != '=') return std::nullopt;
          v.remove_prefix(1);
        }
        return std::string(v);
      }
      if (a == name && i + 1 < arguments.size()) return arguments[++i];
      return std::nullopt;
    };
    if (a == "--") {
      options_end = true;
    } else if (a == "--help" || a == "-h") {
      options.help = true;
    } else if (a == "--version") {
      options.version = true;
    } else if (a == "--no-wait") {
      options.wait_for_key = false;
    } else if (a.starts_with("--database")) {
      auto v = value("--database");
      if (!v || v->empty()) return UsageError{"--database needs a directory"};
      options.database = *v;
    } else if (a == "--no-clamd") {
      options.no_clamd = true;
    } else if (a.starts_with("--clamd-timeout")) {
      auto v = value("--clamd-timeout");
      unsigned n = 0;
      bool ok = false;
      if (v) {
        const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
        ok = ec == std::errc() && end == v->data() + v->size() && n >= 1 && n <= 3600;
      }
      if (!ok) return UsageError{"--clamd-timeout needs a number of seconds from 1 to 3600"};
      options.clamd_timeout_s = n;
    } else if (a.starts_with("--clamd")) {
      auto v = value("--clamd");
      if (!v || v->empty()) return UsageError{"--clamd needs a socket or HOST:PORT, or a list"};
      options.clamd = *v;
    } else if (a.starts_with("-j") || a.starts_with("--jobs")) {
      auto v = a.starts_with("--jobs") ? value("--jobs") : value("-j");
      unsigned n = 0;
      if (!v) return UsageError{"-j needs a number of threads"};
      auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
      if (ec != std::errc() || end != v->data() + v->size() || n < 1 || n > 1024)
        return UsageError{"-j needs a number of threads from 1 to 1024, not \"" + *v + "\""};
      options.jobs = n;
    } else {
      return UsageError{"unknown option " + a};
    }
  }
  if (options.help || options.version) return options;
  if (auto error = parse_scan_text(text, options)) return *error;
  return options;
}

}  // namespace vexatron
