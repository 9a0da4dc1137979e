// The scan actions A to E: the command lines they compose, the prompts they show, the cleared
// screen before every run, the restart at the end, and how their failures end the program.
#include "shell/scan_launcher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include "console/cp866.hpp"
#include "fakes/shell_fixture.hpp"
#include "shell/settings_file.hpp"

namespace vexa {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr std::string_view default_settings_bytes = "/f/g\r\n";

// What the launcher saw at one run: the command and whether the screen had just been cleared to
// white on black.
struct ScanRun {
  std::string command;
  bool screen_blank_white_on_black = false;
};

class ScanLauncherTest : public ::testing::Test, protected testing::ShellFixture {
 protected:
  ScanLauncherTest() {
    launcher.on_launch = [this] {
      if (launcher.argument_lists.size() > max_runs) stop_runaway_loop();
      runs.push_back({launcher.commands().back(), screen_is_blank_white_on_black()});
      // What a scanner leaves behind, so that the next run shows whether it was wiped.
      screen.write_chars("scanner output");
      if (on_run) on_run();
    };
  }

  // A loop that does not end would run the fake scanner for ever; this stops it cleanly.
  [[noreturn]] static void stop_runaway_loop() {
    ADD_FAILURE() << "the scan loop did not end";
    throw ProgramEndSignal{.at_once = true};
  }

  bool screen_is_blank_white_on_black() const {
    if (screen.attribute() != CellAttribute::of(15, 0)) return false;
    for (const Cell& cell : display.grid.cells) {
      if (cell != Cell{' ', CellAttribute::of(15, 0)}) return false;
    }
    return true;
  }

  std::vector<std::string> commands_run() const {
    std::vector<std::string> out;
    for (const ScanRun& run : runs) out.push_back(run.command);
    return out;
  }

  // The row of the screen that holds `text`, or 0.
  int row_holding(std::string_view text) const {
    for (int row = 1; row <= screen_rows; ++row) {
      if (display.text(row).find(text) != std::string::npos) return row;
    }
    return 0;
  }

  // Keeps what row 18 showed when the action last waited for keys, before the scan's clear.
  void record_prompt_row_while_waiting(int prompt_column) {
    keys.before_fetch_returns = [this, prompt_column] {
      prompt_row = display.text(18);
      prompt_attribute = display.grid.at(18, prompt_column).attribute;
    };
  }

