/*
 * Turns raw path bytes into text that can be shown, and measures and cuts such text by characters.
 * escape_path hands the bytes straight to escape_utf8, or first through the decoder in
 * path_decoder when one is set, piece by piece. escape_utf8 then copies what is printable and
 * writes the rest as backslash forms. count_columns and fit_to_columns work on text that is
 * already valid UTF-8, so they come after the escaping.
 */
#include "scanner/escape.hpp"

namespace vexatron {

namespace {

// The length of the valid UTF-8 sequence at the start of `s` (no overlongs, no surrogates), or 0.
std::size_t utf8_sequence(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  std::size_t n = 0;
  unsigned lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid; without this test b(1) and later
  // reads would run past the view.
  if (s.size() < n) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if (b(i) < 0x80 || b(i) > 0xbf) return 0;
  // C1 control characters (U+0080..U+009F) act on terminals as well.
  if (c == 0xc2 && b(1) < 0xa0) return 0;
  return n;
}

const PathDecoder* path_decoder = nullptr;

std::string escape_utf8(std::string_view bytes);

}  // namespace

void set_path_decoder(const PathDecoder* decoder) {
  path_decoder = decoder;
}

std::string escape_path(std::string_view bytes) {
  if (path_decoder == nullptr) return escape_utf8(bytes);
  std::string out;
  while (!bytes.empty()) {
    std::string decoded;
    const std::size_t taken = path_decoder->decode(bytes, decoded);
    if (taken == 0) {
      // Not a character of the locale's set: shown as its byte.
      out += escape_utf8(bytes.substr(0, 1));
      bytes.remove_prefix(1);
      continue;
    }
    // Decoded text goes through the escaping too, since a decoder may yield a control character or
    // a backslash.
    out += escape_utf8(decoded);
    bytes.remove_prefix(taken);
  }
  return out;
}

namespace {

std::string escape_utf8(std::string_view bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const auto c = static_cast<unsigned char>(bytes.front());
    if (c == '\\') {
      out += "\\\\";
      bytes.remove_prefix(1);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
      bytes.remove_prefix(1);
    } else if (std::size_t n = c >= 0x80 ? utf8_sequence(bytes) : 0; n > 0) {
      out += bytes.substr(0, n);
      bytes.remove_prefix(n);
    } else {
      out += "\\x";
      // High half first, then low: byte 0x1b becomes \x1b.
      out += hex[c >> 4];
      out += hex[c & 15];
      bytes.remove_prefix(1);
    }
  }
  return out;
}

}  // namespace

// Continuation bytes have the form 10xxxxxx, so counting the others counts characters.
std::size_t count_columns(std::string_view text) {
  std::size_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++n;
  return n;
}

std::string fit_to_columns(std::string_view text, std::size_t columns) {
  if (count_columns(text) <= columns) return std::string(text);
  if (columns <= 3) return std::string(columns, '.');
  // Keep the last columns - 3 characters, starting at a character boundary.
  std::size_t keep = columns - 3;
  std::size_t start = text.size();
  // Walks back from the end and counts a character on reaching its first byte: "abcdefgh" in 6
  // columns keeps 3 and gives "...fgh".
  while (keep > 0 && start > 0) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xc0) != 0x80) --keep;
  }
  return "..." + std::string(text.substr(start));
}

}  // namespace vexatron
