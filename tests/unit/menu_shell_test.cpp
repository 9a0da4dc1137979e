// Tests of the shell's top level: the start-up screen, the menu keys, the idle count, what a
// restart resets, and how a break or a stray failure ends the program.
#include "shell/menu_shell.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "console/cp866.hpp"
#include "fakes/shell_fixture.hpp"
#include "shell/exit_sequence.hpp"
#include "shell/idle_title_display.hpp"
#include "shell/settings_editor.hpp"

namespace vexa {
namespace {

using namespace std::chrono_literals;
using testing::ShellFixture;

// The program's own texts, decoded, with the lengths their places on the screen need.
struct ProgramText {
  std::string_view name;
  std::string_view bytes;
  std::string_view utf8;
  std::size_t length = 0;
};

const ProgramText program_texts[] = {
    {"menu A", menu_lines[0], "A - Проверка диска A              ", 34},
    {"menu B", menu_lines[1], "B - Проверка диска B              ", 34},
    {"menu C", menu_lines[2], "C - Проверка диска C              ", 34},
    {"menu D", menu_lines[3], "D - Ваш любой диск                ", 34},
    {"menu E", menu_lines[4], "E - Проверка всех дисков (HARD.D) ", 34},
    {"menu F", menu_lines[5], "F - Параметры проверки            ", 34},
    {"menu Q", menu_lines[6], "    Q - клавиша выхода            ", 34},
    {"credit", credit_line, "Vexatron Shell - меню антивируса.  Разработка: команда vexamenu", 63},
    {"notice", notice, "  Выберите  строку  меню  и  нажмите  клавишу  с  её  буквой ", 61},
    {"label", SettingsEditor::current_setting_label, "Текущяя установка - ", 20},
    {"prompt", SettingsEditor::new_setting_prompt,
     "Введите новую установку по таблице (в строчку) - ", 49},
    {"table 7", SettingsEditor::option_table[0],
     "       /f - исправлять зараженные программы и стирать испорченые", 64},
    {"table 8", SettingsEditor::option_table[1],
     "       /g - проверять все файлы подряд не толь Com и Exe", 56},
    {"table 9", SettingsEditor::option_table[2],
     "       /s - медленная работа для поискаиспорченых вирусов", 57},
    {"table 10", SettingsEditor::option_table[3],
     "       /p[имя файла] - выдавть сообщения о заражениях в фаил или на LPT1", 72},
    {"table 11", SettingsEditor::option_table[4],
     "       /x - стирать все файлы с нарушениями в структуре вируса", 62},
    {"table 12", SettingsEditor::option_table[5],
     "       /q - спрашивать на удаление испорченых файлов", 52},
    {"table 13", SettingsEditor::option_table[6], "       /m - MAIN cyrillic coding", 32},
    {"table 14", SettingsEditor::option_table[7], "       /e - load cyrillic letters (EGA or VGA)",
     46},
    {"table 15", SettingsEditor::option_table[8],
     "       /l - give VEXATRON report in another language", 52},
    {"table 16", SettingsEditor::option_table[9],
     "       /Znnnnn - пять первых цифр серийного номера платы Warduin", 64},
    {"table 17", SettingsEditor::option_table[10], "       /Ann - отклжчение рекламмы", 33},
    {"title", IdleTitleDisplay::title, "Vexatron Shell ", 15},
    {"title blanks", IdleTitleDisplay::title_blanks, "               ", 15},
    {"wipe", ExitSequence::wipe_blanks,
     std::string_view("                                        "
                      "                                      "),
     78},
};

TEST(ShellTexts, AreCodePage866BytesOfTheLengthTheScreenNeeds) {
  for (const ProgramText& text : program_texts) {
    EXPECT_EQ(text.bytes.size(), text.length) << text.name;
    EXPECT_EQ(cp866_to_utf8(std::string(text.bytes)), text.utf8) << text.name;
  }
}

// The start-up screen as the menu shows it, built from its table of rows, columns and colours.
ScreenGrid expected_start_screen() {
  ScreenGrid grid{};
  const CellAttribute background = CellAttribute::of(15, 7);
  grid.cells.fill(Cell{' ', background});
  const auto put = [&](int row, int column, std::string_view text, CellAttribute attribute) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      grid.at(row, column + static_cast<int>(i)) =
          Cell{static_cast<std::uint8_t>(text[i]), attribute};
    }
  };
  for (int column = 2; column <= 79; ++column) {
    put(4, column, "-", background);
    put(23, column, "-", background);
  }
  put(2, 10, credit_line, CellAttribute::of(15, 4));
  put(23, 10, notice, CellAttribute::of(15, 4));
  for (int bar = 0; bar < 6; ++bar) put(6 + 2 * bar, 24, menu_lines[bar], CellAttribute::of(15, 3));
  put(20, 24, menu_lines[6], CellAttribute::of(15, 2));
  return grid;
}

