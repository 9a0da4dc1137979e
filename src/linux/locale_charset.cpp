// LocaleCommandCharset: one table of 128 entries, filled at construction.
#include "linux/locale_charset.hpp"

#include <iconv.h>

#include <cerrno>

#include "console/cp866.hpp"

namespace vexa {

LocaleCommandCharset::LocaleCommandCharset(std::string_view charset) {
  if (charset_is_utf8(charset)) {
    for (std::size_t i = 0; i < high_.size(); ++i) {
      append_utf8(high_[i], cp866_glyph(static_cast<std::uint8_t>(0x80 + i)));
    }
    return;
  }
  const std::string name(charset);
  const iconv_t converter = ::iconv_open(name.c_str(), "CP866");
  if (converter == reinterpret_cast<iconv_t>(-1)) return;
  for (std::size_t i = 0; i < high_.size(); ++i) {
    char in = static_cast<char>(0x80 + i);
    char out[8];
    char* in_at = &in;
    char* out_at = out;
    std::size_t in_left = 1;
    std::size_t out_left = sizeof out;
    // A character the set lacks fails (EILSEQ) and stays without an entry; glibc would otherwise
    // put nothing or a '?' in its place, never the original byte.
    if (::iconv(converter, &in_at, &in_left, &out_at, &out_left) != static_cast<std::size_t>(-1) &&
        in_left == 0) {
      high_[i].assign(out, static_cast<std::size_t>(out_at - out));
    }
    ::iconv(converter, nullptr, nullptr, nullptr, nullptr);
  }
  ::iconv_close(converter);
}

std::string LocaleCommandCharset::from_cp866(unsigned char byte) const {
  if (byte < 0x80) return {};
  return high_[byte - 0x80];
}

}  // namespace vexa
