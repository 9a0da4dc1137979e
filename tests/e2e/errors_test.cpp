// The command line and the line that explains an unhandled error, in the real program: -h/-V and
// usage errors answered without touching the terminal, a help text that cannot be written, and
// after an error report the shell's prompt on a fresh line with one plain-words line on standard
// error that names the fault and its fix, chosen by where the failure happened.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/menu_screen.hpp"
#include "support/program_texts.hpp"
#include "support/pty_session.hpp"

namespace vexa::e2e {
namespace {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The program started by a shell that first runs `setup` (a limit, a redirection).
SessionOptions through_shell(const std::string& setup, std::vector<std::string> arguments = {}) {
  SessionOptions options;
  options.program = "/bin/sh";
  options.arguments = {"-c", setup + "; exec \"$0\" \"$@\"", VEXAMENU_BINARY};
  options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
  options.capture_stderr = true;
  return options;
}

struct ArgumentCase {
  const char* name;
  std::vector<std::string> arguments;
  int status;
  const char* on_screen;  // the start of row 1: what went to standard output
  const char* on_stderr;
};

class Arguments : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(Arguments, AreAnsweredWithoutTakingTheTerminal) {
  const ArgumentCase& c = GetParam();
  SessionOptions options;
  options.arguments = c.arguments;
  options.capture_stderr = true;
  PtySession session(options);
  session.start();
  ASSERT_EQ(session.wait_for_exit(), ExitStatus::exited_with(c.status)) << session.dump();
  EXPECT_EQ(session.row_text(1).substr(0, std::string(c.on_screen).size()), c.on_screen)
      << session.dump();
  EXPECT_TRUE(contains(session.captured_stderr(), c.on_stderr)) << session.captured_stderr();
  EXPECT_TRUE(same_modes(session.modes_before_start(), session.modes_now()));
  EXPECT_TRUE(session.cursor_visible());
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, Arguments,
    ::testing::Values(
        ArgumentCase{"ShortHelp", {"-h"}, 0, "Usage: vexamenu", ""},
        ArgumentCase{"LongHelp", {"--help"}, 0, "Usage: vexamenu", ""},
        ArgumentCase{"ShortVersion", {"-V"}, 0, "vexamenu 1.", ""},
        ArgumentCase{"LongVersion", {"--version"}, 0, "vexamenu 1.", ""},
        ArgumentCase{"UnknownShortOption", {"-x"}, 2, "", "invalid option -- 'x'\nUsage:"},
        ArgumentCase{"UnknownLongOption", {"--colour"}, 2, "", "unrecognized option '--colour'"},
        ArgumentCase{"Operand", {"a:"}, 2, "", "extra operand 'a:'\nUsage:"},
        ArgumentCase{"GroupedShortOptions", {"-Vh"}, 0, "vexamenu 1.", ""},
        ArgumentCase{"GroupWithAnUnknownLetter", {"-hq"}, 2, "", "invalid option -- 'q'\nUsage:"},
        ArgumentCase{"OperandAfterTheEndOfOptions", {"--", "-h"}, 2, "", "extra operand '-h'"},
        ArgumentCase{"LoneDash", {"-"}, 2, "", "extra operand '-'"},
        // Every argument is looked at before anything is answered.
        ArgumentCase{"HelpWithAnUnknownOption", {"--help", "-q"}, 2, "", "invalid option"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Arguments, HelpOrVersionThatCannotBeWrittenExitsWithStatus1) {
  for (const char* option : {"--help", "-V"}) {
    SCOPED_TRACE(option);
    PtySession session(through_shell("exec >/dev/full", {option}));
    session.start();
    ASSERT_EQ(session.wait_for_exit(), ExitStatus::exited_with(1)) << session.captured_stderr();
    EXPECT_TRUE(contains(session.captured_stderr(), "vexamenu: cannot write to standard output"))
        << session.captured_stderr();
  }
}

struct ExplainedCase {
  const char* name;
  std::string setup;                    // shell commands run before the program
  std::optional<std::string> settings;  // nullopt: no settings file
  mode_t settings_mode;
  bool without_comspec;
  std::vector<std::string> keys;  // each sent once the screen has settled
  int report_row;
  int error_number;
  std::vector<std::string> explanation;  // parts of the line on standard error
  std::optional<std::string> settings_after;
};

class ExplainedError : public ::testing::TestWithParam<ExplainedCase> {};

TEST_P(ExplainedError, ReportIsFollowedByAFreshLineAndOneLineOfExplanation) {
  const ExplainedCase& c = GetParam();
  PtySession session(through_shell(c.setup.empty() ? ":" : c.setup));
  if (c.without_comspec) session.change_environment("COMSPEC", std::nullopt);
  if (c.settings) {
    write_file(session.settings_path(), *c.settings);
    std::filesystem::permissions(session.settings_path(), std::filesystem::perms(c.settings_mode));
  }
  ASSERT_TRUE(start_menu(session)) << session.dump();
  for (const std::string& key : c.keys) {
    session.send(key);
    session.pump_for(std::chrono::milliseconds(150));
  }
  ASSERT_EQ(session.wait_for_exit(), ExitStatus::exited_with(0)) << session.dump();
  EXPECT_GT(report_length(session, c.report_row, c.error_number), 0) << session.dump();
  // The shell's prompt will start at column 1 of the next row, not inside the menu.
  EXPECT_EQ(session.cursor_row(), c.report_row + 1);
  EXPECT_EQ(session.cursor_column(), 1);
  const std::string& line = session.captured_stderr();
  EXPECT_EQ(line.rfind("vexamenu: Error " + std::to_string(c.error_number) + ": ", 0), 0u) << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  for (const std::string& part : c.explanation) EXPECT_TRUE(contains(line, part)) << line;
  if (c.settings_after) {
    EXPECT_EQ(read_file(session.settings_path()), *c.settings_after);
  }
  EXPECT_TRUE(same_modes(session.modes_before_start(), session.modes_now()));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ExplainedError,
    ::testing::Values(
        // The screen is cleared for the scanner run, so that report stands on row 2.
        ExplainedCase{"NoComspec",
                      "",
                      std::nullopt,
                      0644,
                      true,
                      {"c", " "},
                      2,
                      5,
                      {"COMSPEC is not set", "export COMSPEC=/bin/sh"},
                      std::nullopt},
        // The prompt's line end leaves the cursor on row 19; the report goes one row lower.
        ExplainedCase{"SettingsWithoutLineEnd",
                      "",
                      "/f/g",
                      0644,
                      false,
                      {"c", " "},
                      20,
                      55,
                      {"vexamenu.ini is empty", "no line end", "delete it"},
                      "/f/g"},
        ExplainedCase{"DiskCountTooLarge",
                      "",
                      std::nullopt,
                      0644,
                      false,
                      {"e", "1E39\r"},
                      20,
                      6,
                      {"number of disks is too large"},
                      std::nullopt},
        ExplainedCase{"SettingsWritableByOthers",
                      "",
                      "/f; touch pwned\r\n",
                      0666,
                      false,
                      {"c", " "},
                      20,
                      75,
                      {"written by other users", "chmod go-w"},
                      "/f; touch pwned\r\n"},
        // The editor's prompt line end leaves the cursor on row 3.
        // The limit is set with SIGXFSZ already ignored, as the program ignores it itself: a
        // sanitizer runtime that writes a file while starting would otherwise be killed first.
        ExplainedCase{"StoreOnAFullDisk",
                      "trap '' XFSZ; ulimit -f 0",
                      "/old\r\n",
                      0644,
                      false,
                      {"f", "/new\r"},
                      4,
                      55,
                      {"disk is full", "old one is kept"},
                      "/old\r\n"},
        ExplainedCase{"StoreIntoAReadOnlyFile",
                      "",
                      "/old\r\n",
                      0444,
                      false,
                      {"f", "/new\r"},
                      4,
                      75,
                      {"read-only", "chmod u+w"},
                      "/old\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vexa::e2e
