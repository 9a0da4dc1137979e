// Code page 866 as Unicode: the glyph every byte shows on a PC text screen (the symbol glyphs of
// bytes 1..31 and 127 included), the reverse lookup for typed characters, and UTF-8 helpers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexa {

// The Unicode code point of the glyph that byte `b` shows. Byte 0 shows as a blank.
char32_t cp866_glyph(std::uint8_t b);

// The code page 866 byte for a typed character, if the code page has one. ASCII maps to itself;
// Cyrillic and the other characters of bytes 128..255 map to their bytes.
std::optional<std::uint8_t> cp866_from_unicode(char32_t code_point);

// Appends the UTF-8 form of `code_point` to `out`.
void append_utf8(std::string& out, char32_t code_point);

// Whether a terminal whose locale names `charset` ("UTF-8", "KOI8-R", ...) is to be spoken to in
// UTF-8: UTF-8 itself, and the plain-ASCII name a "C" or POSIX locale reports, since the terminal
// behind such a locale is a UTF-8 one in practice.
bool charset_is_utf8(std::string_view charset);

// Converts code page 866 text to UTF-8, byte by byte, through cp866_glyph.
std::string cp866_to_utf8(const std::string& text);

}  // namespace vexa