// Follows the main loop's passes on the key source's clock. A run of passes that find no key is
// one wait, of one pass_wait_us per pass still to come before the idle display; the watch runs
// `on_pass` at the end of each such pass, as a scheduled action a moment before the pass's time
// is up, so that a key it types (or a break) reaches the poll of that very pass. `passes` counts
// the passes since the start, through restarts; a pass that finds a key already in the
// type-ahead does not fetch and is not seen. The first key check of the idle display (a 1 ms
// wait) runs `on_idle_check` with the passes made; the watch follows the shell up to there.
class LoopWatch {
 public:
  LoopWatch(ShellFixture& f, const MenuShell& shell) : f_(f), shell_(shell) {
    f_.keys.on_wait_starts = [this] {
      const float idle_passes = shell_.state().idle_passes;
      const auto passes_to_idle =
          static_cast<int>(MenuShell::idle_threshold_passes - idle_passes) + 1;
      in_main_loop_ =
          !in_idle_ && f_.keys.last_max_wait == MenuShell::pass_wait_us * passes_to_idle;
      if (f_.keys.last_max_wait == IdleTitleDisplay::key_check_wait_us) in_main_loop_ = false;
      if (!in_main_loop_) return;
      first_pass_ = passes + 1;
      last_pass_ = passes + passes_to_idle;
      start_ = f_.keys.now;
      schedule(first_pass_);
    };
    f_.keys.before_fetch_returns = [this] {
      if (in_main_loop_) {
        in_main_loop_ = false;
        if (scheduled_) f_.keys.schedule.erase(*scheduled_);
        scheduled_.reset();
        const auto whole = (f_.keys.now - start_) / MenuShell::pass_wait_us;
        passes = std::min(first_pass_ + static_cast<int>(whole), last_pass_);
      } else if (!in_idle_ && f_.keys.last_max_wait == IdleTitleDisplay::key_check_wait_us) {
        in_idle_ = true;
        if (on_idle_check) on_idle_check(passes);
      }
    };
  }

  int passes = 0;
  std::function<void(int pass)> on_pass;
  std::function<void(int passes_before)> on_idle_check;

 private:
  void schedule(int pass) {
    scheduled_.reset();
    if (pass > last_pass_) return;
    const auto end_of_pass = start_ + MenuShell::pass_wait_us * (pass - first_pass_ + 1);
    scheduled_ = f_.keys.at(end_of_pass - std::chrono::microseconds(1), [this, pass] {
      scheduled_.reset();
      passes = pass;
      if (on_pass) on_pass(pass);
      schedule(pass + 1);
    });
  }

  ShellFixture& f_;
  const MenuShell& shell_;
  bool in_main_loop_ = false;
  bool in_idle_ = false;
  int first_pass_ = 0;
  int last_pass_ = 0;
  std::chrono::microseconds start_{0};
  std::optional<testing::ScriptedKeySource::Scheduled> scheduled_;
};

std::vector<std::string> mismatches(const ScreenGrid& actual, const ScreenGrid& expected) {
  std::vector<std::string> out;
  for (int row = 1; row <= screen_rows; ++row) {
    for (int column = 1; column <= screen_columns; ++column) {
      const Cell a = actual.at(row, column);
      const Cell e = expected.at(row, column);
      if (a != e) {
        out.push_back(std::to_string(row) + "," + std::to_string(column) + ": got " +
                      std::to_string(a.character) + "/" + std::to_string(a.attribute.value) +
                      " want " + std::to_string(e.character) + "/" +
                      std::to_string(e.attribute.value));
      }
    }
  }
  return out;
}

