// The real vexatron's report under Russian locales in KOI8-R and CP1251: its Russian text and a
// folder named in the locale's own set reach the screen in that set, a byte the set lacks is
// escaped, the /p copy stays UTF-8, and the JSON paths are decoded from the locale's set. Under
// an ASCII locale (C, POSIX) the report is English and nothing above 0x7E reaches the screen;
// a UTF-8 locale shows names as they are. The locales are generated for the test with localedef
// (into a folder of its own, named by LOCPATH) when the system lacks them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>
#include <vector>

#include "fixture_helpers.hpp"
#include "scanner_process.hpp"
#include "temp_tree.hpp"

namespace vexatron {
namespace {

using testing::decode_base64;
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

// The found events of a --json stream.
std::vector<nlohmann::json> found_events(const std::string& text) {
  std::vector<nlohmann::json> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    nlohmann::json event = nlohmann::json::parse(line);
    if (event["event"] == "found") found.push_back(std::move(event));
  }
  return found;
}

// The first byte above 0x7E in `text`, as its offset, or npos.
std::size_t first_high_byte(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i)
    if (static_cast<unsigned char>(text[i]) > 0x7e) return i;
  return std::string::npos;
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
    const std::string json = tree.path("report.json");
    RunOptions options;
    options.environment = {{"LC_ALL", c.locale}, {"LOCPATH", locales.root()}};
    const Ran ran = run_scanner({"--database", VEXATRON_TEST_SIGNATURES, "--no-wait", "--json",
                                 json, tree.path("t") + ":/g/p" + copy},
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
    // The JSON paths are decoded from the locale's set as well, so that each gives its bytes
    // back in that set; only a name with a byte that is no character of it has U+FFFD and its
    // bytes in path_base64.
    const auto found = found_events(TempTree::read(json));
    ASSERT_EQ(found.size(), c.missing_byte != nullptr ? 2u : 1u) << TempTree::read(json);
    for (const auto& e : found) {
      const std::string path = e["path"];
      SCOPED_TRACE(path);
      if (path.find("odd") != std::string::npos) {
        EXPECT_EQ(path, tree.path("t") + "/odd\uFFFD.com");
        ASSERT_TRUE(e.contains("path_base64"));
        EXPECT_EQ(decode_base64(e["path_base64"]), tree.path("t/" + odd_name));
        continue;
      }
      EXPECT_FALSE(e.contains("path_base64")) << "every byte is a character of " << c.charmap;
      EXPECT_THAT(path, HasSubstr(tree.path("t") + "/Папка/"));
      EXPECT_EQ(convert(path, c.charmap, "UTF-8"), tree.path("t/" + folder + "/вирус.com"));
    }
  }
}

// A terminal in an ASCII locale may read bytes 0x80 to 0x9F as C1 controls (0x9B as CSI): there
// the report is in English and every byte above 0x7E is escaped, on the screen, on standard
// error and in the /p copy, while the JSON stays as in any other locale. A UTF-8 locale keeps the
// Russian text and a name's letters, with only its broken byte escaped.
TEST(LocaleReport, AnAsciiLocaleGetsEnglishAndNoByteAbove0x7e) {
  const struct Case {
    const char* locale;
    bool ascii;
    const char* shown_name;
    const char* infected;
    const char* checked;
  } cases[] = {
      {"C", true, "\\xd0\\xb2\\xd0\\xb8\\xd1\\x80\\xd1\\x83\\xd1\\x81\\x9b.com", ": infected with ",
       "Files checked: 1,"},
      {"POSIX", true, "\\xd0\\xb2\\xd0\\xb8\\xd1\\x80\\xd1\\x83\\xd1\\x81\\x9b.com",
       ": infected with ", "Files checked: 1,"},
      {"C.UTF-8", false, "вирус\\x9b.com", ": заражён вирусом ", "Проверено файлов: 1,"},
  };
  const std::string name = "вирус\x9b.com";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    TempTree tree;
    tree.write("t/" + name, testing::eicar());
    const std::string copy = tree.write("copy.txt", "");
    const std::string json = tree.path("report.json");
    RunOptions options;
    options.environment = {{"LC_ALL", c.locale}};
    const Ran ran = run_scanner({"--database", VEXATRON_TEST_SIGNATURES, "--no-wait", "--json",
                                 json, tree.path("t") + ":/g/p" + copy},
                                options);
    EXPECT_EQ(ran.exit_code, 1) << ran.err;
    const std::string finding =
        tree.path("t") + "/" + c.shown_name + c.infected + "Vexatron.Test.Eicar";
    EXPECT_THAT(ran.out, HasSubstr(finding));
    EXPECT_THAT(ran.out, HasSubstr(c.checked));
    const std::string report = TempTree::read(copy);
    EXPECT_THAT(report, HasSubstr(finding));

    // A path that is not there: its error on standard error names it.
    const Ran missing = run_scanner(
        {"--database", VEXATRON_TEST_SIGNATURES, "--no-wait", tree.path("t/нет\x9b")}, options);
    EXPECT_EQ(missing.exit_code, 2) << missing.err;
    EXPECT_THAT(missing.err,
                HasSubstr(c.ascii ? "/t/\\xd0\\xbd\\xd0\\xb5\\xd1\\x82\\x9b" : "/t/нет\\x9b"));
    const Ran help = run_scanner({"--help"}, options);
    EXPECT_EQ(help.exit_code, 0);
    if (c.ascii) {
      for (const auto& [what, text] : {std::pair{"the screen", ran.out},
                                       {"errors", ran.err},
                                       {"the copy", report},
                                       {"the error", missing.err},
                                       {"--help", help.out}}) {
        const std::size_t at = first_high_byte(text);
        EXPECT_EQ(at, std::string::npos) << what << ": byte " << at << " of:\n"
                                         << text.substr(0, at == std::string::npos ? 0 : at + 1);
      }
    }
    // The JSON is UTF-8 whatever the locale: the name's letters, U+FFFD for its broken byte.
    const auto found = found_events(TempTree::read(json));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["path"], tree.path("t") + "/вирус\uFFFD.com");
    ASSERT_TRUE(found[0].contains("path_base64"));
    EXPECT_EQ(decode_base64(found[0]["path_base64"]), tree.path("t/" + name));
  }
}

