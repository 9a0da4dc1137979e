// The real program's life on its terminal: ending by a signal, suspending and resuming, a window
// that becomes too small and large again, the exit sequence's sound written to a WAV file, and
// the idle display that begins when the menu is left alone.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <cstring>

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

TEST(Suspend, GivesTheTerminalBackAndResumingRedrawsInFull) {
  PtySession session;
  ASSERT_TRUE(start_menu(session)) << session.dump();
  session.send_signal(SIGTSTP);
  ASSERT_TRUE(session.wait_for_stop()) << "the program did not stop";
  session.pump(0ms);
  EXPECT_TRUE(modes_as_before(session));
  EXPECT_TRUE(session.cursor_visible());

  // Whatever ran meanwhile drew over the window; the program must paint all of it again.
  session.scribble_over_screen();
  session.send_signal(SIGCONT);
  ASSERT_TRUE(session.wait_until([&] { return start_screen_shown(session); }))
      << start_screen_mismatches(session) << session.dump();
  EXPECT_FALSE(modes_as_before(session)) << "the program runs in raw mode again";

  session.send("q");
  EXPECT_EQ(session.wait_for_exit(), ExitStatus::exited_with(0));
  EXPECT_TRUE(modes_as_before(session));
}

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
