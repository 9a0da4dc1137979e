// Paths are bytes; what the scanner writes of them never holds a raw control byte or broken
// UTF-8 that could move the cursor or change the terminal. Such bytes are shown as \xHH, a
// backslash as "\\". Here too is the scanner's one reading of UTF-8, which the escapes and the
// JSON report share.
#pragma once

#include <string>
#include <string_view>

namespace vexatron {

// The length of the valid UTF-8 sequence that starts `bytes` (1 for ASCII), or 0 when it starts
// none: an overlong form, a surrogate, a code point above U+10FFFF, a stray or missing
// continuation byte, a sequence cut off by the end.
std::size_t utf8_sequence_length(std::string_view bytes);

std::string escape_path(std::string_view bytes);

// In a locale whose character set is not UTF-8, a path's bytes are in that set. A decoder turns
// them into UTF-8 for escape_path, which escapes what it cannot decode and the control
// characters of what it can; without one, paths are read as UTF-8.
class PathDecoder {
 public:
  virtual ~PathDecoder() = default;
  // Appends to `utf8` what the start of `bytes` means, as far as it can be decoded; returns how
  // many bytes were taken (0: the first cannot be).
  virtual std::size_t decode(std::string_view bytes, std::string& utf8) const = 0;
};
// Set once at start, before any thread; null: UTF-8.
void set_path_decoder(const PathDecoder* decoder);

// Cuts an escaped text to at most `columns` characters, keeping its end (the file name) and
// marking the cut with "..." at the front.
std::string fit_to_columns(std::string_view text, std::size_t columns);

// The number of characters (UTF-8 code points) in a valid UTF-8 text.
std::size_t count_columns(std::string_view text);

}  // namespace vexatron