TEST(StartScreen, HoldsEveryCellInItsColourWithTheCursorBelowTheExitBar) {
  ShellFixture f;
  MenuShell shell(f.services);
  std::optional<ScreenGrid> shown;
  CursorState cursor{};
  LoopWatch watch(f, shell);
  watch.on_pass = [&](int) {
    shown = f.display.grid;
    cursor = f.display.cursor;
    ShellFixture::end_program_now();
  };

  EXPECT_EQ(shell.run(), 0);

  ASSERT_TRUE(shown.has_value());
  const std::vector<std::string> wrong = mismatches(*shown, expected_start_screen());
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " cells differ, first "
                             << (wrong.empty() ? "" : wrong.front());
  EXPECT_EQ(cursor.row, 21);
  EXPECT_EQ(cursor.column, 1);
  EXPECT_FALSE(cursor.visible);
}

// Every menu key in either case starts its action; the run is stopped once the shell is back at
// the menu with every typed key read.
struct MenuKeyCase {
  std::string_view keys;
  std::vector<std::string> commands;
  std::string_view settings_after;
};

const MenuKeyCase menu_key_cases[] = {
    {"ax", {"vexatron a:/f/g"}, "/f/g\r\n"},
    {"Ax", {"vexatron a:/f/g"}, "/f/g\r\n"},
    {"bx", {"vexatron b:/f/g"}, "/f/g\r\n"},
    {"Bx", {"vexatron b:/f/g"}, "/f/g\r\n"},
    {"cx", {"vexatron c:/f/g"}, "/f/g\r\n"},
    {"Cx", {"vexatron c:/f/g"}, "/f/g\r\n"},
    {"dk\r", {"vexatron k:/f/g"}, "/f/g\r\n"},
    {"Dk\r", {"vexatron k:/f/g"}, "/f/g\r\n"},
    {"e2\r", {"vexatron C:/f/g", "vexatron D:/f/g"}, "/f/g\r\n"},
    {"E1\r", {"vexatron C:/f/g"}, "/f/g\r\n"},
    {"f/s\r", {}, "/s\r\n"},
    {"F/s\r", {}, "/s\r\n"},
    // Keys that are no menu key are read and dropped: a Cyrillic letter on the C key, a digit.
    {"\xE1"
     "1cx",
     {"vexatron c:/f/g"},
     "/f/g\r\n"},
};

TEST(MainMenu, EveryMenuKeyInEitherCaseStartsItsAction) {
  for (const MenuKeyCase& c : menu_key_cases) {
    ShellFixture f;
    MenuShell shell(f.services);
    f.keys.type(c.keys);
    int menus = 0;
    LoopWatch watch(f, shell);
    watch.on_pass = [&](int) {
      if (f.keys.pending.empty() && f.keyboard.keys_waiting() == 0) {
        ++menus;
        ShellFixture::end_program_now();
      }
    };

    EXPECT_EQ(shell.run(), 0) << c.keys;

    EXPECT_EQ(f.launcher.commands(), c.commands) << c.keys;
    EXPECT_EQ(f.settings_bytes(), c.settings_after) << c.keys;
    EXPECT_EQ(menus, 1) << c.keys;
  }
}

// The idle display begins on the 10001st pass after the restart, whether or not keys that are
// no menu key came meanwhile.
TEST(MainMenu, IdleDisplayBeginsOnThePassAfterTenThousandWithoutAMenuKey) {
  const std::map<int, std::function<void(testing::ScriptedKeySource&)>> no_keys;
  const std::map<int, std::function<void(testing::ScriptedKeySource&)>> stray_keys = {
      {1, [](auto& keys) { keys.type("x"); }},
      {100, [](auto& keys) { keys.press_extended(72); }},   // up arrow
      {5000, [](auto& keys) { keys.type("\xE4"); }},        // a Cyrillic letter
      {9000, [](auto& keys) { keys.press_extended(59); }},  // F1
      {10000, [](auto& keys) { keys.type("7"); }},
  };
  for (const auto* keys_by_pass : {&no_keys, &stray_keys}) {
    ShellFixture f;
    MenuShell shell(f.services);
    int passes_before_idle = -1;
    LoopWatch watch(f, shell);
    watch.on_pass = [&](int pass) {
      if (const auto typed = keys_by_pass->find(pass); typed != keys_by_pass->end()) {
        typed->second(f.keys);
      }
    };
    watch.on_idle_check = [&](int passes) {
      passes_before_idle = passes;
      ShellFixture::end_program_now();
    };

    EXPECT_EQ(shell.run(), 0);

    EXPECT_EQ(passes_before_idle, 10001) << keys_by_pass->size() << " stray keys";
    EXPECT_EQ(f.keyboard.keys_waiting(), 0u);
  }
}

