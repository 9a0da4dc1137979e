// The locale's character set for what people read: the conversions of messages and paths.
#include "scanner/locale_text.hpp"

#include <langinfo.h>

#include <algorithm>
#include <clocale>
#include <utility>

namespace vexatron {
namespace {

bool needs_no_conversion(std::string_view charset) {
  return charset.empty() || charset == "UTF-8" || charset == "utf8" || charset == "UTF8";
}

// The names glibc and iconv give plain ASCII; the C and POSIX locales report the first.
bool is_ascii_name(std::string_view charset) {
  return charset == "ANSI_X3.4-1968" || charset == "ASCII" || charset == "US-ASCII";
}

std::string escape_above_ascii(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x7e) {
      out += c;
    } else {
      out += "\\x";
      out += hex[byte >> 4];
      out += hex[byte & 15];
    }
  }
  return out;
}

// The length of the UTF-8 sequence that starts with `lead`, for skipping a character.
std::size_t sequence_length(unsigned char lead) {
  // A stray continuation byte (0x80 to 0xbf) counts as 1, so the loop in to_locale always moves
  // forward.
  if (lead >= 0xf0) return 4;
  if (lead >= 0xe0) return 3;
  if (lead >= 0xc0) return 2;
  return 1;
}

}  // namespace

std::string locale_charset_name() {
  // LC_CTYPE alone: numbers keep their '.' whatever the locale.
  std::setlocale(LC_CTYPE, "");
  const char* name = nl_langinfo(CODESET);
  return name != nullptr ? name : "";
}

LocaleText::LocaleText(std::string_view charset) {
  if (needs_no_conversion(charset)) return;
  if (is_ascii_name(charset)) {
    kind_ = Kind::ascii;
    return;
  }
  auto to = vexa::Conversion::open(charset, "UTF-8");
  auto from = vexa::Conversion::open("UTF-8", charset);
  // A set iconv does not know: the text stays UTF-8, as before.
  if (!to || !from) return;
  to_locale_ = std::move(to);
  from_locale_ = std::move(from);
  kind_ = Kind::converted;
}

std::string LocaleText::to_locale(std::string_view utf8) const {
  if (kind_ == Kind::ascii) return escape_above_ascii(utf8);
  if (!to_locale_) return std::string(utf8);
  std::lock_guard lock(mutex_);
  std::string out;
  while (!utf8.empty()) {
    const std::size_t taken = to_locale_->convert(utf8, out);
    utf8.remove_prefix(taken);
    if (utf8.empty()) break;
    out += '?';
    utf8.remove_prefix(std::min(utf8.size(), sequence_length(static_cast<unsigned char>(utf8[0]))));
  }
  return out;
}

std::string LocaleText::from_locale(std::string_view bytes) const {
  if (!from_locale_) return std::string(bytes);
  std::lock_guard lock(mutex_);
  std::string out;
  while (!bytes.empty()) {
    bytes.remove_prefix(from_locale_->convert(bytes, out));
    if (!bytes.empty()) bytes.remove_prefix(1);
  }
  return out;
}

// Unlike from_locale, makes a single convert call and skips nothing: the count returned shows the
// caller where conversion stopped. It is also 0 when no converter is set up.
std::size_t LocaleText::decode(std::string_view bytes, std::string& utf8) const {
  if (!from_locale_) return 0;
  std::lock_guard lock(mutex_);
  return from_locale_->convert(bytes, utf8);
}

bool LocaleText::gives_back(std::string_view bytes, std::string_view utf8) const {
  if (!to_locale_) return true;
  std::lock_guard lock(mutex_);
  std::string encoded;
  return to_locale_->convert(utf8, encoded) == utf8.size() && encoded == bytes;
}

}  // namespace vexatron
