// SettingsEditor: each statement of the editor is one step of the error trap (locations 500-599).
// The settings file's own routines (reading, the recovery routine, storing) run their own steps.
#include "shell/settings_editor.hpp"

namespace vexa {

namespace {

constexpr int white = 15;
constexpr int cyan = 3;

}  // namespace

SettingsEditor::SettingsEditor(ShellState& state, ShellServices& services, SettingsFile& settings)
    : state_(state), services_(services), settings_(settings) {}

void SettingsEditor::edit_settings() {
  ErrorTrap& trap = services_.trap;
  TextScreen& screen = services_.screen;
  trap.step(500, [&] { screen.set_colour(white, cyan); });
  trap.step(501, [&] { screen.clear_screen(); });
  trap.step(502, [&] { screen.move_cursor(table_row, 1); });
  // One statement per table line, as each line is its own output; the lines follow each other
  // through their line ends, without moving the cursor.
  for (std::size_t line = 0; line < option_table.size(); ++line) {
    trap.step(503 + static_cast<int>(line), [&] {
      screen.write_text(option_table[line]);
      screen.end_line();
    });
  }
  // The file stays open while the current setting is shown, so a read failure meets the recovery
  // routine with channel 1 still open (and ends the program before anything is shown).
  state_.option_string = settings_.open_and_read_settings();
  trap.step(520, [&] { screen.move_cursor(label_row, label_column); });
  // Two writes: the value gets a fit test of its own, so a long one moves to the next row or
  // runs on from behind the label.
  trap.step(521, [&] {
    screen.write_text(current_setting_label);
    screen.write_text(state_.option_string);
    screen.end_line();
  });
  trap.step(522, [&] { services_.files.close_all(); });
  trap.step(523, [&] { screen.move_cursor(prompt_row, 1); });
  trap.step(524,
            [&] { state_.new_option_string = services_.keyboard.prompt_line(new_setting_prompt); });
  if (trap.test(525, [&] { return state_.new_option_string.empty(); })) restart();
  settings_.store_settings(state_.new_option_string);
  restart();
}

}  // namespace vexa