// The passes that find no key are one wait, to the moment the idle display is due: 10001
// passes of 2 ms after the restart. A key or a signal in between ends the wait; the passes that
// went by are counted, and the one in progress polls at once, cut short as a key or a signal cuts
// one pass's own wait. A key that is no menu key does not move the idle display.
struct MenuWaitCase {
  std::string_view name;
  std::vector<
      std::pair<std::chrono::microseconds, std::function<void(testing::ScriptedKeySource&)>>>
      events;
  int waits_at_the_menu;
  std::chrono::microseconds idle_display_at;
};

TEST(MainMenu, WaitsForAKeyASignalOrTheIdleDisplayAndCountsThePassesThatWentBy) {
  using std::chrono::microseconds;
  const auto key = [](auto& k) { k.type("x"); };
  const auto signal = [](auto& k) { k.signalled = true; };
  const MenuWaitCase cases[] = {
      {"nothing", {}, 1, microseconds(20'002'000)},
      {"a stray key in pass 2501", {{microseconds(5'000'100), key}}, 2, microseconds(20'000'100)},
      {"a resize in pass 2501", {{microseconds(5'000'500), signal}}, 2, microseconds(20'000'500)},
      // 1.5 ms off pass 501, 1.8 ms off pass 7502.
      {"a key and a resize",
       {{microseconds(1'000'500), key}, {microseconds(15'000'700), signal}},
       3,
       microseconds(19'998'700)},
      // The pass the idle display begins after reads it and lets it go.
      {"a key in the last pass", {{microseconds(20'001'999), key}}, 1, microseconds(20'001'999)},
  };
  for (const MenuWaitCase& c : cases) {
    ShellFixture f;
    MenuShell shell(f.services);
    for (const auto& [when, happen] : c.events) {
      f.keys.at(when, [&f, happen = happen] { happen(f.keys); });
    }
    int waits_at_the_menu = -1;
    std::optional<microseconds> idle_at;
    f.keys.before_fetch_returns = [&] {
      if (f.keys.last_max_wait == IdleTitleDisplay::key_check_wait_us) {
        waits_at_the_menu = f.keys.waits - 1;
        idle_at = f.keys.now - IdleTitleDisplay::key_check_wait_us;
        ShellFixture::end_program_now();
      }
    };

    EXPECT_EQ(shell.run(), 0) << c.name;

    EXPECT_EQ(waits_at_the_menu, c.waits_at_the_menu) << c.name;
    EXPECT_EQ(idle_at, c.idle_display_at) << c.name;
    EXPECT_EQ(shell.state().idle_passes, MenuShell::idle_threshold_passes) << c.name;
  }
}

TEST(Restart, ResetsEveryFieldTheTrapAndTheRandomSourceAndCountsAgainFromZero) {
  ShellFixture f;
  MenuShell shell(f.services);
  LoopWatch watch(f, shell);
  ShellState during_scan;
  bool armed_during_scan = false;
  std::optional<ShellState> after_restart;
  bool armed_after_restart = true;
  std::uint32_t random_after_restart = 0;
  int restart_pass = 0;
  int passes_after_restart = -1;

  watch.on_pass = [&](int pass) {
    if (pass == 50) f.keys.type("cx");
    if (restart_pass == 0 && !f.launcher.commands().empty()) {
      restart_pass = pass;
      after_restart = shell.state();
      armed_after_restart = f.trap.armed();
      random_after_restart = f.random.state();
    }
  };
  f.launcher.on_launch = [&] {
    during_scan = shell.state();
    armed_during_scan = f.trap.armed();
    f.random.next_random();
  };
  watch.on_idle_check = [&](int passes) {
    passes_after_restart = passes - restart_pass + 1;
    ShellFixture::end_program_now();
  };

  EXPECT_EQ(shell.run(), 0);

  // What the scan had set, so that the reset below is a change.
  EXPECT_EQ(during_scan.idle_passes, 49);
  EXPECT_EQ(during_scan.last_key, "x");
  EXPECT_EQ(during_scan.option_string, "/f/g");
  EXPECT_EQ(during_scan.command_line, "vexatron c:/f/g");
  EXPECT_TRUE(armed_during_scan);

  ASSERT_TRUE(after_restart.has_value());
  EXPECT_EQ(after_restart->idle_passes, 0);
  EXPECT_EQ(after_restart->last_key, "");
  EXPECT_EQ(after_restart->option_string, "");
  EXPECT_EQ(after_restart->command_line, "");
  EXPECT_FALSE(armed_after_restart);
  EXPECT_EQ(random_after_restart, RandomSource::start_state);
  EXPECT_EQ(passes_after_restart, 10001);
}

