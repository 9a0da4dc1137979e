// Character-set conversions through iconv, each done once into a table at start-up: the
// terminal's set for the renderer and the key decoder (TerminalCharset), and the command line's
// code page 866 bytes in the locale's set. Every iconv_open of the menu is here.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/terminal_charset.hpp"

namespace vexa {

// How one piece came through a conversion.
struct Converted {
  enum class Outcome {
    done,        // `bytes` holds the whole piece, converted
    refused,     // the target set lacks a character of it, or the piece is invalid in the source
    incomplete,  // the piece ends inside a character of the source set
  };
  Outcome outcome = Outcome::refused;
  std::string bytes;
};

// Converts each of `pieces` on its own from `from` to `to` (iconv names). Nothing when iconv
// knows one of the two sets not.
std::optional<std::vector<Converted>> convert_each(std::string_view to, std::string_view from,
                                                   std::span<const std::string> pieces);

// The tables of the set the locale names (nl_langinfo(CODESET)).
TerminalCharset terminal_charset(std::string_view name);

}  // namespace vexa
