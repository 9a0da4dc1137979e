// MenuShell: restart, the start-up screen, the main loop and the program's end. Each statement is
// one step of the error trap (locations 100-199); the actions are jumps out of the main loop that
// never come back to it.
#include "shell/menu_shell.hpp"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "shell/border_animation.hpp"
#include "shell/exit_sequence.hpp"
#include "shell/idle_title_display.hpp"
#include "shell/scan_launcher.hpp"
#include "shell/settings_editor.hpp"
#include "shell/settings_file.hpp"
#include "shell/shell_services.hpp"

namespace vexa {

namespace {

constexpr int white = 15;
constexpr int light_grey = 7;
constexpr int red = 4;
constexpr int cyan = 3;
constexpr int green = 2;

constexpr int credit_row = 2;
constexpr int credit_column = 10;
constexpr int notice_row = 23;
constexpr int notice_column = 10;
constexpr int menu_column = 24;
constexpr std::array<int, 6> menu_rows = {6, 8, 10, 12, 14, 16};
constexpr int exit_line_row = 20;

// The menu keys in the order they are compared; the action is named by the upper-case letter.
struct MenuKey {
  std::string_view key;
  char action = 0;
};
constexpr std::array<MenuKey, 14> menu_keys = {{
    {"A", 'A'},
    {"a", 'A'},
    {"B", 'B'},
    {"b", 'B'},
    {"C", 'C'},
    {"c", 'C'},
    {"D", 'D'},
    {"d", 'D'},
    {"E", 'E'},
    {"e", 'E'},
    {"F", 'F'},
    {"f", 'F'},
    {"Q", 'Q'},
    {"q", 'Q'},
}};

}  // namespace

struct MenuShell::Actions {
  Actions(ShellState& state, ShellServices& services)
      : border(services),
        settings(services),
        scans(state, services, settings),
        editor(state, services, settings),
        idle(state, services),
        exit(services, border) {}

