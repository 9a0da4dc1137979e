// Tests of the terminal modes, their restore, the hand-over to a child, the signal paths and the
// descriptor output, on a pseudo-terminal. Suspension and fatal signals are tried in a forked
// child, since they stop or end the process that receives them.
#include "linux/linux_terminal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error_number.hpp"

namespace vexa {
namespace {

class StringOutput : public Output {
 public:
  void write(std::string_view bytes) override { all += bytes; }
  std::string all;
};

// A pseudo-terminal; the program side is `slave`, the test types and reads on `master`.
class Pty {
 public:
  Pty() {
    winsize size{};
    size.ws_row = 25;
    size.ws_col = 80;
    if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) ADD_FAILURE() << "openpty";
  }
  ~Pty() {
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  // Reads what the program wrote until `expected` has come (or a few seconds without it).
  std::string read_until(std::string_view expected) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (received.find(expected) == std::string::npos &&
           std::chrono::steady_clock::now() < give_up) {
      pollfd readable{.fd = master, .events = POLLIN, .revents = 0};
      if (::poll(&readable, 1, 50) <= 0) continue;
      char bytes[4096];
      const ssize_t got = ::read(master, bytes, sizeof bytes);
      if (got > 0) received.append(bytes, static_cast<std::size_t>(got));
    }
    return received;
  }

  termios modes() const {
    termios modes{};
    ::tcgetattr(slave, &modes);
    return modes;
  }

  int master = -1;
  int slave = -1;
  std::string received;
};

bool same_modes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

sighandler_t disposition(int signal_number) {
  struct sigaction action {};
  ::sigaction(signal_number, nullptr, &action);
  return action.sa_handler;
}

// The bytes with which the terminal is given back, the cursor at (row, column) and shown.
std::string give_back_bytes(int row, int column) {
  return "\x1b[0m\x1b(B\x1b)B\x0f\x1b[" + std::to_string(row) + ";" + std::to_string(column) +
         "H\x1b[?25h";
}

// A finished terminal leaves the terminal's signal keys ignored for the rest of the process; each
// test starts from the default dispositions, as a program does.
void default_signal_keys() {
  for (const int n : {SIGINT, SIGQUIT, SIGTSTP}) ::signal(n, SIG_DFL);
}

// In a forked child: a process group of its own below the test, in the test's session. A stop by
// SIGTSTP at its default action then takes effect however the tests were started; in the test's
// own group, orphaned when nothing in the session stands above it, the kernel would drop it.
void own_job() {
  ::setpgid(0, 0);
}

class LinuxTerminalTest : public ::testing::Test {
 protected:
  LinuxTerminalTest() { default_signal_keys(); }
  ~LinuxTerminalTest() override { default_signal_keys(); }

