// The character set of the user's locale, for everything the scanner writes for people to read:
// its messages are written in UTF-8 and converted (linux/charsets) on the way to the screen, the
// terminal and standard error, and paths are read in that set (see PathDecoder in escape.hpp).
// A UTF-8 locale, and the plain-ASCII set of the C locale (which the menu treats as UTF-8 as
// well), need no conversion. The /p copy and the JSON report stay UTF-8.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "linux/charsets.hpp"
#include "scanner/escape.hpp"

namespace vexatron {

class LocaleText final : public PathDecoder {
 public:
  // `charset` as nl_langinfo(CODESET) names it.
  explicit LocaleText(std::string_view charset);
  LocaleText(const LocaleText&) = delete;
  LocaleText& operator=(const LocaleText&) = delete;

  // No conversion is needed.
  bool is_utf8() const { return !to_locale_; }
  // UTF-8 text in the locale's set; a character the set lacks becomes '?'.
  std::string to_locale(std::string_view utf8) const;
  // Text typed in the locale's set, as UTF-8 (a byte that is no character of it is dropped).
  std::string from_locale(std::string_view bytes) const;

  std::size_t decode(std::string_view bytes, std::string& utf8) const override;

 private:
  // Both or neither: neither when the set needs no conversion, or iconv does not know it.
  mutable std::optional<vexa::Conversion> to_locale_;
  mutable std::optional<vexa::Conversion> from_locale_;
  mutable std::mutex mutex_;  // a conversion is used by one thread at a time
};

// Sets the locale's character type from the environment and returns its character set's name.
std::string locale_charset_name();

}  // namespace vexatron
