// Running a command through the interpreter: the real POSIX launcher against /bin/sh in a
// temporary directory, and CommandRunner against a recording launcher and terminal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/error_number.hpp"
#include "console/text_screen.hpp"
#include "console/tone_generator.hpp"
#include "fakes/instant_clock.hpp"
#include "fakes/recording_display.hpp"
#include "fakes/recording_speaker.hpp"
#include "linux/locale_charset.hpp"
#include "linux/posix_launcher.hpp"
#include "system/command_runner.hpp"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Reads the whole file unformatted, so blanks and line ends survive the comparison. A file that is
// not there yields an empty string instead of an exception, and the caller's comparison then
// reports it.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The unnamed stream closes at the end of its own statement, before the mode is set. The order
// matters for the executable case: Linux refuses with ETXTBSY to run a file that is still open for
// writing, which would hide the errno under test. The mode replaces whatever the umask left.
void write_file(const fs::path& path, const std::string& bytes, fs::perms permissions) {
  std::ofstream(path, std::ios::binary) << bytes;
  fs::permissions(path, permissions);
}

// Runs each test in a fresh temporary directory, the child's current directory.
class PosixLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = fs::current_path();
    // mkdtemp writes the final name over the X letters, so this has to be a writable array and not
    // a pointer to a literal.
    char pattern[] = "/tmp/vexa_launcher_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
    fs::current_path(directory_);
  }
  void TearDown() override {
    // Steps out before deleting. A process left standing in a removed directory would make the
    // next test's current_path() call fail.
    fs::current_path(previous_);
    fs::remove_all(directory_);
  }

  static const char* const* environment_none() {
    // Static storage keeps the array alive after the return. Its single null is the end mark, so
    // the child gets an empty environment.
    static const char* const none[] = {nullptr};
    return none;
  }

  // Returns the refusal alone, so 0 means the shell was started, whatever the script did then. The
  // launcher receives a bare pointer from data(), so a caller's environment has to end in nullptr;
  // the default is that end mark by itself.
  int run_sh(const std::string& script, const std::vector<const char*>& environment = {nullptr}) {
    return launcher_.launch_and_wait("/bin/sh", {"/bin/sh", "-c", script}, environment.data())
        .refusal;
  }

  PosixLauncher launcher_;
  fs::path previous_;
  fs::path directory_;
};

TEST_F(PosixLauncherTest, ChildRunsInTheCurrentDirectoryWithTheGivenEnvironment) {
  const std::vector<const char*> environment{"VEXA_PROBE=from the parent", nullptr};
  // The variable is expanded by the child's shell, not here, so the text in the file can only have
  // come through the environment passed in. The relative file name puts it in the child's current
  // directory, where the next line looks for it.
  EXPECT_EQ(run_sh("printf '%s' \"$VEXA_PROBE\" > probe.txt", environment), 0);
  EXPECT_EQ(read_file(directory_ / "probe.txt"), "from the parent");
}

TEST_F(PosixLauncherTest, ArgumentBytesReachTheChildUnchanged) {
  // Code page 866 letters and shell metacharacters inside one argument stay one argument.
  const std::string argument = "\x8A:/f;$HOME 'x'";
  // After `-c script`, a shell takes the next word as $0 and the one after it as $1. The extra
  // "sh" fills $0 so that the tested argument lands in $1, and `printf '%s'` adds no newline that
  // would upset the exact comparison.
  const std::vector<std::string> arguments{"/bin/sh", "-c", "printf '%s' \"$1\" > arg.txt", "sh",
                                           argument};
  EXPECT_EQ(
      launcher_.launch_and_wait("/bin/sh", arguments, std::vector<const char*>{nullptr}.data())
          .refusal,
      0);
  EXPECT_EQ(read_file(directory_ / "arg.txt"), argument);
}

TEST_F(PosixLauncherTest, ExitStatusOfTheChildIsNoRefusal) {
  // The marker file proves that the 0 comes from a script that ran and then ended with 3, not from
  // a launch that did nothing.
  EXPECT_EQ(run_sh("touch ran; exit 3"), 0);
  EXPECT_TRUE(fs::exists(directory_ / "ran"));
}

