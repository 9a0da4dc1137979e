// SettingsFile: the scanner option string kept in "vexamenu.ini" in the current directory, read as
// the file's first field on channel 1. A file that cannot be opened is created with "/f/g" by the
// recovery routine, which the first read of every action arms.
//
// (Public interface; the implementation owns the private part.)
#pragma once

#include <string>
#include <string_view>

#include "shell/shell_services.hpp"

namespace vexa {

class SettingsFile {
 public:
  static constexpr std::string_view file_name = "vexamenu.ini";
  static constexpr int channel = 1;
  static constexpr std::string_view default_options = "/f/g";

  explicit SettingsFile(ShellServices& services);

  // Steps 1 to 4: arm recover_settings, open, read the first field, close.
  std::string read_settings();
  // Steps 1 to 3 only (the editor shows the value while the file is still open).
  std::string open_and_read_settings();
  // Deletes the file, creates it again and writes `value` and CR LF.
  void store_settings(std::string_view value);
};

}  // namespace vexa
