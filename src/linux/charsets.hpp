// Character-set conversions through iconv. The menu's are each done once into a table at
// start-up: the terminal's set for the renderer and the key decoder (TerminalCharset), and the
// command line's code page 866 bytes in the locale's set. The scanner's text for people goes
// through a Conversion held open for the whole run. Every iconv_open of both programs is here.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/terminal_charset.hpp"

namespace vexa {

// How one piece came through a conversion.
struct Converted {
  enum class Outcome {
    done,        // `bytes` holds the whole piece, converted
    refused,     // the target set lacks a character of it, or the piece is invalid in the source
    incomplete,  // the piece ends inside a character of the source set
  };
  Outcome outcome = Outcome::refused;
  std::string bytes;
};

// Converts each of `pieces` on its own from `from` to `to` (iconv names). Nothing when iconv
// knows one of the two sets not.
std::optional<std::vector<Converted>> convert_each(std::string_view to, std::string_view from,
                                                   std::span<const std::string> pieces);

// One direction between two sets, kept open: for text that keeps coming (the scanner's messages
// and the paths it reads). Not for two threads at once.
class Conversion {
 public:
  // Nothing when iconv knows one of the two sets (iconv names) not.
  static std::optional<Conversion> open(std::string_view to, std::string_view from);
  Conversion(Conversion&& other) noexcept : descriptor_(other.descriptor_) {
    other.descriptor_ = nullptr;
  }
  Conversion& operator=(Conversion&& other) noexcept;
  Conversion(const Conversion&) = delete;
  Conversion& operator=(const Conversion&) = delete;
  ~Conversion();

  // Converts `bytes` as far as they go, appending to `out`: up to a byte that is no character of
  // the source set, a character the target set lacks, or a character cut off at the end. Returns
  // how many bytes were taken; each call starts afresh, in the initial shift state.
  std::size_t convert(std::string_view bytes, std::string& out);

 private:
  explicit Conversion(void* descriptor) : descriptor_(descriptor) {}
  void* descriptor_ = nullptr;  // iconv's, which this header does not name
};

// The tables of the set the locale names (nl_langinfo(CODESET)).
TerminalCharset terminal_charset(std::string_view name);

}  // namespace vexa
