// How the real program fits the terminal it runs on: the start-up screen and the settings editor
// at every colour depth, checked against golden files; the clears before the scanner and at the
// end in the terminal's own colours; a terminal that cannot address the cursor; a TERM the
// terminfo database lacks.
//
// The golden files (tests/e2e/golden/) hold the screen as the terminal shows it: the 25 rows of
// text, then the 25 rows of each cell's look as a letter, then what each letter means and where
// the cursor is shown. Run with VEXAMENU_UPDATE_GOLDEN=1 to write them from the program as it
// now is.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "console/cp866.hpp"
#include "support/menu_screen.hpp"
#include "support/program_texts.hpp"
#include "support/pty_session.hpp"

namespace vexa::e2e {
namespace {

const std::filesystem::path golden_dir =
    std::filesystem::path(VEXAMENU_SOURCE_DIR) / "tests/e2e/golden";

std::string screen_picture(const PtySession& session) {
  std::string text;
  std::string looks;
  std::map<std::string, char> letters;
  std::vector<std::string> legend;
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (int row = 1; row <= session.rows(); ++row) {
    text += cp866_to_utf8(session.row_text(row)) + "\n";
    for (int column = 1; column <= session.columns(); ++column) {
      const std::string look = session.raw_look(row, column);
      auto [at, added] = letters.emplace(look, '?');
      if (added) {
        at->second = legend.size() < alphabet.size() ? alphabet[legend.size()] : '?';
        legend.push_back(std::string(1, at->second) + ": " + look);
      }
      looks += at->second;
    }
    looks += "\n";
  }
  std::string picture = text + "\n" + looks + "\n";
  for (const std::string& line : legend) picture += line + "\n";
  // Where a hidden cursor stands is the renderer's own business.
  picture += session.cursor_visible() ? "cursor " + std::to_string(session.cursor_row()) + "," +
                                            std::to_string(session.cursor_column()) + " shown\n"
                                      : std::string("cursor hidden\n");
  return picture;
}

// Compares the screen with golden file `name`, or rewrites the file when asked to.
void expect_golden(const PtySession& session, const std::string& name) {
  const std::filesystem::path path = golden_dir / (name + ".txt");
  const std::string picture = screen_picture(session);
  if (std::getenv("VEXAMENU_UPDATE_GOLDEN") != nullptr) {
    write_file(path, picture);
    return;
  }
  ASSERT_TRUE(std::filesystem::exists(path))
      << path << " is missing; VEXAMENU_UPDATE_GOLDEN=1 writes it";
  EXPECT_EQ(picture, read_file(path)) << name << " differs from " << path;
}

using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct DepthCase {
  const char* name;
  Environment environment;
};

class ColourDepthScreens : public ::testing::TestWithParam<DepthCase> {};

// The start-up screen is complete once its last bar is drawn and the menu waits, cursor hidden;
// these waits look at text only, since the colours are what is under test.
bool start_screen_drawn(const PtySession& session) {
  return session.text(20, 24, 34) == menu_line_q && session.text(2, 10, 1) != " " &&
         !session.cursor_visible();
}

TEST_P(ColourDepthScreens, StartScreenAndSettingsEditorMatchTheirGoldenFiles) {
  SessionOptions options;
  options.environment_changes = GetParam().environment;
  PtySession session(options);
  write_file(session.settings_path(), "/f/g\r\n");
  session.start();
  ASSERT_TRUE(session.wait_until([&] { return start_screen_drawn(session); })) << session.dump();
  expect_golden(session, std::string(GetParam().name) + "-startup");

  session.send("f");
  ASSERT_TRUE(session.wait_until([&] {
    return session.text(2, 1, 49) == new_setting_prompt && session.cursor_visible() &&
           session.cursor_row() == 2 && session.cursor_column() == 50;
  })) << session.dump();
  expect_golden(session, std::string(GetParam().name) + "-settings");
}

INSTANTIATE_TEST_SUITE_P(
    Depths, ColourDepthScreens,
    ::testing::Values(
        DepthCase{"truecolor", {{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}}},
        DepthCase{"palette256", {{"TERM", "xterm-256color"}}},
        DepthCase{"sixteen", {{"TERM", "xterm"}}},
        DepthCase{"monochrome", {{"TERM", "xterm-256color"}, {"NO_COLOR", "1"}}},
        // No colours in the terminal's entry: monochrome too, through vt100's own sequences.
        DepthCase{"vt100", {{"TERM", "vt100"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Every cell from row `first_row` on blank in the terminal's default colours, nothing highlighted.
std::string default_blank_mismatches(const PtySession& session, int first_row = 1) {
  std::string out;
  for (int row = first_row; row <= session.rows(); ++row) {
    for (int column = 1; column <= session.columns(); ++column) {
      const std::string look = session.raw_look(row, column);
      if (session.text(row, column, 1) != " " || look != "default on default") {
        out += "row " + std::to_string(row) + " column " + std::to_string(column) + " is '" +
               cp866_to_utf8(session.text(row, column, 1)) + "' " + look + "; ";
        if (out.size() > 400) return out;
      }
    }
  }
  return out;
}

TEST(Handover, TheScannerStartsOnAScreenInTheTerminalsOwnColours) {
  SessionOptions options;
  options.hold_scans = true;
  PtySession session(options);
  ASSERT_TRUE(start_menu(session)) << session.dump();
  session.send("c");
  ASSERT_TRUE(session.wait_until([&] {
    return session.text(18, 20, static_cast<int>(when_ready_prompt.size())) == when_ready_prompt;
  })) << session.dump();
  session.send(" ");
  ASSERT_TRUE(session.wait_until([&] { return session.scan_log().size() == 1; })) << session.dump();
  ASSERT_TRUE(session.wait_until([&] { return session.text(1, 1, 9) == "vexatron "; }))
      << session.dump();
  // Row 1 holds the scanner's own line; everything below is the clear before it.
  EXPECT_EQ("", default_blank_mismatches(session, 2)) << session.dump();
  session.release_scan(1);
  ASSERT_TRUE(session.wait_until([&] { return start_screen_shown(session); })) << session.dump();
}

TEST(Handover, TheProgramEndsOnAScreenInTheTerminalsOwnColours) {
  PtySession session;
  ASSERT_TRUE(start_menu(session)) << session.dump();
  session.send("q");
  ASSERT_EQ(session.wait_for_exit(), ExitStatus::exited_with(0)) << session.dump();
  EXPECT_EQ("", default_blank_mismatches(session)) << session.dump();
  EXPECT_EQ(session.cursor_row(), 1);
  EXPECT_EQ(session.cursor_column(), 1);
}

TEST(TerminalType, OneThatCannotMoveTheCursorIsRefusedBeforeAnythingIsDrawn) {
  for (const char* term : {"dumb"}) {
    SessionOptions options;
    options.capture_stderr = true;
    options.environment_changes = {{"TERM", term}};
    PtySession session(options);
    session.start();
    EXPECT_EQ(session.wait_for_exit(), ExitStatus::exited_with(1)) << term;
    session.pump_for(100ms);
    const std::string& message = session.captured_stderr();
    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
    EXPECT_NE(message.find(term), std::string::npos) << message;
    EXPECT_EQ("", default_blank_mismatches(session)) << session.dump();
    EXPECT_TRUE(session.cursor_visible());
    EXPECT_TRUE(same_modes(session.modes_before_start(), session.modes_now()));
  }
}

TEST(TerminalType, OneWithoutAnEntryGetsXtermsSequencesAndAWarningAfterTheEnd) {
  for (const std::optional<std::string>& term :
       {std::optional<std::string>("vexa-no-such-terminal"), std::optional<std::string>()}) {
    const std::string name = term.value_or("(unset)");
    SessionOptions options;
    options.capture_stderr = true;
    options.environment_changes = {{"TERM", term}};
    PtySession session(options);
    ASSERT_TRUE(start_menu(session)) << name << session.dump();
    // The sixteen colours, as xterm's own table has them.
    EXPECT_EQ(session.raw_look(2, 10), "i15 on i1") << name;
    session.pump_for(200ms);
    EXPECT_EQ(session.captured_stderr(), "") << name << ": nothing on stderr while the menu runs";
    session.send("q");
    ASSERT_EQ(session.wait_for_exit(), ExitStatus::exited_with(0)) << name << session.dump();
    session.pump_for(100ms);
    const std::string& message = session.captured_stderr();
    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
    if (term) {
      EXPECT_NE(message.find(*term), std::string::npos) << message;
    }
  }
}

}  // namespace
}  // namespace vexa::e2e
