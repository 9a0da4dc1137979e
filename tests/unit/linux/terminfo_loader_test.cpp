// Tests of the terminfo loader against entries of this system's database and a few small entries
// compiled here with tic, for the kinds of terminal the system's database may not hold.
#include "linux/terminfo_loader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace vexa {
namespace {

// Entries for terminals that no current database needs to have: a printing terminal, one that
// only addresses the cursor (with the padding of a slow line, and wrapping at once), and one whose
// cursor address is sent as characters (ADM-3A style) instead of digits.
constexpr const char* fixture_source =
    "vexa-hardcopy|a printing terminal,\n"
    "\thc, cols#72, bel=^G, cr=\\r, ind=\\n,\n"
    "vexa-addressing|cursor addressing and nothing more,\n"
    "\tam, cols#80, lines#25, colors#8,\n"
    "\tclear=\\E[H\\E[J$<50>, cr=\\r, cup=\\E[%i%p1%d;%p2%dH$<5/>, sgr0=\\E[m,\n"
    "\tsetaf=\\E[3%p1%dm, setab=\\E[4%p1%dm,\n"
    "vexa-characters|cursor address as characters,\n"
    "\tcols#80, lines#25, cr=\\r, cup=\\E=%p1%' '%+%c%p2%' '%+%c, clear=^Z,\n"
    // Parameters in forms that look plain (a %i between two uses, a repeated parameter, %% on
    // either side) and in forms that are not (a field width, arithmetic, hexadecimal, a test,
    // padding): the quick table must still equal tparm's.
    "vexa-odd-forms|parameters in odd forms,\n"
    "\tcols#80, lines#25, colors#16, cr=\\r,\n"
    "\tcup=%%\\E[%p2%d;%i%p1%d;%p2%dH, csr=\\E[%p2%d;%p1%dr,\n"
    "\tech=\\E[%p1%02dX, cud=\\E[%p1%d%p1%dB, cuu=\\E[%p1%{1}%+%dA,\n"
    "\tcub=\\E[%p1%dD$<2>, cuf=\\E[%p1%x%%C,\n"
    "\tsetaf=\\E[%?%p1%{8}%<%t3%p1%d%e9%p1%{8}%-%d%;m, setab=\\E[4%p1%dm%%,\n";

class TerminfoLoader : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    directory_ =
        std::filesystem::temp_directory_path() / ("vexa-terminfo-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory_);
    const std::filesystem::path source = directory_ / "fixtures.src";
    std::ofstream(source) << fixture_source;
    const std::string command =
        "tic -o '" + directory_.string() + "' '" + source.string() + "' 2>/dev/null";
    compiled_ = std::system(command.c_str()) == 0;
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(directory_); }

  // Looks `term` up among the fixtures (the system's entries stay reachable behind them).
  static TerminfoResult load_fixture(const char* term) {
    ::setenv("TERMINFO", directory_.c_str(), 1);
    TerminfoResult result = load_terminfo(term, STDOUT_FILENO);
    ::unsetenv("TERMINFO");
    return result;
  }

  static std::filesystem::path directory_;
  static bool compiled_;
};

std::filesystem::path TerminfoLoader::directory_;
bool TerminfoLoader::compiled_ = false;

