// The scan actions of the real program, with COMSPEC=/bin/sh running the stand-in scanner that
// logs its arguments: the command line of every action, one run per pass, each on a freshly
// cleared screen, the start-up screen again afterwards, keys typed during a run, and the reports
// when the command interpreter cannot be started.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include "support/menu_screen.hpp"
#include "support/program_texts.hpp"
#include "support/pty_session.hpp"

namespace vexa::e2e {
namespace {

const std::string default_settings = "/f/g\r\n";

// Presses `key` at the menu and waits for the action's prompt at row 18.
::testing::AssertionResult begin_action(PtySession& session, const std::string& key) {
  session.send(key);
  const char letter = static_cast<char>(key[0] | 0x20);
  const std::string& prompt = letter == 'd'   ? which_drive_prompt
                              : letter == 'e' ? how_many_disks_prompt
                              : letter == 'c' ? when_ready_prompt
                                              : insert_diskette_prompt;
  const int column = letter == 'd' || letter == 'e' ? 24 : 20;
  const int length = static_cast<int>(prompt.size());
  if (session.wait_until([&] { return session.text(18, column, length) == prompt; })) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "no prompt for " << key << session.dump();
}

std::vector<std::string> runs_on(std::initializer_list<const char*> drives) {
  std::vector<std::string> runs;
  for (const char* d : drives) runs.push_back(std::string("[") + d + ":/f/g]");
  return runs;
}

struct ScanCase {
  const char* name;
  const char* key;
  const char* answer;  // what is typed at the prompt
  std::vector<std::string> runs;
  bool settings_read;  // the settings file exists afterwards (the first read creates it)
};

std::vector<ScanCase> scan_cases() {
  std::vector<std::string> c_to_z_then_z;
  for (char d = 'C'; d <= 'Z'; ++d) c_to_z_then_z.push_back(std::string("[") + d + ":/f/g]");
  c_to_z_then_z.push_back("[Z:/f/g]");
  c_to_z_then_z.push_back("[Z:/f/g]");
  return {
      {"DriveA", "a", " ", runs_on({"a"}), true},
      {"DriveBUpperKeyAnyKey", "B", "x", runs_on({"b"}), true},
      {"DriveCEnter", "c", "\r", runs_on({"c"}), true},
      {"ChosenDrive", "d", "a\r", runs_on({"a"}), true},
      {"ChosenDriveAsTyped", "D", "  A\r", runs_on({"A"}), true},
      {"ChosenDriveEmpty", "d", "\r", {"[:/f/g]"}, true},
      {"ChosenDriveTwoLetters", "d", "ab\r", runs_on({"ab"}), true},
      {"ChosenDriveBeforeComma", "d", "a,b\r", runs_on({"a"}), true},
      // Stored as code page 866 (0xE4), handed to the interpreter in the terminal's UTF-8.
      {"ChosenDriveCyrillicInTheTerminalsCharset", "d", "\xD1\x84\r", {"[\xD1\x84:/f/g]"}, true},
      {"ChosenDriveErased", "d",
       "xy\x7f\x7f"
       "c\r",
       runs_on({"c"}), true},
      {"CountZeroReadsNothing", "e", "0\r", {}, false},
      {"CountOfLettersIsZero", "E", "abc\r", {}, false},
      {"CountNegativeReadsTheSettings", "e", "-1\r", {}, true},
      {"CountFractional", "e", "2.5\r", runs_on({"C", "D"}), true},
      {"CountThree", "e", "3\r", runs_on({"C", "D", "E"}), true},
      {"CountHex", "e", "&H2\r", runs_on({"C", "D"}), true},
      {"CountPastZRepeatsZ", "e", "26\r", c_to_z_then_z, true},
  };
}

class ScanAction : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanAction, RunsTheScannerOncePerPassAndComesBackToTheMenu) {
  const ScanCase& c = GetParam();
  PtySession session;
  ASSERT_TRUE(start_menu(session)) << session.dump();
  ASSERT_TRUE(begin_action(session, c.key));
  session.send(c.answer);
  // The prompt on row 18 goes with the restart's clear, so the menu seen now is the new one.
  ASSERT_TRUE(session.wait_until([&] { return start_screen_shown(session); }))
      << start_screen_mismatches(session) << session.dump();
  EXPECT_EQ(session.scan_log(), c.runs);
  EXPECT_FALSE(session.ended());
  if (c.settings_read) {
    EXPECT_EQ(read_file(session.settings_path()), default_settings);
  } else {
    EXPECT_FALSE(std::filesystem::exists(session.settings_path()));
  }
}

INSTANTIATE_TEST_SUITE_P(EveryAction, ScanAction, ::testing::ValuesIn(scan_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ScanRun, UsesTheOptionStringOfTheSettingsFile) {
  PtySession session;
  write_file(session.settings_path(), "   /p/q,/r\r\nsecond line\r\n");
  ASSERT_TRUE(start_menu(session)) << session.dump();
  ASSERT_TRUE(begin_action(session, "c"));
  session.send(" ");
  ASSERT_TRUE(session.wait_until([&] { return start_screen_shown(session); })) << session.dump();
  EXPECT_EQ(session.scan_log(), std::vector<std::string>{"[c:/p/q]"});
  EXPECT_EQ(read_file(session.settings_path()), "   /p/q,/r\r\nsecond line\r\n");
}

// The command runs with the menu's mark in its environment, whatever the menu inherited under
// that name, so that the scanner knows its screen is redrawn as soon as it ends; the command
// line holds the option string alone.
TEST(ScanRun, TheCommandCarriesTheMenusMarkInItsEnvironment) {
  for (const std::optional<std::string>& inherited :
       {std::optional<std::string>(), std::optional<std::string>("0")}) {
    SCOPED_TRACE(inherited.value_or("none inherited"));
    PtySession session;
    session.change_environment("VEXAMENU", inherited);
    write_file(session.settings_path(), "/g;printf %s \"$VEXAMENU\" > mark\r\n");
    ASSERT_TRUE(start_menu(session)) << session.dump();
    ASSERT_TRUE(begin_action(session, "c"));
    session.send(" ");
    ASSERT_TRUE(session.wait_until([&] { return start_screen_shown(session); })) << session.dump();
    EXPECT_EQ(session.scan_log(), std::vector<std::string>{"[c:/g]"});
    EXPECT_EQ(read_file(session.work_dir() / "mark"), "1");
  }
}

TEST(ScanRun, EachPassRunsOnAFreshlyClearedWhiteOnBlackScreen) {
  SessionOptions options;
  options.hold_scans = true;
  PtySession session(options);
  ASSERT_TRUE(start_menu(session)) << session.dump();
  ASSERT_TRUE(begin_action(session, "e"));
  session.send("2\r");
  for (const char* drive : {"C", "D"}) {
    SCOPED_TRACE(drive);
    const std::string shown = std::string("vexatron stand-in: [") + drive + ":/f/g]";
    const int length = static_cast<int>(shown.size());
    ASSERT_TRUE(session.wait_until([&] { return session.text(1, 1, length) == shown; }))
        << session.dump();
    // Only this pass's output: the menu and the previous pass are gone, all on black.
    EXPECT_EQ("", session.cells_unlike(1, length + 1, 80, CellLook{15, 0, false}));
    EXPECT_EQ(session.text(1, length + 1, 80 - length), std::string(80 - length, ' '));
    for (int row = 2; row <= 25; ++row) {
      EXPECT_EQ(session.row_text(row), std::string(80, ' ')) << "row " << row << session.dump();
      EXPECT_EQ("", session.cells_unlike(row, 1, 80, CellLook{15, 0, false}));
    }
    // The scanner has the terminal: the cursor is shown.
    EXPECT_TRUE(session.cursor_visible());
    session.release_scan(static_cast<int>(session.scan_log().size()));
  }
  ASSERT_TRUE(session.wait_until([&] { return start_screen_shown(session); })) << session.dump();
  EXPECT_EQ(session.scan_log(), runs_on({"C", "D"}));
}

// Options under which every scanner run waits until the test releases it.
SessionOptions held_scans() {
  SessionOptions options;
  options.hold_scans = true;
  return options;
}

// Starts the menu and action C, and waits until its (held) scanner run has begun.
bool scanning_drive_c(PtySession& session) {
  if (!start_menu(session) || !begin_action(session, "c")) return false;
  session.send(" ");
  return session.wait_until([&] { return session.scan_log().size() == 1; });
}

TEST(ScanRun, KeysTypedDuringARunAreReadAfterwards) {
  PtySession session(held_scans());
  ASSERT_TRUE(scanning_drive_c(session)) << session.dump();
  // The scanner does not read the keyboard; the menu gets the key after the restart.
  session.send("q");
  session.release_scan(1);
  ASSERT_EQ(session.wait_for_exit(), ExitStatus::exited_with(0)) << session.dump();
  EXPECT_EQ("", blank_screen_mismatches(session, 0)) << session.dump();
  EXPECT_EQ(session.scan_log(), runs_on({"c"}));
  EXPECT_TRUE(same_modes(session.modes_before_start(), session.modes_now()));
}

TEST(ScanRun, CtrlCDuringARunStopsTheScannerAndNotTheMenu) {
  PtySession session(held_scans());
  ASSERT_TRUE(scanning_drive_c(session)) << session.dump();
  // The scanner is held and never released: only the interrupt can end it.
  session.send("\x03");
  ASSERT_TRUE(session.wait_until([&] { return start_screen_shown(session); })) << session.dump();
  // No break is pending in the menu: "q" runs the exit sequence instead of ending at once.
  session.send("q");
  ASSERT_EQ(session.wait_for_exit(), ExitStatus::exited_with(0)) << session.dump();
  EXPECT_EQ("", blank_screen_mismatches(session, 0)) << session.dump();
  EXPECT_TRUE(same_modes(session.modes_before_start(), session.modes_now()));
}

// Whether process `pid` has ended (gone, or a zombie nobody reaped yet), waiting up to `limit`.
bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string skip;
    std::string state;
    if (!(stat >> skip >> skip >> state) || state == "Z") return true;
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(20ms);
  }
}

