// vexamenu-screenshot: pictures of the menu's screens for the documentation, taken from the real
// program rather than drawn by hand, so that they cannot drift from what it shows.
//
//   vexamenu-screenshot OUTPUT.svg [KEYS...]
//
// Runs the menu in a pseudo-terminal of 80x25 cells in a fresh temporary directory (sound off,
// /bin/sh as the command interpreter, a UTF-8 locale), waits until the start-up screen is drawn
// and settled, types each KEYS argument in turn (with the escapes of `key_bytes`) and lets the
// screen settle after each, then writes the screen as an SVG picture. Exit code 0 on success, 1
// when the program did not show what was waited for, 2 for a wrong command line.
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/program_texts.hpp"
#include "support/pty_session.hpp"
#include "svg_screen.hpp"

namespace {

using namespace std::chrono_literals;
using vexa::e2e::PtySession;
using vexa::screenshot::ScreenImage;

constexpr int screen_rows = 25;
constexpr int screen_columns = 80;
// Where the last bar of the start-up screen, the Q line, stands: the menu is complete once it is.
constexpr int last_bar_row = 20;
constexpr int last_bar_column = 24;
// With no change for this long, the program is waiting for input.
constexpr std::chrono::milliseconds quiet_ms = 300ms;
// How long a key gets to change the screen at all; a key that changes nothing costs this wait.
constexpr std::chrono::milliseconds reaction_timeout_ms = 3s;
// A screen that keeps changing for this long has not settled (an animation that never stops).
constexpr std::chrono::milliseconds settle_timeout_ms = 20s;

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Everything about the screen that the picture shows, as the session reads it back.
ScreenImage capture(const PtySession& session) {
  ScreenImage image(session.rows(), session.columns());
  for (int row = 1; row <= session.rows(); ++row) {
    const std::string text = session.row_text(row);
    for (int column = 1; column <= session.columns(); ++column) {
      const vexa::e2e::CellLook look = session.look(row, column);
      if (look.foreground < 0 || look.background < 0) {
        // A colour outside the PC palette cannot be shown truly, so no picture is better.
        throw Failure("row " + std::to_string(row) + " column " + std::to_string(column) +
                      " has a colour outside the PC palette");
      }
      vexa::screenshot::Cell& cell = image.at(row, column);
      cell.byte = static_cast<std::uint8_t>(text[static_cast<std::size_t>(column - 1)]);
      cell.foreground = look.foreground;
      cell.background = look.background;
      cell.blink = look.blink;
    }
  }
  const int cursor_row = session.cursor_row();
  const int cursor_column = session.cursor_column();
  if (session.cursor_visible() && cursor_row >= 1 && cursor_row <= session.rows() &&
      cursor_column >= 1 && cursor_column <= session.columns()) {
    image.cursor = vexa::screenshot::CursorPosition{cursor_row, cursor_column};
  }
  return image;
}

// The session tells us nothing about when bytes arrive, only what the screen shows, so
// "settled" means: the rendered picture stayed the same for `quiet_ms`.
void wait_until_settled(PtySession& session) {
  const auto deadline = std::chrono::steady_clock::now() + settle_timeout_ms;
  std::string before = render_svg(capture(session));
  while (!session.ended()) {
    session.pump_for(quiet_ms);
    std::string now = render_svg(capture(session));
    if (now == before) return;
    if (std::chrono::steady_clock::now() >= deadline) throw Failure("the screen never settled");
    before = std::move(now);
  }
}

void wait_for_change(PtySession& session) {
  const std::string before = render_svg(capture(session));
  session.wait_until([&] { return render_svg(capture(session)) != before; }, reaction_timeout_ms);
}

void take_picture(const std::filesystem::path& output, const std::vector<std::string>& keys) {
  vexa::e2e::SessionOptions options;
  options.rows = screen_rows;
  options.columns = screen_columns;
  options.environment_changes = {
      {"VEXAMENU_SOUND", "off"},
      {"COMSPEC", "/bin/sh"},
      {"LANG", "C.UTF-8"},
  };
  PtySession session(std::move(options));
  session.start();

  const bool menu_drawn = session.wait_until([&] {
    return session.text(last_bar_row, last_bar_column,
                        static_cast<int>(vexa::e2e::menu_line_q.size())) == vexa::e2e::menu_line_q;
  });
  if (!menu_drawn) throw Failure("the start-up screen did not appear:" + session.dump());
  wait_until_settled(session);

  for (const std::string& key : keys) {
    session.send(key);
    wait_for_change(session);
    wait_until_settled(session);
  }

  const std::filesystem::path temporary = output.string() + ".part";
  vexa::e2e::write_file(temporary, render_svg(capture(session)));
  // Renamed into place, so a failed run never leaves half a picture where the old one was.
  std::filesystem::rename(temporary, output);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  if (arguments.empty() || arguments[0].empty() || arguments[0][0] == '-') {
    std::fprintf(stderr,
                 "usage: vexamenu-screenshot OUTPUT.svg [KEYS...]\n"
                 "  KEYS are typed one argument at a time; escapes: \\r \\n \\t \\e \\\\ \\xHH\n");
    return 2;
  }
  std::vector<std::string> keys;
  try {
    for (std::size_t i = 1; i < arguments.size(); ++i) {
      keys.push_back(vexa::screenshot::key_bytes(arguments[i]));
    }
  } catch (const std::invalid_argument& error) {
    std::fprintf(stderr, "vexamenu-screenshot: %s\n", error.what());
    return 2;
  }
  try {
    take_picture(std::filesystem::path(arguments[0]), keys);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "vexamenu-screenshot: %s\n", error.what());
    return 1;
  }
  return 0;
}