  Pty pty;
  termios original = pty.modes();
  FdOutput output{pty.slave};
  StringOutput display_output;
  TerminalDisplay display{display_output};
  LinuxTerminal terminal{pty.slave, pty.slave, output, display};
};

TEST_F(LinuxTerminalTest, StartEntersRawModeWithTheSignalKeysOff) {
  terminal.start();
  const termios raw = pty.modes();
  // Ctrl+C and Ctrl+Z arrive as bytes: they must not signal whatever started the program.
  EXPECT_EQ(raw.c_lflag & (ECHO | ICANON | IEXTEN | ISIG), 0u);
  EXPECT_EQ(raw.c_iflag & (IXON | ICRNL), 0u);
  EXPECT_EQ(raw.c_oflag & OPOST, 0u);
  EXPECT_EQ(raw.c_cc[VMIN], 1);
  EXPECT_EQ(raw.c_cc[VTIME], 0);
  EXPECT_NE(pty.read_until("\x1b[?25l").find("\x1b[?25l"), std::string::npos);
  // Broken pipes are errors of the write, never a death.
  EXPECT_EQ(disposition(SIGPIPE), SIG_IGN);
  EXPECT_GE(terminal.wake_fd(), 0);
}

TEST_F(LinuxTerminalTest, FinishRestoresEverythingAndShowsTheCursorWhereTheScreenHasIt) {
  terminal.start();
  terminal.finish(CursorState{21, 1, false});
  EXPECT_TRUE(same_modes(pty.modes(), original));
  // The end's status is decided: the terminal's signal keys, working again, must not change it.
  for (const int n : {SIGINT, SIGQUIT, SIGTSTP}) EXPECT_EQ(disposition(n), SIG_IGN) << n;
  EXPECT_EQ(disposition(SIGTERM), SIG_DFL);
  const std::string written = pty.read_until(give_back_bytes(21, 1));
  EXPECT_NE(written.find(give_back_bytes(21, 1)), std::string::npos) << written;
  EXPECT_EQ(terminal.wake_fd(), -1);

  // The restore after a finish (the destructor runs one too) changes and writes nothing more.
  pty.received.clear();
  terminal.restore();
  EXPECT_TRUE(same_modes(pty.modes(), original));
  // A marker of the test's own shows where the restore's output, if any, would have ended.
  ASSERT_EQ(::write(pty.slave, "end", 3), 3);
  EXPECT_EQ(pty.read_until("end"), "end");
}

TEST_F(LinuxTerminalTest, DestructorUndoesAStartedTerminal) {
  {
    Pty other;
    const termios before = other.modes();
    FdOutput other_output{other.slave};
    std::optional<LinuxTerminal> scoped;
    scoped.emplace(other.slave, other.slave, other_output, display);
    scoped->start();
    EXPECT_FALSE(same_modes(other.modes(), before));
    scoped.reset();
    EXPECT_TRUE(same_modes(other.modes(), before));
    EXPECT_EQ(disposition(SIGTSTP), SIG_DFL);
  }
  // Only one terminal may hold the process's signals at a time; the first is gone now.
  terminal.start();
  EXPECT_GE(terminal.wake_fd(), 0);
}

TEST_F(LinuxTerminalTest, SecondStartedTerminalIsRefused) {
  terminal.start();
  Pty other;
  FdOutput other_output{other.slave};
  LinuxTerminal second{other.slave, other.slave, other_output, display};
  try {
    second.start();
    ADD_FAILURE() << "a second terminal started";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.number(), ErrorNumber::device_io);
  }
  EXPECT_TRUE(same_modes(other.modes(), Pty{}.modes()));
}

TEST_F(LinuxTerminalTest, HandOverGivesTheChildTheStartModesAndTakeBackRepaintsInFull) {
  terminal.start();
  const termios raw = pty.modes();
  ScreenGrid grid;
  for (Cell& cell : grid.cells) cell = Cell{'#', CellAttribute{}};
  Damage all;
  all.add_all();
  display.show(grid, all, CursorState{});
  display_output.all.clear();
  pty.read_until("\x1b[?25l");
  pty.received.clear();

  const sighandler_t break_handler = disposition(SIGINT);
  terminal.hand_over(CursorState{5, 7, false});
  EXPECT_TRUE(same_modes(pty.modes(), original));
  // The child's own process group gets the terminal's keys; an outside SIGINT stays the break.
  EXPECT_EQ(disposition(SIGINT), break_handler);
  EXPECT_EQ(disposition(SIGTSTP), SIG_DFL);
  const std::string handed = pty.read_until("\x1b[?25h");
  const std::size_t place = handed.find("\x1b[5;7H");
  ASSERT_NE(place, std::string::npos) << handed;
  EXPECT_NE(handed.find("\x1b[0m"), std::string::npos);
  EXPECT_NE(handed.find("\x1b[?25h", place), std::string::npos);
  pty.received.clear();

  terminal.take_back();
  EXPECT_TRUE(same_modes(pty.modes(), raw));
  EXPECT_NE(disposition(SIGINT), SIG_IGN);
  EXPECT_NE(disposition(SIGINT), SIG_DFL);
  EXPECT_NE(disposition(SIGTSTP), SIG_DFL);
  const std::string taken = pty.read_until("\x1b[?25l");
  EXPECT_NE(taken.find("\x1b[?25l"), std::string::npos);
  EXPECT_NE(taken.find("\x1b[?1049l"), std::string::npos) << "a child's alternate screen is left";
  EXPECT_NE(taken.find("\x1b(B\x1b)B\x0f"), std::string::npos) << "a child's character set is left";
  // What the child drew is unknown: the next update paints every cell again.
  display.show(grid, Damage{}, CursorState{});
  EXPECT_GE(std::count(display_output.all.begin(), display_output.all.end(), '#'),
            screen_cells / 2);
}