class EndedDuringARun : public ::testing::TestWithParam<int> {};

// A scanner left running would keep the terminal and swallow the user's next keys. The menu runs
// as a job below a shell: as session leader its death would hang up the terminal and end the
// scanner anyway.
TEST_P(EndedDuringARun, TheScannerEndsWithTheMenu) {
  SessionOptions options = held_scans();
  options.as_job = true;
  PtySession session(options);
  ASSERT_TRUE(scanning_drive_c(session)) << session.dump();
  ASSERT_EQ(session.scan_pids().size(), 1u);
  session.send_signal(GetParam());
  EXPECT_EQ(session.wait_for_exit(), ExitStatus::killed_by(GetParam())) << session.dump();
  EXPECT_TRUE(ends_within(session.scan_pids().front(), 1000ms));
  EXPECT_TRUE(same_modes(session.modes_before_start(), session.modes_now()));
}

INSTANTIATE_TEST_SUITE_P(TermAndHangUp, EndedDuringARun, ::testing::Values(SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string(::sigabbrev_np(info.param)); });

TEST(ScanRun, CtrlCEndsTheLoopOverAllDisks) {
  PtySession session(held_scans());
  ASSERT_TRUE(start_menu(session)) << session.dump();
  ASSERT_TRUE(begin_action(session, "e"));
  session.send("100000\r");
  ASSERT_TRUE(session.wait_until([&] { return session.scan_log().size() == 1; }));
  session.send("\x03");
  ASSERT_TRUE(session.wait_until([&] { return start_screen_shown(session); })) << session.dump();
  session.release_scan(2);  // should a second run have begun, it ends at once
  session.send("q");
  ASSERT_EQ(session.wait_for_exit(), ExitStatus::exited_with(0)) << session.dump();
  EXPECT_EQ(session.scan_log(), runs_on({"C"}));
}

