// SettingsFile: the scanner option string kept in "vexamenu.ini" in the current directory, read as
// the file's first field on channel 1. A file that cannot be opened is created with "/f/g" by the
// recovery routine, which the first read of every action arms. A store replaces the file in one
// rename once the new content is on disk; the recovery creates only a missing name.
//
// Every statement of these routines is one step of the error trap (locations 300-399), so a
// failure goes to the recovery routine and the failed statement is run again after it. One thing
// is added for safety: a step that fails again straight after a recovery of its own failure ends
// the program with the report of that failure, where it would otherwise be recovered for ever.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell_services.hpp"

namespace vexa {

class SettingsFile {
 public:
  static constexpr std::string_view file_name = "vexamenu.ini";
  static constexpr int channel = 1;
  static constexpr std::string_view default_options = "/f/g";

  // The error trap's location numbers of the settings file's statements (they appear in the
  // unhandled-error report and choose the explanation printed after it).
  static constexpr int read_arm_location = 301;
  static constexpr int read_open_location = 302;
  static constexpr int read_field_location = 303;
  static constexpr int read_close_location = 304;
  static constexpr int editor_arm_location = 311;
  static constexpr int editor_open_location = 312;
  static constexpr int editor_field_location = 313;
  static constexpr int recover_repeat_location = 320;
  static constexpr int recover_open_location = 321;
  static constexpr int recover_write_location = 322;
  static constexpr int recover_commit_location = 323;
  static constexpr int recover_close_location = 324;
  static constexpr int recover_resume_location = 325;
  static constexpr int store_open_location = 331;
  static constexpr int store_write_location = 332;
  static constexpr int store_commit_location = 333;
  static constexpr int store_close_location = 334;

  explicit SettingsFile(ShellServices& services);

  // Steps 1 to 4: arm recover_settings, open, read the first field, close.
  std::string read_settings();
  // Steps 1 to 3 only (the editor shows the value while the file is still open).
  std::string open_and_read_settings();
  // Replaces the file the read found with one holding `value` and CR LF, atomically.
  void store_settings(std::string_view value);

 private:
  // The armed handler; never called directly.
  void recover_settings();
  // Runs one statement as a step; a step that completes ends any run of repeated recoveries.
  void run_step(int location, const std::function<void()>& body);
  // Steps 1 to 3 of the read at the given call sites.
  std::string arm_open_and_read(int arm_location, int open_location, int read_location);

  ShellServices& services_;
  // The location whose failure the last recovery answered, until a step of this unit completes.
  std::optional<int> recovered_location_;
};

}  // namespace vexa
