// Tests of the terminal key source on a pseudo-terminal: typed bytes reach fetch as keys, waits
// end on a key, a settling Esc or a signal, a hung-up terminal ends the program, and the signals'
// resize and redraw requests reach the display.
#include "linux/terminal_key_source.hpp"

#include "linux/charsets.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error_number.hpp"
#include "console/keyboard.hpp"
#include "console/text_screen.hpp"

namespace vexa {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;

class StringOutput : public Output {
 public:
  void write(std::string_view bytes) override { all += bytes; }
  std::string all;
};

class TerminalKeySourceTest : public ::testing::Test {
 protected:
  explicit TerminalKeySourceTest(std::string charset = "UTF-8")
      : display{display_output, TerminalDisplayOptions{.charset = terminal_charset(charset)}} {
    winsize size{};
    size.ws_row = 25;
    size.ws_col = 80;
    if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) ADD_FAILURE() << "openpty";
    output.emplace(slave);
    terminal.emplace(slave, slave, *output, display);
    terminal->start();
    source.emplace(*terminal, display);
  }
  ~TerminalKeySourceTest() override {
    source.reset();
    terminal.reset();
    if (master >= 0) ::close(master);
    ::close(slave);
  }

  void type(std::string_view bytes) {
    ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Fetches with long waits until `count` keys have come.
  std::deque<Key> fetch_keys(std::size_t count) {
    std::deque<Key> keys;
    while (keys.size() < count) source->fetch(hours(1), keys);
    return keys;
  }
  // Shows a screen of '#' in every cell, so that a repaint can be counted by its '#' bytes.
  void show_full_screen_of_hashes() {
    ScreenGrid grid;
    for (Cell& cell : grid.cells) cell = Cell{'#', CellAttribute{}};
    Damage all;
    all.add_all();
    display.show(grid, all, CursorState{});
  }
  void resize_to(unsigned short rows, unsigned short columns) {
    winsize size{};
    size.ws_row = rows;
    size.ws_col = columns;
    ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &size), 0);
    // The pseudo-terminal is no controlling terminal here, so nobody else sends the signal.
    ASSERT_EQ(::kill(::getpid(), SIGWINCH), 0);
  }

  int master = -1;
  int slave = -1;
  StringOutput display_output;
  TerminalDisplay display;
  std::optional<FdOutput> output;
  std::optional<LinuxTerminal> terminal;
  std::optional<TerminalKeySource> source;
};

TEST_F(TerminalKeySourceTest, TypedKeysReachFetchInOrder) {
  type("a1\x1b[D\xD0\x96\r");
  const std::deque<Key> keys = fetch_keys(5);
  const std::vector<Key> expected{Key{'a', 0}, Key{'1', 0}, Key{0, 75}, Key{0x86, 0}, Key{13, 0}};
  EXPECT_EQ(std::vector<Key>(keys.begin(), keys.end()), expected);
}

// A terminal in a KOI8-R locale sends its own bytes for Russian letters, not UTF-8.
class Koi8TerminalKeySourceTest : public TerminalKeySourceTest {
 protected:
  Koi8TerminalKeySourceTest() : TerminalKeySourceTest("KOI8-R") {}
};

TEST_F(Koi8TerminalKeySourceTest, TypedLettersAreReadInTheDisplaysCharacterSet) {
  type("\xe4\xc1\r");  // Да, Enter
  // Up to the Enter, which comes through in any character set.
  std::deque<Key> keys;
  while (keys.empty() || keys.back() != Key{13, 0}) source->fetch(hours(1), keys);
  const std::vector<Key> expected{Key{0x84, 0}, Key{0xA0, 0}, Key{13, 0}};
  EXPECT_EQ(std::vector<Key>(keys.begin(), keys.end()), expected);
}

TEST_F(TerminalKeySourceTest, FetchWithoutWaitingReturnsAtOnceWhenNothingIsTyped) {
  std::deque<Key> keys;
  source->fetch(microseconds{0}, keys);
  EXPECT_TRUE(keys.empty());
  type("z");
  // The byte is there once the master's write returns; a non-waiting fetch still picks it up.
  while (keys.empty()) source->fetch(microseconds{0}, keys);
  EXPECT_EQ(keys.front(), (Key{'z', 0}));
}

