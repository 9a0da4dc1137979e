// The real vexatron's report under Russian locales in KOI8-R and CP1251: its Russian text and a
// folder named in the locale's own set reach the screen in that set, a byte the set lacks is
// escaped, and the /p copy stays UTF-8. The locales are generated for the test with localedef
// (into a folder of its own, named by LOCPATH) when the system lacks them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdlib>

#include "scanner_process.hpp"
#include "temp_tree.hpp"

namespace vexatron {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Ran;
using testing::run_scanner;
using testing::RunOptions;
using testing::TempTree;

std::string convert(const std::string& text, const char* to, const char* from) {
  iconv_t cd = ::iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return "(no iconv from " + std::string(from) + ")";
  std::string out(text.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(text.data());
  std::size_t in_left = text.size(), out_left = out.size();
  char* at = out.data();
  const std::size_t result = ::iconv(cd, &in, &in_left, &at, &out_left);
  ::iconv_close(cd);
  if (result == static_cast<std::size_t>(-1)) return "(not convertible)";
  out.resize(out.size() - out_left);
  return out;
}

TEST(LocaleReport, RussianTextAndPathsInTheLocalesCharacterSet) {
  struct Case {
    const char* locale;
    const char* charmap;
    const char* missing_byte;  // a byte that is no character of the set, or null
  };
  TempTree locales;
  for (const Case& c :
       {Case{"ru_RU.KOI8-R", "KOI8-R", nullptr}, Case{"ru_RU.CP1251", "CP1251", "\x98"}}) {
    SCOPED_TRACE(c.locale);
    const std::string generate = "localedef -i ru_RU -f " + std::string(c.charmap) + " '" +
                                 locales.path(c.locale) + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(generate.c_str()), 0) << generate;

    TempTree tree;
    const std::string folder = convert("Папка", c.charmap, "UTF-8");
    tree.write("t/" + folder + "/вирус.com", testing::eicar());  // a name in UTF-8 bytes
    std::string odd_name;
    if (c.missing_byte != nullptr) {
      odd_name = std::string("odd") + c.missing_byte + ".com";
      tree.write("t/" + odd_name, testing::eicar());
    }
    const std::string copy = tree.write("copy.txt", "");
    RunOptions options;
    options.environment = {{"LC_ALL", c.locale}, {"LOCPATH", locales.root()}};
    const Ran ran = run_scanner(
        {"--database", VEXATRON_TEST_SIGNATURES, "--no-wait", tree.path("t") + ":/g/p" + copy},
        options);
    EXPECT_EQ(ran.exit_code, 1) << ran.err;
    // On the screen: the locale's bytes, never UTF-8 Russian.
    EXPECT_THAT(ran.out, Not(HasSubstr("Проверено")));
    const std::string screen = convert(ran.out, "UTF-8", c.charmap);
    EXPECT_THAT(screen, HasSubstr("Проверено файлов: "));
    EXPECT_THAT(screen, HasSubstr(tree.path("t") + "/Папка/"));
    EXPECT_THAT(screen, HasSubstr(": заражён вирусом Vexatron.Test.Eicar"));
    // The file's own name is UTF-8, which in a one-byte set reads as other letters: shown as
    // those letters, never as the raw bytes of another set.
    EXPECT_THAT(screen, Not(HasSubstr("вирус.com")));
    if (c.missing_byte != nullptr) {
      EXPECT_THAT(screen, HasSubstr(tree.path("t") + "/odd\\x98.com: заражён вирусом"));
    }
    // The copy is UTF-8, the folder's name decoded from the locale's set.
    const std::string report = TempTree::read(copy);
    EXPECT_THAT(report, HasSubstr(tree.path("t") + "/Папка/"));
    EXPECT_THAT(report, HasSubstr("Проверено файлов: "));
  }
}

}  // namespace
}  // namespace vexatron