// Ctrl+Z in the scanner stops its job; the menu gives the terminal back and stops as well, and
// `fg` brings back both, the scanner with the terminal.
TEST(ScanRun, CtrlZInTheScannerStopsTheMenuAndFgContinuesTheScanner) {
  SessionOptions options = held_scans();
  options.as_job = true;
  PtySession session(options);
  ASSERT_TRUE(scanning_drive_c(session)) << session.dump();
  session.send("\x1a");
  ASSERT_TRUE(session.wait_for_stop()) << "the menu did not stop with its scanner";
  EXPECT_TRUE(same_modes(session.modes_before_start(), session.modes_now()));
  session.resume_job();
  session.release_scan(1);
  ASSERT_TRUE(session.wait_until([&] { return start_screen_shown(session); })) << session.dump();
  session.send("q");
  ASSERT_EQ(session.wait_for_exit(), ExitStatus::exited_with(0)) << session.dump();
  EXPECT_EQ(session.scan_log(), runs_on({"c"}));
  EXPECT_TRUE(same_modes(session.modes_before_start(), session.modes_now()));
}

TEST(ScanRun, CountTooLargeForTheCounterEndsWithReport6) {
  PtySession session;
  ASSERT_TRUE(start_menu(session)) << session.dump();
  ASSERT_TRUE(begin_action(session, "e"));
  session.send("1E39\r");
  ASSERT_EQ(session.wait_for_exit(), ExitStatus::exited_with(0)) << session.dump();
  // The prompt's line end leaves the cursor on row 19; the report starts a row below.
  EXPECT_GT(report_length(session, 20, 6), 0) << session.dump();
  EXPECT_TRUE(session.scan_log().empty());
  EXPECT_FALSE(std::filesystem::exists(session.settings_path()));
}

