// The real program's life on its terminal: ending by a signal, suspending and resuming, a window
// that becomes too small and large again, the exit sequence's sound written to a WAV file, and
// the idle display that begins when the menu is left alone, and what a sound setting that cannot
// be used does.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/menu_screen.hpp"
#include "support/pty_session.hpp"

namespace vexa::e2e {
namespace {

::testing::AssertionResult modes_as_before(const PtySession& session) {
  if (same_modes(session.modes_before_start(), session.modes_now())) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "before " << describe_modes(session.modes_before_start())
                                       << "\nnow    " << describe_modes(session.modes_now());
}

class EndingSignal : public ::testing::TestWithParam<int> {};

TEST_P(EndingSignal, EndsTheProgramWithTheModesRestoredAndTheCursorShown) {
  PtySession session;
  ASSERT_TRUE(start_menu(session)) << session.dump();
  session.send_signal(GetParam());
  EXPECT_EQ(session.wait_for_exit(), ExitStatus::killed_by(GetParam()));
  EXPECT_TRUE(modes_as_before(session));
  EXPECT_TRUE(session.cursor_visible());
}

INSTANTIATE_TEST_SUITE_P(TermAndHangUp, EndingSignal, ::testing::Values(SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string(::sigabbrev_np(info.param)); });

// The end gives the cursor back as the program found it, shown or hidden; the terminal is asked.
TEST(CursorAtTheEnd, IsLeftAsItWasAtTheStart) {
  for (const bool hidden : {false, true}) {
    SCOPED_TRACE(hidden ? "hidden before" : "shown before");
    SessionOptions options;
    options.cursor_hidden_before = hidden;
    PtySession session(options);
    ASSERT_TRUE(start_menu(session)) << session.dump();
    EXPECT_FALSE(session.cursor_visible());
    session.send("q");
    ASSERT_EQ(session.wait_for_exit(), ExitStatus::exited_with(0)) << session.dump();
    EXPECT_EQ(session.cursor_visible(), !hidden);
  }
}

// How a stop is asked for: SIGTSTP from outside, or Ctrl+Z typed at the menu, which arrives as a
// byte and stops the program's whole process group as the terminal itself would.
struct StopCase {
  const char* name;
  void (*ask)(PtySession&);
};

const StopCase stop_cases[] = {
    {"Signal", [](PtySession& session) { session.send_signal(SIGTSTP); }},
    {"CtrlZ", [](PtySession& session) { session.send("\x1a"); }},
};

class Suspend : public ::testing::TestWithParam<StopCase> {};

TEST_P(Suspend, GivesTheTerminalBackAndResumingRedrawsInFull) {
  SessionOptions options;
  options.as_job = true;
  PtySession session(options);
  ASSERT_TRUE(start_menu(session)) << session.dump();
  GetParam().ask(session);
  ASSERT_TRUE(session.wait_for_stop()) << "the program did not stop";
  session.pump(0ms);
  EXPECT_TRUE(modes_as_before(session));
  EXPECT_TRUE(session.cursor_visible());

  // Whatever ran meanwhile drew over the window; the program must paint all of it again.
  session.scribble_over_screen();
  session.resume_job();
  ASSERT_TRUE(session.wait_until([&] { return start_screen_shown(session); }))
      << start_screen_mismatches(session) << session.dump();
  EXPECT_FALSE(modes_as_before(session)) << "the program runs in raw mode again";

  session.send("q");
  EXPECT_EQ(session.wait_for_exit(), ExitStatus::exited_with(0));
  EXPECT_TRUE(modes_as_before(session));
}

// Without job control (the program as session leader, as under `ssh -t host vexamenu` or
// `exec vexamenu`) nothing could ever continue a stopped program: a stop request does nothing.
TEST_P(Suspend, WithoutJobControlDoesNothing) {
  PtySession session;
  ASSERT_TRUE(start_menu(session)) << session.dump();
  GetParam().ask(session);
  ASSERT_FALSE(session.wait_for_stop(300ms)) << "the program stopped where nobody can resume it";
  session.send("q");
  EXPECT_EQ(session.wait_for_exit(), ExitStatus::exited_with(0)) << session.dump();
  EXPECT_TRUE(modes_as_before(session));
}

INSTANTIATE_TEST_SUITE_P(ByKeyOrSignal, Suspend, ::testing::ValuesIn(stop_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Window, TooSmallShowsAMessageAndGrownBackRedrawsTheMenu) {
  PtySession session;
  ASSERT_TRUE(start_menu(session)) << session.dump();

  session.resize(20, 60);
  const auto menu_gone_message_shown = [&] {
    bool any_text = false;
    for (int row = 1; row <= session.rows(); ++row) {
      const std::string line = session.row_text(row);
      if (line.find_first_not_of(' ') != std::string::npos) any_text = true;
      if (line.find("Q - ") != std::string::npos || line.find("----------") != std::string::npos) {
        return false;
      }
    }
    return any_text;
  };
  ASSERT_TRUE(session.wait_until(menu_gone_message_shown)) << session.dump();
  EXPECT_FALSE(session.ended());

  session.resize(25, 80);
  ASSERT_TRUE(session.wait_until([&] { return start_screen_shown(session); }))
      << start_screen_mismatches(session) << session.dump();

  session.send("q");
  EXPECT_EQ(session.wait_for_exit(), ExitStatus::exited_with(0));
}

// The size notice is up: no row shows the menu's bars or dashes, and something is written.
bool notice_shown(const PtySession& session) {
  bool any_text = false;
  for (int row = 1; row <= session.rows(); ++row) {
    const std::string line = session.row_text(row);
    if (line.find_first_not_of(' ') != std::string::npos) any_text = true;
    if (line.find("Q - ") != std::string::npos || line.find("----------") != std::string::npos) {
      return false;
    }
  }
  return any_text;
}

// Keys typed at a window too small for the menu act on nothing, then or once it is large
// enough again: C and a key start no check, D and a drive neither, F stores no setting and Q
// does not leave. Q typed once the menu shows again leaves, so nothing typed before it waited.
TEST(Window, KeysTypedWhileItIsTooSmallAreDropped) {
  for (const char* keys : {"c ", "d/tmp\r", "f/x\r", "q"}) {
    SCOPED_TRACE(keys);
    PtySession session;
    ASSERT_TRUE(start_menu(session)) << session.dump();
    session.resize(20, 80);
    ASSERT_TRUE(session.wait_until([&] { return notice_shown(session); })) << session.dump();
    session.send(keys);
    session.resize(25, 80);
    ASSERT_TRUE(session.wait_until([&] { return start_screen_shown(session); }))
        << start_screen_mismatches(session) << session.dump();
    session.send("q");
    EXPECT_EQ(session.wait_for_exit(), ExitStatus::exited_with(0)) << session.dump();
    EXPECT_TRUE(session.scan_log().empty());
    EXPECT_FALSE(std::filesystem::exists(session.settings_path()));
  }
}

// Ctrl+C at the notice is the break as ever: the next key ends the program.
TEST(Window, BreakWhileItIsTooSmallEndsAtTheNextKey) {
  PtySession session;
  ASSERT_TRUE(start_menu(session)) << session.dump();
  session.resize(20, 80);
  ASSERT_TRUE(session.wait_until([&] { return notice_shown(session); })) << session.dump();
  session.send("\x03");
  session.send("x");
  EXPECT_EQ(session.wait_for_exit(), ExitStatus::exited_with(0)) << session.dump();
  EXPECT_TRUE(session.scan_log().empty());
}

std::uint32_t little_endian_32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    value = (value << 8) | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
  }
  return value;
}

TEST(Sound, ExitSequenceIntoAWavFileLeavesItsSweep) {
  PtySession session;
  const auto wav = session.root_dir() / "sound.wav";
  session.change_environment("VEXAMENU_SOUND", "wav:" + wav.string());
  ASSERT_TRUE(start_menu(session)) << session.dump();
  // The menu is drawn while the opening sweep still sounds; let it end, so that the file's last
  // sound is the exit's sweep alone. Its end is seen in the file: the speaker fixes the header
  // up when the sound stops, and the sweep is some 0.4 s of samples (38,400 bytes).
  const auto header_data_size = [&] {
    const std::string head = read_file(wav).substr(0, 44);
    return head.size() == 44 ? little_endian_32(head, 40) : 0u;
  };
  ASSERT_TRUE(session.wait_until([&] { return header_data_size() >= 30000u; }))
      << "the opening sweep did not end; header's data size " << header_data_size();
  // And some silence after it, so that the two sweeps are told apart below (a gap of at least
  // 10 ms): a lower bound, which a busy machine can only lengthen.
  session.pump_for(100ms);
  session.send("q");
  ASSERT_EQ(session.wait_for_exit(), ExitStatus::exited_with(0));

  const std::string bytes = read_file(wav);
  ASSERT_GE(bytes.size(), 44u) << "no WAV file";
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(bytes.substr(8, 4), "WAVE");
  const auto data = bytes.find("data");
  ASSERT_NE(data, std::string::npos);
  const std::uint32_t data_size = little_endian_32(bytes, data + 4);
  // Both sweeps sound for about 0.4 s each: far more than 0.5 s of 16-bit mono at 48 kHz.
  EXPECT_GE(data_size, 48000u);
  EXPECT_EQ(data_size, bytes.size() - data - 8) << "the header's data size was not fixed up";
  std::size_t non_zero = 0;
  for (std::size_t i = data + 8; i + 1 < bytes.size(); i += 2) {
    if (bytes[i] != 0 || bytes[i + 1] != 0) ++non_zero;
  }
  EXPECT_GE(non_zero, 24000u) << "the file holds silence";

  // The file ends with the falling sweep: its last stretch of sound is 78 tones of 3 fast ticks
  // (401.6 ms) whose pitch falls from 284 Hz to 207 Hz. The pitch is read from the time between
  // the square wave's edges, found with a hysteresis so that ripple is no edge.
  std::vector<int> samples;
  for (std::size_t i = data + 8; i + 1 < bytes.size(); i += 2) {
    samples.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                                (static_cast<std::uint8_t>(bytes[i + 1]) << 8)));
  }
  constexpr int quiet = 100;
  constexpr std::size_t silence_samples = 480;  // 10 ms
  std::size_t end = samples.size();
  while (end > 0 && std::abs(samples[end - 1]) <= quiet) --end;
  std::size_t begin = end;
  for (std::size_t run = 0; begin > 0 && run < silence_samples; --begin) {
    run = std::abs(samples[begin - 1]) <= quiet ? run + 1 : 0;
  }
  begin += silence_samples;
  ASSERT_LT(begin, end);
  const double sweep_ms = static_cast<double>(end - begin) / 48.0;
  EXPECT_NEAR(sweep_ms, 401.6, 8.0) << "length of the last sweep";

  int peak = 0;
  for (std::size_t i = begin; i < end; ++i) peak = std::max(peak, std::abs(samples[i]));
  const int threshold = peak / 3;
  std::vector<double> half_periods;
  int side = 0;
  std::size_t last_edge = 0;
  for (std::size_t i = begin; i < end; ++i) {
    const int now = samples[i] > threshold ? 1 : samples[i] < -threshold ? -1 : side;
    if (now != side && side != 0) {
      if (last_edge != 0) half_periods.push_back(static_cast<double>(i - last_edge));
      last_edge = i;
    }
    side = now;
  }
  ASSERT_GE(half_periods.size(), 100u);
  // The 2 ms ramps at either end move the first and last edges across the threshold: those are
  // left out.
  constexpr std::size_t ramp_edges = 4;
  const auto pitch_hz = [&](std::size_t from) {
    const double sum = half_periods[from] + half_periods[from + 1];
    return 48000.0 / sum;
  };
  EXPECT_NEAR(pitch_hz(ramp_edges), 284.0, 3.0) << "first pitch of the falling sweep";
  EXPECT_NEAR(pitch_hz(half_periods.size() - ramp_edges - 2), 207.0, 4.0)
      << "last pitch of the falling sweep";
  for (std::size_t i = ramp_edges + 1; i + ramp_edges < half_periods.size(); ++i) {
    EXPECT_GE(half_periods[i], half_periods[i - 1] - 2.0) << "the pitch rose at edge " << i;
  }
}