TEST_F(TerminfoLoader, KindAndFlagsOfTheSystemsEntries) {
  struct Case {
    const char* term;
    TerminfoResult::Kind kind;
    int colours;
    bool erase, back_colour_erase, hide_cursor;
  };
  using Kind = TerminfoResult::Kind;
  const Case cases[] = {
      {"xterm", Kind::loaded, 8, true, true, true},
      {"xterm-256color", Kind::loaded, 256, true, true, true},
      {"linux", Kind::loaded, 8, true, true, true},
      {"screen", Kind::loaded, 8, false, false, true},
      // No colours, no erase, no back-colour erase; no civis either, yet the cursor is hidden
      // and shown by the DEC private mode all the same.
      {"vt100", Kind::loaded, 0, false, false, true},
      {"dumb", Kind::unaddressable, 0, false, false, false},
  };
  for (const Case& c : cases) {
    const TerminfoResult result = load_terminfo(c.term, STDOUT_FILENO);
    EXPECT_EQ(result.kind, c.kind) << c.term;
    EXPECT_EQ(result.term, c.term);
    if (result.kind != Kind::loaded) continue;
    const TerminalCapabilities& caps = result.capabilities;
    EXPECT_EQ(caps.colours, c.colours) << c.term;
    EXPECT_EQ(!caps.erase_characters[80].empty(), c.erase) << c.term;
    EXPECT_EQ(caps.back_colour_erase, c.back_colour_erase) << c.term;
    EXPECT_EQ(!caps.hide_cursor.empty(), c.hide_cursor) << c.term;
    // All of these wait at the last column instead of wrapping at once.
    EXPECT_FALSE(caps.wraps_at_once) << c.term;
    EXPECT_EQ(caps.move(1, 1), "\x1b[1;1H") << c.term;
    EXPECT_EQ(caps.move(25, 80), "\x1b[25;80H") << c.term;
  }
}

TEST_F(TerminfoLoader, SequencesAreExpandedForEveryCountAndColour) {
  const TerminfoResult result = load_terminfo("xterm-256color", STDOUT_FILENO);
  ASSERT_EQ(result.kind, TerminfoResult::Kind::loaded);
  const TerminalCapabilities& caps = result.capabilities;
  EXPECT_EQ(caps.erase_characters[1], "\x1b[1X");
  EXPECT_EQ(caps.erase_characters[80], "\x1b[80X");
  EXPECT_EQ(caps.columns_right[7], "\x1b[7C");
  EXPECT_EQ(caps.rows_up[24], "\x1b[24A");
  EXPECT_EQ(caps.move(12, 34), "\x1b[12;34H");
  EXPECT_EQ(caps.set_foreground[1], "\x1b[31m");
  EXPECT_EQ(caps.set_foreground[9], "\x1b[91m");
  EXPECT_EQ(caps.set_foreground[196], "\x1b[38;5;196m");
  EXPECT_EQ(caps.set_background[231], "\x1b[48;5;231m");
  EXPECT_EQ(caps.reset_scroll_region, "\x1b[r\x1b[?6l");
}

TEST_F(TerminfoLoader, PaddingIsTakenOut) {
  const TerminfoResult result = load_terminfo("vt100", STDOUT_FILENO);
  ASSERT_EQ(result.kind, TerminfoResult::Kind::loaded);
  const TerminalCapabilities& caps = result.capabilities;
  EXPECT_EQ(caps.move(3, 4), "\x1b[3;4H");
  EXPECT_EQ(caps.clear_all, "\x1b[H\x1b[J");
  for (const std::string* sequence :
       {&caps.reset_attributes, &caps.bold, &caps.reverse, &caps.blink, &caps.cursor_up,
        &caps.cursor_right, &caps.clear_all}) {
    EXPECT_EQ(sequence->find("$<"), std::string::npos) << *sequence;
  }
}

TEST_F(TerminfoLoader, UnknownOrMissingTermGetsTheXtermTable) {
  const TerminalCapabilities xterm = xterm_capabilities();
  for (const char* term : {"vexa-no-such-terminal", "", static_cast<const char*>(nullptr)}) {
    const TerminfoResult result = load_terminfo(term, STDOUT_FILENO);
    const std::string name = term == nullptr ? "(unset)" : term;
    EXPECT_EQ(result.kind, TerminfoResult::Kind::unknown) << name;
    EXPECT_EQ(result.term, term == nullptr ? "" : term);
    EXPECT_EQ(result.capabilities.move(25, 80), xterm.move(25, 80)) << name;
    EXPECT_EQ(result.capabilities.erase_characters[80], xterm.erase_characters[80]) << name;
    EXPECT_EQ(result.capabilities.colours, 8) << name;
    EXPECT_EQ(result.capabilities.reset_attributes, "\x1b[0m") << name;
  }
}