// In a Russian locale the report has no English left: the system's words for an error are
// the locale's (as ls gives them), the engine line names the database in Russian and sizes have
// Russian units, all in the locale's character set; /l gives English throughout, and the JSON
// keeps English whatever the locale.
TEST(LocaleReport, ARussianLocaleGetsTheSystemsWordsAndUnitsInRussian) {
  TempTree locales;
  for (const char* charmap : {"UTF-8", "KOI8-R"}) {
    const std::string generate = "localedef -i ru_RU -f " + std::string(charmap) + " '" +
                                 locales.path(std::string("ru_RU.") + charmap) +
                                 "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(generate.c_str()), 0) << generate;
  }
  TempTree tree;
  tree.write("t/clean.com", "MZ nothing here");  // 15 bytes
  const std::string missing = tree.path("missing");
  const std::string link = tree.path("link.json");
  ASSERT_EQ(::symlink(tree.path("t/clean.com").c_str(), link.c_str()), 0);
  const std::string db = VEXATRON_TEST_SIGNATURES;
  const struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> says;  // on the screen or standard error, as UTF-8
    std::vector<std::string> never;
  } cases[] = {
      {"a missing target",
       {missing},
       2,
       {"vexatron: " + missing + ": проверить нельзя: Нет такого файла или каталога\n"},
       {"No such file"}},
      {"a missing target under /l",
       {"--english", missing},
       2,
       {"vexatron: " + missing + ": cannot be checked: No such file or directory\n"},
       {"Нет такого"}},
      {"the report file through a link",
       {"--json", link, tree.path("t")},
       2,
       {"vexatron: файл отчёта " + link +
        " записать нельзя: Слишком много уровней символьных ссылок\n"},
       {"Too many levels", "проверить нельзя"}},
      {"the engine line and the sizes",
       {"--all-files", tree.path("t")},
       0,
       {"база: папка файлов сигнатур " + db + " (vexatron-test.ndb: 2 сигнатуры)",
        "Проверено файлов: 1, данных: 15 Б\n"},
       {"database", "signature files", " B\n"}},
  };
  for (const char* locale : {"ru_RU.UTF-8", "ru_RU.KOI8-R"}) {
    const char* charmap = std::string_view(locale).ends_with("KOI8-R") ? "KOI8-R" : "UTF-8";
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(locale) + ": " + c.what);
      RunOptions options;
      options.environment = {{"LC_ALL", locale}, {"LOCPATH", locales.root()}};
      std::vector<std::string> args = {"--database", db, "--no-wait"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      const Ran ran = run_scanner(args, options);
      EXPECT_EQ(ran.exit_code, c.status) << ran.out << ran.err;
      const std::string said = convert(ran.out + ran.err, "UTF-8", charmap);
      for (const std::string& text : c.says) EXPECT_THAT(said, HasSubstr(text));
      for (const std::string& text : c.never) EXPECT_THAT(said, Not(HasSubstr(text)));
    }
  }
}

}  // namespace
}  // namespace vexatron
