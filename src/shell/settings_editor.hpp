// SettingsEditor: action F of the main menu. On a cyan screen it shows the help table of the
// scanner's options and the current option string from the settings file, asks for a new one and
// stores it unless the answer is empty. The typed string is not examined; either way the action
// ends with restart.
#pragma once

#include <array>
#include <string_view>

#include "shell/menu_shell.hpp"
#include "shell/settings_file.hpp"
#include "shell/shell_services.hpp"

namespace vexa {

class SettingsEditor {
 public:
  static constexpr int table_row = 7;
  static constexpr int label_row = 23;
  static constexpr int label_column = 23;
  static constexpr int prompt_row = 2;

  // The help table, rows 7 to 17. Its wording (spelling slips included) is the program's own.
  static constexpr std::array<std::string_view, 11> option_table = {
      // "       /f - исправлять зараженные программы и стирать испорченые" (64)
      "       /f - \xA8\xE1\xAF\xE0\xA0\xA2\xAB\xEF\xE2\xEC \xA7\xA0\xE0\xA0\xA6\xA5\xAD\xAD\xEB"
      "\xA5 \xAF\xE0\xAE\xA3\xE0\xA0\xAC\xAC\xEB \xA8 \xE1\xE2\xA8\xE0\xA0\xE2\xEC \xA8\xE1\xAF"
      "\xAE\xE0\xE7\xA5\xAD\xEB\xA5",
      // "       /g - проверять все файлы подряд не толь Com и Exe" (56)
      "       /g - \xAF\xE0\xAE\xA2\xA5\xE0\xEF\xE2\xEC \xA2\xE1\xA5 \xE4\xA0\xA9\xAB\xEB \xAF\xAE"
      "\xA4\xE0\xEF\xA4 \xAD\xA5 \xE2\xAE\xAB\xEC Com \xA8 Exe",
      // "       /s - медленная работа для поискаиспорченых вирусов" (57)
      "       /s - \xAC\xA5\xA4\xAB\xA5\xAD\xAD\xA0\xEF \xE0\xA0\xA1\xAE\xE2\xA0 \xA4\xAB\xEF \xAF"
      "\xAE\xA8\xE1\xAA\xA0\xA8\xE1\xAF\xAE\xE0\xE7\xA5\xAD\xEB\xE5 \xA2\xA8\xE0\xE3\xE1\xAE\xA2",
      // "       /p[имя файла] - выдавть сообщения о заражениях в фаил или на LPT1" (72)
      "       /p[\xA8\xAC\xEF \xE4\xA0\xA9\xAB\xA0] - \xA2\xEB\xA4\xA0\xA2\xE2\xEC \xE1\xAE\xAE\xA1"
      "\xE9\xA5\xAD\xA8\xEF \xAE \xA7\xA0\xE0\xA0\xA6\xA5\xAD\xA8\xEF\xE5 \xA2 \xE4\xA0\xA8\xAB "
      "\xA8\xAB\xA8 \xAD\xA0 LPT1",
      // "       /x - стирать все файлы с нарушениями в структуре вируса" (62)
      "       /x - \xE1\xE2\xA8\xE0\xA0\xE2\xEC \xA2\xE1\xA5 \xE4\xA0\xA9\xAB\xEB \xE1 \xAD\xA0\xE0"
      "\xE3\xE8\xA5\xAD\xA8\xEF\xAC\xA8 \xA2 \xE1\xE2\xE0\xE3\xAA\xE2\xE3\xE0\xA5 \xA2\xA8\xE0\xE3"
      "\xE1\xA0",
      // "       /q - спрашивать на удаление испорченых файлов" (52)
      "       /q - \xE1\xAF\xE0\xA0\xE8\xA8\xA2\xA0\xE2\xEC \xAD\xA0 "
      "\xE3\xA4\xA0\xAB\xA5\xAD\xA8\xA5"
      " \xA8\xE1\xAF\xAE\xE0\xE7\xA5\xAD\xEB\xE5 \xE4\xA0\xA9\xAB\xAE\xA2",
      "       /m - MAIN cyrillic coding",
      "       /e - load cyrillic letters (EGA or VGA)",
      "       /l - give VEXATRON report in another language",
      // "       /Znnnnn - пять первых цифр серийного номера платы Warduin" (64)
      "       /Znnnnn - \xAF\xEF\xE2\xEC \xAF\xA5\xE0\xA2\xEB\xE5 \xE6\xA8\xE4\xE0 \xE1\xA5\xE0\xA8"
      "\xA9\xAD\xAE\xA3\xAE \xAD\xAE\xAC\xA5\xE0\xA0 \xAF\xAB\xA0\xE2\xEB Warduin",
      // "       /Ann - отклжчение рекламмы" (33)
      "       /Ann - \xAE\xE2\xAA\xAB\xA6\xE7\xA5\xAD\xA8\xA5 \xE0\xA5\xAA\xAB\xA0\xAC\xAC\xEB",
  };
  // "Текущяя установка - " (20)
  static constexpr std::string_view current_setting_label =
      "\x92\xA5\xAA\xE3\xE9\xEF\xEF \xE3\xE1\xE2\xA0\xAD\xAE\xA2\xAA\xA0 - ";
  // "Введите новую установку по таблице (в строчку) - " (49)
  static constexpr std::string_view new_setting_prompt =
      "\x82\xA2\xA5\xA4\xA8\xE2\xA5 \xAD\xAE\xA2\xE3\xEE \xE3\xE1\xE2\xA0\xAD\xAE\xA2\xAA\xE3 \xAF"
      "\xAE \xE2\xA0\xA1\xAB\xA8\xE6\xA5 (\xA2 \xE1\xE2\xE0\xAE\xE7\xAA\xE3) - ";

  SettingsEditor(ShellState& state, ShellServices& services, SettingsFile& settings);

  [[noreturn]] void edit_settings();

 private:
  ShellState& state_;
  ShellServices& services_;
  SettingsFile& settings_;
};

}  // namespace vexa
