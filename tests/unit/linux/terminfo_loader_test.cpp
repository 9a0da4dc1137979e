// Tests of the terminfo loader against entries of this system's database and a few small entries
// compiled here with tic, for the kinds of terminal the system's database may not hold.
#include "linux/terminfo_loader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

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
    "\tcols#80, lines#25, cr=\\r, cup=\\E=%p1%' '%+%c%p2%' '%+%c, clear=^Z,\n";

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

}  // namespace
}  // namespace vexa