struct InterpreterCase {
  const char* name;
  std::optional<std::string> comspec;  // relative to the session's root; nullopt: no COMSPEC
  int error_number;
};

class InterpreterFailure : public ::testing::TestWithParam<InterpreterCase> {};

TEST_P(InterpreterFailure, EndsWithTheReportAndLeavesTheSettingsFile) {
  const InterpreterCase& c = GetParam();
  PtySession session;
  session.change_environment(
      "COMSPEC",
      c.comspec ? std::optional((session.root_dir() / *c.comspec).string()) : std::nullopt);
  write_file(session.root_dir() / "plain-file", "echo not a program\n");
  std::filesystem::permissions(session.root_dir() / "plain-file", std::filesystem::perms(0644));
  write_file(session.settings_path(), "/x\r\n");
  ASSERT_TRUE(start_menu(session)) << session.dump();
  ASSERT_TRUE(begin_action(session, "c"));
  session.send(" ");
  ASSERT_EQ(session.wait_for_exit(), ExitStatus::exited_with(0)) << session.dump();
  // The screen was cleared for the run, so the report stands on row 2.
  EXPECT_GT(report_length(session, 2, c.error_number), 0) << session.dump();
  EXPECT_EQ(read_file(session.settings_path()), "/x\r\n");
  EXPECT_TRUE(session.scan_log().empty());
  EXPECT_TRUE(same_modes(session.modes_before_start(), session.modes_now()));
}

INSTANTIATE_TEST_SUITE_P(Interpreters, InterpreterFailure,
                         ::testing::Values(InterpreterCase{"NoComspec", std::nullopt, 5},
                                           InterpreterCase{"MissingFile", "no-such-interpreter",
                                                           53},
                                           InterpreterCase{"NotExecutable", "plain-file", 75}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vexa::e2e
