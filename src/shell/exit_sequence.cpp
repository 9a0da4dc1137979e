// ExitSequence: each statement is one step of the error trap (locations 700-799).
#include "shell/exit_sequence.hpp"

namespace vexa {

namespace {

constexpr int white = 15;
constexpr int light_grey = 7;
constexpr int black = 0;

}  // namespace

ExitSequence::ExitSequence(ShellServices& services, BorderAnimation& border)
    : services_(services), border_(border) {}

void ExitSequence::run() {
  ErrorTrap& trap = services_.trap;
  TextScreen& screen = services_.screen;
  trap.step(700, [&] { screen.set_colour(white, light_grey); });
  border_.closing_run();
  // 78 blanks do not fit behind column 10, so the fit test puts them on row 3 from column 1;
  // row 2 was already wiped by the closing run.
  trap.step(701, [&] { screen.move_cursor(2, 10); });
  trap.step(702, [&] {
    screen.write_text(wipe_blanks);
    screen.end_line();
  });
  float row = 0;
  trap.step(703, [&] { row = 1; });
  while (trap.test(704, [&] { return row <= last_wiped_row; })) {
    trap.step(705, [&] { screen.move_cursor(trap.integer16(row, 0), 1); });
    trap.step(706, [&] {
      screen.write_text(wipe_blanks);
      screen.end_line();
    });
    trap.step(707, [&] { row = trap.single(static_cast<double>(row) + 1, row); });
  }
  trap.step(708, [&] { screen.set_colour(white, black); });
  trap.step(709, [&] { screen.clear_screen_for_handover(); });
  program_end();
}

}  // namespace vexa