TEST(CursorAnswer, TheTerminalsAnswersAreFoundAmongTypedKeys) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<bool> hidden;
    bool answered;
    std::string rest;
  };
  const std::vector<Case> cases{
      {"shown", "\x1b[?25;1$y\x1b[?62;22c", false, true, ""},
      {"hidden", "\x1b[?25;2$y\x1b[?1;2c", true, true, ""},
      {"permanently hidden", "\x1b[?25;4$y\x1b[?6c", true, true, ""},
      {"mode unknown to the terminal", "\x1b[?25;0$y\x1b[?6c", std::nullopt, true, ""},
      {"only the attributes", "\x1b[?6c", std::nullopt, true, ""},
      {"keys around the answers", "a\x1b[?25;2$yb\x03\x1b[?6cq", true, true, "ab\x03q"},
      {"no answer yet", "\x1b[?25;1$y", false, false, ""},
      {"another mode's answer is a key", "\x1b[?7;1$y", std::nullopt, false, "\x1b[?7;1$y"},
      {"arrow key", "\x1b[A", std::nullopt, false, "\x1b[A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CursorAnswer answer = parse_cursor_answer(c.bytes);
    EXPECT_EQ(answer.hidden, c.hidden);
    EXPECT_EQ(answer.answered, c.answered);
    EXPECT_EQ(answer.rest, c.rest);
  }
}

TEST(LinuxTerminalStreams, BothStandardStreamsMustBeTerminals) {
  Pty pty;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  EXPECT_TRUE(LinuxTerminal::check_standard_streams(pty.slave, pty.slave, pipe_fds[1]));
  EXPECT_FALSE(LinuxTerminal::check_standard_streams(pipe_fds[0], pty.slave, pipe_fds[1]));
  EXPECT_FALSE(LinuxTerminal::check_standard_streams(pty.slave, pipe_fds[1], pipe_fds[1]));
  ::close(pipe_fds[1]);
  std::string said;
  char bytes[256];
  for (ssize_t got; (got = ::read(pipe_fds[0], bytes, sizeof bytes)) > 0;) {
    said.append(bytes, static_cast<std::size_t>(got));
  }
  ::close(pipe_fds[0]);
  const std::string line = "vexamenu: standard input and output must be a terminal\n";
  EXPECT_EQ(said, line + line);
}

TEST(LinuxTerminalSize, SizeComesFromTheTerminalAndAnEmptyReportCountsAsTheFullScreen) {
  Pty pty;
  StringOutput output;
  TerminalDisplay display{output};
  LinuxTerminal terminal{pty.slave, pty.slave, output, display};
  winsize size{};
  size.ws_row = 30;
  size.ws_col = 132;
  ASSERT_EQ(::ioctl(pty.master, TIOCSWINSZ, &size), 0);
  EXPECT_EQ(terminal.size(), (TerminalSize{30, 132}));
  size.ws_row = 0;
  size.ws_col = 0;
  ASSERT_EQ(::ioctl(pty.master, TIOCSWINSZ, &size), 0);
  EXPECT_EQ(terminal.size(), (TerminalSize{25, 80}));
}

