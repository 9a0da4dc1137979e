// TerminalCharset: what the terminal's character set makes of single characters, as two tables
// that the renderer and the key decoder read. The platform fills them once from its converter
// (on Linux, iconv in linux/charsets.cpp); a UTF-8 terminal needs neither, since code page 866
// and UTF-8 are converted here.
#pragma once

#include <array>
#include <optional>
#include <string>

namespace vexa {

struct TerminalCharset {
  // The set's name as the locale gives it ("UTF-8", "KOI8-R", ...). A "C", POSIX or ASCII locale
  // counts as UTF-8, which every current terminal speaks.
  std::string name = "UTF-8";
  bool utf8 = true;
  // Not UTF-8: the bytes of each code page 866 glyph in this set, empty where it has none or
  // where the converter does not know the set.
  std::array<std::string, 256> glyphs{};
  // A single-byte set: the character that each byte 0x80..0xFF stands for, 0 for none. Without
  // it (a set of more than one byte per character, or one the converter does not know) typed
  // bytes are read as UTF-8.
  std::optional<std::array<char32_t, 128>> high_bytes{};
};

}  // namespace vexa
