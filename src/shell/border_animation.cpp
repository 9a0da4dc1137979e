// BorderAnimation: each statement of a run is one step of the error trap (locations 200-299).
// Nothing here can fail with the fixed rows, columns and tones it uses, but running every call
// through the trap keeps the report's location meaningful if a service ever does.
#include "shell/border_animation.hpp"

namespace vexa {

namespace {

constexpr std::string_view dash = "-";
constexpr std::string_view blank = " ";
constexpr int dash_row = 4;
constexpr int credit_row = 2;
constexpr int notice_row = 23;

}  // namespace

BorderAnimation::BorderAnimation(ShellServices& services) : services_(services) {}

void BorderAnimation::opening_run() {
  ErrorTrap& trap = services_.trap;
  float column = 0;
  trap.step(200, [&] { column = first_column; });
  while (trap.test(201, [&] { return column <= last_column; })) {
    column_step(column, dash, {dash_row}, {notice_row});
    trap.step(202, [&] { column = trap.single(static_cast<double>(column) + 1, column); });
  }
}

void BorderAnimation::closing_run() {
  ErrorTrap& trap = services_.trap;
  float column = 0;
  trap.step(203, [&] { column = last_column; });
  while (trap.test(204, [&] { return column >= first_column; })) {
    column_step(column, blank, {dash_row, credit_row}, {notice_row});
    trap.step(205, [&] { column = trap.single(static_cast<double>(column) - 1, column); });
  }
}

void BorderAnimation::column_step(float column, std::string_view character,
                                  std::initializer_list<int> rows_before,
                                  std::initializer_list<int> rows_after) {
  ErrorTrap& trap = services_.trap;
  TextScreen& screen = services_.screen;
  for (const int row : rows_before) {
    trap.step(210, [&] { screen.move_cursor(row, trap.integer16(column, 0)); });
    trap.step(211, [&] {
      screen.write_text(character);
      screen.end_line();
    });
  }
  trap.step(212, [&] {
    const int frequency_hz = trap.integer16(static_cast<double>(column) + tone_offset_hz, 0);
    services_.tones.play_tone(frequency_hz, tone_duration_ticks);
  });
  // The pause is a counted loop, as the drawing's pace is; each pass has a length, and as the
  // passes are empty and nothing can happen between them, their time is one sleep.
  float pass = 0;
  trap.step(213, [&] { pass = 1; });
  trap.step(215, [&] { services_.waiter.wait(pause_pass_us * pause_passes); });
  while (trap.test(214, [&] { return pass <= pause_passes; })) {
    trap.step(216, [&] { pass = trap.single(static_cast<double>(pass) + 1, pass); });
  }
  for (const int row : rows_after) {
    trap.step(217, [&] { screen.move_cursor(row, trap.integer16(column, 0)); });
    trap.step(218, [&] {
      screen.write_text(character);
      screen.end_line();
    });
  }
}

}  // namespace vexa
