// Tests of the idle display: where the title lands from the random start state, its colours and
// the blanks that erase it, the clear after every 50 placements, the count of key checks per
// placement, and how keys and a break end it.
#include "shell/idle_title_display.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fakes/shell_fixture.hpp"
#include "shell/menu_shell.hpp"

namespace vexa {
namespace {

using testing::ShellFixture;

struct Shown {
  int row = 0;
  int column = 0;
  int foreground = 0;
  friend bool operator==(const Shown&, const Shown&) = default;
};

std::ostream& operator<<(std::ostream& out, const Shown& s) {
  return out << "(row " << s.row << ", column " << s.column << ", colour " << s.foreground << ")";
}

// Where the title stands on the screen, if it is shown: the first cell of "Vexatron Shell " on
// black (the credit line of the start-up screen begins with the same letters, on red).
std::optional<Shown> title_on(const ScreenGrid& grid) {
  const std::string_view title = IdleTitleDisplay::title;
  for (int row = 1; row <= screen_rows; ++row) {
    for (int column = 1; column + 14 <= screen_columns; ++column) {
      bool match = grid.at(row, column).attribute.background() == 0;
      for (std::size_t i = 0; i < title.size() && match; ++i) {
        match = grid.at(row, column + static_cast<int>(i)).character ==
                static_cast<std::uint8_t>(title[i]);
      }
      if (match) return Shown{row, column, grid.at(row, column).attribute.foreground()};
    }
  }
  return std::nullopt;
}

bool all_blank(const ScreenGrid& grid) {
  for (const Cell& cell : grid.cells) {
    if (cell.character != ' ' || cell.attribute.background() != 0) return false;
  }
  return true;
}

// Runs the idle display and logs what the screen shows: every title write, every full clear,
// and at each placement's first colour the key source's waits so far and its clock (the key
// checks' time: one key_check_wait_us each, a colour's 100 checks being one wait). Ends the display
// with `ending_key` once `placements_wanted` placements have shown their first colour.
struct IdleRun {
  explicit IdleRun(ShellFixture& f, int placements_wanted) : f_(f), wanted_(placements_wanted) {
    f_.display.on_show = [this](const ScreenGrid& /*before*/, const Damage& damage) {
      const ScreenGrid& grid = f_.display.grid;
      if (damage.first == 0 && damage.last == screen_cells - 1 && all_blank(grid)) {
        events.push_back("clear");
        return;
      }
      if (const auto shown = title_on(grid); shown && !(last_ && *last_ == *shown)) {
        titles.push_back(*shown);
        title_times.push_back(f_.keys.now);
        if (shown->foreground == 1) {
          waits_at_first_colour.push_back(f_.keys.waits);
          time_at_first_colour.push_back(f_.keys.now);
          events.push_back("title");
          if (static_cast<int>(waits_at_first_colour.size()) == wanted_ + 1) ending();
        }
      }
      last_ = title_on(grid);
    };
  }

  // The key that ends the display goes in once the placement after the last one wanted has
  // begun, so that every wanted placement is complete.
  std::function<void()> ending = [this] { f_.keys.type("x"); };

  std::vector<Shown> titles;
  std::vector<std::chrono::microseconds> title_times;  // the source's clock at each of titles
  std::vector<int> waits_at_first_colour;
  std::vector<std::chrono::microseconds> time_at_first_colour;
  std::vector<std::string> events;

