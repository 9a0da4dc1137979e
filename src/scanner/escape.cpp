// Paths shown without raw control bytes or broken UTF-8, and the scanner's UTF-8 reader.
#include "scanner/escape.hpp"

namespace vexatron {

std::size_t utf8_sequence_length(std::string_view bytes) {
  if (bytes.empty()) return 0;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = b(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {     // 0xc0 and 0xc1 lead only overlong forms
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;   // no overlong forms
    if (lead == 0xed) high = 0x9f;  // no surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (bytes.size() < length) return 0;
  if (b(1) < low || b(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (b(i) < 0x80 || b(i) > 0xbf) return 0;
  return length;
}

namespace {

const PathDecoder* path_decoder = nullptr;
bool paths_in_ascii = false;

// The length of the UTF-8 sequence of a printable character at the start of `bytes`, or 0: the
// C1 control characters (U+0080..U+009F) act on terminals as well.
std::size_t printable_sequence(std::string_view bytes) {
  const std::size_t n = utf8_sequence_length(bytes);
  if (n == 2 && static_cast<unsigned char>(bytes[0]) == 0xc2 &&
      static_cast<unsigned char>(bytes[1]) < 0xa0)
    return 0;
  return n;
}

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
    } else if (std::size_t n = c >= 0x80 && !paths_in_ascii ? printable_sequence(bytes) : 0;
               n > 0) {
      out += bytes.substr(0, n);
      bytes.remove_prefix(n);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      bytes.remove_prefix(1);
    }
  }
  return out;
}

}  // namespace

void set_path_decoder(const PathDecoder* decoder) {
  path_decoder = decoder;
}

void set_paths_in_ascii(bool ascii) {
  paths_in_ascii = ascii;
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

DecodedPath decode_path(std::string_view bytes) {
  static constexpr std::string_view replacement = "\xef\xbf\xbd";  // U+FFFD
  DecodedPath path;
  path.utf8.reserve(bytes.size());
  for (std::string_view rest = bytes; !rest.empty();) {
    const std::size_t taken = path_decoder != nullptr ? path_decoder->decode(rest, path.utf8)
                                                      : utf8_sequence_length(rest);
    if (taken == 0) {
      path.utf8 += replacement;
      path.exact = false;
      rest.remove_prefix(1);
      continue;
    }
    if (path_decoder == nullptr) path.utf8 += rest.substr(0, taken);
    rest.remove_prefix(taken);
  }
  if (path.exact && path_decoder != nullptr)
    path.exact = path_decoder->gives_back(bytes, path.utf8);
  return path;
}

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
