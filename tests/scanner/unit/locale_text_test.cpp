// The scanner's text in the locale's character set: what it says for people goes out in that set,
// with '?' for what the set lacks, and what is typed or read in it comes back as UTF-8.
#include "scanner/locale_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vexatron {
namespace {

TEST(LocaleText, ConvertsBothWaysAndMarksWhatTheSetLacks) {
  const LocaleText koi8("KOI8-R");
  ASSERT_FALSE(koi8.is_utf8()) << "iconv should know KOI8-R";
  struct Case {
    const char* what;
    std::string utf8;
    std::string koi8;
  };
  const Case cases[] = {
      {"Russian", "Привет", "\xf0\xd2\xc9\xd7\xc5\xd4"},
      {"ASCII", "plain", "plain"},
      {"the euro sign is no KOI8-R character", "a€b", "a?b"},
      {"two missing in a row", "€€", "??"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(koi8.to_locale(c.utf8), c.koi8) << c.what;
    if (c.koi8.find('?') == std::string::npos) {
      EXPECT_EQ(koi8.from_locale(c.koi8), c.utf8) << c.what;
    }
  }

  // Longer than one pass of the conversion's buffer: nothing is lost at its seams.
  std::string long_utf8;
  for (int i = 0; i < 3000; ++i) long_utf8 += "Ж";
  EXPECT_EQ(koi8.to_locale(long_utf8), std::string(3000, '\xf6'));

  std::string decoded;
  EXPECT_EQ(koi8.decode("\xf0\xd2", decoded), 2u);
  EXPECT_EQ(decoded, "Пр");
}

// TCVN composes a letter with the accent after it, so iconv holds a letter back until it sees
// what follows: the last one is there all the same.
TEST(LocaleText, ALetterHeldBackForAnAccentIsNotLostAtTheEnd) {
  const LocaleText tcvn("TCVN5712-1");
  ASSERT_FALSE(tcvn.is_utf8()) << "iconv should know TCVN5712-1";
  const struct {
    std::string bytes;
    std::string utf8;
  } cases[] = {
      {"a", "a"},
      {"ab", "ab"},
      {"a\xb0", "\xc3\xa0"},  // a and its grave accent: one letter
      {"\xb5", "\xc3\xa0"},   // the composed letter itself
      {"xa\xb0y", "x\xc3\xa0y"},
  };
  for (const auto& c : cases) {
    std::string decoded;
    EXPECT_EQ(tcvn.decode(c.bytes, decoded), c.bytes.size()) << c.utf8;
    EXPECT_EQ(decoded, c.utf8);
    EXPECT_EQ(tcvn.from_locale(c.bytes), c.utf8);
  }
}

TEST(LocaleText, ASetThatNeedsNoConversionOrIsUnknownLeavesTheTextAsUtf8) {
  for (const char* name : {"UTF-8", "ANSI_X3.4-1968", "", "NO-SUCH-CHARACTER-SET"}) {
    const LocaleText text(name);
    EXPECT_TRUE(text.is_utf8()) << name;
    EXPECT_EQ(text.to_locale("Привет"), "Привет") << name;
    EXPECT_EQ(text.from_locale("Привет"), "Привет") << name;
    std::string decoded;
    EXPECT_EQ(text.decode("abc", decoded), 0u) << name << ": nothing to decode";
  }
}

}  // namespace
}  // namespace vexatron
