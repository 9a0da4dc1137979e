// When the scanner waits for a key before it ends: a check the menu started (its mark in the
// environment) waits where a key can be pressed, after every way a check ends, so that the
// menu's redraw never wipes what the check said; run by hand or from a script it waits only
// when --wait asks for it. Checked on the scanner alone in a pseudo-terminal and without one,
// and through the menu's actions C, D and E.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "menu_c_action.hpp"
#include "scanner_process.hpp"
#include "support/menu_screen.hpp"
#include "support/program_texts.hpp"
#include "support/pty_session.hpp"
#include "temp_tree.hpp"

namespace vexatron {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::screen_has;

// The mark the menu puts into the environment of the command it runs.
const std::pair<std::string, std::string> menu_mark{"VEXAMENU", "1"};

class KeyWait : public ::testing::Test {
 protected:
  void SetUp() override {
    clean = tree.write("t/clean/tool.exe", "MZ clean program");
    tree.write("t/found/eicar.com", testing::eicar());
    env["XDG_DATA_HOME"] = tree.path("data");
    env["XDG_CONFIG_HOME"] = tree.path("config");
    env["XDG_CACHE_HOME"] = tree.path("cache");
    env["HOME"] = tree.path("home");
    env["VEXATRON_DATABASE"] = VEXATRON_TEST_SIGNATURES;
  }

  // The scanner alone on a terminal, with `extra` set over the test's environment.
  vexa::e2e::SessionOptions scanner_on_terminal(
      std::vector<std::string> arguments,
      const std::vector<std::pair<std::string, std::string>>& extra) const {
    vexa::e2e::SessionOptions o;
    o.program = VEXATRON_BINARY;
    o.rows = 40;
    o.columns = 200;
    o.arguments = std::move(arguments);
    for (const auto& [k, v] : env) o.environment_changes.emplace_back(k, v);
    for (const auto& [k, v] : extra) o.environment_changes.emplace_back(k, v);
    return o;
  }

  testing::TempTree tree;
  std::string clean;
  std::map<std::string, std::string> env;
};

// Whether the check waits, by the mark and the two options; the last of --wait and --no-wait
// wins. Standard input is the terminal in every case.
TEST_F(KeyWait, OnATerminalWaitsForTheMenuOrWhenAsked) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> environment;
    std::vector<std::string> options;
    bool waits;
  };
  const std::vector<Case> cases = {
      {"by hand", {}, {}, false},
      {"from the menu", {menu_mark}, {}, true},
      {"another value is no mark", {{"VEXAMENU", "0"}}, {}, false},
      {"from the menu with --no-wait", {menu_mark}, {"--no-wait"}, false},
      {"by hand with --wait", {}, {"--wait"}, true},
      {"--wait, then --no-wait", {menu_mark}, {"--wait", "--no-wait"}, false},
      {"--no-wait, then --wait", {}, {"--no-wait", "--wait"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = c.options;
    arguments.push_back(tree.path("t/clean") + ":/g/l");
    vexa::e2e::PtySession session(scanner_on_terminal(arguments, c.environment));
    session.start();
    if (c.waits) {
      ASSERT_TRUE(session.wait_until([&] { return screen_has(session, "Press any key"); }))
          << session.dump();
      EXPECT_FALSE(session.ended());
      session.send(" ");
    }
    EXPECT_EQ(session.wait_for_exit(), vexa::e2e::ExitStatus::exited_with(0)) << session.dump();
    EXPECT_TRUE(screen_has(session, "Files checked: 1")) << session.dump();
    EXPECT_EQ(screen_has(session, "Press any key"), c.waits) << session.dump();
  }
}

// Started by the menu, every ending waits with its message on the screen: a malformed command
// line, a drive that is not there (whatever its letter), a path that is not there, and a
// check that ran. By hand none of them waits.
TEST_F(KeyWait, EveryEndingOfACheckFromTheMenuWaits) {
  tree.write("config/vexatron/drives",
             "A: " + tree.path("gone") + "\nQ: " + tree.path("gone") + "\n");
  struct Case {
    const char* name;
    std::string command;
    int status;
    std::string says;
  };
  // A malformed command line is told in English, and so is its prompt.
  const std::vector<Case> cases = {
      {"unknown switch", "c:/k", 2, "unknown switch /k"},
      {"no drive", ":/g/l", 2, "no drive given"},
      {"a disk not ready", "q:/g/l", 2, "drive Q: not ready"},
      {"a diskette not ready", "a:/g/l", 2, "drive A: not ready"},
      {"a path not there", tree.path("none") + ":/g/l", 2, "cannot be checked"},
      {"a finding", tree.path("t/found") + ":/g/l", 1, "Infected: 1"},
  };
  for (const Case& c : cases) {
    for (const bool from_menu : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (from_menu ? ", from the menu" : ", by hand"));
      std::vector<std::pair<std::string, std::string>> extra;
      if (from_menu) extra.push_back(menu_mark);
      vexa::e2e::PtySession session(scanner_on_terminal({c.command}, extra));
      session.start();
      if (from_menu) {
        ASSERT_TRUE(session.wait_until([&] {
          return screen_has(session, c.says) && screen_has(session, "Press any key");
        })) << session.dump();
        EXPECT_FALSE(session.ended());
        session.send("x");
      }
      EXPECT_EQ(session.wait_for_exit(), vexa::e2e::ExitStatus::exited_with(c.status))
          << session.dump();
      EXPECT_TRUE(screen_has(session, c.says)) << session.dump();
      EXPECT_EQ(screen_has(session, "Press any key"), from_menu) << session.dump();
    }
  }
}

