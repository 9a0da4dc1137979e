// LocaleCommandCharset: one table of 128 entries, filled at construction.
#include "linux/locale_charset.hpp"

#include "console/cp866.hpp"
#include "linux/charsets.hpp"

namespace vexa {

LocaleCommandCharset::LocaleCommandCharset(std::string_view charset) {
  if (charset_is_utf8(charset)) {
    for (std::size_t i = 0; i < high_.size(); ++i) {
      append_utf8(high_[i], cp866_glyph(static_cast<std::uint8_t>(0x80 + i)));
    }
    return;
  }
  std::vector<std::string> bytes(high_.size());
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = std::string(1, static_cast<char>(0x80 + i));
  const auto converted = convert_each(charset, "CP866", bytes);
  if (!converted) return;
  // A character the set lacks stays without an entry.
  for (std::size_t i = 0; i < high_.size(); ++i)
    if ((*converted)[i].outcome == Converted::Outcome::done) high_[i] = (*converted)[i].bytes;
}

std::string LocaleCommandCharset::from_cp866(unsigned char byte) const {
  if (byte < 0x80) return {};
  return high_[byte - 0x80];
}

}  // namespace vexa
