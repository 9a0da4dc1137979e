// The terminfo loader: the terminal's own entry, read into the capability table once.
#include "linux/terminfo_loader.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

namespace vexa {

namespace {

// The libtinfo calls, defined at the end of this file: <term.h> defines every capability's name
// as a macro (columns, lines, cursor_address, ...), so it is included after everything else.
enum class Lookup { found, not_found, printing_only };
Lookup terminfo_open(const char* term, int fd);
void terminfo_close();
// nullptr when the entry lacks the capability.
const char* terminfo_string(const char* name);
int terminfo_number(const char* name);
bool terminfo_flag(const char* name);
std::string terminfo_expand(const char* capability, long first, long second = 0);

// Padding ("$<5>", "$<2*/>") is for terminals on slow serial lines and only ever applied by
// tputs; these sequences are written as they are, so it is taken out.
std::string without_padding(std::string_view sequence) {
  std::string out;
  while (!sequence.empty()) {
    const std::size_t start = sequence.find("$<");
    const std::size_t end = start == std::string_view::npos ? start : sequence.find('>', start);
    if (end == std::string_view::npos) {
      out += sequence;
      break;
    }
    out += sequence.substr(0, start);
    sequence.remove_prefix(end + 1);
  }
  return out;
}

// The parameterised strings nearly every entry has are plain text with %i, %p1%d, %p2%d and %%;
// those are expanded here, thousands of times at start, without tparm's interpreter. Anything else
// (a test, arithmetic, %c, a field width, padding) is left to tparm: nullopt.
std::optional<std::string> expand_plainly(std::string_view capability, long first, long second) {
  std::array<long, 2> parameters{first, second};
  std::string out;
  for (std::size_t at = 0; at < capability.size(); ++at) {
    const char c = capability[at];
    if (c == '$' && capability.substr(at + 1, 1) == "<") return std::nullopt;
    if (c != '%') {
      out += c;
      continue;
    }
    const std::string_view code = capability.substr(at + 1, 4);
    if (code.starts_with('%')) {
      out += '%';
      at += 1;
    } else if (code.starts_with('i')) {
      ++parameters[0];
      ++parameters[1];
      at += 1;
    } else if (code == "p1%d" || code == "p2%d") {
      out += std::to_string(parameters[code[1] == '1' ? 0 : 1]);
      at += 4;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::string string_of(const char* name) {
  const char* value = terminfo_string(name);
  return value == nullptr ? std::string() : without_padding(value);
}

void fill(TerminalCapabilities& caps, TerminfoExpansion expansion) {
  const auto expand = [expansion](const char* capability, long first, long second = 0) {
    if (expansion == TerminfoExpansion::quick) {
      if (std::optional<std::string> plain = expand_plainly(capability, first, second)) {
        return std::move(*plain);
      }
    }
    return terminfo_expand(capability, first, second);
  };

  const char* cup = terminfo_string("cup");
  caps.can_address = cup != nullptr && !terminfo_flag("hc");
  caps.back_colour_erase = terminfo_flag("bce");
  caps.wraps_at_once = terminfo_flag("am") && !terminfo_flag("xenl");
  caps.colours = std::max(terminfo_number("colors"), 0);

  caps.reset_attributes = string_of("sgr0");
  caps.blink = string_of("blink");
  caps.bold = string_of("bold");
  caps.reverse = string_of("rev");
  if (caps.reverse.empty()) caps.reverse = string_of("smso");
  // The terminal is given its start and end (and every hand-over to a child) with the DEC cursor
  // mode, whatever the entry says; a terminal without that mode ignores it as an unknown private
  // mode. An entry without civis or cnorm keeps the same pair, so that the cursor hidden at the
  // start is shown again at the prompts.
  caps.hide_cursor = string_of("civis");
  caps.show_cursor = string_of("cnorm");
  if (caps.hide_cursor.empty() || caps.show_cursor.empty()) {
    caps.hide_cursor = "\x1b[?25l";
    caps.show_cursor = "\x1b[?25h";
  }
  caps.clear_all = string_of("clear");
  caps.carriage_return = string_of("cr");
  caps.cursor_down = string_of("cud1");
  caps.cursor_up = string_of("cuu1");
  caps.cursor_left = string_of("cub1");
  caps.cursor_right = string_of("cuf1");

  caps.reset_scroll_region.clear();
  if (const char* csr = terminfo_string("csr")) {
    // The ECMA-48 form takes no parameters to mean the whole terminal, and such a terminal also
    // has DEC origin mode; any other form is given the whole terminal as it is now.
    if (expand(csr, 0, 1) == "\x1b[1;2r") {
      caps.reset_scroll_region = "\x1b[r\x1b[?6l";
    } else {
      const int rows = terminfo_number("lines");
      caps.reset_scroll_region = expand(csr, 0, rows > 0 ? rows - 1 : screen_rows - 1);
    }
  }

  const auto expand_counts = [&expand](const char* name, auto& counts) {
    const char* capability = terminfo_string(name);
    for (int n = 1; n <= TerminalCapabilities::max_count; ++n) {
      counts[static_cast<std::size_t>(n)] =
          capability == nullptr ? std::string() : expand(capability, n);
    }
  };
  expand_counts("ech", caps.erase_characters);
  expand_counts("cud", caps.rows_down);
  expand_counts("cuu", caps.rows_up);
  expand_counts("cub", caps.columns_left);
  expand_counts("cuf", caps.columns_right);

  for (int row = 1; row <= screen_rows; ++row) {
    for (int column = 1; column <= screen_columns; ++column) {
      caps.cursor_address[static_cast<std::size_t>(ScreenGrid::index(row, column))] =
          cup == nullptr ? std::string() : expand(cup, row - 1, column - 1);
    }
  }

  const char* setaf = terminfo_string("setaf");
  const char* setab = terminfo_string("setab");
  for (int i = 0; i < 256; ++i) {
    const auto index = static_cast<std::size_t>(i);
    const bool has = i < caps.colours;
    caps.set_foreground[index] = has && setaf != nullptr ? expand(setaf, i) : "";
    caps.set_background[index] = has && setab != nullptr ? expand(setab, i) : "";
  }
}

}  // namespace

TerminfoResult load_terminfo(const char* term, int fd, TerminfoExpansion expansion) {
  std::string name = term == nullptr ? "" : term;
  const Lookup lookup = name.empty() ? Lookup::not_found : terminfo_open(name.c_str(), fd);
  if (lookup != Lookup::found) {
    return TerminfoResult{.kind = lookup == Lookup::printing_only
                                      ? TerminfoResult::Kind::unaddressable
                                      : TerminfoResult::Kind::unknown,
                          .capabilities = xterm_capabilities(),
                          .term = std::move(name)};
  }
  // The entry's own table replaces every sequence, so no xterm table is built for it first.
  TerminfoResult result{.kind = TerminfoResult::Kind::loaded,
                        .capabilities = TerminalCapabilities{},
                        .term = std::move(name)};
  fill(result.capabilities, expansion);
  terminfo_close();
  result.kind = result.capabilities.can_address ? TerminfoResult::Kind::loaded
                                                : TerminfoResult::Kind::unaddressable;
  return result;
}

}  // namespace vexa

// From here on the capability names are macros.
#include <term.h>

namespace vexa {
namespace {

Lookup terminfo_open(const char* term, int fd) {
  int status = 0;
  if (::setupterm(term, fd, &status) == 0) return Lookup::found;
  // setupterm refuses a hard-copy terminal with status 1; 0 is an entry it does not have. The
  // refused entry has been read and made current all the same, and is ours to free.
  if (cur_term != nullptr) ::del_curterm(cur_term);
  return status == 1 ? Lookup::printing_only : Lookup::not_found;
}

void terminfo_close() {
  ::del_curterm(cur_term);
}

const char* terminfo_string(const char* name) {
  const char* value = ::tigetstr(name);
  if (value == nullptr || value == reinterpret_cast<const char*>(-1)) return nullptr;
  return value;
}

int terminfo_number(const char* name) {
  const int value = ::tigetnum(name);
  return value < 0 ? -1 : value;
}

bool terminfo_flag(const char* name) {
  return ::tigetflag(name) > 0;
}

std::string terminfo_expand(const char* capability, long first, long second) {
  const char* expanded = ::tparm(capability, first, second, 0L, 0L, 0L, 0L, 0L, 0L, 0L);
  return expanded == nullptr ? std::string() : without_padding(expanded);
}

}  // namespace
}  // namespace vexa
