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
  for (const char* name : {"UTF-8", "", "NO-SUCH-CHARACTER-SET"}) {
    const LocaleText text(name);
    EXPECT_TRUE(text.is_utf8()) << name;
    EXPECT_FALSE(text.is_ascii()) << name;
    EXPECT_EQ(text.path_decoder(), nullptr) << name << ": paths are read as UTF-8";
    EXPECT_EQ(text.to_locale("Привет"), "Привет") << name;
    EXPECT_EQ(text.from_locale("Привет"), "Привет") << name;
    std::string decoded;
    EXPECT_EQ(text.decode("abc", decoded), 0u) << name << ": nothing to decode";
  }
}

// The C and POSIX locales' set is ASCII: a terminal there may take the bytes 0x80 to 0x9F of
// UTF-8 text for C1 controls (0x9B is CSI), so every byte above 0x7E goes out as \xHH, in the
// texts and in the paths, while paths are still read as UTF-8 for the JSON report.
TEST(LocaleText, AnAsciiSetEscapesEveryByteAbove0x7e) {
  for (const char* name : {"ANSI_X3.4-1968", "ASCII", "US-ASCII"}) {
    SCOPED_TRACE(name);
    const LocaleText ascii(name);
    EXPECT_TRUE(ascii.is_ascii());
    EXPECT_FALSE(ascii.is_utf8());
    EXPECT_EQ(ascii.path_decoder(), nullptr);
    const struct {
      std::string text;
      std::string shown;
    } cases[] = {
        {"plain ASCII, a tab\t and ~", "plain ASCII, a tab\t and ~"},
        {"\x7f", "\\x7f"},
        {"да", "\\xd0\\xb4\\xd0\\xb0"},
        {"\xc2\x9b[31m", "\\xc2\\x9b[31m"},
        {"\x9b\xff", "\\x9b\\xff"},
    };
    for (const auto& c : cases) EXPECT_EQ(ascii.to_locale(c.text), c.shown) << c.shown;
  }

  set_paths_in_ascii(true);
  const std::string shown = escape_path("/папка/x\x9b\\y\x1b.com");
  const DecodedPath read = decode_path("/папка/x\x9b");
  set_paths_in_ascii(false);
  EXPECT_EQ(shown, "/\\xd0\\xbf\\xd0\\xb0\\xd0\\xbf\\xd0\\xba\\xd0\\xb0/x\\x9b\\\\y\\x1b.com");
  EXPECT_EQ(read.utf8, "/папка/x\xef\xbf\xbd");
  EXPECT_FALSE(read.exact);
  EXPECT_EQ(escape_path("/папка"), "/папка") << "as UTF-8 again";
}

// For the JSON report a path is read in the locale's set; it is exact only when what it reads
// as is written in that set as the same bytes, so that the bytes can be had back from the text.
TEST(LocaleText, APathReadsInTheLocalesSetAndIsExactOnlyWhenItGivesItsBytesBack) {
  const std::string fffd = "\xef\xbf\xbd";
  const struct Case {
    const char* charset;
    std::string bytes;
    std::string utf8;
    bool exact;
  } cases[] = {
      {"KOI8-R", "/\xf0\xc1\xd0\xcb\xc1/a.com", "/Папка/a.com", true},
      // UTF-8 bytes, which KOI8-R reads as other letters: still its characters.
      {"KOI8-R", "\xd0\xb4", "п╢", true},
      {"CP1251", "/\xcf\xe0\xef\xea\xe0", "/Папка", true},
      {"CP1251", "odd\x98.com", "odd" + fffd + ".com", false},
      // TCVN composes a letter and its accent; the composed letter is written as another byte.
      {"TCVN5712-1", "a\xb0", "\xc3\xa0", false},
      {"TCVN5712-1", "\xb5", "\xc3\xa0", true},
      // Without a decoder: UTF-8.
      {"UTF-8", "/папка", "/папка", true},
      {"UTF-8", "/\xf0\xc1", "/" + fffd + fffd, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.charset) + " " + c.utf8);
    const LocaleText text(c.charset);
    ASSERT_EQ(text.path_decoder() == nullptr, std::string(c.charset) == "UTF-8")
        << "iconv should know " << c.charset;
    set_path_decoder(text.path_decoder());
    const DecodedPath read = decode_path(c.bytes);
    set_path_decoder(nullptr);
    EXPECT_EQ(read.utf8, c.utf8);
    EXPECT_EQ(read.exact, c.exact);
  }
}

}  // namespace
}  // namespace vexatron
