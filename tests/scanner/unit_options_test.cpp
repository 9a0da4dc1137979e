// The command line as the menu composes it: drive, colon, switches.
#include <gtest/gtest.h>

#include "scanner/options.hpp"

namespace vexatron {
namespace {

// Cuts at blanks and drops the empty words between them: "c:/f /x/q" becomes {"c:/f", "/x/q"}, and
// "" becomes an empty list, which is how the "no drive given" row reaches the parser. There is no
// quoting, so a row cannot hold a path with a blank in it.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  for (char c : line) {
    if (c == ' ') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  // The last word has no blank after it, so the loop never pushes it; without this step "a:" would
  // give no words at all.
  if (!word.empty()) words.push_back(word);
  return words;
}

// The rows fill these fields by position, so the order here must match theirs. The three flags
// stand side by side, and two swapped by mistake would still compile. A letter of 0 means that a
// path stood before the colon instead of a drive.
struct Case {
  std::string line;
  char letter;
  std::string path;
  bool all_files, thorough, ask;
  Treatment treatment;
  ReportCopy::Kind copy;
  std::string copy_file;
  Language language;
};

// Two neighbouring rows show how a report name ends: in "c:/preport.txt/g" the next slash starts
// the switch /g, while "c:/p/tmp/r.txt /g" keeps its slashes and needs the blank before /g.
TEST(ScannerOptions, MenuCommandLinesParse) {
  const auto R = Treatment::report_only, Q = Treatment::quarantine, X = Treatment::erase;
  const auto none = ReportCopy::Kind::none, file = ReportCopy::Kind::file,
             printer = ReportCopy::Kind::printer;
  const auto ru = Language::russian, en = Language::english;
  const std::vector<Case> cases = {
      {"c:/f/g", 'C', "", true, false, false, Q, none, "", ru},
      {"a:", 'A', "", false, false, false, R, none, "", ru},
      {"C:/F/G", 'C', "", true, false, false, Q, none, "", ru},
      {"d: /g /s", 'D', "", true, true, false, R, none, "", ru},
      {"c:/f /x/q", 'C', "", false, false, true, X, none, "", ru},  // /x wins over /f
      {"c:/l/g", 'C', "", true, false, false, R, none, "", en},
      {"c:/preport.txt/g", 'C', "", true, false, false, R, file, "report.txt", ru},
      {"c:/p/tmp/r.txt /g", 'C', "", true, false, false, R, file, "/tmp/r.txt", ru},
      {"c:/p", 'C', "", false, false, false, R, printer, "", ru},
      {"c:/pLPT1/g", 'C', "", true, false, false, R, printer, "", ru},
      {"c:/m/e/Z12345/A07", 'C', "", false, false, false, R, none, "", ru},
      {"/home/me/Downloads:/g", 0, "/home/me/Downloads", true, false, false, R, none, "", ru},
      {"e :/g", 'E', "", true, false, false, R, none, "", ru},  // the menu keeps a typed blank
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto parsed = parse_command_line(split(c.line));
    // The message on the right is evaluated only when the check fails. On a successful parse
    // std::get<UsageError> would throw, as the variant then holds Options.
    ASSERT_TRUE(std::holds_alternative<Options>(parsed)) << std::get<UsageError>(parsed).message;
    const Options& o = std::get<Options>(parsed);
    EXPECT_EQ(o.drive_letter, c.letter);
    EXPECT_EQ(o.path, c.path);
    EXPECT_EQ(o.all_files, c.all_files);
    EXPECT_EQ(o.thorough, c.thorough);
    EXPECT_EQ(o.ask, c.ask);
    EXPECT_EQ(o.treatment, c.treatment);
    EXPECT_EQ(o.report_copy.kind, c.copy);
    EXPECT_EQ(o.report_copy.file, c.copy_file);
    EXPECT_EQ(o.language, c.language);
  }
}

// Each switch needs its own slash, so "/fg" is one unknown switch and not /f with /g. "/Zabc" is
// refused here, while "/Z12345" parses in the tests of good lines.
TEST(ScannerOptions, BadCommandLinesNameTheFault) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ab:/f", "malformed drive \"ab:\""},
      {":/f", "no drive given before the colon"},
      {"c", "a colon must follow it"},
      {"", "no drive given"},
      {"c:/k", "unknown switch /k"},
      {"c:/fg", "unknown switch /fg"},
      {"c:/Zabc", "unknown switch /Zabc"},
      {"c:f", "switches begin with /"},
      {"c:/", "a / without a switch letter"},
      {"c: -j 0", "-j needs a number of threads from 1 to 1024"},
      {"c: -jx", "-j needs a number of threads"},
      {"c: --colour", "unknown option --colour"},
      {"c: --database", "--database needs a directory"},
  };
  for (const auto& [line, message] : cases) {
    SCOPED_TRACE(line);
    auto parsed = parse_command_line(split(line));
    ASSERT_TRUE(std::holds_alternative<UsageError>(parsed));
    // The expected text is only a fragment, so the parser may word the rest of its message freely.
    // The full message is printed when the fragment is absent.
    EXPECT_NE(std::get<UsageError>(parsed).message.find(message), std::string::npos)
        << std::get<UsageError>(parsed).message;
  }
}

// The words are passed ready split, with options on both sides of the drive text. A thread count
// may be the next word, as in "-j", "3", or joined on, as in "-j8".
TEST(ScannerOptions, GnuOptionsStandApartFromTheDriveText) {
  auto parsed = parse_command_line({"--no-wait", "-j", "3", "c:/g", "--database=/db"});
  ASSERT_TRUE(std::holds_alternative<Options>(parsed));
  const Options& o = std::get<Options>(parsed);
  EXPECT_FALSE(o.wait_for_key);
  EXPECT_EQ(o.jobs, 3u);
  EXPECT_EQ(o.database, "/db");
  EXPECT_EQ(o.drive_letter, 'C');

  auto help = parse_command_line({"--help"});
  ASSERT_TRUE(std::holds_alternative<Options>(help));
  EXPECT_TRUE(std::get<Options>(help).help);  // no drive needed
  auto jobs = parse_command_line({"-j8", "x:"});
  ASSERT_TRUE(std::holds_alternative<Options>(jobs));
  EXPECT_EQ(std::get<Options>(jobs).jobs, 8u);
  // Waiting for a key is the default; only the first command line, with --no-wait, turns it off.
  EXPECT_EQ(std::get<Options>(jobs).wait_for_key, true);
}

TEST(ScannerOptions, IgnoredSwitchesAreRememberedForTheNotice) {
  auto parsed = parse_command_line({"c:/m/Z12345"});
  ASSERT_TRUE(std::holds_alternative<Options>(parsed));
  // The list keeps the order and the letter case as typed, with the slash in front, and leaves out
  // the drive.
  EXPECT_EQ(std::get<Options>(parsed).ignored, (std::vector<std::string>{"/m", "/Z12345"}));
}

}  // namespace
}  // namespace vexatron
