#include "scanner/locale_text.hpp"

#include <langinfo.h>

#include <cerrno>
#include <clocale>

namespace vexatron {
namespace {

bool needs_no_conversion(std::string_view charset) {
  return charset.empty() || charset == "UTF-8" || charset == "utf8" || charset == "UTF8" ||
         charset == "ANSI_X3.4-1968" || charset == "ASCII" || charset == "US-ASCII";
}

// The length of the UTF-8 sequence that starts with `lead`, for skipping a character.
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xf0) return 4;
  if (lead >= 0xe0) return 3;
  if (lead >= 0xc0) return 2;
  return 1;
}

// Runs `bytes` through `cd` as far as it goes; returns the bytes taken, and the converted text
// in `out`.
std::size_t convert(iconv_t cd, std::string_view bytes, std::string& out) {
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char buffer[1024];
  while (in_left > 0) {
    char* at = buffer;
    std::size_t out_left = sizeof buffer;
    const std::size_t result = ::iconv(cd, &in, &in_left, &at, &out_left);
    out.append(buffer, static_cast<std::size_t>(at - buffer));
    if (result != static_cast<std::size_t>(-1)) break;
    if (errno != E2BIG) break;  // EILSEQ or EINVAL: `in` stops at the byte at fault
  }
  ::iconv(cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial shift state
  return bytes.size() - in_left;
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
  const std::string name(charset);
  iconv_t to = ::iconv_open(name.c_str(), "UTF-8");
  iconv_t from = ::iconv_open("UTF-8", name.c_str());
  if (to == reinterpret_cast<iconv_t>(-1) || from == reinterpret_cast<iconv_t>(-1)) {
    // A set iconv does not know: the text stays UTF-8, as before.
    if (to != reinterpret_cast<iconv_t>(-1)) ::iconv_close(to);
    if (from != reinterpret_cast<iconv_t>(-1)) ::iconv_close(from);
    return;
  }
  to_locale_ = to;
  from_locale_ = from;
}

LocaleText::~LocaleText() {
  if (to_locale_ != nullptr) ::iconv_close(to_locale_);
  if (from_locale_ != nullptr) ::iconv_close(from_locale_);
}

std::string LocaleText::to_locale(std::string_view utf8) const {
  if (to_locale_ == nullptr) return std::string(utf8);
  std::lock_guard lock(mutex_);
  std::string out;
  while (!utf8.empty()) {
    const std::size_t taken = convert(to_locale_, utf8, out);
    utf8.remove_prefix(taken);
    if (utf8.empty()) break;
    out += '?';
    utf8.remove_prefix(std::min(utf8.size(), sequence_length(static_cast<unsigned char>(utf8[0]))));
  }
  return out;
}

std::string LocaleText::from_locale(std::string_view bytes) const {
  if (from_locale_ == nullptr) return std::string(bytes);
  std::lock_guard lock(mutex_);
  std::string out;
  while (!bytes.empty()) {
    bytes.remove_prefix(convert(from_locale_, bytes, out));
    if (!bytes.empty()) bytes.remove_prefix(1);
  }
  return out;
}

std::size_t LocaleText::decode(std::string_view bytes, std::string& utf8) const {
  if (from_locale_ == nullptr) return 0;
  std::lock_guard lock(mutex_);
  return convert(from_locale_, bytes, utf8);
}

}  // namespace vexatron