// A VEXAMENU_SOUND value the program does not understand is a mistake to point out before
// anything is drawn: a short message and the usage on stderr, exit status 2, the terminal as it
// was.
TEST(Sound, ASettingThatIsNotUnderstoodIsAUsageErrorBeforeTheTerminalIsTouched) {
  for (const char* value : {"foo", "wav:", "alsa:", "OFF"}) {
    SessionOptions options;
    options.capture_stderr = true;
    options.environment_changes.emplace_back("VEXAMENU_SOUND", value);
    PtySession session(options);
    session.start();
    ASSERT_EQ(session.wait_for_exit(), ExitStatus::exited_with(2)) << value;
    const std::string& error = session.captured_stderr();
    EXPECT_EQ(
        error.rfind(std::string("vexamenu: VEXAMENU_SOUND=") + value + " is not understood\n", 0),
        0u)
        << error;
    EXPECT_NE(error.find("Usage: vexamenu"), std::string::npos) << error;
    EXPECT_TRUE(modes_as_before(session)) << value;
    for (int row = 1; row <= session.rows(); ++row) {
      ASSERT_EQ(session.row_text(row),
                std::string(static_cast<std::size_t>(session.columns()), ' '))
          << value << ": row " << row << " was written";
    }
    EXPECT_EQ(session.cursor_row(), 1) << value;
    EXPECT_EQ(session.cursor_column(), 1) << value;
  }
}

