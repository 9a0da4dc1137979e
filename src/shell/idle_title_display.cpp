// IdleTitleDisplay: each statement of the display is one step of the error trap (locations
// 600-699); every key check is three (its pacing wait, the poll, the test of what it found); the
// 100 checks of a colour share one wait.
#include "shell/idle_title_display.hpp"

#include <algorithm>

namespace vexa {

namespace {

constexpr int white = 15;
constexpr int black = 0;

}  // namespace

IdleTitleDisplay::IdleTitleDisplay(ShellState& state, ShellServices& services)
    : state_(state), services_(services) {}

void IdleTitleDisplay::run() {
  ErrorTrap& trap = services_.trap;
  TextScreen& screen = services_.screen;
  trap.step(600, [&] { screen.set_colour(white, black); });
  trap.step(601, [&] { screen.clear_screen(); });
  key_check(602);
  for (;;) {
    // The column is drawn before the row: both come from the one random sequence, and their
    // order fixes the places that every idle display shows.
    draw_position(state_.title_column, column_range, 610);
    key_check(612);
    draw_position(state_.title_row, row_range, 615);
    key_check(617);

    trap.step(620, [&] {
      state_.placements =
          trap.single(static_cast<double>(state_.placements) + 1, state_.placements);
    });
    if (trap.test(621, [&] { return state_.placements == placements_per_clear; })) {
      trap.step(622, [&] { screen.clear_screen(); });
      trap.step(623, [&] { state_.placements = 0; });
    }

    float colour = 0;
    trap.step(630, [&] { colour = first_colour; });
    while (trap.test(631, [&] { return colour <= last_colour; })) {
      // The foreground alone: the background stays black from the display's first colour.
      trap.step(632, [&] { screen.set_colour(trap.integer16(colour, 0)); });
      trap.step(633, [&] {
        screen.move_cursor(trap.integer16(state_.title_row, 0),
                           trap.integer16(state_.title_column, 0));
      });
      trap.step(634, [&] {
        screen.write_text(title);
        screen.end_line();
      });
      float check = 0;
      trap.step(635, [&] { check = 1; });
      while (trap.test(636, [&] { return check <= checks_per_colour; })) {
        // The checks still to come in this colour are one wait, for a key, a signal or the
        // moment the blanks are due; the checks that went by in it found nothing, and the one in
        // progress when it ended goes on to its poll.
        trap.step(637, [&] {
          const auto checks_left = static_cast<long>(checks_per_colour - check) + 1;
          const std::chrono::microseconds ran =
              services_.keyboard.pause_for_key(key_check_wait_us * checks_left);
          const long passed = std::min(ran / key_check_wait_us, checks_left - 1);
          check = trap.single(static_cast<double>(check) + static_cast<double>(passed), check);
        });
        poll_check(638);
        trap.step(640, [&] { check = trap.single(static_cast<double>(check) + 1, check); });
      }
      // The blanks go through the same fit test as the title, so they cover exactly its cells,
      // also when a title near the right edge was moved to the next row.
      trap.step(641, [&] {
        screen.move_cursor(trap.integer16(state_.title_row, 0),
                           trap.integer16(state_.title_column, 0));
      });
      trap.step(642, [&] {
        screen.write_text(title_blanks);
        screen.end_line();
      });
      trap.step(643, [&] { colour = trap.single(static_cast<double>(colour) + 1, colour); });
    }
    key_check(650);
  }
}

void IdleTitleDisplay::key_check(int location) {
  services_.trap.step(location, [&] { services_.keyboard.pause_for_key(key_check_wait_us); });
  poll_check(location + 1);
}

void IdleTitleDisplay::poll_check(int location) {
  ErrorTrap& trap = services_.trap;
  trap.step(location, [&] { state_.last_key = services_.keyboard.poll_key(); });
  if (trap.test(location + 1, [&] { return !state_.last_key.empty(); })) restart();
}

void IdleTitleDisplay::draw_position(float& target, int range, int location) {
  ErrorTrap& trap = services_.trap;
  do {
    trap.step(location, [&] {
      target = trap.single(integer_part(services_.random.next_random() * range), target);
    });
  } while (trap.test(location + 1, [&] { return target == 0; }));
}

}  // namespace vexa
