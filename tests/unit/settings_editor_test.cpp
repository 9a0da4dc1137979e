// Tests of the settings editor: its screen, where a long current setting lands, what a typed
// answer stores in the settings file and what leaves the file alone.
#include "shell/settings_editor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/shell_fixture.hpp"

namespace vexa {
namespace {

using testing::ShellFixture;

// The editor over a full set of fake services, with the settings file in a fresh directory.
struct EditorRig {
  // Runs the editor to its restart with `typed` as the keys.
  void edit(std::string_view typed) {
    f.keys.type(typed);
    EXPECT_THROW(editor.edit_settings(), RestartSignal) << typed;
  }

  ShellFixture f;
  ShellState state;
  SettingsFile settings{f.services};
  SettingsEditor editor{state, f.services, settings};
};

class SettingsEditorTest : public ::testing::Test, protected EditorRig {};

// A value of `length` bytes whose every byte tells its place.
std::string numbered_value(std::size_t length) {
  std::string value;
  for (std::size_t i = 0; i < length; ++i) value += static_cast<char>('a' + i % 26);
  return value;
}

TEST_F(SettingsEditorTest, ShowsTheTableTheCurrentSettingAndThePromptOnCyan) {
  f.write_settings("/f/g\r\n");

  edit("\r");

  for (std::size_t line = 0; line < SettingsEditor::option_table.size(); ++line) {
    const int row = 7 + static_cast<int>(line);
    const std::string_view text = SettingsEditor::option_table[line];
    EXPECT_EQ(f.display.text(row), std::string(text) + std::string(80 - text.size(), ' '))
        << "row " << row;
  }
  EXPECT_EQ(f.display.text(23, 23, 46),
            std::string(SettingsEditor::current_setting_label) + "/f/g");
  EXPECT_EQ(f.display.text(23, 47), std::string(34, ' '));
  EXPECT_EQ(f.display.text(2, 1, 49), SettingsEditor::new_setting_prompt);
  for (const Cell& cell : f.display.grid.cells) {
    ASSERT_EQ(cell.attribute, CellAttribute::of(15, 3));
  }
  EXPECT_EQ(state.option_string, "/f/g");
}

// Where the label and the current setting stand, by the setting's length. From 38 bytes on the
// closing line end scrolls the screen once, so the table and the label stand a row higher.
struct Placement {
  std::size_t length = 0;
  int table_row = 7;
  int label_row = 23;
  struct Piece {
    int row = 0;
    int column = 0;
    std::size_t offset = 0;
    std::size_t length = 0;
  };
  std::vector<Piece> pieces;
};

TEST(SettingsEditor, ALongCurrentSettingIsPlacedByTheFitTestAndScrollsTheScreen) {
  const Placement placements[] = {
      {0, 7, 23, {}},
      {37, 7, 23, {{23, 43, 0, 37}}},
      {38, 6, 22, {{22, 43, 0, 38}}},
      {39, 6, 22, {{23, 1, 0, 39}}},
      {81, 6, 22, {{22, 43, 0, 38}, {23, 1, 38, 43}}},
  };
  for (const Placement& p : placements) {
    EditorRig rig;
    const ShellFixture& f = rig.f;
    const std::string value = numbered_value(p.length);
    rig.f.write_settings(value + "\r\n");
    rig.edit("\r");

    EXPECT_EQ(f.display.text(p.table_row, 1, 64), SettingsEditor::option_table[0]) << p.length;
    EXPECT_EQ(f.display.text(p.table_row + 10, 1, 33), SettingsEditor::option_table[10])
        << p.length;
    EXPECT_EQ(f.display.text(p.label_row, 23, 42), SettingsEditor::current_setting_label)
        << p.length;
    std::string shown;
    for (const auto& piece : p.pieces) {
      EXPECT_EQ(f.display.text(piece.row, piece.column,
                               piece.column + static_cast<int>(piece.length) - 1),
                value.substr(piece.offset, piece.length))
          << p.length;
      shown += value.substr(piece.offset, piece.length);
    }
    EXPECT_EQ(shown, value) << p.length;
    EXPECT_EQ(f.display.text(2, 1, 49), SettingsEditor::new_setting_prompt) << p.length;
  }
}

struct Answer {
  std::string_view typed;
  std::string_view file_after;
};

TEST(SettingsEditor, TheTypedAnswersFirstFieldReplacesTheFileUnlessItIsEmpty) {
  constexpr std::string_view old_file = "/x/y\r\nsecond line\r\n";
  const Answer answers[] = {
      {"\r", old_file},
      {"    \r", old_file},
      {"/f/g/s\r", "/f/g/s\r\n"},
      {"/f, /g\r", "/f\r\n"},
      {"   /q\r", "/q\r\n"},
      {"/q /m \r", "/q /m \r\n"},
      {"\"/f,/g\"\r", "/f,/g\r\n"},
  };
  for (const Answer& answer : answers) {
    EditorRig rig;
    rig.f.write_settings(old_file);
    rig.edit(answer.typed);

    EXPECT_EQ(rig.f.settings_bytes(), answer.file_after) << answer.typed;
  }
}

TEST_F(SettingsEditorTest, WithNoSettingsFileItCreatesTheDefaultAndShowsIt) {
  ASSERT_FALSE(f.settings_exist());

  edit("\r");

  EXPECT_EQ(f.settings_bytes(), "/f/g\r\n");
  EXPECT_EQ(f.display.text(23, 23, 46),
            std::string(SettingsEditor::current_setting_label) + "/f/g");
}

TEST_F(SettingsEditorTest, AnUnreadableSettingsFileEndsTheProgramBeforeTheSettingIsShown) {
  f.write_settings("");
  f.keys.type("/s\r");

  EXPECT_THROW(editor.edit_settings(), ProgramEndSignal);

  EXPECT_EQ(f.settings_bytes(), "");
  EXPECT_EQ(f.display.text(23, 23, 42), std::string(20, ' '));
  // The table ended with the cursor on row 18; the report takes the row below.
  EXPECT_EQ(f.display.text(19, 1, 9), "Error 55 ");
  EXPECT_EQ(f.keyboard.keys_waiting() + f.keys.pending.size(), 3u);
}

}  // namespace
}  // namespace vexa
