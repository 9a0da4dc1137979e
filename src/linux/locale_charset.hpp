// LocaleCommandCharset: the terminal's character set for the command line, as the locale names it
// (the same set the display writes in). A UTF-8 terminal (or the plain-ASCII name a C locale
// reports, which the display also treats as UTF-8) gets each code page 866 character's UTF-8
// form; any other set is asked of iconv once per byte, at construction.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "system/command_runner.hpp"

namespace vexa {

class LocaleCommandCharset : public CommandCharset {
 public:
  // `charset` as nl_langinfo(CODESET) reports it.
  explicit LocaleCommandCharset(std::string_view charset);

  std::string from_cp866(unsigned char byte) const override;

 private:
  std::array<std::string, 128> high_{};
};

}  // namespace vexa