TEST_F(TerminfoLoader, EntriesThisSystemMayLack) {
  ASSERT_TRUE(compiled_) << "tic could not compile the fixtures";
  EXPECT_EQ(load_fixture("vexa-hardcopy").kind, TerminfoResult::Kind::unaddressable);

  const TerminfoResult addressing = load_fixture("vexa-addressing");
  ASSERT_EQ(addressing.kind, TerminfoResult::Kind::loaded);
  const TerminalCapabilities& caps = addressing.capabilities;
  EXPECT_TRUE(caps.wraps_at_once);
  EXPECT_FALSE(caps.back_colour_erase);
  EXPECT_EQ(caps.move(25, 80), "\x1b[25;80H");
  EXPECT_EQ(caps.clear_all, "\x1b[H\x1b[J");
  EXPECT_TRUE(caps.erase_characters[5].empty());
  EXPECT_TRUE(caps.cursor_down.empty());
  EXPECT_TRUE(caps.columns_right[5].empty());
  EXPECT_EQ(caps.hide_cursor, "\x1b[?25l");
  EXPECT_EQ(caps.show_cursor, "\x1b[?25h");
  EXPECT_TRUE(caps.reset_scroll_region.empty());
  EXPECT_EQ(caps.set_foreground[7], "\x1b[37m");
  EXPECT_TRUE(caps.set_foreground[8].empty());

  const TerminfoResult characters = load_fixture("vexa-characters");
  ASSERT_EQ(characters.kind, TerminfoResult::Kind::loaded);
  EXPECT_EQ(characters.capabilities.move(1, 1), "\x1b=  ");
  EXPECT_EQ(characters.capabilities.move(25, 80), "\x1b=8o");
  EXPECT_EQ(characters.capabilities.clear_all, "\x1a");
}

// Every sequence of a table, named, in one order.
std::vector<std::pair<std::string, std::string>> sequences_of(const TerminalCapabilities& caps) {
  std::vector<std::pair<std::string, std::string>> out = {
      {"sgr0", caps.reset_attributes},
      {"blink", caps.blink},
      {"bold", caps.bold},
      {"rev", caps.reverse},
      {"civis", caps.hide_cursor},
      {"cnorm", caps.show_cursor},
      {"clear", caps.clear_all},
      {"csr", caps.reset_scroll_region},
      {"cr", caps.carriage_return},
      {"cud1", caps.cursor_down},
      {"cuu1", caps.cursor_up},
      {"cub1", caps.cursor_left},
      {"cuf1", caps.cursor_right},
      {"colors", std::to_string(caps.colours)},
  };
  for (int n = 1; n <= TerminalCapabilities::max_count; ++n) {
    const auto i = static_cast<std::size_t>(n);
    const std::string count = "(" + std::to_string(n) + ")";
    out.emplace_back("ech" + count, caps.erase_characters[i]);
    out.emplace_back("cud" + count, caps.rows_down[i]);
    out.emplace_back("cuu" + count, caps.rows_up[i]);
    out.emplace_back("cub" + count, caps.columns_left[i]);
    out.emplace_back("cuf" + count, caps.columns_right[i]);
  }
  for (int row = 1; row <= screen_rows; ++row) {
    for (int column = 1; column <= screen_columns; ++column) {
      out.emplace_back("cup(" + std::to_string(row) + "," + std::to_string(column) + ")",
                       caps.move(row, column));
    }
  }
  for (std::size_t i = 0; i < 256; ++i) {
    out.emplace_back("setaf(" + std::to_string(i) + ")", caps.set_foreground[i]);
    out.emplace_back("setab(" + std::to_string(i) + ")", caps.set_background[i]);
  }
  return out;
}

