// ScanLauncher: actions A to E. Every statement runs as one step of the error trap with its own
// location number (401-493), so that a failure names the statement it happened in and a resumed
// step starts again from its beginning.
#include "shell/scan_launcher.hpp"

#include <cmath>
#include <string>

namespace vexa {

namespace {

constexpr int prompt_row = 18;
constexpr int fixed_prompt_column = 20;
constexpr int typed_prompt_column = 24;
constexpr int prompt_foreground = 7;
// Shown as background 1: light grey on blue.
constexpr int prompt_background = 9;
constexpr int scanner_foreground = 15;
constexpr int scanner_background = 0;
constexpr float last_lettered_pass = 24;
constexpr char letter_before_first_pass = 0x42;

}  // namespace

std::optional<char> ScanLauncher::drive_letter_for_pass(float pass) {
  if (pass < 1 || pass > last_lettered_pass || pass != std::floor(pass)) return std::nullopt;
  return static_cast<char>(letter_before_first_pass + static_cast<int>(pass));
}

ScanLauncher::ScanLauncher(ShellState& state, ShellServices& services, SettingsFile& settings)
    : state_(state), services_(services), settings_(settings) {}

void ScanLauncher::scan_fixed_drive(std::string_view prompt, std::string_view prefix) {
  ErrorTrap& trap = services_.trap;
  TextScreen& screen = services_.screen;
  trap.step(401, [&] { screen.set_colour(prompt_foreground, prompt_background); });
  trap.step(402, [&] { screen.move_cursor(prompt_row, fixed_prompt_column); });
  trap.step(403, [&] {
    screen.write_text(prompt);
    screen.end_line();
  });
  trap.step(404, [&] { state_.last_key = services_.keyboard.wait_keys(1); });
  trap.step(405, [&] { state_.option_string = settings_.read_settings(); });
  trap.step(406, [&] { state_.command_line = std::string(prefix) + state_.option_string; });
  run_scanner();
  restart();
}

void ScanLauncher::scan_chosen_drive() {
  ErrorTrap& trap = services_.trap;
  TextScreen& screen = services_.screen;
  trap.step(411, [&] { screen.set_colour(prompt_foreground, prompt_background); });
  trap.step(412, [&] { screen.move_cursor(prompt_row, typed_prompt_column); });
  trap.step(413, [&] { state_.drive_text = services_.keyboard.prompt_line(drive_prompt); });
  trap.step(414, [&] { state_.option_string = settings_.read_settings(); });
  trap.step(415, [&] {
    state_.command_line =
        std::string(scanner_name) + state_.drive_text + ":" + state_.option_string;
  });
  run_scanner();
  restart();
}

void ScanLauncher::scan_all_drives() {
  ErrorTrap& trap = services_.trap;
  TextScreen& screen = services_.screen;
  trap.step(421, [&] { screen.set_colour(prompt_foreground, prompt_background); });
  trap.step(422, [&] { screen.move_cursor(prompt_row, typed_prompt_column); });
  // A count beyond any float leaves the variable as it was and fails with error 6 at the end of
  // this step, before the settings are touched.
  trap.step(disk_count_location, [&] {
    state_.disk_count =
        trap.single(services_.keyboard.prompt_number(disk_count_prompt), state_.disk_count);
  });
  if (trap.test(424, [&] { return state_.disk_count == 0; })) restart();
  trap.step(425, [&] { state_.option_string = settings_.read_settings(); });
  trap.step(426, [&] { state_.disk_number = 1; });
  // Beyond 2^24 adding 1 no longer changes a float, so a huge count would never be reached: the
  // loop ends after the pass whose increment left the counter where it was.
  bool counter_stuck = false;
  while (!counter_stuck &&
         trap.test(427, [&] { return !(state_.disk_number > state_.disk_count); })) {
    trap.step(428, [&] {
      if (const std::optional<char> letter = drive_letter_for_pass(state_.disk_number)) {
        state_.drive_text = std::string(1, *letter);
      }
    });
    trap.step(429, [&] {
      state_.command_line =
          std::string(scanner_name) + state_.drive_text + ":" + state_.option_string;
    });
    // Ctrl+C in a run stops the whole loop: with many disks, or a typo in the count, it is the
    // user's one way out.
    if (run_scanner() == CommandEnd::interrupted) break;
    trap.step(430, [&] {
      const float next =
          trap.single(static_cast<double>(state_.disk_number) + 1.0, state_.disk_number);
      counter_stuck = next == state_.disk_number;
      state_.disk_number = next;
    });
  }
  restart();
}

CommandEnd ScanLauncher::run_scanner() {
  ErrorTrap& trap = services_.trap;
  TextScreen& screen = services_.screen;
  trap.step(491, [&] { screen.set_colour(scanner_foreground, scanner_background); });
  trap.step(492, [&] { screen.clear_screen_for_handover(); });
  // The armed handler is the settings file's recovery routine. Sending a failed scanner run there
  // would overwrite the user's option string with the default and run the scanner a second time,
  // so such a failure is reported and ends the program instead.
  CommandEnd end = CommandEnd::ran;
  trap.reported_step(run_location,
                     [&] { end = services_.commands.run_command(state_.command_line); });
  return end;
}

}  // namespace vexa
