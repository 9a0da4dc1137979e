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
  // Whether `utf8`, decoded from all of `bytes`, is written in the set as those same bytes: not
  // so in a set that composes a letter and its accent into one character.
  virtual bool gives_back(std::string_view bytes, std::string_view utf8) const {
    static_cast<void>(bytes);
    static_cast<void>(utf8);
    return true;
  }
};
// Set once at start, before any thread; null: UTF-8.
void set_path_decoder(const PathDecoder* decoder);
// Set once at start, before any thread, in a locale whose set is ASCII: escape_path then shows
// every byte above 0x7E as \xHH as well, since a terminal there may take the bytes 0x80 to 0x9F
// of a UTF-8 name for C1 controls. Paths are still read as UTF-8 where they are decoded.
void set_paths_in_ascii(bool ascii);

// A path read as text in the locale's set (as UTF-8 without a decoder), for a report that is
// UTF-8 whatever the locale: each byte that is no character of the set is U+FFFD in `utf8`, and
// `exact` says whether `utf8` gives the path's bytes back in the set.
struct DecodedPath {
  std::string utf8;
  bool exact = true;
};
DecodedPath decode_path(std::string_view bytes);

// Cuts an escaped text to at most `columns` characters, keeping its end (the file name) and
// marking the cut with "..." at the front.
std::string fit_to_columns(std::string_view text, std::size_t columns);

// The number of characters (UTF-8 code points) in a valid UTF-8 text.
std::size_t count_columns(std::string_view text);

}  // namespace vexatron
