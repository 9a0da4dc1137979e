// The character set of the user's locale, for everything the scanner writes for people to read:
// its messages are written in UTF-8 and converted (linux/charsets) on the way to the screen, the
// terminal and standard error, and paths are read in that set (see PathDecoder in escape.hpp).
// A UTF-8 locale needs no conversion. The plain-ASCII set of the C and POSIX locales cannot show
// the UTF-8 that the menu sends there, and a terminal may take its bytes 0x80 to 0x9F for C1
// controls: there every byte above 0x7E is written as \xHH (and the report is in English).
// The /p copy and the JSON report stay UTF-8.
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

  // No conversion is needed: a UTF-8 set, or one iconv does not know.
  bool is_utf8() const { return kind_ == Kind::utf8; }
  // The set is ASCII: nothing above 0x7E may go out as it is.
  bool is_ascii() const { return kind_ == Kind::ascii; }
  // This, when paths are to be read in a set of their own; null when they are read as UTF-8.
  const PathDecoder* path_decoder() const { return kind_ == Kind::converted ? this : nullptr; }

  // UTF-8 text in the locale's set; a character the set lacks becomes '?', and in an ASCII set
  // each byte above 0x7E becomes \xHH.
  std::string to_locale(std::string_view utf8) const;
  // Text typed in the locale's set, as UTF-8 (a byte that is no character of it is dropped).
  std::string from_locale(std::string_view bytes) const;

  std::size_t decode(std::string_view bytes, std::string& utf8) const override;
  bool gives_back(std::string_view bytes, std::string_view utf8) const override;

 private:
  enum class Kind { utf8, ascii, converted };
  Kind kind_ = Kind::utf8;
  // Both while converted, else neither.
  mutable std::optional<vexa::Conversion> to_locale_;
  mutable std::optional<vexa::Conversion> from_locale_;
  mutable std::mutex mutex_;  // a conversion is used by one thread at a time
};

// Sets the locale's character type from the environment and returns its character set's name.
std::string locale_charset_name();

}  // namespace vexatron