 private:
  ShellFixture& f_;
  int wanted_ = 0;
  std::optional<Shown> last_;
};

TEST(IdleDisplay, FirstPlacementsFromTheRandomStartStateLandWhereTheFitTestPutsThem) {
  ShellFixture f;
  ShellState state;
  IdleTitleDisplay idle(state, f.services);
  IdleRun run(f, 4);
  std::vector<std::pair<float, float>> chosen;
  f.display.on_show = [&, inner = f.display.on_show](const ScreenGrid& before, const Damage& d) {
    inner(before, d);
    if (chosen.empty() || chosen.back() != std::pair{state.title_row, state.title_column}) {
      if (state.title_row != 0 && state.title_column != 0) {
        chosen.emplace_back(state.title_row, state.title_column);
      }
    }
  };

  EXPECT_THROW(idle.run(), RestartSignal);

  // Columns 69 and 68 do not leave room for 15 characters: the title moves to column 1 below.
  const std::vector<std::pair<int, int>> written = {{5, 1}, {3, 37}, {10, 62}, {8, 1}};
  const std::vector<std::pair<float, float>> drawn = {{4, 69}, {3, 37}, {10, 62}, {7, 68}};
  ASSERT_GE(chosen.size(), 4u);
  EXPECT_EQ(std::vector(chosen.begin(), chosen.begin() + 4), drawn);
  ASSERT_GE(run.titles.size(), 40u);
  for (std::size_t placement = 0; placement < 4; ++placement) {
    for (int colour = 1; colour <= 10; ++colour) {
      const Shown expected{written[placement].first, written[placement].second, colour};
      EXPECT_EQ(run.titles[placement * 10 + colour - 1], expected);
    }
  }
}

// A placement is 1003 key checks of 1 ms: one after each of the two positions drawn and the
// blanks, 100 per colour. The checks of a colour are one wait, so a placement waits 13 times.
TEST(IdleDisplay, EachPlacementMakes1003KeyChecksAndLeavesNoTraceOfTheTitle) {
  ShellFixture f;
  ShellState state;
  IdleTitleDisplay idle(state, f.services);
  IdleRun run(f, 5);
  constexpr int waits_per_placement = 3 + 10;
  // After every placement's last colour, the blanks have covered exactly the title's cells.
  std::vector<bool> clean_after_placement;
  int waits_seen = 0;
  f.keys.before_fetch_returns = [&] {
    if (f.keys.waits == waits_seen) return;
    waits_seen = f.keys.waits;
    // The key check that ends a placement: the one before the next column is drawn.
    if (!run.waits_at_first_colour.empty() &&
        (waits_seen - run.waits_at_first_colour.front()) % waits_per_placement ==
            waits_per_placement - 1) {
      clean_after_placement.push_back(all_blank(f.display.grid));
    }
  };

  EXPECT_THROW(idle.run(), RestartSignal);

  ASSERT_EQ(run.waits_at_first_colour.size(), 6u);
  // One check after the clear, one after the column, one after the row before the first title.
  EXPECT_EQ(run.waits_at_first_colour.front(), 3);
  EXPECT_EQ(run.time_at_first_colour.front(), 3 * IdleTitleDisplay::key_check_wait_us);
  for (std::size_t i = 1; i < run.waits_at_first_colour.size(); ++i) {
    EXPECT_EQ(run.waits_at_first_colour[i] - run.waits_at_first_colour[i - 1], waits_per_placement);
    EXPECT_EQ(run.time_at_first_colour[i] - run.time_at_first_colour[i - 1],
              1003 * IdleTitleDisplay::key_check_wait_us);
  }
  // Every colour stands for its 100 checks.
  for (std::size_t i = 1; i < 10; ++i) {
    EXPECT_EQ(run.title_times[i] - run.title_times[i - 1],
              100 * IdleTitleDisplay::key_check_wait_us)
        << "colour " << i;
  }
  EXPECT_EQ(clean_after_placement, std::vector<bool>(5, true));
}

// A key or a signal in the middle of a colour's wait: the checks that went by found nothing, the
// one in progress polls at once. A key ends the display right there; a signal (a resize) cuts
// only the check it came in short, as it cuts one check's own wait, and the colour goes on.
struct MidColourEvent {
  std::string_view name;
  std::chrono::microseconds at;
  std::function<void(testing::ScriptedKeySource&)> happen;
  bool restarts;
  std::chrono::microseconds second_colour_at;  // when the key does not end the display
};

TEST(IdleDisplay, AKeyOrASignalDuringAColourIsSeenByTheCheckInProgress) {
  using std::chrono::microseconds;
  // The first colour is drawn at 3 ms and stands for 100 ms. A signal at 33.5 ms comes half-way
  // through check 31 and cuts 0.5 ms; the second one, 46.75 ms later, 0.75 ms into check 78,
  // cuts 0.25 ms more.
  const MidColourEvent events[] = {
      {"nothing", microseconds(0), nullptr, false, microseconds(103'000)},
      {"key", microseconds(50'250), [](auto& k) { k.type("k"); }, true, microseconds(0)},
      {"signal", microseconds(33'500), [](auto& k) { k.signalled = true; }, false,
       microseconds(102'500)},
      {"two signals", microseconds(33'500),
       [](auto& k) {
         k.signalled = true;
         k.at(microseconds(80'250), [&k] { k.signalled = true; });
       },
       false, microseconds(102'250)},
  };
  for (const MidColourEvent& e : events) {
    ShellFixture f;
    ShellState state;
    IdleTitleDisplay idle(state, f.services);
    IdleRun run(f, 1);
    if (e.happen) f.keys.at(e.at, [&] { e.happen(f.keys); });
    std::optional<microseconds> restarted_at;
    try {
      idle.run();
    } catch (const RestartSignal&) {
      restarted_at = f.keys.now;
    }
    ASSERT_GE(run.title_times.size(), 1u) << e.name;
    EXPECT_EQ(run.title_times[0], microseconds(3'000)) << e.name;
    if (e.restarts) {
      EXPECT_EQ(restarted_at, e.at) << e.name;
      EXPECT_EQ(state.last_key, "k") << e.name;
      EXPECT_EQ(run.title_times.size(), 1u) << e.name;
    } else {
      ASSERT_GE(run.title_times.size(), 2u) << e.name;
      EXPECT_EQ(run.title_times[1], e.second_colour_at) << e.name;
    }
  }
}

TEST(IdleDisplay, ScreenIsClearedBeforeEvery50thPlacement) {
  ShellFixture f;
  ShellState state;
  IdleTitleDisplay idle(state, f.services);
  IdleRun run(f, 101);

  EXPECT_THROW(idle.run(), RestartSignal);

  std::vector<std::string> expected = {"clear"};
  for (int placement = 1; placement <= 102; ++placement) {
    if (placement == 50 || placement == 100) expected.push_back("clear");
    expected.push_back("title");
  }
  EXPECT_EQ(run.events, expected);
  EXPECT_EQ(state.placements, 2);
}

struct EndingKey {
  std::string_view name;
  std::function<void(testing::ScriptedKeySource&)> press;
  std::string last_key;
};

TEST(IdleDisplay, AnyKeyEndsItWithARestartAndIsConsumed) {
  const EndingKey keys[] = {
      {"letter", [](auto& k) { k.type("x"); }, "x"},
      {"menu key", [](auto& k) { k.type("q"); }, "q"},
      {"arrow", [](auto& k) { k.press_extended(75); }, std::string("\0K", 2)},
      {"function key", [](auto& k) { k.press_extended(59); }, std::string("\0;", 2)},
  };
  for (const EndingKey& key : keys) {
    ShellFixture f;
    ShellState state;
    IdleTitleDisplay idle(state, f.services);
    IdleRun run(f, 2);
    run.ending = [&] { key.press(f.keys); };

    EXPECT_THROW(idle.run(), RestartSignal) << key.name;

    EXPECT_EQ(state.last_key, key.last_key) << key.name;
    EXPECT_EQ(f.keyboard.keys_waiting(), 0u) << key.name;
    EXPECT_TRUE(f.keys.pending.empty()) << key.name;
  }
}

TEST(IdleDisplay, AKeyWaitingAtTheStartEndsItBeforeAnyPositionIsDrawn) {
  ShellFixture f;
  ShellState state;
  IdleTitleDisplay idle(state, f.services);
  f.keys.type("z");

  EXPECT_THROW(idle.run(), RestartSignal);

  EXPECT_EQ(f.random.state(), RandomSource::start_state);
  EXPECT_TRUE(all_blank(f.display.grid));
  EXPECT_EQ(f.display.grid.at(1, 1).attribute, CellAttribute::of(15, 0));
  EXPECT_EQ(state.last_key, "z");
}

TEST(IdleDisplay, ABreakPendingAtTheStartEndsTheProgramOnTheBlackScreen) {
  ShellFixture f;
  ShellState state;
  IdleTitleDisplay idle(state, f.services);
  f.keys.break_requested = true;

  EXPECT_THROW(idle.run(), ProgramEndSignal);

  EXPECT_TRUE(all_blank(f.display.grid));
  EXPECT_FALSE(title_on(f.display.grid).has_value());
}

// Through the whole shell: the display that follows a restart starts again at the same place.
TEST(IdleDisplay, EveryIdleDisplayAfterARestartStartsAtTheSamePlace) {
  ShellFixture f;
  MenuShell shell(f.services);
  std::vector<Shown> first_titles;
  bool in_title = false;
  f.display.on_show = [&](const ScreenGrid& /*before*/, const Damage& /*damage*/) {
    const auto shown = title_on(f.display.grid);
    if (shown && !in_title) {
      first_titles.push_back(*shown);
      if (first_titles.size() == 3) ShellFixture::end_program_now();
      f.keys.type("x");
    }
    in_title = shown.has_value();
  };

  EXPECT_EQ(shell.run(), 0);

  ASSERT_EQ(first_titles.size(), 3u);
  for (const Shown& shown : first_titles) EXPECT_EQ(shown, (Shown{5, 1, 1}));
}

}  // namespace
}  // namespace vexa
