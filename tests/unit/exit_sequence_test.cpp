// Tests of the exit sequence: what each of its wipes touches, the final screen, that the program's
// end lets the falling sweep finish, and that keys and a break are dealt with as the way out needs.
#include "shell/exit_sequence.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "fakes/shell_fixture.hpp"
#include "shell/menu_shell.hpp"

namespace vexa {
namespace {

using testing::ShellFixture;

const Cell mark{'#', CellAttribute::of(14, 1)};
const Cell wiped{' ', CellAttribute::of(15, 7)};
const Cell final_blank{' ', CellAttribute::of(15, 0)};

// Covers the whole screen with marks, so that every cell the sequence writes shows.
void mark_screen(ShellFixture& f) {
  f.screen.set_colour(14, 1);
  f.screen.clear_screen();
  for (int row = 1; row <= screen_rows; ++row) {
    f.screen.move_cursor(row, 1);
    f.screen.write_chars(std::string(80, '#'));
  }
}

bool blank_white_on_black(const ScreenGrid& grid) {
  for (const Cell& cell : grid.cells) {
    if (cell != final_blank) return false;
  }
  return true;
}

struct ExitRig {
  ExitRig() { mark_screen(f); }
  ShellFixture f;
  BorderAnimation border{f.services};
  ExitSequence exit{f.services, border};
};

TEST(ExitSequence, WipesRows1To23FromColumn1To78AndLeavesTheRestToTheFinalClear) {
  ExitRig rig;
  ShellFixture& f = rig.f;
  std::optional<ScreenGrid> before_clear;
  CursorState cursor_before_clear{};
  CursorState last_cursor{};
  f.display.on_show = [&](const ScreenGrid& before, const Damage& /*damage*/) {
    if (!before_clear && blank_white_on_black(f.display.grid)) {
      before_clear = before;
      cursor_before_clear = last_cursor;
    }
    last_cursor = f.display.cursor;
  };

  EXPECT_THROW(rig.exit.run(), ProgramEndSignal);

  ASSERT_TRUE(before_clear.has_value());
  for (int row = 1; row <= screen_rows; ++row) {
    for (int column = 1; column <= screen_columns; ++column) {
      // Column 79 is wiped only on the rows of the closing run; column 80 and rows 24 and 25
      // wait for the clear.
      const bool closing_run_cell = column == 79 && (row == 2 || row == 4 || row == 23);
      const bool is_wiped = row <= 23 && (column <= 78 || closing_run_cell);
      ASSERT_EQ(before_clear->at(row, column), is_wiped ? wiped : mark)
          << "row " << row << ", column " << column;
    }
  }
  EXPECT_EQ(cursor_before_clear.row, 24);
  EXPECT_EQ(cursor_before_clear.column, 1);

  EXPECT_TRUE(blank_white_on_black(f.display.grid));
  EXPECT_EQ(f.display.cursor.row, 1);
  EXPECT_EQ(f.display.cursor.column, 1);
}

TEST(ExitSequence, RowTwoIsWipedByTheClosingRunAndTheLongBlanksLandOnRowThree) {
  ExitRig rig;
  ShellFixture& f = rig.f;
  // The screen just after the 78 blanks written at row 2, column 10: the first write that
  // touches row 3.
  std::optional<ScreenGrid> after_long_blanks;
  f.display.on_show = [&](const ScreenGrid& before, const Damage& /*damage*/) {
    if (!after_long_blanks && before.at(3, 1) == mark && f.display.grid.at(3, 1) != mark) {
      after_long_blanks = f.display.grid;
    }
  };

  EXPECT_THROW(rig.exit.run(), ProgramEndSignal);

  ASSERT_TRUE(after_long_blanks.has_value());
  for (int column = 1; column <= screen_columns; ++column) {
    EXPECT_EQ(after_long_blanks->at(2, column), column >= 2 && column <= 79 ? wiped : mark)
        << "row 2, column " << column;
    EXPECT_EQ(after_long_blanks->at(3, column), column <= 78 ? wiped : mark)
        << "row 3, column " << column;
  }
  // Row 1 is wiped only afterwards, by the row loop.
  EXPECT_EQ(after_long_blanks->at(1, 1), mark);
}

TEST(ExitSequence, KeysTypedMeanwhileAreNotUsedAndStayWaiting) {
  ExitRig rig;
  ShellFixture& f = rig.f;
  f.keys.type("ab");
  f.keyboard.pause_for_key(std::chrono::microseconds::zero());
  ASSERT_EQ(f.keyboard.keys_waiting(), 2u);
  const int waits = f.keys.waits;

  EXPECT_THROW(rig.exit.run(), ProgramEndSignal);

  // The break checks look at the terminal without waiting; no key is taken off the type-ahead.
  EXPECT_EQ(f.keyboard.keys_waiting(), 2u);
  EXPECT_EQ(f.keys.waits, waits);
}

TEST(ExitSequence, ABreakEndsItAtTheNextWriteWithTheScreenHalfWipedAndTheKeysDiscarded) {
  ExitRig rig;
  ShellFixture& f = rig.f;
  f.keys.type("ab");
  f.keyboard.pause_for_key(std::chrono::microseconds::zero());
  // During the pause of column 40 (the closing run's 40th column, from 79 down; one sleep per
  // column).
  f.waiter.on_wait = [&] {
    if (f.waiter.waits == 40) f.keys.break_requested = true;
  };

  EXPECT_THROW(rig.exit.run(), ProgramEndSignal);

  EXPECT_EQ(f.keyboard.keys_waiting(), 0u);
  for (int column = 2; column <= 79; ++column) {
    EXPECT_EQ(f.display.grid.at(4, column), column >= 40 ? wiped : mark) << column;
    EXPECT_EQ(f.display.grid.at(23, column), column >= 41 ? wiped : mark) << column;
  }
}

// Whether thread `tid` of this process is asleep, blocked in a wait.
bool asleep(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto name_end = line.rfind(')');
  return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 'S';
}

// Through the whole shell: the key q, the sweep heard to its end, exit code 0.
//
// The player is held from the closing run's last tone on, so tones are certainly still queued
// when the program ends; a helper lets it go once the shell's thread has gone to sleep after the
// final clear, which only a wait for the tones does. A program end that did not wait would return
// with the sweep cut short.
TEST(ExitSequence, QuitFromTheMenuEndsWithABlankScreenAfterTheLastToneHasSounded) {
  for (const char* key : {"q", "Q"}) {
    ShellFixture f;
    MenuShell shell(f.services);
    f.keys.type(key);
    const pid_t shell_thread = gettid();
    std::atomic<bool> cleared{false};
    std::atomic<bool> returned{false};
    std::atomic<bool> released_while_waiting{false};
    bool tones_pending_at_hold = false;
    // The pause of the last column: 78 opening and 77 closing columns before it, one sleep each.
    f.waiter.on_wait = [&] {
      if (f.waiter.waits == 78 + 77 + 1) {
        f.clock.hold();
        tones_pending_at_hold = f.tones.playing() || f.tones.waiting_tones() > 0;
      }
    };
    f.display.on_show = [&](const ScreenGrid& /*before*/, const Damage& /*damage*/) {
      if (blank_white_on_black(f.display.grid)) cleared = true;
    };
    std::thread helper([&] {
      while (!returned) {
        if (cleared && !returned && asleep(shell_thread)) {
          released_while_waiting = true;
          f.clock.release();
          return;
        }
        std::this_thread::yield();
      }
    });

    const int exit_code = shell.run();
    returned = true;
    helper.join();
    f.clock.release();

    EXPECT_EQ(exit_code, 0) << key;
    EXPECT_TRUE(blank_white_on_black(f.display.grid)) << key;
    // The last thing shown, the clear for the user's shell, in the terminal's own colours.
    EXPECT_EQ(f.display.handover_clears, 1) << key;
    EXPECT_TRUE(f.display.last_update_was_handover_clear) << key;
    EXPECT_EQ(f.display.cursor.row, 1) << key;
    EXPECT_EQ(f.display.cursor.column, 1) << key;
    ASSERT_TRUE(tones_pending_at_hold) << key;
    EXPECT_TRUE(released_while_waiting) << key;
    // The opening sweep and the whole falling sweep were played, the last tone to its end.
    const auto tones = f.speaker.tones();
    ASSERT_EQ(tones.size(), 156u) << key;
    EXPECT_EQ(std::lround(pit_clock_hz / tones.back().divisor), 207) << key;
    EXPECT_EQ(tones.back().end - tones.back().start, 3u) << key;
    EXPECT_TRUE(f.speaker.silent()) << key;
  }
}

}  // namespace
}  // namespace vexa
