// The menu's C action with this tree's vexatron: the menu in a pseudo-terminal, the scanner
// first on its PATH, the settings the menu's default option string with /l added (so that the
// screen reads in English), C pressed and the prompt answered, until the scanner asks for a key.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "support/menu_screen.hpp"
#include "support/program_texts.hpp"
#include "support/pty_session.hpp"

namespace vexatron::testing {

inline bool screen_has(const vexa::e2e::PtySession& s, const std::string& text) {
  for (int row = 1; row <= s.rows(); ++row)
    if (s.row_text(row).find(text) != std::string::npos) return true;
  return false;
}

// `environment` is set over the session's own; what it fails at is in the result.
inline ::testing::AssertionResult scan_c_from_menu(
    vexa::e2e::PtySession& session, const std::map<std::string, std::string>& environment) {
  const auto scanner_dir = session.root_dir() / "scanner-bin";
  std::filesystem::create_directories(scanner_dir);
  std::filesystem::create_symlink(VEXATRON_BINARY, scanner_dir / "vexatron");
  session.change_environment("PATH", scanner_dir.string() + ":/usr/bin:/bin");
  for (const auto& [k, v] : environment) session.change_environment(k, v);
  vexa::e2e::write_file(session.settings_path(), "/f/g/l\r\n");
  if (!vexa::e2e::start_menu(session)) {
    return ::testing::AssertionFailure() << "the menu did not start\n" << session.dump();
  }
  session.send("c");
  if (!session.wait_until([&] { return screen_has(session, vexa::e2e::when_ready_prompt); })) {
    return ::testing::AssertionFailure() << "no drive prompt after C\n" << session.dump();
  }
  session.send("\r");
  if (!session.wait_until([&] { return screen_has(session, "Press any key"); })) {
    return ::testing::AssertionFailure() << "the scanner did not finish\n" << session.dump();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace vexatron::testing
