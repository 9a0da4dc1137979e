// The end-to-end harness itself, checked with small shell scripts in place of the menu: that it
// reads colours, text and the cursor back correctly, reports exits, modes, resizes and standard
// error, and that the stand-in scanner logs and holds its runs. A harness that misreads the screen
// would make every other end-to-end test meaningless.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <iterator>

#include "support/pty_session.hpp"

namespace vexa::e2e {
namespace {

// The script is itself the session's program, so its exit status or the signal that ends it is
// what the session reports. Scripts whose screen is read while they run end in a long sleep, which
// no test waits out: destroying the session ends them.
SessionOptions shell_script(std::string script) {
  SessionOptions options;
  options.program = "/bin/sh";
  options.arguments = {"-c", std::move(script)};
  return options;
}

// `sgr` holds the parameters between ESC [ and m; `expected` is foreground, background and blink.
// ANSI gives red bit 0 and blue bit 2, the PC the reverse, so 33 (ANSI 3) comes back as 6 and 91
// (bright 1) as 12. A 24-bit colour outside the PC palette comes back as -1.
struct ColourCase {
  const char* sgr;
  CellLook expected;
};

// Indexed colours arrive in ANSI order and must come back in PC order; 24-bit colours from the PC
// palette map back to their numbers.
const ColourCase colour_cases[] = {
    {"0", {7, 0, false}},
    {"31", {4, 0, false}},
    {"34", {1, 0, false}},
    {"33", {6, 0, false}},
    {"36", {3, 0, false}},
    {"32;45", {2, 5, false}},
    {"91", {12, 0, false}},
    {"94", {9, 0, false}},
    {"93", {14, 0, false}},
    {"96", {11, 0, false}},
    {"97;41", {15, 4, false}},
    {"37;44", {7, 1, false}},
    {"97;43", {15, 6, false}},
    {"97;46", {15, 3, false}},
    {"5;31;40", {4, 0, true}},
    {"38;2;170;85;0;48;2;0;0;170", {6, 1, false}},
    {"38;2;255;255;255;48;2;170;170;170", {15, 7, false}},
    {"38;2;85;85;255;48;2;0;170;170", {9, 3, false}},
    {"38;2;1;2;3", {-1, 0, false}},
};

TEST(Harness, ColoursComeBackAsPcColourNumbers) {
  std::string script = "printf '";
  int row = 1;
  for (const auto& c : colour_cases) {
    // Each case gets a row of its own and starts with a reset, so that colours or blink from the
    // case before cannot leak into it. The backslashes are doubled because the shell's printf, not
    // C++, turns \033 into ESC.
    script += "\\033[" + std::to_string(row++) + ";1H\\033[0m\\033[" + std::string(c.sgr) + "mX";
  }
  script += "'; sleep 30";
  PtySession session(shell_script(script));
  session.start();
  const int last_row = static_cast<int>(std::size(colour_cases));
  // Rows are printed in order, so once the last one shows its X every earlier one has been read
  // too.
  ASSERT_TRUE(session.wait_until([&] { return session.text(last_row, 1, 1) == "X"; }))
      << session.dump();
  row = 1;
  for (const auto& c : colour_cases) {
    EXPECT_EQ(session.look(row++, 1), c.expected) << "SGR " << c.sgr;
  }
}

TEST(Harness, TextComesBackAsCodePage866Bytes) {
  PtySession session(
      shell_script("printf '\\033[3;5H\\320\\237\\321\\200\\320\\270\\320\\262"
                   "\\320\\265\\321\\202 -\\342\\230\\272\\342\\226\\221'; sleep 30"));
  session.start();
  // "Привет -" then the glyphs of bytes 1 and 0xB0.
  const std::string expected = "\x8F\xE0\xA8\xA2\xA5\xE2 -\x01\xB0";
  // Ten cells are compared: six letters, a space, a dash and two glyphs, in columns 5 to 14.
  ASSERT_TRUE(session.wait_until([&] { return session.text(3, 5, 10) == expected; }))
      << session.dump();
  // Blanks on both sides show that the text starts at column 5 and that each two- or three-byte
  // UTF-8 character took just one cell.
  EXPECT_EQ(session.text(3, 1, 4), "    ");
  EXPECT_EQ(session.text(3, 15, 3), "   ");
}

TEST(Harness, CursorPositionAndVisibilityAreTracked) {
  PtySession session(
      shell_script("printf '\\033[?25l\\033[5;7H'; read -r _; "
                   "printf '\\033[?25h\\033[9;2H'; sleep 30"));
  session.start();
  ASSERT_TRUE(session.wait_until([&] { return !session.cursor_visible(); })) << session.dump();
  EXPECT_EQ(session.cursor_row(), 5);
  EXPECT_EQ(session.cursor_column(), 7);
  // The script waits in `read` until this Enter, so the hidden cursor can be checked before the
  // second printf shows it again.
  session.send("\r");
  ASSERT_TRUE(session.wait_until([&] { return session.cursor_visible(); })) << session.dump();
  EXPECT_EQ(session.cursor_row(), 9);
  EXPECT_EQ(session.cursor_column(), 2);
}

TEST(Harness, SentBytesReachTheProgram) {
  PtySession session(shell_script("read -r line; printf '[%s]' \"$line\"; sleep 30"));
  session.start();
  session.send("abc\r");
  // The terminal's echo of the typed line fills row 1 and its Enter moves down, so the script's
  // own answer stands on row 2 and cannot be confused with the echo.
  EXPECT_TRUE(session.wait_until([&] { return session.row_text(2).starts_with("[abc]"); }))
      << session.dump();
}

struct ExitCase {
  const char* script;
  ExitStatus expected;
};

// The shell signals itself, and the result must be death by that signal, not an exit code such as
// 143 (128 + 15).
TEST(Harness, ExitStatusTellsCodesFromSignals) {
  const ExitCase cases[] = {
      {"exit 0", ExitStatus::exited_with(0)},
      {"exit 7", ExitStatus::exited_with(7)},
      {"kill -TERM $$", ExitStatus::killed_by(SIGTERM)},
      {"kill -HUP $$", ExitStatus::killed_by(SIGHUP)},
  };
  for (const auto& c : cases) {
    PtySession session(shell_script(c.script));
    session.start();
    EXPECT_EQ(session.wait_for_exit(), c.expected) << c.script;
  }
}

// Nothing keeps this script alive after its output, so the wait for the exit must also read what
// is still in the terminal.
TEST(Harness, OutputWrittenJustBeforeTheExitIsRead) {
  PtySession session(shell_script("printf 'last words'; exit 0"));
  session.start();
  ASSERT_EQ(session.wait_for_exit(), ExitStatus::exited_with(0));
  EXPECT_EQ(session.text(1, 1, 10), "last words");
}

TEST(Harness, ModesAreComparedBeforeAndAfter) {
  struct Case {
    const char* script;
    bool same;
  };
  // The second case changes flags, the third just a control character. The last goes raw and
  // restores the saved modes, so it must compare equal: what counts is the state at the end.
  const Case cases[] = {{"exit 0", true},
                        {"stty -echo -icanon; exit 0", false},
                        {"stty intr ^A; exit 0", false},
                        {"s=$(stty -g); stty raw -echo; stty \"$s\"; exit 0", true}};
  for (const auto& c : cases) {
    PtySession session(shell_script(c.script));
    session.start();
    ASSERT_EQ(session.wait_for_exit(), ExitStatus::exited_with(0)) << c.script;
    EXPECT_EQ(same_modes(session.modes_before_start(), session.modes_now()), c.same)
        << c.script << "\nbefore " << describe_modes(session.modes_before_start()) << "\nafter  "
        << describe_modes(session.modes_now());
  }
}

TEST(Harness, ResizeChangesTheWindowAndSignalsTheProgram) {
  PtySession session(shell_script(
      "trap 'stty size; exit 0' WINCH; printf 'ready\\n'; while :; do sleep 0.05; done"));
  session.start();
  // The trap is set before "ready" is printed. Resizing earlier could lose the signal, ignored by
  // default, and the loop would never end. The shell runs a trap only between commands, hence the
  // short sleeps.
  ASSERT_TRUE(session.wait_until([&] { return session.text(1, 1, 5) == "ready"; }));
  session.resize(30, 100);
  EXPECT_EQ(session.rows(), 30);
  EXPECT_EQ(session.columns(), 100);
  ASSERT_EQ(session.wait_for_exit(), ExitStatus::exited_with(0));
  // `stty size` prints rows before columns, on row 2 because "ready" and its line end used row 1.
  EXPECT_EQ(session.text(2, 1, 6), "30 100") << session.dump();
}

TEST(Harness, StopAndContinueAreSeen) {
  PtySession session(shell_script("printf ready; sleep 30"));
  session.start();
  ASSERT_TRUE(session.wait_until([&] { return session.text(1, 1, 5) == "ready"; }));
  session.send_signal(SIGSTOP);
  EXPECT_TRUE(session.wait_for_stop());
  // A stopped process does not act on SIGTERM until it is continued, so SIGCONT goes first.
  session.send_signal(SIGCONT);
  session.send_signal(SIGTERM);
  EXPECT_EQ(session.wait_for_exit(), ExitStatus::killed_by(SIGTERM));
}

TEST(Harness, StandardInputFromAPipeCapturesStandardError) {
  SessionOptions options = shell_script("[ -t 0 ] || echo 'no terminal' >&2; [ -t 1 ] && exit 1");
  // This option alone must bring the capture of standard error with it; the message is written
  // only if standard input is not a terminal.
  options.stdin_from_pipe = true;
  PtySession session(options);
  session.start();
  EXPECT_EQ(session.wait_for_exit(), ExitStatus::exited_with(1));
  EXPECT_EQ(session.captured_stderr(), "no terminal\n");
}

TEST(Harness, EnvironmentHasTheDefaultsAndTheChanges) {
  // `${VEXAMENU_SOUND-unset}` prints "unset" only for a variable that does not exist; an empty one
  // would print nothing. So nullopt must remove the variable, not blank it.
  SessionOptions options = shell_script(
      "printf '%s|%s|%s|%s' \"$TERM\" \"$COMSPEC\" \"${VEXAMENU_SOUND-unset}\" "
      "\"$COLORTERM\"; sleep 30");
  options.environment_changes = {{"VEXAMENU_SOUND", std::nullopt}, {"COLORTERM", "truecolor"}};
  PtySession session(options);
  session.start();
  const std::string expected = "xterm-256color|/bin/sh|unset|truecolor";
  EXPECT_TRUE(session.wait_until([&] { return session.text(1, 1, 38) == expected; }))
      << session.dump();
}

TEST(Harness, DestructionEndsAProgramThatNeverEnds) {
  pid_t pid = -1;
  {
    PtySession session(shell_script("trap '' TERM HUP; while :; do sleep 1; done"));
    session.start();
    pid = session.pid();
  }
  // Signal 0 only asks whether the process exists. A dead but unreaped child still does, so the
  // destructor must both kill the script, which ignores TERM and HUP, and reap it.
  EXPECT_EQ(::kill(pid, 0), -1);
}

// Listing the directory opens a descriptor that is counted too; it is in both totals, so comparing
// them stays exact.
int open_descriptors() {
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                        std::filesystem::directory_iterator{}));
}