// Runs `body` in a forked child with a started terminal on `pty`, its display's cursor at
// (7, 9). The child tells the parent it is ready through `ready`; `body` returns its exit code.
template <typename Body>
pid_t run_started_child(Pty& pty, int ready, Body body) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  own_job();
  default_signal_keys();
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  FdOutput output{pty.slave};
  StringOutput display_output;
  TerminalDisplay display{display_output};
  LinuxTerminal terminal{pty.slave, pty.slave, output, display};
  terminal.start();
  display.show(ScreenGrid{}, Damage{}, CursorState{7, 9, false});
  [[maybe_unused]] const ssize_t said = ::write(ready, "r", 1);
  ::_exit(body(terminal));
}

void wait_ready(int ready) {
  char byte = 0;
  ASSERT_EQ(::read(ready, &byte, 1), 1);
}

TEST(LinuxTerminalSignals, SuspendGivesTheTerminalBackAndResumeTakesItAgain) {
  Pty pty;
  const termios original = pty.modes();
  int ready[2];
  int go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = run_started_child(pty, ready[1], [&](LinuxTerminal& terminal) {
    // Short polls rather than one blocking read: a thread-sanitized child takes its signals only
    // when a call returns.
    pollfd wait_for_go{go[0], POLLIN, 0};
    while (::poll(&wait_for_go, 1, 10) <= 0) {
    }
    char byte = 0;
    while (::read(go[0], &byte, 1) < 0 && errno == EINTR) {
    }
    return terminal.take_redraw() ? 0 : 2;
  });
  wait_ready(ready[0]);
  const termios raw = pty.modes();
  ASSERT_FALSE(same_modes(raw, original));

  ASSERT_EQ(::kill(child, SIGTSTP), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
  ASSERT_TRUE(WIFSTOPPED(status));
  EXPECT_TRUE(same_modes(pty.modes(), original));
  const std::string given_back = pty.read_until(give_back_bytes(7, 9));
  EXPECT_NE(given_back.find(give_back_bytes(7, 9)), std::string::npos) << given_back;
  pty.received.clear();

  ASSERT_EQ(::kill(child, SIGCONT), 0);
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "no redraw was asked for after the resume";
  EXPECT_TRUE(same_modes(pty.modes(), raw));
  EXPECT_NE(pty.read_until("\x1b[?25l").find("\x1b[?25l"), std::string::npos);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

TEST(LinuxTerminalSignals, DeadlySignalsGiveTheTerminalBackAndStillKill) {
  default_signal_keys();
  // Every signal whose default action ends the process, those a timer or a limit sends as well.
  for (const int deadly :
       {SIGTERM, SIGHUP, SIGSEGV, SIGQUIT, SIGABRT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM,
        SIGPROF, SIGSYS, SIGTRAP, SIGPWR, SIGRTMIN, SIGRTMAX}) {
    SCOPED_TRACE(::strsignal(deadly));
    Pty pty;
    const termios original = pty.modes();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = run_started_child(pty, ready[1], [](LinuxTerminal&) {
      for (;;) ::poll(nullptr, 0, 10);  // short sleeps, for the same reason as above
      return 0;
    });
    wait_ready(ready[0]);
    ASSERT_FALSE(same_modes(pty.modes(), original));
    ASSERT_EQ(::kill(child, deadly), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), deadly);
    EXPECT_TRUE(same_modes(pty.modes(), original));
    const std::string last_words = pty.read_until(give_back_bytes(7, 9));
    EXPECT_NE(last_words.find(give_back_bytes(7, 9)), std::string::npos) << last_words;
    ::close(ready[0]);
    ::close(ready[1]);
  }
}

// Waits up to `limit` for `child` to end; kills it when it does not. Returns its wait status, or
// nullopt when it had to be killed.
std::optional<int> end_within(pid_t child, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) return status;
    if (std::chrono::steady_clock::now() >= give_up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  return std::nullopt;
}

// Waits (up to a generous bound) until the terminal on `master` has stalled `child`: the child
// sleeps and the output it left unread neither grows nor shrinks between two looks. After the
// start the child's only sleep is a write (or its wait for room) that the full terminal holds.
bool blocked_on_full_terminal(pid_t child, int master) {
  const std::string stat_path = "/proc/" + std::to_string(child) + "/stat";
  const auto sleeping = [&] {
    char line[512] = {};
    FILE* stat = std::fopen(stat_path.c_str(), "r");
    if (stat == nullptr) return false;
    const std::size_t got = std::fread(line, 1, sizeof line - 1, stat);
    std::fclose(stat);
    // pid (comm) state ...: the name may hold blanks and parentheses, the state follows the last.
    const char* end_of_name = std::strrchr(line, ')');
    return got > 0 && end_of_name != nullptr && end_of_name[1] == ' ' && end_of_name[2] == 'S';
  };
  const auto unread = [&] {
    int bytes = 0;
    return ::ioctl(master, FIONREAD, &bytes) == 0 ? bytes : -1;
  };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int before = -1;
  while (std::chrono::steady_clock::now() < give_up) {
    const int now = sleeping() ? unread() : -1;
    if (now > 0 && now == before) return true;
    before = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Nobody reads the terminal (a stopped ssh, a frozen emulator) while the program writes to it: a
// signal that ends the program must end it all the same, its last writes cut short.
TEST(LinuxTerminalSignals, AStalledTerminalDoesNotHoldTheEnd) {
  for (const int ending : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(::strsignal(ending));
    Pty pty;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = run_started_child(pty, ready[1], [&](LinuxTerminal&) {
      FdOutput output{pty.slave};
      // Far more than a terminal's buffer holds; the break (SIGINT) cuts the write short.
      output.write(std::string(4 << 20, 'x'));
      return output.gone() ? 0 : 3;
    });
    wait_ready(ready[0]);
    ASSERT_TRUE(blocked_on_full_terminal(child, pty.master))
        << "the child never filled the terminal";
    ASSERT_EQ(::kill(child, ending), 0);
    const std::optional<int> status = end_within(child, std::chrono::seconds(2));
    ASSERT_TRUE(status.has_value()) << "the program hung in a write";
    if (ending == SIGINT) {
      ASSERT_TRUE(WIFEXITED(*status));
      EXPECT_EQ(WEXITSTATUS(*status), 0);
    } else {
      ASSERT_TRUE(WIFSIGNALED(*status));
      EXPECT_EQ(WTERMSIG(*status), ending);
    }
    ::close(ready[0]);
    ::close(ready[1]);
  }
}

// Raises a signal right after the first write that follows arm(): the signal then lands at that
// exact step of a change of hands, as a Ctrl+Z or a kill could.
class SignallingOutput : public Output {
 public:
  explicit SignallingOutput(int fd) : output_(fd) {}
  void write(std::string_view bytes) override {
    output_.write(bytes);
    if (armed_ != 0) {
      const int signal_number = armed_;
      armed_ = 0;
      ::raise(signal_number);
    }
  }
  void arm(int signal_number) { armed_ = signal_number; }

 private:
  FdOutput output_;
  int armed_ = 0;
};

TEST(LinuxTerminalSignals, StopOrDeathDuringAChangeOfHandsLeavesTheStartModes) {
  // Each step writes once to the terminal midway: start and take_back after raw mode is set,
  // restore before it is undone.
  struct Step {
    const char* name;
    void (*run)(LinuxTerminal&, SignallingOutput&, int signal_number);
    bool raw_after;
  };
  const Step steps[] = {
      {"start",
       [](LinuxTerminal& terminal, SignallingOutput& output, int signal_number) {
         output.arm(signal_number);
         terminal.start();
       },
       true},
      {"take_back",
       [](LinuxTerminal& terminal, SignallingOutput& output, int signal_number) {
         terminal.start();
         terminal.hand_over(CursorState{3, 4, false});
         output.arm(signal_number);
         terminal.take_back();
       },
       true},
      {"restore",
       [](LinuxTerminal& terminal, SignallingOutput& output, int signal_number) {
         terminal.start();
         output.arm(signal_number);
         terminal.restore();
       },
       false},
  };
  for (const Step& step : steps) {
    for (const int signal_number : {SIGTSTP, SIGTERM}) {
      SCOPED_TRACE(std::string(step.name) + " " + ::strsignal(signal_number));
      Pty pty;
      const termios original = pty.modes();
      const pid_t child = ::fork();
      if (child == 0) {
        own_job();
        default_signal_keys();
        SignallingOutput output{pty.slave};
        StringOutput display_output;
        TerminalDisplay display{display_output};
        LinuxTerminal terminal{pty.slave, pty.slave, output, display};
        step.run(terminal, output, signal_number);
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
      EXPECT_TRUE(same_modes(pty.modes(), original));
      if (signal_number == SIGTERM) {
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), SIGTERM);
        continue;
      }
      ASSERT_TRUE(WIFSTOPPED(status));
      ASSERT_EQ(::kill(child, SIGCONT), 0);
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      // The step went on after the resume and ended as it would have without the stop.
      EXPECT_EQ(same_modes(pty.modes(), original), !step.raw_after);
    }
  }
}

TEST(FdOutputTest, LargeWritesArriveWholeAndInOrder) {
  Pty pty;
  termios modes = pty.modes();
  cfmakeraw(&modes);
  ::tcsetattr(pty.slave, TCSANOW, &modes);
  std::string sent(1 << 20, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
  std::string received;
  std::thread reader([&] {
    char bytes[8192];
    while (received.size() < sent.size()) {
      const ssize_t got = ::read(pty.master, bytes, sizeof bytes);
      if (got <= 0) break;
      received.append(bytes, static_cast<std::size_t>(got));
    }
  });
  FdOutput output{pty.slave};
  output.write(sent);
  reader.join();
  EXPECT_FALSE(output.gone());
  EXPECT_TRUE(received == sent);
}

TEST(FdOutputTest, HungUpTerminalIsRememberedAndLaterOutputDropped) {
  Pty pty;
  ::close(pty.master);
  pty.master = -1;
  FdOutput output{pty.slave};
  output.write("anyone there?");
  EXPECT_TRUE(output.gone());
  EXPECT_EQ(output.error(), EIO);
  output.write("still nobody");
  EXPECT_TRUE(output.gone());
}

TEST(FdOutputTest, ClosedPipeIsRememberedAsGone) {
  const sighandler_t before = ::signal(SIGPIPE, SIG_IGN);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::close(pipe_fds[0]);
  FdOutput output{pipe_fds[1]};
  output.write("lost");
  EXPECT_TRUE(output.gone());
  EXPECT_EQ(output.error(), EPIPE);
  ::close(pipe_fds[1]);
  ::signal(SIGPIPE, before);
}

// The scanner's report copies: a file that can take no more (here `ulimit -f`) keeps what it took,
// is never written again (so the one message can say what went wrong first), and says why.
TEST(FdOutputTest, AFileThatTakesNoMoreKeepsItsFirstErrorAndIsNotWrittenAgain) {
  char path[] = "/tmp/fd-output-test-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const sighandler_t before = ::signal(SIGXFSZ, SIG_IGN);
  rlimit previous{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  rlimit limited = previous;
  limited.rlim_cur = 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  FdOutput output{fd, FdOutput::Waits::unbounded};
  output.write("0123456789 and more");
  const int error = output.error();
  ::setrlimit(RLIMIT_FSIZE, &previous);
  output.write("after the limit was lifted");
  ::signal(SIGXFSZ, before);
  EXPECT_EQ(error, EFBIG);
  EXPECT_EQ(output.error(), EFBIG);
  EXPECT_EQ(::lseek(fd, 0, SEEK_END), 10) << "the short write is kept, nothing after it";
  ::close(fd);
  ::unlink(path);

  FdOutput full{::open("/dev/full", O_WRONLY | O_CLOEXEC), FdOutput::Waits::unbounded};
  full.write("x");
  EXPECT_EQ(full.error(), ENOSPC);
  ::close(full.fd());
}

}  // namespace
}  // namespace vexa