TEST_F(TerminalKeySourceTest, LoneEscIsSettledWithinALongWait) {
  // Nothing follows the Esc: the wait must end at the decoder's deadline, not at max_wait.
  type("\x1b");
  const std::deque<Key> keys = fetch_keys(1);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys.front(), (Key{27, 0}));
}

TEST_F(TerminalKeySourceTest, InterruptSignalSetsTheBreakAndEndsAWait) {
  std::thread sender([] { ::kill(::getpid(), SIGINT); });
  std::deque<Key> keys;
  source->fetch(hours(1), keys);
  sender.join();
  EXPECT_TRUE(keys.empty());
  EXPECT_TRUE(source->take_break());
  EXPECT_FALSE(source->take_break());
}

// With the terminal's signal keys off, Ctrl+C is a byte in the terminal until read: a break check
// must read it without waiting, wherever it stands, a full type-ahead before it included.
TEST_F(TerminalKeySourceTest, TypedCtrlCIsABreakAtTheNextCheckBehindAFullTypeAhead) {
  struct : BellSink {
    void ring_bell() override {}
  } bell;
  TextScreen screen(display, bell);
  Keyboard keyboard(*source, screen);
  type(std::string(Keyboard::type_ahead_capacity + 100, 'k'));
  while (keyboard.keys_waiting() < Keyboard::type_ahead_capacity) {
    keyboard.pause_for_key(microseconds{1000});
  }
  EXPECT_FALSE(keyboard.break_pending());
  type("\x03");
  // The byte is there once the master's write returns; the check does not wait for it.
  EXPECT_TRUE(keyboard.break_pending());
  EXPECT_EQ(keyboard.keys_waiting(), Keyboard::type_ahead_capacity);
}

TEST_F(TerminalKeySourceTest, HungUpTerminalEndsTheProgramAtOnce) {
  ::close(master);
  master = -1;
  for (const microseconds wait : {microseconds{0}, microseconds{hours(1)}}) {
    std::deque<Key> keys;
    try {
      source->fetch(wait, keys);
      ADD_FAILURE() << "fetch returned from a hung-up terminal";
    } catch (const ProgramEndSignal& end) {
      EXPECT_TRUE(end.at_once);
    }
  }
}

TEST_F(TerminalKeySourceTest, ResizeRepaintsTheDisplayForTheNewSize) {
  show_full_screen_of_hashes();

  display_output.all.clear();
  resize_to(20, 60);
  std::deque<Key> keys;
  source->fetch(hours(1), keys);
  EXPECT_NE(display_output.all.find("80x24"), std::string::npos);
  EXPECT_EQ(display_output.all.find('#'), std::string::npos);

  display_output.all.clear();
  resize_to(25, 80);
  source->fetch(hours(1), keys);
  EXPECT_EQ(std::count(display_output.all.begin(), display_output.all.end(), '#'), screen_cells);
  EXPECT_TRUE(keys.empty());
}

// While the size notice hides the menu, a typed key would act on a screen nobody sees, so it is
// dropped, never held for the window's return: keys typed before the resize that brings the menu
// back were typed blind too. Keys typed once the menu shows again arrive as ever.
TEST_F(TerminalKeySourceTest, KeysTypedWhileTheWindowIsTooSmallAreDropped) {
  show_full_screen_of_hashes();
  resize_to(20, 80);
  std::deque<Key> keys;
  source->fetch(hours(1), keys);  // ends at the resize's wake-up
  type("c ");
  source->fetch(microseconds{0}, keys);
  EXPECT_TRUE(keys.empty());
  type("q");
  resize_to(25, 80);
  source->fetch(hours(1), keys);
  source->fetch(microseconds{0}, keys);
  EXPECT_TRUE(keys.empty());
  type("x");
  source->fetch(microseconds{0}, keys);
  EXPECT_EQ(keys, (std::deque<Key>{Key{'x', 0}}));
}