// A device or file that does not open leaves the tones silent and the program running; one line
// says so once the terminal is given back (the device is tried only after the first frame, so
// nothing can be said before). Silence by choice, or no device for auto, says nothing.
TEST(Sound, ADeviceThatDoesNotOpenIsOneWarningAfterTheTerminalIsGivenBack) {
  struct Case {
    std::string value;
    bool warns;
  };
  const Case cases[] = {
      {"wav:/nonexistent/x.wav", true},
      {"alsa:hw:9", true},
      {"off", false},
      {"auto", false},
  };
  for (const Case& c : cases) {
    SessionOptions options;
    options.capture_stderr = true;
    options.environment_changes.emplace_back("VEXAMENU_SOUND", c.value);
    PtySession session(options);
    ASSERT_TRUE(start_menu(session)) << c.value << "\n" << session.dump();
    // The opening sweep has been played into the speaker by now.
    session.pump_for(500ms);
    EXPECT_EQ(session.captured_stderr(), "") << c.value << ": a warning while the menu runs";
    session.send("q");
    ASSERT_EQ(session.wait_for_exit(), ExitStatus::exited_with(0)) << c.value;
    EXPECT_TRUE(modes_as_before(session)) << c.value;
    const std::string expected = c.warns ? "vexamenu: VEXAMENU_SOUND=" + c.value +
                                               " could not be opened; the tones were silent\n"
                                         : std::string();
    EXPECT_EQ(session.captured_stderr(), expected) << c.value;
  }
}