  SettingsFile settings{services};
  ShellState state;
  ScanLauncher scans{state, services, settings};
  std::vector<ScanRun> runs;
  std::size_t max_runs = 40;
  std::function<void()> on_run;
  std::string prompt_row;
  CellAttribute prompt_attribute{};
};

TEST(ScanLauncherTexts, PromptsHaveTheirLengthsAndRussianWording) {
  struct Case {
    std::string_view cp866;
    std::string_view utf8;
  };
  const std::vector<Case> cases{
      {ScanLauncher::diskette_prompt, "Вставте дискету и нажмите любую клавишу"},
      {ScanLauncher::ready_prompt, "Когда будете готовы нажми любую клавишу"},
      {ScanLauncher::drive_prompt, "Какой диск ? "},
      {ScanLauncher::disk_count_prompt, "Сколько у Вас дисков ? "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cp866_to_utf8(std::string(c.cp866)), c.utf8);
  }
  EXPECT_EQ(ScanLauncher::diskette_prompt.size(), 39U);
  EXPECT_EQ(ScanLauncher::ready_prompt.size(), 39U);
  EXPECT_EQ(ScanLauncher::drive_prompt.size(), 13U);
  EXPECT_EQ(ScanLauncher::disk_count_prompt.size(), 23U);
}

struct FixedDriveCase {
  const char* name;
  ScanLauncher::FixedDrive drive;
  std::string_view settings_bytes;  // empty: no settings file
  std::string expected_command;
};

void PrintTo(const FixedDriveCase& c, std::ostream* out) {
  *out << c.name;
}

class FixedDriveTest : public ScanLauncherTest,
                       public ::testing::WithParamInterface<FixedDriveCase> {};

TEST_P(FixedDriveTest, PromptWaitsForAnyKeyThenScansWithTheStoredOptions) {
  const FixedDriveCase& c = GetParam();
  if (!c.settings_bytes.empty()) write_settings(c.settings_bytes);
  keys.type("x");
  record_prompt_row_while_waiting(20);

  EXPECT_THROW(scans.scan_fixed_drive(c.drive.prompt, c.drive.prefix), RestartSignal);

  EXPECT_EQ(prompt_row.substr(19, c.drive.prompt.size()), c.drive.prompt);
  EXPECT_EQ(prompt_attribute, CellAttribute::of(7, 1));
  EXPECT_THAT(keys.pending, IsEmpty());
  EXPECT_EQ(state.last_key, "x");
  ASSERT_EQ(runs.size(), 1U);
  EXPECT_EQ(runs[0].command, c.expected_command);
  EXPECT_TRUE(runs[0].screen_blank_white_on_black);
  // That clear told the display it is for another program, so it goes out in the terminal's
  // own colours.
  EXPECT_EQ(display.handover_clears, 1);
  EXPECT_EQ(settings_bytes(), c.settings_bytes.empty() ? default_settings_bytes : c.settings_bytes);
}

INSTANTIATE_TEST_SUITE_P(
    ActionsAToC, FixedDriveTest,
    ::testing::Values(
        FixedDriveCase{"A_created_default", ScanLauncher::drive_a, "", "vexatron a:/f/g"},
        FixedDriveCase{"B_empty_options", ScanLauncher::drive_b, "\r\n", "vexatron b:"},
        FixedDriveCase{"C_stored_options", ScanLauncher::drive_c, "/f/g/s\r\n",
                       "vexatron c:/f/g/s"},
        FixedDriveCase{"A_trailing_blank_kept", ScanLauncher::drive_a, "/f \r\n",
                       "vexatron a:/f "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScanLauncherTexts, FixedDrivesPairPromptsWithLowerCasePrefixes) {
  EXPECT_EQ(ScanLauncher::drive_a.prompt, ScanLauncher::diskette_prompt);
  EXPECT_EQ(ScanLauncher::drive_b.prompt, ScanLauncher::diskette_prompt);
  EXPECT_EQ(ScanLauncher::drive_c.prompt, ScanLauncher::ready_prompt);
  EXPECT_EQ(ScanLauncher::drive_a.prefix, "vexatron a:");
  EXPECT_EQ(ScanLauncher::drive_b.prefix, "vexatron b:");
  EXPECT_EQ(ScanLauncher::drive_c.prefix, "vexatron c:");
}

struct ChosenDriveCase {
  const char* name;
  std::string typed;
  std::string expected_command;
};

void PrintTo(const ChosenDriveCase& c, std::ostream* out) {
  *out << c.name;
}

class ChosenDriveTest : public ScanLauncherTest,
                        public ::testing::WithParamInterface<ChosenDriveCase> {};

TEST_P(ChosenDriveTest, TypedDriveGoesIntoTheCommandUnexamined) {
  const ChosenDriveCase& c = GetParam();
  write_settings(default_settings_bytes);
  keys.type(c.typed);
  record_prompt_row_while_waiting(24);

  EXPECT_THROW(scans.scan_chosen_drive(), RestartSignal);

  EXPECT_EQ(prompt_row.substr(23, ScanLauncher::drive_prompt.size()), ScanLauncher::drive_prompt);
  EXPECT_EQ(prompt_attribute, CellAttribute::of(7, 1));
  EXPECT_THAT(commands_run(), ElementsAre(c.expected_command));
  EXPECT_TRUE(runs.at(0).screen_blank_white_on_black);
}

INSTANTIATE_TEST_SUITE_P(
    ActionD, ChosenDriveTest,
    ::testing::Values(ChosenDriveCase{"lower_case", "a\r", "vexatron a:/f/g"},
                      ChosenDriveCase{"upper_case_as_typed", "A\r", "vexatron A:/f/g"},
                      ChosenDriveCase{"empty_answer", "\r", "vexatron :/f/g"},
                      ChosenDriveCase{"two_letters", "ab\r", "vexatron ab:/f/g"},
                      ChosenDriveCase{"leading_blanks_dropped", "   c\r", "vexatron c:/f/g"},
                      ChosenDriveCase{"trailing_blank_kept", "c \r", "vexatron c :/f/g"},
                      ChosenDriveCase{"comma_ends_the_answer", "c,d\r", "vexatron c:/f/g"}),
    [](const auto& info) { return std::string(info.param.name); });

std::vector<std::string> scans_on(std::string_view letters) {
  std::vector<std::string> out;
  for (const char letter : letters) out.push_back(std::string("vexatron ") + letter + ":/f/g");
  return out;
}

struct AllDrivesCase {
  const char* name;
  std::string typed;
  std::vector<std::string> expected_commands;
  bool settings_read;  // and so the missing file created
};

void PrintTo(const AllDrivesCase& c, std::ostream* out) {
  *out << c.name;
}

class AllDrivesTest : public ScanLauncherTest,
                      public ::testing::WithParamInterface<AllDrivesCase> {};

TEST_P(AllDrivesTest, OneScanPerDiskFromCOnwards) {
  const AllDrivesCase& c = GetParam();
  keys.type(c.typed);
  record_prompt_row_while_waiting(24);

  EXPECT_THROW(scans.scan_all_drives(), RestartSignal);

  EXPECT_EQ(prompt_row.substr(23, ScanLauncher::disk_count_prompt.size()),
            ScanLauncher::disk_count_prompt);
  EXPECT_THAT(commands_run(), ElementsAreArray(c.expected_commands));
  for (const ScanRun& run : runs) EXPECT_TRUE(run.screen_blank_white_on_black) << run.command;
  EXPECT_EQ(display.handover_clears, static_cast<int>(runs.size()));
  EXPECT_EQ(settings_exist(), c.settings_read);
}

INSTANTIATE_TEST_SUITE_P(
    ActionE, AllDrivesTest,
    ::testing::Values(
        AllDrivesCase{"zero_restarts_without_reading", "0\r", {}, false},
        AllDrivesCase{"letters_read_as_zero", "abc\r", {}, false},
        AllDrivesCase{"empty_answer_reads_as_zero", "\r", {}, false},
        AllDrivesCase{"half_runs_nothing_but_reads", "0.5\r", {}, true},
        AllDrivesCase{"negative_runs_nothing_but_reads", "-1\r", {}, true},
        AllDrivesCase{"fraction_rounds_down", "2.5\r", scans_on("CD"), true},
        AllDrivesCase{"three", "3\r", scans_on("CDE"), true},
        AllDrivesCase{"hexadecimal", "&H2\r", scans_on("CD"), true},
        AllDrivesCase{"twenty_four_ends_on_Z", "24\r", scans_on("CDEFGHIJKLMNOPQRSTUVWXYZ"), true},
        AllDrivesCase{"beyond_Z_repeats_Z", "26\r", scans_on("CDEFGHIJKLMNOPQRSTUVWXYZZZ"), true}),
    [](const auto& info) { return std::string(info.param.name); });

// A count of 100000, or a typo, must not hold the user for ever: a run ended by Ctrl+C ends the
// loop, and any other outcome of a run is not looked at.
TEST_F(ScanLauncherTest, RunEndedByCtrlCEndsTheLoopOverAllDisks) {
  keys.type("100000\r");
  on_run = [this] { launcher.interrupted = runs.size() == 2; };

  EXPECT_THROW(scans.scan_all_drives(), RestartSignal);

  EXPECT_THAT(commands_run(), ElementsAre("vexatron C:/f/g", "vexatron D:/f/g"));
}

TEST_F(ScanLauncherTest, SettingsAreReadOnceBeforeTheFirstPass) {
  write_settings("/a\r\n");
  keys.type("2\r");
  // A change of the file during the first scan does not reach the second.
  on_run = [this] { write_settings("/b\r\n"); };

  EXPECT_THROW(scans.scan_all_drives(), RestartSignal);

  EXPECT_THAT(commands_run(), ElementsAre("vexatron C:/a", "vexatron D:/a"));
}

TEST_F(ScanLauncherTest, CountBeyondWhatAFloatCanCountStillEnds) {
  keys.type("1E8\r");
  // Skip ahead to just below 2^24, where adding 1 stops changing a float.
  on_run = [this] {
    if (state.disk_number == 1) state.disk_number = 16777215.0F;
  };

  EXPECT_THROW(scans.scan_all_drives(), RestartSignal);

  EXPECT_THAT(commands_run(), ElementsAre("vexatron C:/f/g", "vexatron C:/f/g"));
  EXPECT_EQ(state.disk_number, 16777216.0F);
}

TEST_F(ScanLauncherTest, CountTooLargeForAFloatEndsWithTheOverflowReport) {
  keys.type("1E39\r");

  EXPECT_THROW(scans.scan_all_drives(), ProgramEndSignal);

  const int row = row_holding("Error 6  at pgm-ctr: 423 ");
  EXPECT_GT(row, 0);
  EXPECT_EQ(display.text(row, 1, 25), "Error 6  at pgm-ctr: 423 ");
  EXPECT_EQ(state.disk_count, 0.0F);
  EXPECT_THAT(runs, IsEmpty());
  EXPECT_FALSE(settings_exist());
}

// The armed handler at the run is the settings recovery routine; a failed run must neither
// rewrite the settings file nor run the command again.
TEST_F(ScanLauncherTest, FailedRunEndsWithItsReportAndLeavesTheSettingsAlone) {
  struct Case {
    const char* name;
    const char* environment_entry;
    int refusal;
    std::string report;
    std::size_t launches;
  };
  const std::vector<Case> cases{
      {"no interpreter variable", "PATH=/bin", 0, "Error 5  at pgm-ctr: 493 ", 0},
      {"interpreter missing", "COMSPEC=/bin/sh", ENOENT, "Error 53  at pgm-ctr: 493 ", 1},
      {"not a program", "COMSPEC=/bin/sh", ENOEXEC, "Error 51  at pgm-ctr: 493 ", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_settings("/mine\r\n");
    environment[0] = c.environment_entry;
    launcher.refusal = c.refusal;
    launcher.argument_lists.clear();
    trap.disarm();
    keys.type("k");

    EXPECT_THROW(scans.scan_fixed_drive(ScanLauncher::drive_c.prompt, ScanLauncher::drive_c.prefix),
                 ProgramEndSignal);

    EXPECT_GT(row_holding(c.report), 0);
    EXPECT_EQ(launcher.argument_lists.size(), c.launches);
    EXPECT_EQ(settings_bytes(), "/mine\r\n");
    EXPECT_EQ(terminal.handovers, terminal.takebacks);
  }
}

}  // namespace
}  // namespace vexa