// Ctrl+C is no key: it is a break while the notice shows as well, and the keys after it pass,
// since the first the menu takes ends the program, as a break does; in the same read as well.
TEST_F(TerminalKeySourceTest, ABreakStillComesWhileTheWindowIsTooSmall) {
  show_full_screen_of_hashes();
  resize_to(20, 80);
  std::deque<Key> keys;
  source->fetch(hours(1), keys);
  type("\x03x");
  source->fetch(microseconds{0}, keys);
  EXPECT_EQ(keys, (std::deque<Key>{Key{'x', 0}}));
  EXPECT_TRUE(source->take_break());
  EXPECT_FALSE(source->take_break());
  type("y");
  source->fetch(microseconds{0}, keys);
  EXPECT_EQ(keys, (std::deque<Key>{Key{'x', 0}, Key{'y', 0}}));
}

// A break taken before the key comes lets it pass just the same.
TEST_F(TerminalKeySourceTest, AKeyAfterABreakPassesWhileTheWindowIsTooSmall) {
  show_full_screen_of_hashes();
  resize_to(20, 80);
  std::deque<Key> keys;
  source->fetch(hours(1), keys);
  type("\x03");
  source->fetch(microseconds{0}, keys);
  EXPECT_TRUE(keys.empty());
  EXPECT_TRUE(source->take_break());
  type("x");
  source->fetch(microseconds{0}, keys);
  EXPECT_EQ(keys, (std::deque<Key>{Key{'x', 0}}));
}

TEST_F(TerminalKeySourceTest, ResumeTakesTheModesAgainAndRepaintsInFull) {
  termios raw{};
  ::tcgetattr(slave, &raw);
  show_full_screen_of_hashes();
  display_output.all.clear();

  // Whoever had the terminal while we were stopped from outside left it in line mode.
  termios changed = raw;
  changed.c_lflag |= ICANON | ECHO;
  ASSERT_EQ(::tcsetattr(slave, TCSANOW, &changed), 0);
  ASSERT_EQ(::kill(::getpid(), SIGCONT), 0);
  std::deque<Key> keys;
  source->fetch(hours(1), keys);

  termios now{};
  ::tcgetattr(slave, &now);
  EXPECT_EQ(now.c_lflag, raw.c_lflag);
  EXPECT_EQ(std::count(display_output.all.begin(), display_output.all.end(), '#'), screen_cells);
}

TEST_F(TerminalKeySourceTest, ResumeRepaintsForAWindowResizedWhileStopped) {
  show_full_screen_of_hashes();
  display_output.all.clear();

  // Changed while the shell had the terminal: the SIGWINCH went to the shell, not to us.
  winsize size{};
  size.ws_row = 20;
  size.ws_col = 60;
  ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &size), 0);
  ASSERT_EQ(::kill(::getpid(), SIGCONT), 0);
  std::deque<Key> keys;
  source->fetch(hours(1), keys);
  EXPECT_NE(display_output.all.find("80x24"), std::string::npos);
  EXPECT_EQ(display_output.all.find('#'), std::string::npos);
}

// A wait reports the time the program ran, so that the passes it stands for do not include time
// spent stopped: a stop through our Ctrl+Z handler is timed and taken off; after a stop from
// outside only the time since the resume is known to be running time.
TEST(RunningTime, LeavesOutTheTimeSpentStopped) {
  using Stops = LinuxTerminal::StopTimes;
  struct Case {
    std::string_view name;
    Stops before;
    Stops after;
    long long ran_ns;
  };
  const Case cases[] = {
      {"no stop", Stops{0, 0, 0}, Stops{0, 0, 0}, 500},
      {"earlier stops only", Stops{70, 2, 40}, Stops{70, 2, 40}, 500},
      {"a timed stop of 300", Stops{70, 0, 0}, Stops{370, 0, 450}, 200},
      {"an outside stop, resumed at 450", Stops{0, 1, 40}, Stops{0, 2, 450}, 150},
      {"a timed and an outside stop", Stops{0, 0, 0}, Stops{100, 1, 520}, 80},
      {"a timed stop longer than the wait", Stops{0, 0, 0}, Stops{900, 0, 590}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(running_time(100, 600, c.before, c.after), std::chrono::nanoseconds(c.ran_ns))
        << c.name;
  }
}

}  // namespace
}  // namespace vexa
