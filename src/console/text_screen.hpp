// TextScreen: the 80x25 colour text screen model. It owns the cells, the current attribute, the
// border colour, the cursor and `wrap_pending`, applies the fit test, the control bytes and the
// scroll window of rows 1..24 (row 25 never scrolls), and hands every change to a Display before
// the operation returns. It knows nothing of terminals.
#pragma once

#include <optional>
#include <string_view>

#include "console/display.hpp"

namespace vexa {

// Receives the bell byte's tone (divisor 1492 for 144 fast ticks); the tone generator implements
// it.
class BellSink {
 public:
  virtual ~BellSink() = default;
  virtual void ring_bell() = 0;
};

// Lets the keyboard act on a pending break at the start of every write_text; the keyboard
// implements it. Acting on a break never returns (it ends the program).
class BreakCheck {
 public:
  virtual ~BreakCheck() = default;
  virtual void act_on_pending_break() = 0;
};

class TextScreen {
 public:
  TextScreen(Display& display, BellSink& bell);

  // The keyboard is built after the screen (it echoes through it), so it is attached afterwards.
  void set_break_check(BreakCheck* check) { break_check_ = check; }

  // Error 5 for a foreground outside 0..31 or a background or border outside 0..15; what was
  // applied before the bad argument stays in effect.
  void set_colour(std::optional<int> foreground, std::optional<int> background = std::nullopt,
                  std::optional<int> border = std::nullopt);
  void clear_screen();
  // clear_screen just before the screen is another program's (the scanner, the user's shell at
  // the end): the same cells, and the display is told, so that it can show the blank screen in
  // the terminal's own colours.
  void clear_screen_for_handover();
  // Error 5 (cursor unchanged) for a row outside 1..25 or a column outside 1..80.
  void move_cursor(int row, int column);
  void write_text(std::string_view text);
  void end_line();
  void write_chars(std::string_view text);
  void show_cursor(bool visible);

  // Sets the current attribute directly (the error report uses light grey on black).
  void set_attribute(CellAttribute attribute) { attribute_ = attribute; }

  // Shows the whole screen again, for a display that lost what it showed.
  void redisplay();

  const ScreenGrid& grid() const { return grid_; }
  CellAttribute attribute() const { return attribute_; }
  int border() const { return border_; }
  int cursor_row() const { return cursor_.row; }
  int cursor_column() const { return cursor_.column; }
  bool cursor_visible() const { return cursor_.visible; }
  bool wrap_pending() const { return wrap_pending_; }

 private:
  // The bytes of write_chars, with no show of their own; write_text and end_line build on it.
  void put_chars(std::string_view text);
  // Stores one byte at the cursor and advances; `more_follow` says whether the same text goes on,
  // which decides between scrolling now and owing the scroll.
  void put_byte(unsigned char byte, bool more_follow);
  void new_line();
  void scroll();
  void blank_all();
  // Hands the screen to the display with what changed since the last show, and forgets that.
  void present();

  Display& display_;
  BellSink& bell_;
  BreakCheck* break_check_ = nullptr;
  ScreenGrid grid_{};
  CellAttribute attribute_{};
  int border_ = 0;
  bool border_given_ = false;  // the border is left alone until the shell sets one
  CursorState cursor_{};
  bool wrap_pending_ = false;
  Damage damage_{};
};

}  // namespace vexa
