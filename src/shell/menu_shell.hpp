// MenuShell: the program's top level. It owns ShellState, draws the start-up screen, runs the main
// loop that waits for a menu key, and provides restart, the one way back to the beginning, and
// program_end, the one way out.
//
// run() promises: every action ends in a restart (RestartSignal) or in the program's end
// (ProgramEndSignal); nothing escapes run() but its return value, which is always 0. A failure
// that escaped every step is reported like any unhandled error. The terminal's own modes are put
// back by main after run() has returned.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace vexa {

// Every variable of the shell; a restart sets the numbers to 0 and the texts to empty.
struct ShellState {
  std::string last_key;
  float idle_passes = 0;
  float placements = 0;
  float title_row = 0;
  float title_column = 0;
  std::string option_string;
  std::string drive_text;
  float disk_count = 0;
  float disk_number = 0;
  std::string command_line;
  std::string new_option_string;
};

// The seven menu bars of the start-up screen, 34 characters each, A to F and then Q.
inline constexpr std::array<std::string_view, 7> menu_lines = {
    // "A - Проверка диска A              "
    "A - \x8F\xE0\xAE\xA2\xA5\xE0\xAA\xA0 \xA4\xA8\xE1\xAA\xA0 A              ",
    // "B - Проверка диска B              "
    "B - \x8F\xE0\xAE\xA2\xA5\xE0\xAA\xA0 \xA4\xA8\xE1\xAA\xA0 B              ",
    // "C - Проверка диска C              "
    "C - \x8F\xE0\xAE\xA2\xA5\xE0\xAA\xA0 \xA4\xA8\xE1\xAA\xA0 C              ",
    // "D - Ваш любой диск                "
    "D - \x82\xA0\xE8 \xAB\xEE\xA1\xAE\xA9 \xA4\xA8\xE1\xAA                ",
    // "E - Проверка всех дисков (HARD.D) "
    "E - \x8F\xE0\xAE\xA2\xA5\xE0\xAA\xA0 \xA2\xE1\xA5\xE5 \xA4\xA8\xE1\xAA\xAE\xA2 (HARD.D) ",
    // "F - Параметры проверки            "
    "F - \x8F\xA0\xE0\xA0\xAC\xA5\xE2\xE0\xEB \xAF\xE0\xAE\xA2\xA5\xE0\xAA\xA8            ",
    // "    Q - клавиша выхода            "
    "    Q - \xAA\xAB\xA0\xA2\xA8\xE8\xA0 \xA2\xEB\xE5\xAE\xA4\xA0            ",
};

// The credit line, 63 characters on row 2:
// "Vexatron Shell - меню антивируса.  Разработка: команда vexamenu"
inline constexpr std::string_view credit_line =
    "Vexatron Shell - \xAC\xA5\xAD\xEE \xA0\xAD\xE2\xA8\xA2\xA8\xE0\xE3\xE1\xA0.  \x90\xA0\xA7\xE0"
    "\xA0\xA1\xAE\xE2\xAA\xA0: \xAA\xAE\xAC\xA0\xAD\xA4\xA0 vexamenu";

// The notice, 61 characters on row 23 over the dashes:
// "  Выберите  строку  меню  и  нажмите  клавишу  с  её  буквой "
inline constexpr std::string_view notice =
    "  \x82\xEB\xA1\xA5\xE0\xA8\xE2\xA5  \xE1\xE2\xE0\xAE\xAA\xE3  \xAC\xA5\xAD\xEE  \xA8  \xAD"
    "\xA0\xA6\xAC\xA8\xE2\xA5  \xAA\xAB\xA0\xA2\xA8\xE8\xE3  \xE1  \xA5\xF1  \xA1\xE3\xAA\xA2\xAE"
    "\xA9 ";

struct ShellServices;

class MenuShell {
 public:
  // Once 10,000 passes have found no menu key, the next such pass starts the idle display.
  static constexpr float idle_threshold_passes = 10000;
  // Each main-loop pass waits this long for a key, so that the idle display begins about 20 s
  // after the menu appears; a key ends the wait at once.
  static constexpr std::chrono::microseconds pass_wait_us{2000};

  explicit MenuShell(ShellServices& services);
  ~MenuShell();
  MenuShell(const MenuShell&) = delete;
  MenuShell& operator=(const MenuShell&) = delete;

  // The program: restart, start-up screen, main loop, over and over until the program ends.
  // Returns the exit code, 0.
  int run();

  const ShellState& state() const { return state_; }

 private:
  // The actions the shell owns; held behind a pointer because their headers need ShellState.
  struct Actions;

  void restart_steps();
  void draw_start_screen();
  [[noreturn]] void main_loop();
  [[noreturn]] void start_menu_action(char key);
  void end_program(bool at_once) noexcept;

  ShellServices& services_;
  ShellState state_;
  std::unique_ptr<Actions> actions_;
};

}  // namespace vexa