  BorderAnimation border;
  SettingsFile settings;
  ScanLauncher scans;
  SettingsEditor editor;
  IdleTitleDisplay idle;
  ExitSequence exit;
};

MenuShell::MenuShell(ShellServices& services)
    : services_(services), actions_(std::make_unique<Actions>(state_, services)) {}

MenuShell::~MenuShell() = default;

int MenuShell::run() {
  for (;;) {
    // The failure that escaped every step: only the step runner should ever see a Failure, but
    // if one gets here it is reported like any unhandled error rather than left to crash.
    ErrorNumber escaped = ErrorNumber::none;
    try {
      restart_steps();
      draw_start_screen();
      main_loop();
    } catch (const RestartSignal&) {
      continue;
    } catch (const ProgramEndSignal& end) {
      end_program(end.at_once);
      return 0;
    } catch (const Failure& failure) {
      escaped = failure.number();
    } catch (const std::bad_alloc&) {
      escaped = ErrorNumber::out_of_string_space;
    } catch (const std::length_error&) {
      escaped = ErrorNumber::out_of_string_space;
    } catch (const std::exception&) {
      escaped = ErrorNumber::device_io;
    }
    bool at_once = false;
    try {
      services_.trap.report(escaped, 0);
    } catch (const ProgramEndSignal& end) {
      at_once = end.at_once;
    } catch (...) {
      // The report could not be written; the program ends all the same.
    }
    end_program(at_once);
    return 0;
  }
}

void MenuShell::restart_steps() {
  ErrorTrap& trap = services_.trap;
  // A break pressed during an action ends the program here, before anything is reset.
  trap.step(101, [&] { services_.keyboard.act_on_pending_break(); });
  trap.step(102, [&] { services_.files.close_all(); });
  trap.step(103, [&] { state_ = ShellState{}; });
  trap.step(104, [&] { trap.disarm(); });
  // Every restart begins the same random sequence, so every idle display shows the same places.
  trap.step(105, [&] { services_.random.reset_random(); });
  // Only a sounding tone stops; tones still queued stay queued.
  trap.step(106, [&] { services_.tones.stop_tones(); });
}

void MenuShell::draw_start_screen() {
  ErrorTrap& trap = services_.trap;
  TextScreen& screen = services_.screen;
  trap.step(110, [&] { screen.set_colour(white, light_grey); });
  trap.step(111, [&] { screen.clear_screen(); });
  actions_->border.opening_run();
  trap.step(112, [&] { screen.set_colour(white, red); });
  trap.step(113, [&] { screen.move_cursor(credit_row, credit_column); });
  trap.step(114, [&] {
    screen.write_text(credit_line);
    screen.end_line();
  });
  trap.step(115, [&] { screen.move_cursor(notice_row, notice_column); });
  trap.step(116, [&] {
    screen.write_text(notice);
    screen.end_line();
  });
  trap.step(117, [&] { screen.set_colour(white, cyan); });
  // One move and one write per menu bar, each bar its own statement.
  for (std::size_t bar = 0; bar < menu_rows.size(); ++bar) {
    const int location = 118 + 2 * static_cast<int>(bar);
    trap.step(location, [&] { screen.move_cursor(menu_rows[bar], menu_column); });
    trap.step(location + 1, [&] {
      screen.write_text(menu_lines[bar]);
      screen.end_line();
    });
  }
  trap.step(130, [&] { screen.set_colour(white, green); });
  trap.step(131, [&] { screen.move_cursor(exit_line_row, menu_column); });
  trap.step(132, [&] {
    screen.write_text(menu_lines[6]);
    screen.end_line();
  });
}

void MenuShell::main_loop() {
  ErrorTrap& trap = services_.trap;
  Keyboard& keyboard = services_.keyboard;
  for (;;) {
    // A run of passes that find no key is one wait: for a key, a signal, or the moment the idle
    // display is due, at one pass_wait_us per pass still to come. The passes that went by in it
    // without a key are then counted as if each had polled on its own; the pass in progress when
    // the wait ended goes on to its poll.
    trap.step(140, [&] {
      const auto passes_to_idle = static_cast<long>(idle_threshold_passes - state_.idle_passes) + 1;
      const std::chrono::microseconds ran =
          keyboard.pause_for_key(pass_wait_us * std::max(passes_to_idle, 1L));
      const long passed = std::min(ran / pass_wait_us, std::max(passes_to_idle - 1, 0L));
      state_.idle_passes =
          trap.single(static_cast<double>(state_.idle_passes) + static_cast<double>(passed),
                      state_.idle_passes);
    });
    trap.step(141, [&] { state_.last_key = keyboard.poll_key(); });
    for (std::size_t k = 0; k < menu_keys.size(); ++k) {
      if (trap.test(150 + static_cast<int>(k),
                    [&] { return state_.last_key == menu_keys[k].key; })) {
        start_menu_action(menu_keys[k].action);
      }
    }
    // Compared before the count goes up: passes 1 to 10000 count from 0 to 10000, and the
    // 10001st pass without a menu key starts the idle display. Other keys do not reset it.
    if (trap.test(170, [&] { return state_.idle_passes == idle_threshold_passes; })) {
      actions_->idle.run();
    }
    trap.step(171, [&] {
      state_.idle_passes =
          trap.single(static_cast<double>(state_.idle_passes) + 1, state_.idle_passes);
    });
  }
}

void MenuShell::start_menu_action(char key) {
  ScanLauncher& scans = actions_->scans;
  switch (key) {
    case 'A':
      scans.scan_fixed_drive(ScanLauncher::drive_a.prompt, ScanLauncher::drive_a.prefix);
    case 'B':
      scans.scan_fixed_drive(ScanLauncher::drive_b.prompt, ScanLauncher::drive_b.prefix);
    case 'C':
      scans.scan_fixed_drive(ScanLauncher::drive_c.prompt, ScanLauncher::drive_c.prefix);
    case 'D':
      scans.scan_chosen_drive();
    case 'E':
      scans.scan_all_drives();
    case 'F':
      actions_->editor.edit_settings();
    case 'Q':
      actions_->exit.run();
    default:
      // Not reached: every menu key has its action, and no action comes back to the menu.
      restart();
  }
}

void MenuShell::end_program(bool at_once) noexcept {
  // Nothing here can fail, and a report from here would end the program a second time, so these
  // calls do not go through the trap. A terminal that has gone away gets no wait for the tones.
  try {
    if (!at_once) services_.tones.finish_tones();
    services_.tones.stop_tones();
  } catch (...) {
  }
  services_.files.close_all();
}

}  // namespace vexa
