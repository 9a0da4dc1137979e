// The speaker on the terminal's signal paths: a stop or a fatal signal switches the speaker off
// before the terminal is given back, and a resume lets it sound again. Stops and deaths are tried
// in a forked child, whose hold writes a mark into the pseudo-terminal so that its order against
// the terminal's own bytes can be read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

#include "linux/fd_output.hpp"
#include "linux/linux_terminal.hpp"
#include "terminal/terminal_display.hpp"

namespace vexa {
namespace {

class NullOutput : public Output {
 public:
  void write(std::string_view) override {}
};

// The descriptor the child's hold writes its marks to: the pseudo-terminal's program side.
std::atomic<int> mark_fd{-1};

void marking_hold(bool off) noexcept {
  const std::string_view mark = off ? "<off>" : "<on>";
  [[maybe_unused]] const ssize_t ignored = ::write(mark_fd.load(), mark.data(), mark.size());
}

class SpeakerOnSignals : public ::testing::Test {
 protected:
  void SetUp() override {
    winsize size{};
    size.ws_row = 25;
    size.ws_col = 80;
    ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, &size), 0);
    ASSERT_EQ(::pipe(ready_), 0);
    ASSERT_EQ(::pipe(go_), 0);
  }
  void TearDown() override {
    // A failed check must not leave a stopped child behind.
    if (child_ > 0 && ::waitpid(child_, nullptr, WNOHANG) == 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    for (int fd : {master_, slave_, ready_[0], ready_[1], go_[0], go_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // A child with a started terminal and the marking hold; it exits 0 once told to go on.
  pid_t start_child() {
    const pid_t child = ::fork();
    if (child == 0) {
      // A process group of its own in the test's session: a stop by SIGTSTP takes effect
      // however the tests were started (an orphaned group would drop it).
      ::setpgid(0, 0);
      FdOutput output{slave_};
      NullOutput display_output;
      TerminalDisplay display{display_output};
      LinuxTerminal terminal{slave_, slave_, output, display};
      mark_fd.store(slave_);
      terminal.set_speaker_hold(marking_hold);
      terminal.start();
      [[maybe_unused]] const ssize_t told = ::write(ready_[1], "r", 1);
      // Short waits rather than one blocking read: the thread sanitizer delivers a signal only
      // when a call returns.
      pollfd go{.fd = go_[0], .events = POLLIN, .revents = 0};
      while (::poll(&go, 1, 10) <= 0) {
      }
      ::_exit(0);
    }
    child_ = child;
    char byte = 0;
    EXPECT_EQ(::read(ready_[0], &byte, 1), 1);
    return child;
  }

  // What the child wrote to the terminal until `expected` came, or a few seconds went by.
  std::string read_until(std::string_view expected) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (received_.find(expected) == std::string::npos &&
           std::chrono::steady_clock::now() < give_up) {
      pollfd readable{.fd = master_, .events = POLLIN, .revents = 0};
      if (::poll(&readable, 1, 50) <= 0) continue;
      char bytes[4096];
      const ssize_t got = ::read(master_, bytes, sizeof bytes);
      if (got > 0) received_.append(bytes, static_cast<std::size_t>(got));
    }
    return received_;
  }

  void tell_go() { ASSERT_EQ(::write(go_[1], "g", 1), 1); }

  pid_t child_ = -1;
  int master_ = -1;
  int slave_ = -1;
  int ready_[2] = {-1, -1};
  int go_[2] = {-1, -1};
  std::string received_;
};

constexpr std::string_view cursor_shown = "\x1b[?25h";
constexpr std::string_view cursor_hidden = "\x1b[?25l";

TEST_F(SpeakerOnSignals, AFatalSignalSwitchesTheSpeakerOffBeforeGivingTheTerminalBack) {
  for (const int deadly : {SIGTERM, SIGHUP, SIGSEGV}) {
    SCOPED_TRACE(::strsignal(deadly));
    received_.clear();
    const pid_t child = start_child();
    read_until(cursor_hidden);  // the start's own bytes
    received_.clear();
    ASSERT_EQ(::kill(child, deadly), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), deadly);
    const std::string last_words = read_until(cursor_shown);
    const std::size_t off = last_words.find("<off>");
    ASSERT_NE(off, std::string::npos) << last_words;
    EXPECT_LT(off, last_words.find(cursor_shown)) << last_words;
    EXPECT_EQ(last_words.find("<on>"), std::string::npos) << last_words;
  }
}

TEST_F(SpeakerOnSignals, AStopSwitchesTheSpeakerOffAndTheResumeLetsItSoundAgain) {
  const pid_t child = start_child();
  read_until(cursor_hidden);
  received_.clear();
  ASSERT_EQ(::kill(child, SIGTSTP), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
  ASSERT_TRUE(WIFSTOPPED(status));
  const std::string stopped = read_until(cursor_shown);
  ASSERT_NE(stopped.find("<off>"), std::string::npos) << stopped;
  EXPECT_LT(stopped.find("<off>"), stopped.find(cursor_shown)) << stopped;
  EXPECT_EQ(stopped.find("<on>"), std::string::npos) << "released while stopped: " << stopped;

  ASSERT_EQ(::kill(child, SIGCONT), 0);
  const std::string resumed = read_until("<on>");
  // Released only once the terminal is taken again.
  EXPECT_GT(resumed.find("<on>"), resumed.find(cursor_hidden)) << resumed;
  tell_go();
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
}

}  // namespace
}  // namespace vexa