// Without a terminal on standard input nobody is there to press a key, mark or not; --wait
// still reads one byte from it.
TEST_F(KeyWait, WithoutATerminalWaitsOnlyWhenAsked) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool waits;
  };
  const std::vector<Case> cases = {
      {"from the menu", {}, false},
      {"with --wait", {"--wait"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RunOptions options;
    options.environment = env;
    options.environment.insert(menu_mark);
    options.input = "x";
    std::vector<std::string> arguments = c.options;
    arguments.push_back(tree.path("t/clean") + ":/g/l");
    const testing::Ran ran = testing::run_scanner(arguments, options);
    EXPECT_EQ(ran.exit_code, 0) << ran.out << ran.err;
    EXPECT_THAT(ran.out, HasSubstr("Files checked: 1"));
    if (c.waits) {
      EXPECT_THAT(ran.out, HasSubstr("Press any key"));
    } else {
      EXPECT_THAT(ran.out, Not(HasSubstr("Press any key")));
    }
  }
}

// The menu with this tree's scanner first on its PATH, the test signatures, and the drives
// file of the test's tree.
class MenuKeyWait : public KeyWait {
 protected:
  ::testing::AssertionResult start(vexa::e2e::PtySession& session, const std::string& settings) {
    const auto scanner_dir = session.root_dir() / "scanner-bin";
    std::filesystem::create_directories(scanner_dir);
    std::filesystem::create_symlink(VEXATRON_BINARY, scanner_dir / "vexatron");
    session.change_environment("PATH", scanner_dir.string() + ":/usr/bin:/bin");
    for (const auto& [k, v] : env) session.change_environment(k, v);
    vexa::e2e::write_file(session.settings_path(), settings);
    if (vexa::e2e::start_menu(session)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the menu did not start\n" << session.dump();
  }
  // The scanner's words and its prompt are on the screen; a key then brings the menu back.
  static ::testing::AssertionResult shown_until_a_key(vexa::e2e::PtySession& session,
                                                      const std::string& says) {
    if (!session.wait_until(
            [&] { return screen_has(session, says) && screen_has(session, "Press any key"); }))
      return ::testing::AssertionFailure() << "\"" << says << "\" did not stay\n" << session.dump();
    session.send(" ");
    if (!session.wait_until([&] { return vexa::e2e::start_screen_shown(session); }))
      return ::testing::AssertionFailure() << "the menu did not come back\n" << session.dump();
    return ::testing::AssertionSuccess();
  }
};

// F with /k, then C: the scanner refuses the switch, and the refusal stays until a key.
TEST_F(MenuKeyWait, AnOptionStringTheScannerRefusesStaysOnTheScreen) {
  vexa::e2e::PtySession session;
  ASSERT_TRUE(start(session, "/f/g\r\n"));
  session.send("f");
  ASSERT_TRUE(session.wait_until([&] {
    return session.text(2, 1, 49) == vexa::e2e::new_setting_prompt;
  })) << session.dump();
  session.send("/k\r");
  ASSERT_TRUE(session.wait_until([&] { return vexa::e2e::start_screen_shown(session); }))
      << session.dump();
  session.send("c");
  ASSERT_TRUE(session.wait_until([&] { return screen_has(session, vexa::e2e::when_ready_prompt); }))
      << session.dump();
  session.send(" ");
  EXPECT_TRUE(shown_until_a_key(session, "unknown switch /k"));
}

// D with a drive that is not there, and with none at all.
TEST_F(MenuKeyWait, ATypedDriveThatCannotBeCheckedStaysOnTheScreen) {
  tree.write("config/vexatron/drives", "Q: " + tree.path("gone") + "\n");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"q\r", "drive Q: not ready"},
      {"\r", "no drive given"},
  };
  for (const auto& [answer, says] : cases) {
    SCOPED_TRACE(says);
    vexa::e2e::PtySession session;
    ASSERT_TRUE(start(session, "/f/g/l\r\n"));
    session.send("d");
    ASSERT_TRUE(session.wait_until([&] {
      return screen_has(session, vexa::e2e::which_drive_prompt);
    })) << session.dump();
    session.send(answer);
    EXPECT_TRUE(shown_until_a_key(session, says));
  }
}

// E over three disks: C: is checked, and D: and E:, not there, each say so and wait, as a DOS
// "not ready" did.
TEST_F(MenuKeyWait, EachDiskNotReadyUnderAllDisksStaysOnTheScreen) {
  tree.write("config/vexatron/drives", "C: " + tree.path("t/clean") +
                                           "\nD: " + tree.path("gone-d") +
                                           "\nE: " + tree.path("gone-e") + "\n");
  vexa::e2e::PtySession session;
  ASSERT_TRUE(start(session, "/f/g/l\r\n"));
  session.send("e");
  ASSERT_TRUE(session.wait_until([&] {
    return screen_has(session, vexa::e2e::how_many_disks_prompt);
  })) << session.dump();
  session.send("3\r");
  for (const char* says : {"Files checked: 1", "drive D: not ready"}) {
    ASSERT_TRUE(session.wait_until([&] {
      return screen_has(session, says) && screen_has(session, "Press any key");
    })) << session.dump();
    session.send(" ");
  }
  EXPECT_TRUE(shown_until_a_key(session, "drive E: not ready"));
}

}  // namespace
}  // namespace vexatron
