// convert_each and Conversion over iconv, and the tables built with them.
#include "linux/charsets.hpp"

#include <iconv.h>

#include <cerrno>

#include "console/cp866.hpp"

namespace vexa {

std::optional<std::vector<Converted>> convert_each(std::string_view to, std::string_view from,
                                                   std::span<const std::string> pieces) {
  // iconv_open needs null-terminated names, which a string_view does not promise.
  const std::string to_name(to);
  const std::string from_name(from);
  const iconv_t cd = ::iconv_open(to_name.c_str(), from_name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::vector<Converted> results(pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // iconv advances the input pointer and takes it as non-const, so each piece is worked on as a
    // copy.
    std::string in_bytes = pieces[i];
    char* in = in_bytes.data();
    std::size_t in_left = in_bytes.size();
    // One piece may give at most 32 bytes; longer output ends in E2BIG and so counts as refused.
    char out_bytes[32];
    char* out = out_bytes;
    std::size_t out_left = sizeof out_bytes;
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    const std::size_t result = ::iconv(cd, &in, &in_left, &out, &out_left);
    // A character the target lacks fails (EILSEQ) and is refused: glibc would otherwise put
    // nothing or a '?' in its place.
    if (result == static_cast<std::size_t>(-1)) {
      // EINVAL is iconv's report of input that stops inside a character; a lone lead byte of a
      // multibyte set ends up here.
      results[i].outcome =
          errno == EINVAL ? Converted::Outcome::incomplete : Converted::Outcome::refused;
      continue;
    }
    // Bytes left over keep the outcome at its default, refused.
    if (in_left != 0) continue;
    results[i].outcome = Converted::Outcome::done;
    results[i].bytes.assign(out_bytes, static_cast<std::size_t>(out - out_bytes));
  }
  ::iconv_close(cd);
  return results;
}

std::optional<Conversion> Conversion::open(std::string_view to, std::string_view from) {
  const std::string to_name(to);
  const std::string from_name(from);
  const iconv_t cd = ::iconv_open(to_name.c_str(), from_name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  return Conversion(cd);
}

// The descriptor held so far is closed before the other's is taken over. The self-assignment check
// keeps it from closing the one it is about to keep.
Conversion& Conversion::operator=(Conversion&& other) noexcept {
  if (this != &other) {
    if (descriptor_ != nullptr) ::iconv_close(static_cast<iconv_t>(descriptor_));
    descriptor_ = other.descriptor_;
    other.descriptor_ = nullptr;
  }
  return *this;
}

Conversion::~Conversion() {
  if (descriptor_ != nullptr) ::iconv_close(static_cast<iconv_t>(descriptor_));
}

std::size_t Conversion::convert(std::string_view bytes, std::string& out) {
  const auto cd = static_cast<iconv_t>(descriptor_);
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
  // A set that composes a letter with the accent after it (TCVN) holds the last letter back
  // until it knows none follows: the end of what was taken says so.
  while (true) {
    char* at = buffer;
    std::size_t out_left = sizeof buffer;
    const std::size_t result = ::iconv(cd, nullptr, nullptr, &at, &out_left);
    out.append(buffer, static_cast<std::size_t>(at - buffer));
    if (result != static_cast<std::size_t>(-1) || errno != E2BIG) break;
  }
  ::iconv(cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial shift state
  return bytes.size() - in_left;
}

namespace {

// An empty entry marks a glyph the set lacks; with a set unknown to iconv all 256 stay empty.
std::array<std::string, 256> glyphs_in(std::string_view name) {
  std::array<std::string, 256> glyphs{};
  std::vector<std::string> utf8(glyphs.size());
  for (std::size_t b = 0; b < utf8.size(); ++b)
    append_utf8(utf8[b], cp866_glyph(static_cast<std::uint8_t>(b)));
  const auto converted = convert_each(name, "UTF-8", utf8);
  if (!converted) return glyphs;
  for (std::size_t b = 0; b < glyphs.size(); ++b)
    if ((*converted)[b].outcome == Converted::Outcome::done) glyphs[b] = (*converted)[b].bytes;
  return glyphs;
}

// Entry i belongs to byte 0x80 + i, and stays 0 where the set leaves that byte undefined.
std::optional<std::array<char32_t, 128>> high_bytes_of(std::string_view name) {
  std::vector<std::string> bytes(128);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = std::string(1, static_cast<char>(0x80 + i));
  const auto converted = convert_each("UTF-32LE", name, bytes);
  if (!converted) return std::nullopt;
  std::array<char32_t, 128> table{};
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Converted& c = (*converted)[i];
    // A byte that starts a longer character: the set is no single-byte one.
    if (c.outcome == Converted::Outcome::incomplete) return std::nullopt;
    if (c.outcome != Converted::Outcome::done || c.bytes.size() != 4) continue;
    // Going through unsigned char stops a byte such as 0x90 from being sign-extended and spoiling
    // the higher bits.
    const auto u = [&](std::size_t k) {
      return static_cast<char32_t>(static_cast<unsigned char>(c.bytes[k]));
    };
    // Lowest byte first: 10 04 00 00 gives 0x0410.
    table[i] = u(0) | (u(1) << 8) | (u(2) << 16) | (u(3) << 24);
  }
  return table;
}

}  // namespace

// UTF-8 returns early, with both tables left as constructed and no call to iconv.
TerminalCharset terminal_charset(std::string_view name) {
  TerminalCharset charset;
  charset.name = std::string(name);
  charset.utf8 = charset_is_utf8(name);
  if (charset.utf8) return charset;
  charset.glyphs = glyphs_in(name);
  charset.high_bytes = high_bytes_of(name);
  return charset;
}

}  // namespace vexa
