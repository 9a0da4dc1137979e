// TerminalCapabilities: what the terminal can do, as data the renderer asks: the sequences it has
// (already expanded for every count and position the 80x25 grid needs), a few flags, and the
// number of colours. Built once at start by the terminfo loader, or by hand (the xterm table for
// a terminal the database does not know, or a test's own table). The drawing code never looks at
// the terminal's name. Also here: the choice of colour depth and the PC colours' nearest entries
// of the 256-colour palette, both pure functions.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "console/display.hpp"

namespace vexa {

struct TerminalCapabilities {
  // Counts of the parameterised moves and erases run from 1 to this (index 0 is unused).
  static constexpr int max_count = screen_columns;

  // Whether the cursor can be put at any row and column; a terminal that cannot is no use.
  bool can_address = true;
  // bce: an erase fills with the current background colour (not the terminal's default).
  bool back_colour_erase = true;
  // am without xenl: a glyph in the very last column wraps at once, so one in the last cell of the
  // last row scrolls the whole terminal.
  bool wraps_at_once = false;
  // How many colours setaf/setab select (colors#); 0 without colours.
  int colours = 8;

  // Sequences; an empty one is one the terminal lacks.
  std::string reset_attributes = "\x1b[0m";  // sgr0: default colours, nothing highlighted
  std::string blink = "\x1b[5m";
  std::string bold = "\x1b[1m";
  std::string reverse = "\x1b[7m";
  std::string hide_cursor = "\x1b[?25l";
  std::string show_cursor = "\x1b[?25h";
  std::string clear_all = "\x1b[H\x1b[2J";  // the whole terminal blank, cursor at the top left
  // Undoes a scroll region and origin mode a child may have left, for the whole terminal.
  std::string reset_scroll_region = "\x1b[r\x1b[?6l";
  std::string carriage_return = "\r";
  std::string cursor_down = "\n";  // cud1: one row down, same column, never scrolling here
  std::string cursor_up = "\x1b[A";
  std::string cursor_left = "\b";
  std::string cursor_right = "\x1b[C";

  // By count 1..max_count.
  std::array<std::string, max_count + 1> erase_characters{};  // ech: blanks, cursor stays
  std::array<std::string, max_count + 1> rows_down{};         // cud
  std::array<std::string, max_count + 1> rows_up{};           // cuu
  std::array<std::string, max_count + 1> columns_left{};      // cub
  std::array<std::string, max_count + 1> columns_right{};     // cuf
  // cup for every cell of the grid, ScreenGrid::index order.
  std::vector<std::string> cursor_address = std::vector<std::string>(screen_cells);
  // setaf and setab for colour numbers 0..255 below `colours`.
  std::array<std::string, 256> set_foreground{};
  std::array<std::string, 256> set_background{};

  const std::string& move(int row, int column) const {
    return cursor_address[static_cast<std::size_t>(ScreenGrid::index(row, column))];
  }
};

// The sequences xterm understands (ECMA-48 with DEC private modes), with setaf and setab for
// `colours` colours. With the default eight it is what the program sent before it read terminfo,
// and what a terminal that the terminfo database does not know gets: every current emulator takes
// it.
TerminalCapabilities xterm_capabilities(int colours = 8);

// How the PC's sixteen colours reach the terminal, best first.
enum class ColourDepth {
  truecolor,   // 24-bit SGR: the exact PC palette
  palette256,  // the nearest entries of the 256-colour cube and grey ramp
  sixteen,     // SGR 30-37, 90-97 and 40-47: the terminal's own theme colours
  monochrome,  // no colour: reverse video and bold, by monochrome_look
};

// The colors# of a direct-colour terminfo entry (xterm-direct and the like).
constexpr int direct_colours = 1 << 24;

// COLORTERM "truecolor" or "24bit", or a direct-colour entry, first; NO_COLOR (set to anything,
// even empty) and fewer than eight colours give monochrome. `colorterm` and `no_color` are the
// variables' values, nullptr when unset.
ColourDepth choose_colour_depth(int colours, const char* colorterm, const char* no_color);

// The index among 16..255 of xterm's 256-colour palette nearest to PC colour `pc` (0..15): the
// sixteen entries below 16 are the theme's own and may be anything.
int nearest_256_colour(int pc);
// The red, green and blue of xterm's 256-colour palette entry `index` (16..255), and of PC colour
// `pc`, as 0xRRGGBB.
int xterm_256_rgb(int index);
int pc_rgb(int pc);

// A cell's look without colour. Black and light grey are the screens' paper; a cell on any other
// background (the menu bars, the credit line, the notice, the prompts, the settings editor) is
// shown in reverse video, and in bold as well when its foreground is a bright colour (8..15).
// Blink stays blink.
struct MonochromeLook {
  bool reverse = false;
  bool bold = false;
  friend constexpr bool operator==(MonochromeLook, MonochromeLook) = default;
};
constexpr MonochromeLook monochrome_look(CellAttribute attribute) {
  const int background = attribute.background();
  const bool reverse = background != 0 && background != 7;
  return MonochromeLook{reverse, reverse && attribute.foreground() >= 8};
}

}  // namespace vexa