// Every entry this system's database holds, by the names its files have, and the fixtures.
TEST_F(TerminfoLoader, QuickTableEqualsTparmsForEveryEntry) {
  ASSERT_TRUE(compiled_) << "tic could not compile the fixtures";
  std::vector<std::pair<std::string, bool>> entries;  // the name, and whether a fixture
  for (const char* root : {"/usr/share/terminfo", "/lib/terminfo", "/etc/terminfo"}) {
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      if (!it->is_directory()) entries.emplace_back(it->path().filename().string(), false);
    }
  }
  for (const char* fixture : {"vexa-addressing", "vexa-characters", "vexa-odd-forms"}) {
    entries.emplace_back(fixture, true);
  }
  // The machine's own database is not empty: xterm is among what the tests above load.
  ASSERT_GT(entries.size(), 3u);

  int compared = 0;
  for (const auto& [name, fixture] : entries) {
    if (fixture) ::setenv("TERMINFO", directory_.c_str(), 1);
    const TerminfoResult quick = load_terminfo(name.c_str(), STDOUT_FILENO);
    const TerminfoResult full =
        load_terminfo(name.c_str(), STDOUT_FILENO, TerminfoExpansion::by_tparm);
    if (fixture) ::unsetenv("TERMINFO");
    EXPECT_EQ(quick.kind, full.kind) << name;
    if (full.kind != TerminfoResult::Kind::loaded) continue;
    ++compared;
    EXPECT_EQ(quick.capabilities.can_address, full.capabilities.can_address) << name;
    EXPECT_EQ(quick.capabilities.back_colour_erase, full.capabilities.back_colour_erase) << name;
    EXPECT_EQ(quick.capabilities.wraps_at_once, full.capabilities.wraps_at_once) << name;
    const auto quick_sequences = sequences_of(quick.capabilities);
    const auto full_sequences = sequences_of(full.capabilities);
    ASSERT_EQ(quick_sequences.size(), full_sequences.size());
    int differing = 0;
    for (std::size_t i = 0; i < full_sequences.size(); ++i) {
      if (quick_sequences[i].second == full_sequences[i].second) continue;
      // The first few of an entry are enough to see what went wrong.
      if (++differing <= 3) {
        ADD_FAILURE() << name << " " << full_sequences[i].first << ": quick "
                      << ::testing::PrintToString(quick_sequences[i].second) << ", tparm "
                      << ::testing::PrintToString(full_sequences[i].second);
      }
    }
    EXPECT_EQ(differing, 0) << name;
  }
  // The fixtures at least, and xterm.
  EXPECT_GE(compared, 4);
}

TEST_F(TerminfoLoader, OddFormsOfParameters) {
  ASSERT_TRUE(compiled_) << "tic could not compile the fixtures";
  const TerminfoResult odd = load_fixture("vexa-odd-forms");
  ASSERT_EQ(odd.kind, TerminfoResult::Kind::loaded);
  const TerminalCapabilities& caps = odd.capabilities;
  struct Case {
    const char* what;
    const std::string& sequence;
    const char* expected;
  };
  const Case cases[] = {
      {"%i between two uses", caps.move(3, 4), "%\x1b[3;3;4H"},
      {"csr, not the ECMA-48 form", caps.reset_scroll_region, "\x1b[24;0r"},
      {"a field width", caps.erase_characters[7], "\x1b[07X"},
      {"a repeated parameter", caps.rows_down[12], "\x1b[1212B"},
      {"arithmetic", caps.rows_up[9], "\x1b[10A"},
      {"padding", caps.columns_left[5], "\x1b[5D"},
      {"hexadecimal", caps.columns_right[31], "\x1b[1f%C"},
      {"a test, below 8", caps.set_foreground[2], "\x1b[32m"},
      {"a test, 8 and above", caps.set_foreground[13], "\x1b[95m"},
      {"%% at the end", caps.set_background[6], "\x1b[46m%"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.sequence, c.expected) << c.what;
}

}  // namespace
}  // namespace vexa
