// Code page 866 glyph table.
#include "console/cp866.hpp"

#include <array>
#include <cctype>

namespace vexa {

namespace {

// The tables keep eight glyphs to a line, as a code page chart shows them.
// clang-format off
// Glyphs of bytes 0..31 (the PC's symbol set) and 128..255 (Cyrillic, box drawing and the rest).
constexpr std::array<char32_t, 32> low_glyphs{
    U' ',      U'\u263A', U'\u263B', U'\u2665', U'\u2666', U'\u2663', U'\u2660', U'\u2022',
    U'\u25D8', U'\u25CB', U'\u25D9', U'\u2642', U'\u2640', U'\u266A', U'\u266B', U'\u263C',
    U'\u25BA', U'\u25C4', U'\u2195', U'\u203C', U'\u00B6', U'\u00A7', U'\u25AC', U'\u21A8',
    U'\u2191', U'\u2193', U'\u2192', U'\u2190', U'\u221F', U'\u2194', U'\u25B2', U'\u25BC',
};

// Position is the only link between byte and glyph: entry i belongs to byte 128 + i, for the
// lookup by index and for the reverse search alike, so an entry moved or left out shifts every
// byte behind it.
constexpr std::array<char32_t, 128> high_glyphs{
    // 0x80..0x9F: А..Я
    U'\u0410', U'\u0411', U'\u0412', U'\u0413', U'\u0414', U'\u0415', U'\u0416', U'\u0417',
    U'\u0418', U'\u0419', U'\u041A', U'\u041B', U'\u041C', U'\u041D', U'\u041E', U'\u041F',
    U'\u0420', U'\u0421', U'\u0422', U'\u0423', U'\u0424', U'\u0425', U'\u0426', U'\u0427',
    U'\u0428', U'\u0429', U'\u042A', U'\u042B', U'\u042C', U'\u042D', U'\u042E', U'\u042F',
    // 0xA0..0xAF: а..п
    U'\u0430', U'\u0431', U'\u0432', U'\u0433', U'\u0434', U'\u0435', U'\u0436', U'\u0437',
    U'\u0438', U'\u0439', U'\u043A', U'\u043B', U'\u043C', U'\u043D', U'\u043E', U'\u043F',
    // 0xB0..0xDF: shades and box drawing
    U'\u2591', U'\u2592', U'\u2593', U'\u2502', U'\u2524', U'\u2561', U'\u2562', U'\u2556',
    U'\u2555', U'\u2563', U'\u2551', U'\u2557', U'\u255D', U'\u255C', U'\u255B', U'\u2510',
    U'\u2514', U'\u2534', U'\u252C', U'\u251C', U'\u2500', U'\u253C', U'\u255E', U'\u255F',
    U'\u255A', U'\u2554', U'\u2569', U'\u2566', U'\u2560', U'\u2550', U'\u256C', U'\u2567',
    U'\u2568', U'\u2564', U'\u2565', U'\u2559', U'\u2558', U'\u2552', U'\u2553', U'\u256B',
    U'\u256A', U'\u2518', U'\u250C', U'\u2588', U'\u2584', U'\u258C', U'\u2590', U'\u2580',
    // 0xE0..0xEF: р..я
    U'\u0440', U'\u0441', U'\u0442', U'\u0443', U'\u0444', U'\u0445', U'\u0446', U'\u0447',
    U'\u0448', U'\u0449', U'\u044A', U'\u044B', U'\u044C', U'\u044D', U'\u044E', U'\u044F',
    // 0xF0..0xFF
    U'\u0401', U'\u0451', U'\u0404', U'\u0454', U'\u0407', U'\u0457', U'\u040E', U'\u045E',
    U'\u00B0', U'\u2219', U'\u00B7', U'\u221A', U'\u2116', U'\u00A4', U'\u25A0', U'\u00A0',
};
// clang-format on

}  // namespace

char32_t cp866_glyph(std::uint8_t b) {
  if (b < 32) return low_glyphs[b];
  // Tested before the ASCII line below, which would return 127 as the DEL control code instead of
  // the house glyph.
  if (b == 127) return U'\u2302';
  if (b < 128) return b;
  // Byte 0xF1 gives index 113, U+0451.
  return high_glyphs[b - 128];
}

// Not a full inverse of cp866_glyph: the symbols shown for bytes 1..31 and 127 are not searched,
// so U+263A yields nullopt, while control codes below 32 pass through as themselves.
std::optional<std::uint8_t> cp866_from_unicode(char32_t code_point) {
  if (code_point < 128) return static_cast<std::uint8_t>(code_point);
  for (std::size_t i = 0; i < high_glyphs.size(); ++i) {
    if (high_glyphs[i] == code_point) return static_cast<std::uint8_t>(128 + i);
  }
  return std::nullopt;
}

// The lead byte's high bits tell the sequence length, and each following byte carries six bits
// under 0x80. U+0410 becomes D0 90, and U+2500 becomes E2 94 80.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    // No glyph of the two tables reaches this branch; it serves code points from U+10000 up.
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Compares only letters and digits, in upper case, so "utf-8" and "UTF8" are one name and
// "ANSI_X3.4-1968" becomes "ANSIX341968". "KOI8-R" becomes "KOI8R" and is refused.
bool charset_is_utf8(std::string_view charset) {
  std::string name;
  for (char c : charset) {
    // The cast matters: std::isalnum is undefined for a negative char other than EOF.
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
      name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  // An empty name, or one of punctuation alone, counts as UTF-8 too.
  return name.empty() || name == "UTF8" || name == "ASCII" || name == "USASCII" ||
         name == "ANSIX341968" || name == "646" || name == "C" || name == "POSIX";
}

std::string cp866_to_utf8(const std::string& text) {
  std::string out;
  // Two bytes fit each Cyrillic letter; box drawing takes three, so the string may still grow.
  out.reserve(text.size() * 2);
  // Control bytes turn into symbols as well: a newline (10) comes out as U+25D9, not as a line
  // break.
  for (unsigned char b : text) append_utf8(out, cp866_glyph(b));
  return out;
}

}  // namespace vexa
