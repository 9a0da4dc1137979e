// The real program at its main menu: the start-up screen cell by cell in both colour modes and
// window sizes, the menu keys in both cases, keys that are no menu keys, the exit key, the break
// key, and the refusal to run without a terminal.
#include <gtest/gtest.h>

#include "console/cp866.hpp"
#include "support/menu_screen.hpp"
#include "support/program_texts.hpp"
#include "support/pty_session.hpp"

namespace vexa::e2e {
namespace {

// Rows and columns size the pseudo-terminal before the program starts, and each environment pair
// is a variable's name and its new value. An empty list leaves the session's usual environment in
// place.
struct WindowCase {
  const char* name;
  int rows;
  int columns;
  std::vector<std::pair<std::string, std::optional<std::string>>> environment;
};

class StartScreen : public ::testing::TestWithParam<WindowCase> {};

// The body has no cell comparison of its own: whether the screen is right rests on what start_menu
// returns, and the mismatch list is printed only when that fails.
TEST_P(StartScreen, IsDrawnCellByCellWithTheCursorHidden) {
  SessionOptions options;
  options.rows = GetParam().rows;
  options.columns = GetParam().columns;
  options.environment_changes = GetParam().environment;
  PtySession session(options);
  ASSERT_TRUE(start_menu(session)) << start_screen_mismatches(session) << session.dump();
  EXPECT_FALSE(session.cursor_visible());
  EXPECT_FALSE(session.ended());
}

INSTANTIATE_TEST_SUITE_P(
    ColourModesAndWindows, StartScreen,
    ::testing::Values(WindowCase{"Indexed80x25", 25, 80, {}},
                      WindowCase{"Truecolor80x25", 25, 80, {{"COLORTERM", "truecolor"}}},
                      WindowCase{"Indexed80x24", 24, 80, {}},
                      WindowCase{"WiderAndTaller", 30, 100, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// One key press and what must follow it. Rows and columns count from 1, as everywhere in these
// tests.
struct MenuKeyCase {
  const char* key;
  int row;
  int column;
  // Only the address is kept, so the text must outlive the cases. The program texts are
  // namespace-scope objects and do.
  const std::string* text;
  CellLook look;
  bool line_input;  // the cursor is shown behind the text, waiting for a typed line
};

// The first two values are foreground and background, so the prompts on row 18 are 7 on 1, while
// the prompt of the F key is 15 on 3.
const CellLook prompt_look{7, 1, false};
const CellLook editor_look{15, 3, false};

class MenuKey : public ::testing::TestWithParam<MenuKeyCase> {};

TEST_P(MenuKey, StartsItsActionInEitherCase) {
  const MenuKeyCase& c = GetParam();
  PtySession session;
  ASSERT_TRUE(start_menu(session)) << session.dump();
  session.send(c.key);
  // The texts are in code page 866, one byte per character, so the size in bytes is also the width
  // in cells. For "d" that is 13: the prompt fills columns 24 to 36 and the cursor belongs in
  // column 37.
  const int length = static_cast<int>(c.text->size());
  ASSERT_TRUE(session.wait_until([&] { return session.text(c.row, c.column, length) == *c.text; }))
      << session.dump();
  EXPECT_EQ("", session.cells_unlike(c.row, c.column, c.column + length - 1, c.look));
  if (c.line_input) {
    // The text can arrive before the cursor is switched on, so the test waits for the cursor to
    // show before it reads its position.
    ASSERT_TRUE(session.wait_until([&] { return session.cursor_visible(); })) << session.dump();
    EXPECT_EQ(session.cursor_row(), c.row);
    EXPECT_EQ(session.cursor_column(), c.column + length);
  } else {
    EXPECT_FALSE(session.cursor_visible());
  }
  // The prompt is still unanswered at this point, so no scanner may have run yet.
  EXPECT_TRUE(session.scan_log().empty());
}

std::vector<MenuKeyCase> menu_key_cases() {
  std::vector<MenuKeyCase> cases;
  // A and B put up the same prompt, so these cases cannot tell the two drives apart. The scan
  // tests do, by the drive letter in the logged command line.
  for (const char* key : {"a", "A", "b", "B"}) {
    cases.push_back({key, 18, 20, &insert_diskette_prompt, prompt_look, false});
  }
  for (const char* key : {"c", "C"}) {
    cases.push_back({key, 18, 20, &when_ready_prompt, prompt_look, false});
  }
  for (const char* key : {"d", "D"}) {
    cases.push_back({key, 18, 24, &which_drive_prompt, prompt_look, true});
  }
  for (const char* key : {"e", "E"}) {
    cases.push_back({key, 18, 24, &how_many_disks_prompt, prompt_look, true});
  }
  // This is the one action here that prompts at the top left instead of row 18. Its 49 characters
  // put the cursor in column 50.
  for (const char* key : {"f", "F"}) {
    cases.push_back({key, 2, 1, &new_setting_prompt, editor_look, true});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(AllMenuKeys, MenuKey, ::testing::ValuesIn(menu_key_cases()),
                         [](const auto& info) {
                           // Lower-case letters sort above upper-case ones in ASCII, so "a" gives
                           // the test name "Lowera" and "A" gives "UpperA".
                           const char k = info.param.key[0];
                           return std::string(k >= 'a' ? "Lower" : "Upper") + k;
                         });

TEST(MainMenu, KeysThatAreNoMenuKeysAreIgnored) {
  PtySession session;
  ASSERT_TRUE(start_menu(session)) << session.dump();
  // A letter, a digit, a Cyrillic letter on the A key, Up, F1, Enter and Esc.
  session.send("x");
  session.send("7");
  session.send("\xD1\x84");
  session.send("\x1b[A");
  session.send("\x1bOP");
  session.send("\r");
  // Esc is also the first byte of the Up and F1 sequences. It goes last, with a pause after it, so
  // that no following byte can be taken as part of a sequence.
  session.send("\x1b");
  // Nothing may happen: give the program time to (wrongly) react before looking.
  session.pump_for(1500ms);
  EXPECT_EQ("", start_screen_mismatches(session)) << session.dump();
  EXPECT_FALSE(session.ended());
  // The menu still answers its keys.
  session.send("q");
  EXPECT_EQ(session.wait_for_exit(), ExitStatus::exited_with(0));
  EXPECT_TRUE(session.scan_log().empty());
}

class QuitKey : public ::testing::TestWithParam<const char*> {};

// The screen, cursor and modes are read only after the exit has been seen, so they are the final
// state and not one passed through on the way.
TEST_P(QuitKey, EndsWithABlankWhiteOnBlackScreenAndTheModesRestored) {
  PtySession session;
  ASSERT_TRUE(start_menu(session)) << session.dump();
  session.send(GetParam());
  ASSERT_EQ(session.wait_for_exit(), ExitStatus::exited_with(0)) << session.dump();
  EXPECT_EQ("", blank_screen_mismatches(session, 0)) << session.dump();
  EXPECT_TRUE(session.cursor_visible());
  EXPECT_EQ(session.cursor_row(), 1);
  EXPECT_EQ(session.cursor_column(), 1);
  EXPECT_TRUE(same_modes(session.modes_before_start(), session.modes_now()))
      << "before " << describe_modes(session.modes_before_start()) << "\nafter  "
      << describe_modes(session.modes_now());
}

INSTANTIATE_TEST_SUITE_P(BothCases, QuitKey, ::testing::Values("q", "Q"),
                         [](const auto& info) { return std::string(info.param); });

TEST(MainMenu, BreakEndsAtTheNextKeyLeavingTheStartScreen) {
  PtySession session;
  ASSERT_TRUE(start_menu(session)) << session.dump();
  session.send("\x03");
  // The break alone ends nothing: the menu waits for a key.
  session.pump_for(500ms);
  ASSERT_FALSE(session.ended()) << "the break ended the program before a key came";
  // The menu ignores "x" when no break is pending, as the test above shows, so an exit here can
  // only come from the break.
  session.send("x");
  ASSERT_EQ(session.wait_for_exit(), ExitStatus::exited_with(0)) << session.dump();
  EXPECT_EQ("", start_screen_mismatches(session)) << session.dump();
  EXPECT_TRUE(session.cursor_visible());
  // The Q line is on row 20; the cursor is left at the start of the row below it.
  EXPECT_EQ(session.cursor_row(), 21);
  EXPECT_EQ(session.cursor_column(), 1);
  EXPECT_TRUE(same_modes(session.modes_before_start(), session.modes_now()));
}

// Unlike at the menu, no further key is needed here: the break takes effect while the line is
// being read.
TEST(MainMenu, BreakWhileALineIsTypedEndsAtOnce) {
  PtySession session;
  ASSERT_TRUE(start_menu(session)) << session.dump();
  session.send("d");
  ASSERT_TRUE(session.wait_until([&] { return session.cursor_visible(); })) << session.dump();
  session.send("ab");
  // Column 37 is the first cell behind the prompt, 24 + 13. Waiting for the echo makes sure both
  // letters were taken in before the break is sent.
  ASSERT_TRUE(session.wait_until([&] { return session.text(18, 37, 2) == "ab"; }));
  session.send("\x03");
  ASSERT_EQ(session.wait_for_exit(), ExitStatus::exited_with(0)) << session.dump();
  // The screen stays as it was, the prompt and the typed text included; nothing was run.
  EXPECT_EQ(session.text(18, 24, 15), which_drive_prompt + "ab");
  EXPECT_EQ(session.text(20, 24, 34), menu_line_q);
  EXPECT_TRUE(session.cursor_visible());
  EXPECT_EQ(session.cursor_row(), 18);
  // Prompt and typed text take 13 + 2 = 15 cells from column 24, which leaves the cursor in column
  // 39.
  EXPECT_EQ(session.cursor_column(), 39);
  EXPECT_TRUE(session.scan_log().empty());
  // The first read of the settings creates the file, so its absence shows that the action never
  // got that far.
  EXPECT_FALSE(std::filesystem::exists(session.settings_path()));
  EXPECT_TRUE(same_modes(session.modes_before_start(), session.modes_now()));
}

TEST(MainMenu, WithoutATerminalItEndsWithStatusOneAndAMessage) {
  SessionOptions options;
  options.stdin_from_pipe = true;
  PtySession session(options);
  // The session is started directly because start_menu waits for a menu that never appears here.
  session.start();
  ASSERT_EQ(session.wait_for_exit(), ExitStatus::exited_with(1));
  EXPECT_NE(session.captured_stderr().find("terminal"), std::string::npos)
      << session.captured_stderr();
  // It stops before touching anything: nothing drawn, the modes as they were.
  EXPECT_EQ("", blank_screen_mismatches(session, 0)) << session.dump();
  EXPECT_TRUE(same_modes(session.modes_before_start(), session.modes_now()));
  EXPECT_FALSE(std::filesystem::exists(session.settings_path()));
}

// Other tests use these sizes as cell counts and work out cursor columns from them, so a changed
// text should fail here first, with a plain cause.
TEST(ProgramTexts, HaveTheLengthsTheLayoutNeeds) {
  for (const std::string* bar : {&menu_line_a, &menu_line_b, &menu_line_c, &menu_line_d,
                                 &menu_line_e, &menu_line_f, &menu_line_q}) {
    EXPECT_EQ(bar->size(), 34u) << cp866_to_utf8(*bar);
  }
  EXPECT_EQ(insert_diskette_prompt.size(), 39u);
  EXPECT_EQ(when_ready_prompt.size(), 39u);
  EXPECT_EQ(which_drive_prompt.size(), 13u);
  EXPECT_EQ(how_many_disks_prompt.size(), 23u);
  EXPECT_EQ(current_setting_label.size(), 20u);
  EXPECT_EQ(new_setting_prompt.size(), 49u);
  // Entry i is the length of the table line on screen row i + 7, so the eleven lengths cover rows
  // 7 to 17.
  const std::array<std::size_t, 11> table_lengths{64, 56, 57, 72, 62, 52, 32, 46, 52, 64, 33};
  for (std::size_t i = 0; i < option_table.size(); ++i) {
    EXPECT_EQ(option_table[i].size(), table_lengths[i]) << "row " << i + 7;
  }
}

}  // namespace
}  // namespace vexa::e2e
