// The character set of the user's locale, for everything the scanner writes for people to read:
// its messages are written in UTF-8 and converted through iconv on the way to the screen, the
// terminal and standard error, and paths are read in that set (see PathDecoder in escape.hpp).
// A UTF-8 locale, and the plain-ASCII set of the C locale (which the menu treats as UTF-8 as
// well), need no conversion. The /p copy and the JSON report stay UTF-8.
#pragma once

#include <iconv.h>

#include <mutex>
#include <string>
#include <string_view>

#include "scanner/escape.hpp"

namespace vexatron {

class LocaleText final : public PathDecoder {
 public:
  // `charset` as nl_langinfo(CODESET) names it.
  explicit LocaleText(std::string_view charset);
  ~LocaleText() override;
  LocaleText(const LocaleText&) = delete;
  LocaleText& operator=(const LocaleText&) = delete;

  // No conversion is needed.
  bool is_utf8() const { return to_locale_ == nullptr; }
  // UTF-8 text in the locale's set; a character the set lacks becomes '?'.
  std::string to_locale(std::string_view utf8) const;
  // Text typed in the locale's set, as UTF-8 (a byte that is no character of it is dropped).
  std::string from_locale(std::string_view bytes) const;

  std::size_t decode(std::string_view bytes, std::string& utf8) const override;

 private:
  iconv_t to_locale_ = nullptr;
  iconv_t from_locale_ = nullptr;
  mutable std::mutex mutex_;  // an iconv descriptor is used by one thread at a time
};

// Sets the locale's character type from the environment and returns its character set's name.
std::string locale_charset_name();

}  // namespace vexatron
