// The scanner's one reading of UTF-8, at the edges of what is valid, and its two users: the
// escapes for people and the JSON report's test of a path.
#include "scanner/escape.hpp"

#include <gtest/gtest.h>

#include <string>

#include "scanner/json_report.hpp"

namespace vexatron {
namespace {

TEST(Utf8, ValidSequencesAtTheEdgesAndEveryWayToBreakOne) {
  const struct {
    const char* what;
    std::string bytes;
    std::size_t length;  // of the valid sequence at the start, 0 for none
    bool shown_raw;      // escape_path leaves it as it is
  } table[] = {
      {"ASCII", "a", 1, true},
      {"DEL, valid but a control", "\x7f", 1, false},
      {"the first two-byte form", "\xc2\x80", 2, false},  // a C1 control
      {"C1's CSI", "\xc2\x9b", 2, false},
      {"the first printable two-byte form", "\xc2\xa0", 2, true},
      {"the last two-byte form", "\xdf\xbf", 2, true},
      {"the first three-byte form", "\xe0\xa0\x80", 3, true},
      {"just below the surrogates", "\xed\x9f\xbf", 3, true},
      {"just above the surrogates", "\xee\x80\x80", 3, true},
      {"the last three-byte form", "\xef\xbf\xbf", 3, true},
      {"the first four-byte form", "\xf0\x90\x80\x80", 4, true},
      {"U+10FFFF", "\xf4\x8f\xbf\xbf", 4, true},
      {"an overlong slash", "\xc0\xaf", 0, false},
      {"an overlong two-byte form", "\xc1\xbf", 0, false},
      {"an overlong three-byte slash", "\xe0\x80\xaf", 0, false},
      {"the last overlong three-byte form", "\xe0\x9f\xbf", 0, false},
      {"an overlong four-byte slash", "\xf0\x80\x80\xaf", 0, false},
      {"the last overlong four-byte form", "\xf0\x8f\xbf\xbf", 0, false},
      {"the first surrogate", "\xed\xa0\x80", 0, false},
      {"the last surrogate", "\xed\xbf\xbf", 0, false},
      {"U+110000", "\xf4\x90\x80\x80", 0, false},
      {"a lead above 0xf4", "\xf5\x80\x80\x80", 0, false},
      {"a five-byte form", "\xf8\x88\x80\x80\x80", 0, false},
      {"0xff", "\xff", 0, false},
      {"a lone continuation byte", "\x80", 0, false},
      {"the last continuation byte alone", "\xbf", 0, false},
      {"two bytes cut to one", "\xc3", 0, false},
      {"three bytes cut to two", "\xe2\x82", 0, false},
      {"four bytes cut to three", "\xf0\x9f\x98", 0, false},
      {"ASCII in place of the second byte", "\xe2\x28\xa1", 0, false},
      {"ASCII in place of the third byte", "\xe2\x82\x28", 0, false},
      {"a lead in place of the second byte", "\xc3\xc3", 0, false},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(utf8_sequence_length(c.bytes), c.length);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.length == c.bytes.size());
    EXPECT_EQ(escape_path(c.bytes) == c.bytes, c.shown_raw) << escape_path(c.bytes);
    // What follows a sequence does not change it.
    EXPECT_EQ(utf8_sequence_length(c.bytes + "z"), c.length);
  }
  EXPECT_EQ(utf8_sequence_length(""), 0u);
  EXPECT_TRUE(is_valid_utf8(""));
}

}  // namespace
}  // namespace vexatron