TEST(Harness, SessionsLeaveNoDescriptorsOpen) {
  const int before = open_descriptors();
  for (bool pipe : {false, true}) {
    SessionOptions options = shell_script("echo out; echo err >&2; sleep 30");
    options.stdin_from_pipe = pipe;
    PtySession session(options);
    session.start();
    ASSERT_TRUE(session.wait_until([&] { return session.text(1, 1, 3) == "out"; }));
  }
  EXPECT_EQ(open_descriptors(), before);
}

TEST(Harness, StandInScannerLogsItsArguments) {
  PtySession session(shell_script("vexatron a:/f/g 'x y'; vexatron ':' "));
  session.start();
  ASSERT_EQ(session.wait_for_exit(), ExitStatus::exited_with(3));
  // One entry per run, each argument in its own brackets, so that 'x y' is seen to arrive as one
  // argument.
  EXPECT_EQ(session.scan_log(), (std::vector<std::string>{"[a:/f/g][x y]", "[:]"}));
  EXPECT_EQ(session.text(1, 1, 27), "vexatron stand-in: [a:/f/g]");
}

TEST(Harness, HeldScanRunsUntilReleased) {
  SessionOptions options = shell_script("vexatron c:; printf done");
  options.hold_scans = true;
  PtySession session(options);
  session.start();
  // The log entry appears while the run is still held, so it marks the start of a run, not its
  // end.
  ASSERT_TRUE(session.wait_until([&] { return session.scan_log().size() == 1; }));
  session.pump_for(300ms);
  EXPECT_FALSE(session.ended());
  session.release_scan(1);
  EXPECT_EQ(session.wait_for_exit(), ExitStatus::exited_with(0));
  EXPECT_EQ(session.text(2, 1, 4), "done");
}

}  // namespace
}  // namespace vexa::e2e