TEST(Idle, TitleDisplayBeginsWhenLeftAloneAndItsKeyOnlyRestarts) {
  PtySession session;
  ASSERT_TRUE(start_menu(session)) << session.dump();
  // The first placement after a restart: row 4, column 69, which moves to row 5, column 1.
  const auto first_title_shown = [&] {
    const CellLook look = session.look(5, 1);
    return session.text(5, 1, 15) == "Vexatron Shell " && look.background == 0 &&
           look.foreground >= 1 && look.foreground <= 10;
  };
  ASSERT_TRUE(session.wait_until(first_title_shown, 120s)) << session.dump();
  for (int row : {1, 4, 6, 20, 25}) {
    EXPECT_EQ(session.row_text(row), std::string(80, ' ')) << "row " << row;
    EXPECT_EQ("", session.cells_unlike(row, 1, 80, CellLook{15, 0, false}));
  }

  // The key that ends the idle display is consumed: "q" restarts, it does not quit.
  session.send("q");
  ASSERT_TRUE(session.wait_until([&] { return start_screen_shown(session); }))
      << start_screen_mismatches(session) << session.dump();
  session.pump_for(1500ms);
  EXPECT_FALSE(session.ended());
  EXPECT_TRUE(start_screen_shown(session)) << session.dump();

  session.send("q");
  EXPECT_EQ(session.wait_for_exit(), ExitStatus::exited_with(0));
}

}  // namespace
}  // namespace vexa::e2e