TEST(MainMenu, AKeyTypedDuringTheOpeningAnimationIsReadByTheFirstPass) {
  ShellFixture f;
  MenuShell shell(f.services);
  f.waiter.on_wait = [&] {
    if (f.waiter.waits == 1) f.keys.type("cx");
  };
  int pass_of_launch = 0;
  LoopWatch watch(f, shell);
  f.launcher.on_launch = [&] {
    pass_of_launch = watch.passes;
    ShellFixture::end_program_now();
  };

  EXPECT_EQ(shell.run(), 0);

  EXPECT_EQ(f.launcher.commands(), std::vector<std::string>{"vexatron c:/f/g"});
  // The break checks of the start-up screen's writes already took the keys from the terminal,
  // so the first pass finds them waiting and acts without a wait of its own.
  EXPECT_EQ(pass_of_launch, 0);
}

TEST(MainMenu, BreakAtTheMenuEndsTheProgramAtTheNextKeyAndLeavesTheScreen) {
  ShellFixture f;
  MenuShell shell(f.services);
  int last_pass = 0;
  LoopWatch watch(f, shell);
  watch.on_pass = [&](int pass) {
    last_pass = pass;
    if (pass == 10) f.keys.break_requested = true;
    if (pass == 300) f.keys.type("cx");
    if (pass > 1000) ShellFixture::end_program_now();
  };

  EXPECT_EQ(shell.run(), 0);

  // The key that came after the break ended the program instead of starting the scan.
  EXPECT_EQ(last_pass, 300);
  EXPECT_TRUE(f.launcher.commands().empty());
  EXPECT_EQ(f.keyboard.keys_waiting(), 0u);
  EXPECT_TRUE(mismatches(f.display.grid, expected_start_screen()).empty());
}

TEST(Restart, ABreakDuringAnActionEndsTheProgramBeforeTheMenuIsDrawnAgain) {
  ShellFixture f;
  MenuShell shell(f.services);
  f.keys.type("cx");
  f.launcher.on_launch = [&] { f.keys.break_requested = true; };
  LoopWatch watch(f, shell);
  watch.on_pass = [&](int pass) {
    if (pass > 1) ShellFixture::end_program_now();
  };

  EXPECT_EQ(shell.run(), 0);

  // Only waiting passes are counted: the first found "cx" already taken by the start-up screen's
  // break checks, and no pass came after the scan.
  EXPECT_EQ(watch.passes, 0);
  // Still the screen the scan cleared for the scanner: blank white on black.
  for (const Cell& cell : f.display.grid.cells) {
    ASSERT_EQ(cell, (Cell{' ', CellAttribute::of(15, 0)}));
  }
}

TEST(MainMenu, AFailureNoHandlerCatchesEndsWithTheReportAndExitCodeZero) {
  ShellFixture f;
  MenuShell shell(f.services);
  LoopWatch watch(f, shell);
  watch.on_pass = [&](int pass) {
    if (pass == 3) raise(ErrorNumber::device_failure);
  };

  EXPECT_EQ(shell.run(), 0);

  EXPECT_EQ(watch.passes, 3);
  EXPECT_EQ(f.display.text(22, 1, 26), "Error 57  at pgm-ctr: 140 ");
  EXPECT_EQ(f.display.grid.at(22, 1).attribute, CellAttribute::of(7, 0));
}

}  // namespace
}  // namespace vexa