TEST_F(PosixLauncherTest, RefusalsComeBackAsErrnoValues) {
  write_file(directory_ / "plain.txt", "echo hi\n", fs::perms::owner_read | fs::perms::owner_write);
  // Executable but neither a binary nor a #! script: no fallback to /bin/sh.
  write_file(directory_ / "bare_script", "touch should_not_exist\n", fs::perms::owner_all);

  struct Case {
    std::string path;
    int expected_errno;
  };
  // Each path makes exec fail in a different way: no such name, a regular file used as a
  // directory, no execute bit, and an execute bit on contents the kernel cannot load. The missing
  // execute bit gives EACCES even when the tests run as root, because root also needs at least one
  // such bit.
  const std::vector<Case> cases{
      {(directory_ / "missing").string(), ENOENT},
      {(directory_ / "plain.txt" / "sh").string(), ENOTDIR},
      {(directory_ / "plain.txt").string(), EACCES},
      {(directory_ / "bare_script").string(), ENOEXEC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(launcher_.launch_and_wait(c.path, {c.path}, std::vector<const char*>{nullptr}.data())
                  .refusal,
              c.expected_errno);
  }
  // The script's text is a valid shell command, so a launcher that retried through a shell, as
  // execvp does on ENOEXEC, would have left this file behind.
  EXPECT_FALSE(fs::exists(directory_ / "should_not_exist"));
}

TEST_F(PosixLauncherTest, AMissingProgramTellsWhetherItsDirectoryIsMissing) {
  struct Case {
    std::string path;
    bool directory_missing;
  };
  // Exec reports ENOENT for all four, so the flag alone separates them. "missing_sh" has no slash
  // and belongs to the current directory, which exists. In the last case the first missing part is
  // two levels above the program, not its immediate parent.
  const std::vector<Case> cases{
      {(directory_ / "missing").string(), false},
      {"missing_sh", false},
      {"/nonexistent/sh", true},
      {(directory_ / "no_dir" / "deeper" / "sh").string(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const LaunchResult result =
        launcher_.launch_and_wait(c.path, {c.path}, std::vector<const char*>{nullptr}.data());
    EXPECT_EQ(result.refusal, ENOENT);
    EXPECT_EQ(result.directory_missing, c.directory_missing);
  }
}

// Ctrl+C in the interpreter kills it, or a shell reports the command SIGINT killed as 130.
TEST_F(PosixLauncherTest, AnEndByCtrlCIsTold) {
  // `$$` is the shell's own process id, so the first script dies of SIGINT itself, while 130 is
  // 128 + 2, the status for a command killed by signal 2. SIGTERM is there to show that death by a
  // signal is not enough to count as an interrupt.
  const std::vector<std::pair<const char*, bool>> cases{
      {"kill -INT $$", true},   {"exit 130", true}, {"exit 3", false},
      {"kill -TERM $$", false}, {"exit 0", false},
  };
  for (const auto& [script, interrupted] : cases) {
    SCOPED_TRACE(script);
    const LaunchResult result =
        launcher_.launch_and_wait("/bin/sh", {"/bin/sh", "-c", script}, environment_none());
    EXPECT_EQ(result, (LaunchResult{.refusal = 0, .interrupted = interrupted}));
  }
}

TEST_F(PosixLauncherTest, ArgumentWithAZeroByteIsRefusedWithoutRunningAnything) {
  // The string is 11 bytes long with the zero in the tenth place. Passed on as a C string it would
  // end there and run as plain "touch ran", so the absence of that file shows that the argument
  // was refused and not shortened.
  const std::string script = std::string("touch ran") + '\0' + "x";
  EXPECT_EQ(run_sh(script), EINVAL);
  EXPECT_FALSE(fs::exists(directory_ / "ran"));
}

// The shell ignores interrupt-type signals and may block others while the child runs; the child
// must start with none of that. The kernel's view of the child's signal state is read back.
TEST_F(PosixLauncherTest, ChildStartsWithDefaultDispositionsAndAnEmptySignalMask) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  // An ignored signal stays ignored across exec, whereas a caught one goes back to its default.
  // Ignoring these here therefore shows whether the launcher resets them itself. The blocked mask
  // set up below is inherited in the same way.
  const std::vector<int> ignored{SIGINT, SIGQUIT, SIGTSTP, SIGPIPE, SIGXFSZ};
  std::vector<struct sigaction> saved(ignored.size());
  for (std::size_t i = 0; i < ignored.size(); ++i) sigaction(ignored[i], &ignore, &saved[i]);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigset_t old_mask;
  pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);

  // `exec` puts grep in the shell's place, and /proc/self is then grep's own entry. The result is
  // kept and checked only after the mask and dispositions are restored, since a failed ASSERT
  // returns at once and would leave the test process ignoring these signals.
  const int result = run_sh("exec grep -E '^Sig(Blk|Ign)' /proc/self/status > status.txt");

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  for (std::size_t i = 0; i < ignored.size(); ++i) sigaction(ignored[i], &saved[i], nullptr);

  ASSERT_EQ(result, 0);
  std::istringstream status(read_file(directory_ / "status.txt"));
  std::string label;
  std::string mask;
  int lines = 0;
  while (status >> label >> mask) {
    ++lines;
    SCOPED_TRACE(label + " " + mask);
    // The kernel prints each mask in hexadecimal with signal n at bit n - 1: SIGINT, number 2, is
    // 0x2, and SIGPIPE, number 13, is 0x1000.
    const unsigned long long bits = std::stoull(mask, nullptr, 16);
    for (const int number : {SIGINT, SIGQUIT, SIGTSTP, SIGPIPE, SIGXFSZ, SIGUSR1}) {
      EXPECT_EQ(bits & (1ULL << (number - 1)), 0U) << "signal " << number;
    }
  }
  // Without this count an empty status file would pass, because the loop above would check
  // nothing.
  EXPECT_EQ(lines, 2);
}

// ---- CommandRunner against recording fakes ----

class CommandRunnerTest : public ::testing::Test {
 protected:
  // Samples the sound state at the moment of each call, because the order of steps inside
  // run_command can no longer be seen once it has returned. It holds the fixture rather than the
  // log alone to reach the tones and the speaker.
  class LoggingTerminal : public TerminalHandover {
   public:
    explicit LoggingTerminal(CommandRunnerTest& test) : test_(test) {}
    void hand_over(const CursorState& cursor) override {
      test_.log.push_back("hand_over");
      cursors.push_back(cursor);
      tones_busy_at_hand_over = test_.tones.playing() || test_.tones.waiting_tones() > 0;
      suspends_at_hand_over = test_.speaker.suspends();
    }
    void take_back() override {
      test_.log.push_back("take_back");
      resumes_at_take_back = test_.speaker.resumes();
    }
    std::vector<CursorState> cursors;
    // These three start at values the sound test rejects, so a hand-over or take-back that never
    // came cannot pass for a correct one.
    bool tones_busy_at_hand_over = true;
    int suspends_at_hand_over = -1;
    int resumes_at_take_back = -1;

   private:
    CommandRunnerTest& test_;
  };

  // Starts no process: it records what it was given and answers with the fields a test has set.
  // "launch" is logged before the hook runs, so the entry is there even when the hook throws.
  class LoggingLauncher : public ProcessLauncher {
   public:
    explicit LoggingLauncher(std::vector<std::string>& log) : log_(log) {}
    LaunchResult launch_and_wait(const std::string& path, const std::vector<std::string>& arguments,
                                 const char* const* environment) override {
      log_.push_back("launch");
      paths.push_back(path);
      argument_lists.push_back(arguments);
      // Keeps the pointer, not the strings, so that a test can check that the very same array was
      // passed on.
      environments.push_back(environment);
      if (during_launch) during_launch();
      return {
          .refusal = refusal, .directory_missing = directory_missing, .interrupted = interrupted};
    }
    std::vector<std::string> paths;
    std::vector<std::vector<std::string>> argument_lists;
    std::vector<const char* const*> environments;
    int refusal = 0;
    bool directory_missing = false;
    bool interrupted = false;
    std::function<void()> during_launch;

   private:
    std::vector<std::string>& log_;
  };

  // The number of the failure `run_command` raised, or none.
  static ErrorNumber failure_of(CommandRunner& runner, std::string_view command) {
    // Turns a Failure into its number so that table cases can compare it. Other exceptions, such
    // as std::bad_alloc, pass through to the test.
    try {
      runner.run_command(command);
    } catch (const Failure& failure) {
      return failure.number();
    }
    return ErrorNumber::none;
  }

  // Members are built in this order and destroyed in reverse, and the later ones hold references
  // to the earlier: tones need the speaker and clock, the screen needs the display and tones, and
  // the runner comes last.
  std::vector<std::string> log;
  testing::RecordingDisplay display;
  testing::RecordingSpeaker speaker;
  testing::InstantClock clock;
  ToneGenerator tones{speaker, clock};
  TextScreen screen{display, tones};
  LoggingTerminal terminal{*this};
  LoggingLauncher launcher{log};
  std::vector<const char*> environment{"HOME=/root", "COMSPEC=/bin/sh", nullptr};
  CommandRunner runner{tones, screen, terminal, launcher, environment.data()};
};

TEST_F(CommandRunnerTest, InterpreterComesFromTheFirstEntryNamedExactlyComspec) {
  struct Case {
    const char* name;
    std::vector<const char*> entries;
    std::optional<std::string> expected_path;  // none: error 5
  };
  // An empty value differs from a missing entry: "COMSPEC=" expects a launch with an empty path,
  // while nullopt expects error 5 and no launch. Blanks are dropped only in front, so "COMSPEC=
  // /opt/my sh " gives "/opt/my sh " with its last blank.
  const std::vector<Case> cases{
      {"no entries", {}, std::nullopt},
      {"longer name is another entry", {"COMSPECX=/bin/x"}, std::nullopt},
      {"longer name before the real one", {"COMSPECX=/bin/x", "COMSPEC=/bin/sh"}, "/bin/sh"},
      {"prefixed name", {"XCOMSPEC=/bin/x"}, std::nullopt},
      {"lower case", {"comspec=/bin/x"}, std::nullopt},
      {"name without equals sign", {"COMSPEC"}, std::nullopt},
      {"first of two wins", {"COMSPEC=/bin/first", "COMSPEC=/bin/second"}, "/bin/first"},
      {"leading blanks dropped", {"COMSPEC=   /bin/sh"}, "/bin/sh"},
      {"inner and trailing blanks kept", {"COMSPEC= /opt/my sh "}, "/opt/my sh "},
      {"empty value", {"COMSPEC="}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    launcher.paths.clear();
    std::vector<const char*> entries = c.entries;
    entries.push_back(nullptr);
    CommandRunner local(tones, screen, terminal, launcher, entries.data());

    const ErrorNumber failure = failure_of(local, "vexatron c:");

    if (c.expected_path) {
      EXPECT_EQ(failure, ErrorNumber::none);
      EXPECT_THAT(launcher.paths, ElementsAre(*c.expected_path));
      ASSERT_EQ(launcher.argument_lists.back().size(), 3U);
      EXPECT_EQ(launcher.argument_lists.back()[0], *c.expected_path);
    } else {
      EXPECT_EQ(failure, ErrorNumber::invalid_request);
      // Nothing at all happens: no hand-over, no launch.
      EXPECT_THAT(log, ::testing::IsEmpty());
    }
  }
  // Checked once for the whole table, so the refused cases may not leave the speaker suspended
  // either.
  EXPECT_EQ(speaker.suspends(), speaker.resumes());
}

TEST_F(CommandRunnerTest, NullEnvironmentHasNoInterpreter) {
  // Here the array itself is absent, unlike the table's "no entries" case, which passes an array
  // holding just the end mark.
  CommandRunner local(tones, screen, terminal, launcher, nullptr);
  EXPECT_EQ(failure_of(local, "vexatron c:"), ErrorNumber::invalid_request);
  EXPECT_THAT(log, ::testing::IsEmpty());
}

TEST_F(CommandRunnerTest, CommandIsHandedOverAsOneArgumentOfAtMost255Bytes) {
  const std::string bytes_255(255, 'q');
  struct Case {
    const char* name;
    std::string command;
    std::vector<std::string> expected_arguments;
  };
  // The limit counts the command's bytes, not "-c" or the path. The 520-byte case tells a cut from
  // a wrapped length: 520 modulo 256 is 8, yet 255 bytes are expected.
  const std::vector<Case> cases{
      {"scanner line", "vexatron a:/f/g", {"/bin/sh", "-c", "vexatron a:/f/g"}},
      {"empty starts the interpreter bare", "", {"/bin/sh"}},
      {"exactly 255 bytes", bytes_255, {"/bin/sh", "-c", bytes_255}},
      {"256 bytes lose the last", bytes_255 + "r", {"/bin/sh", "-c", bytes_255}},
      {"520 bytes", bytes_255 + std::string(265, 's'), {"/bin/sh", "-c", bytes_255}},
      {"bytes unchanged",
       "vexatron \x8A \xF1:/F;$x \"'",
       {"/bin/sh", "-c", "vexatron \x8A \xF1:/F;$x \"'"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    launcher.argument_lists.clear();
    launcher.environments.clear();
    EXPECT_EQ(failure_of(runner, c.command), ErrorNumber::none);
    ASSERT_EQ(launcher.argument_lists.size(), 1U);
    EXPECT_EQ(launcher.argument_lists[0], c.expected_arguments);
    // The child gets the program's own environment, COMSPEC included.
    EXPECT_EQ(launcher.environments[0], environment.data());
  }
}

// The settings keep code page 866; the interpreter and the scanner get the terminal's own set.
TEST(CommandCharset, HighBytesReachTheInterpreterInTheTerminalsCharacterSet) {
  const std::string q254(254, 'q');
  struct Case {
    const char* name;
    const char* charset;
    std::string command;
    std::string expected;
  };
  // The expected bytes follow from the character, not the byte: 0xE4 is U+0444 in code page 866,
  // so D1 84 in UTF-8 and C6 in KOI8-R. Cutting comes before converting: 254 letters and two 0xE4
  // are 256 bytes, the second 0xE4 is dropped, and the other grows to two bytes, so the result is
  // again 256 bytes long.
  const std::vector<Case> cases{
      {"letter in UTF-8", "UTF-8", "vexatron \xE4:/f", "vexatron \xD1\x84:/f"},
      {"C locale counts as UTF-8", "ANSI_X3.4-1968", "\xE4", "\xD1\x84"},
      // The screen shows control bytes as symbols; the command keeps them as they are.
      {"tab and low bytes pass", "UTF-8", "a\tb\x01~", "a\tb\x01~"},
      {"first 255 bytes counted before", "UTF-8", q254 + "\xE4\xE4", q254 + "\xD1\x84"},
      {"letter and box line in KOI8-R", "KOI8-R", "\xE4\xC4\xF0", "\xC6\x80\xB3"},
      // A '?' in place of a missing letter would be a pattern for the shell.
      {"missing letter keeps its byte", "ISO-8859-1", "\xE4\xFF\xF8", "\xE4\xA0\xB0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LocaleCommandCharset charset(c.charset);
    EXPECT_EQ(CommandRunner::for_terminal(c.command, &charset), c.expected);
  }
}

TEST_F(CommandRunnerTest, TerminalIsTakenBackAfterEveryLaunchRefusedOrNot) {
  screen.move_cursor(18, 24);
  // On ENOENT the call ends in an exception, yet the log must still finish with "take_back": the
  // terminal is returned before the failure reaches the caller.
  for (const int refusal : {0, ENOENT}) {
    SCOPED_TRACE(refusal);
    log.clear();
    terminal.cursors.clear();
    launcher.refusal = refusal;

    const ErrorNumber failure = failure_of(runner, "vexatron c:");

    EXPECT_EQ(failure, refusal == 0 ? ErrorNumber::none : ErrorNumber::file_not_found);
    EXPECT_THAT(log, ElementsAre("hand_over", "launch", "take_back"));
    // The cursor shows at the text screen's cursor while the child runs.
    EXPECT_THAT(terminal.cursors,
                ElementsAre(CursorState{.row = 18, .column = 24, .visible = true}));
  }
}

TEST_F(CommandRunnerTest, LaunchThatThrowsStillGivesTheTerminalBack) {
  // Not a Failure, so it bypasses the mapping to error numbers. The hand-back has to happen while
  // the exception unwinds, and the speaker must be resumed exactly once.
  launcher.during_launch = [] { throw std::bad_alloc(); };
  EXPECT_THROW(runner.run_command("vexatron c:"), std::bad_alloc);
  EXPECT_THAT(log, ElementsAre("hand_over", "launch", "take_back"));
  EXPECT_EQ(speaker.resumes(), 1);
}

TEST_F(CommandRunnerTest, RefusalsToStartBecomeTheirErrorNumbers) {
  struct Case {
    int refusal;
    ErrorNumber expected;
  };
  // ENOEXEC and E2BIG stand for errno values without a number of their own, which fall to
  // device_io. ENOENT gives file_not_found here because directory_missing stays false.
  const std::vector<Case> cases{
      {0, ErrorNumber::none},
      {ENOENT, ErrorNumber::file_not_found},
      {ENOTDIR, ErrorNumber::path_not_found},
      {EACCES, ErrorNumber::access_denied},
      {ENOMEM, ErrorNumber::out_of_memory},
      {ENOEXEC, ErrorNumber::device_io},
      {E2BIG, ErrorNumber::device_io},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    launcher.refusal = c.refusal;
    EXPECT_EQ(failure_of(runner, "vexatron c:"), c.expected);
  }
}

TEST_F(CommandRunnerTest, AMissingDirectoryOnTheInterpretersWayIsPathNotFound) {
  launcher.refusal = ENOENT;
  launcher.directory_missing = true;
  EXPECT_EQ(failure_of(runner, "vexatron c:"), ErrorNumber::path_not_found);
  // With the refusal unchanged, clearing the flag alone must change the number, which also shows
  // that the runner carries nothing over from the call before.
  launcher.directory_missing = false;
  EXPECT_EQ(failure_of(runner, "vexatron c:"), ErrorNumber::file_not_found);
}

TEST_F(CommandRunnerTest, SoundIsFinishedAndHandedToTheChildThenClearedAndTakenBack) {
  tones.queue_tone(1000, 64);
  tones.queue_tone(2000, 64);
  launcher.during_launch = [this] {
    // Tones queued while the child runs are dropped afterwards: hold the player so they wait.
    clock.hold();
    tones.queue_tone(3000, 64);
    tones.queue_tone(3000, 64);
    tones.queue_tone(3000, 64);
  };

  EXPECT_EQ(failure_of(runner, "vexatron c:"), ErrorNumber::none);

  EXPECT_FALSE(terminal.tones_busy_at_hand_over);
  // One suspend by the hand-over and no resume by the take-back fix the order: the speaker is
  // given up before the terminal and resumed after it.
  EXPECT_EQ(terminal.suspends_at_hand_over, 1);
  EXPECT_EQ(terminal.resumes_at_take_back, 0);
  EXPECT_EQ(speaker.resumes(), 1);
  // Checked while the clock is still held. Once released, the three tones could simply have played
  // out, and an empty queue would not prove that they were dropped.
  EXPECT_EQ(tones.waiting_tones(), 0U);
  EXPECT_FALSE(tones.playing());
  clock.release();
}

// The runner and the real launcher together, with /bin/sh as the interpreter.
TEST_F(PosixLauncherTest, CommandRunsThroughTheRealInterpreter) {
  testing::RecordingDisplay display;
  testing::RecordingSpeaker speaker;
  testing::InstantClock clock;
  ToneGenerator tones{speaker, clock};
  TextScreen screen{display, tones};
  class : public TerminalHandover {
    void hand_over(const CursorState&) override {}
    void take_back() override {}
  } terminal;

  // The runner drops the two blanks to find the interpreter but leaves the entry itself alone, so
  // the child reads the value with its blanks. Its exit status 7 is no failure.
  std::vector<const char*> environment{"COMSPEC=  /bin/sh", nullptr};
  CommandRunner runner(tones, screen, terminal, launcher_, environment.data());
  EXPECT_NO_THROW(runner.run_command("printf '%s' \"$COMSPEC\" > comspec.txt; exit 7"));
  EXPECT_EQ(read_file(directory_ / "comspec.txt"), "  /bin/sh");

  // A missing interpreter is "file not found"; a missing directory on its way "path not found".
  struct Missing {
    std::string comspec;
    ErrorNumber expected;
  };
  const std::vector<Missing> missing_cases{
      {"COMSPEC=" + (directory_ / "missing_sh").string(), ErrorNumber::file_not_found},
      {"COMSPEC=missing_sh", ErrorNumber::file_not_found},
      {"COMSPEC=/nonexistent/sh", ErrorNumber::path_not_found},
      {"COMSPEC=" + (directory_ / "no_dir" / "deeper" / "sh").string(),
       ErrorNumber::path_not_found},
  };
  for (const Missing& c : missing_cases) {
    SCOPED_TRACE(c.comspec);
    // Points into the case's own string, which outlives the runner built on it in this round.
    std::vector<const char*> missing{c.comspec.c_str(), nullptr};
    CommandRunner missing_runner(tones, screen, terminal, launcher_, missing.data());
    try {
      missing_runner.run_command("touch ran");
      // Reached only when nothing was thrown; without it such a run would skip the catch block and
      // its check.
      ADD_FAILURE() << "a missing interpreter was started";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.number(), c.expected);
    }
    EXPECT_FALSE(fs::exists(directory_ / "ran"));
  }
}

}  // namespace
}  // namespace vexa
