// ScanLauncher: the five scan actions of the main menu. Each asks for what it needs, reads the
// option string from the settings file, composes "vexatron " + drive + ":" + options, clears the
// screen to white on black and runs that line through the command interpreter; every action ends
// with restart(), never by returning. Each statement is one step of the error trap.
//
// Only the typed drive and the option string, both the user's own, go into the command line.
#pragma once

#include <optional>
#include <string_view>

#include "shell/menu_shell.hpp"
#include "shell/settings_file.hpp"
#include "shell/shell_services.hpp"

namespace vexa {

class ScanLauncher {
 public:
  // What actions A, B and C hand to scan_fixed_drive.
  struct FixedDrive {
    std::string_view prompt;
    std::string_view prefix;
  };

  // "Вставте дискету и нажмите любую клавишу"
  static constexpr std::string_view diskette_prompt =
      "\x82\xE1\xE2\xA0\xA2\xE2\xA5 \xA4\xA8\xE1\xAA\xA5\xE2\xE3 \xA8 \xAD\xA0\xA6\xAC\xA8\xE2\xA5 "
      "\xAB\xEE\xA1\xE3\xEE \xAA\xAB\xA0\xA2\xA8\xE8\xE3";
  // "Когда будете готовы нажми любую клавишу"
  static constexpr std::string_view ready_prompt =
      "\x8A\xAE\xA3\xA4\xA0 \xA1\xE3\xA4\xA5\xE2\xA5 \xA3\xAE\xE2\xAE\xA2\xEB \xAD\xA0\xA6\xAC\xA8 "
      "\xAB\xEE\xA1\xE3\xEE \xAA\xAB\xA0\xA2\xA8\xE8\xE3";
  // "Какой диск ? "
  static constexpr std::string_view drive_prompt = "\x8A\xA0\xAA\xAE\xA9 \xA4\xA8\xE1\xAA ? ";
  // "Сколько у Вас дисков ? "
  static constexpr std::string_view disk_count_prompt =
      "\x91\xAA\xAE\xAB\xEC\xAA\xAE \xE3 \x82\xA0\xE1 \xA4\xA8\xE1\xAA\xAE\xA2 ? ";

  // The error trap's locations of the disk count and of the scanner run (they appear in the
  // unhandled-error report and choose the explanation printed after it).
  static constexpr int disk_count_location = 423;
  static constexpr int run_location = 493;

  static constexpr std::string_view scanner_name = "vexatron ";
  static constexpr FixedDrive drive_a{diskette_prompt, "vexatron a:"};
  static constexpr FixedDrive drive_b{diskette_prompt, "vexatron b:"};
  static constexpr FixedDrive drive_c{ready_prompt, "vexatron c:"};

  // Action E's drive letter for a pass: C for pass 1 up to Z for pass 24 (0x42 + pass); none
  // beyond, where the letter of the previous pass stays.
  static std::optional<char> drive_letter_for_pass(float pass);

  ScanLauncher(ShellState& state, ShellServices& services, SettingsFile& settings);

  // Actions A, B and C: the prompt at row 18, column 20, any key, then the scan.
  [[noreturn]] void scan_fixed_drive(std::string_view prompt, std::string_view prefix);
  // Action D: the typed drive goes into the command line unexamined.
  [[noreturn]] void scan_chosen_drive();
  // Action E: one scan per disk from C on; a count of exactly 0 restarts without reading the
  // settings, and a run ended by Ctrl+C ends the loop.
  [[noreturn]] void scan_all_drives();
  // The routine the five share: white on black, clear, run the command line. Tells whether the
  // run ended because of Ctrl+C, which ends action E's loop.
  CommandEnd run_scanner();

 private:
  ShellState& state_;
  ShellServices& services_;
  SettingsFile& settings_;
};

}  // namespace vexa
