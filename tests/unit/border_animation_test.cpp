// Tests of the border animation: the order of writes, tones and pauses within each column, the
// frequencies of both sweeps, what is left on the screen and that the keyboard is never read.
#include "shell/border_animation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fakes/shell_fixture.hpp"

namespace vexa {
namespace {

using testing::ShellFixture;

// The frequency a recorded divisor sounds, to the nearest hertz.
int heard_hz(std::uint16_t divisor) {
  return static_cast<int>(std::lround(pit_clock_hz / static_cast<double>(divisor)));
}

// Logs, in order, every cell a run changes ("r,c=x"), and every pause ("pause 4000us": a column's
// 20 passes of 200 us are one sleep). At each pause it first lets the queued tones play out and
// logs the last one heard and how many there were ("heard n, last f Hz"), which shows that the
// column's tone was queued before its pause.
class RunLog {
 public:
  explicit RunLog(ShellFixture& f) : f_(f) {
    f_.display.on_show = [this](const ScreenGrid& before, const Damage& damage) {
      if (damage.empty()) return;
      for (int index = damage.first; index <= damage.last; ++index) {
        const Cell now = f_.display.grid.cells[index];
        if (now == before.cells[index]) continue;
        const int row = index / screen_columns + 1;
        const int column = index % screen_columns + 1;
        entries.push_back(std::to_string(row) + "," + std::to_string(column) + "=" +
                          static_cast<char>(now.character));
      }
    };
    f_.waiter.on_wait = [this] {
      f_.tones.finish_tones();
      const auto tones = f_.speaker.tones();
      entries.push_back(
          "heard " + std::to_string(tones.size()) + ", last " +
          (tones.empty() ? std::string("none") : std::to_string(heard_hz(tones.back().divisor))) +
          " Hz");
      entries.push_back("pause " + std::to_string(last_wait().count()) + "us");
    };
  }

  std::vector<std::string> entries;

 private:
  std::chrono::microseconds last_wait() {
    const auto delta = f_.waiter.waited - seen_;
    seen_ = f_.waiter.waited;
    return delta;
  }

  ShellFixture& f_;
  std::chrono::microseconds seen_{0};
};

// Fills rows 2, 4 and 23 with a mark in every column, so that blanks written over them show.
void mark_rows(ShellFixture& f) {
  f.screen.set_colour(15, 7);
  f.screen.clear_screen();
  for (const int row : {2, 4, 23}) {
    f.screen.move_cursor(row, 1);
    f.screen.write_chars(std::string(80, '#'));
  }
}

struct RunCase {
  std::string_view name;
  bool opening = true;
  char written = '-';
  std::vector<int> rows_before;
  int row_after = 23;
  int first_column = 2;
  int step = 1;
};

const RunCase run_cases[] = {
    {"opening", true, '-', {4}, 23, 2, 1},
    {"closing", false, ' ', {4, 2}, 23, 79, -1},
};

TEST(BorderRuns, EachColumnWritesItsTopRowsThenQueuesItsToneThenPausesThenWritesRow23) {
  for (const RunCase& c : run_cases) {
    ShellFixture f;
    BorderAnimation border(f.services);
    if (c.opening) {
      f.screen.set_colour(15, 7);
      f.screen.clear_screen();
    } else {
      mark_rows(f);
    }
    RunLog log(f);

    if (c.opening) {
      border.opening_run();
    } else {
      border.closing_run();
    }

    std::vector<std::string> expected;
    for (int n = 0; n < 78; ++n) {
      const int column = c.first_column + c.step * n;
      const std::string cell = std::to_string(column) + "=" + c.written;
      for (const int row : c.rows_before) expected.push_back(std::to_string(row) + "," + cell);
      expected.push_back("heard " + std::to_string(n + 1) + ", last " +
                         std::to_string(column + 205) + " Hz");
      // The 20 empty pause passes of 200 us are one sleep.
      expected.push_back("pause 4000us");
      expected.push_back(std::to_string(c.row_after) + "," + cell);
    }
    EXPECT_EQ(log.entries, expected) << c.name;
    // Nothing in a run waits for the keyboard; only the break checks look, without waiting.
    EXPECT_EQ(f.keys.waits, 0) << c.name;
  }
}

TEST(BorderRuns, OpeningSweepRisesFrom207To284HzAndClosingSweepFallsBack) {
  ShellFixture f;
  BorderAnimation border(f.services);
  f.screen.set_colour(15, 7);
  f.screen.clear_screen();

  border.opening_run();
  border.closing_run();
  f.tones.finish_tones();

  std::vector<int> expected;
  for (int hz = 207; hz <= 284; ++hz) expected.push_back(hz);
  for (int hz = 284; hz >= 207; --hz) expected.push_back(hz);
  std::vector<int> heard;
  for (const auto& tone : f.speaker.tones()) {
    heard.push_back(heard_hz(tone.divisor));
    // 0.1 clock tick is 3.2 fast ticks, which the queue plays as 3.
    EXPECT_EQ(tone.end - tone.start, 3u);
  }
  EXPECT_EQ(heard, expected);
}

TEST(BorderRuns, OpeningLeavesDashesInColumns2To79OfRows4And23AndTheCursorOnRow24) {
  ShellFixture f;
  BorderAnimation border(f.services);
  f.screen.set_colour(15, 7);
  f.screen.clear_screen();

  border.opening_run();

  const std::string dashes = " " + std::string(78, '-') + " ";
  for (int row = 1; row <= screen_rows; ++row) {
    const bool dashed = row == 4 || row == 23;
    EXPECT_EQ(f.display.text(row), dashed ? dashes : std::string(80, ' ')) << "row " << row;
    for (int column = 1; column <= screen_columns; ++column) {
      ASSERT_EQ(f.display.grid.at(row, column).attribute, CellAttribute::of(15, 7));
    }
  }
  EXPECT_EQ(f.display.cursor.row, 24);
  EXPECT_EQ(f.display.cursor.column, 1);
}

TEST(BorderRuns, ClosingWipesColumns2To79OfRows2_4And23AndNothingElse) {
  ShellFixture f;
  BorderAnimation border(f.services);
  mark_rows(f);

  border.closing_run();

  const std::string wiped = "#" + std::string(78, ' ') + "#";
  for (int row = 1; row <= screen_rows; ++row) {
    const bool marked = row == 2 || row == 4 || row == 23;
    EXPECT_EQ(f.display.text(row), marked ? wiped : std::string(80, ' ')) << "row " << row;
  }
  EXPECT_EQ(f.display.cursor.row, 24);
  EXPECT_EQ(f.display.cursor.column, 1);
}

TEST(BorderRuns, ABreakEndsARunAtItsNextWrite) {
  ShellFixture f;
  BorderAnimation border(f.services);
  f.screen.set_colour(15, 7);
  f.screen.clear_screen();
  // The break comes during the pause of column 11 (the tenth, one sleep per column); its dash on
  // row 23 is the next write.
  f.waiter.on_wait = [&] {
    if (f.waiter.waits == 10) f.keys.break_requested = true;
  };

  EXPECT_THROW(border.opening_run(), ProgramEndSignal);

  EXPECT_EQ(f.display.text(4, 1, 12), " ---------- ");
  EXPECT_EQ(f.display.text(23, 1, 12), " ---------  ");
}

}  // namespace
}  // namespace vexa
