// TerminalDisplay: shows the 80x25 text screen on a terminal. It remembers what the terminal
// shows (a copy of the cells it has sent, the terminal cursor's position when known, the colours
// and blink last selected, whether the cursor shows) and sends only the differences inside each
// update's damage, built in one buffer and written with one write; an update that changes nothing
// on the terminal writes nothing. Code page 866 glyphs are encoded in the terminal's character
// set. Its sequences come from the terminal's capability table (a missing one is replaced by plain
// blanks or an absolute move), its colours from the chosen colour depth. The grid sits at the
// top-left; a wider or taller terminal's other cells are never touched. On a terminal smaller than
// 80x24 it shows a short notice instead, in Russian and wrapped at word boundaries within the
// window, and keeps the grid, to show it in full once the window is large enough again.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/output.hpp"
#include "console/display.hpp"
#include "terminal/terminal_capabilities.hpp"
#include "terminal/terminal_charset.hpp"

namespace vexa {

// Told where the text screen's cursor is after every update, so that a path that cannot ask the
// display (a fatal signal) can still leave the terminal's cursor there.
class CursorWatch {
 public:
  virtual ~CursorWatch() = default;
  virtual void cursor_moved(const CursorState& cursor) = 0;
};

struct TerminalDisplayOptions {
  // The terminal's character set (by default UTF-8).
  TerminalCharset charset{};
  ColourDepth depth = ColourDepth::sixteen;
  TerminalCapabilities capabilities = xterm_capabilities();
};

class TerminalDisplay : public Display {
 public:
  static constexpr int min_rows = 24;

  explicit TerminalDisplay(Output& output, const TerminalDisplayOptions& options = {});

  void show(const ScreenGrid& grid, const Damage& damage, const CursorState& cursor) override;
  // The blank screen goes out in the terminal's default colours; what it shows is remembered as
  // the grid's cells, so later updates send only what differs from them.
  void show_cleared_for_handover(const ScreenGrid& grid, const CursorState& cursor) override;

  // The terminal's size in cells; any change makes the next paint a full one. Rows and columns
  // are what the terminal reports, 0 included.
  void set_size(int rows, int columns);
  // Something drew over the terminal: forget what it shows.
  void invalidate();
  // Paints the whole last grid (or the size notice) now.
  void repaint();

  // Whether the window is too small for the grid, so that the size notice stands in its place.
  bool shows_notice() const { return too_small(); }

  // The cursor as last shown.
  CursorState cursor() const { return cursor_; }
  void set_cursor_watch(CursorWatch* watch) { watch_ = watch; }

  // The terminal's character set, as given; typed keys arrive in it too.
  const TerminalCharset& charset() const { return charset_; }

  // The bytes that show code page 866 byte `b` on this terminal.
  std::string_view glyph(std::uint8_t b) const {
    return {glyphs_[b].bytes.data(), glyphs_[b].length};
  }

 private:
  struct Glyph {
    std::array<char, 4> bytes{};
    std::uint8_t length = 0;
  };
  // What the terminal is asked to show for an attribute: the PC colours (-1 in monochrome) and
  // the highlights.
  struct Look {
    int foreground = -1;
    int background = -1;
    bool blink = false;
    bool bold = false;
    bool reverse = false;
    friend bool operator==(const Look&, const Look&) = default;
  };

  bool too_small() const { return columns_ < screen_columns || rows_ < min_rows; }
  int rows_shown() const { return rows_ >= screen_rows ? screen_rows : min_rows; }

  bool cursor_wanted() const;

  void build_glyphs(const TerminalCharset& charset);
  void build_colours();
  Look look_of(CellAttribute attribute) const;
  bool can_erase(const Look& look, int count) const;
  bool scrolls_the_terminal(int row, int column) const;
  void copy_in(const ScreenGrid& grid, int first, int last, const CursorState& cursor);
  void paint_all();
  void paint(int first, int last, bool full);
  void paint_row(int row, int first_column, int last_column, bool full);
  void rewrite_short_gap(int row, int column);
  void put_cell(int row, int column, const Cell& cell);
  void paint_notice();
  void hide_cursor_unless_wanted();
  void place_cursor();
  void move_to(int row, int column);
  int move_cost(int row, int column) const;
  void select(CellAttribute attribute);
  void append_sgr(std::string_view sequence);
  void append_glyph(std::uint8_t character);
  void flush();

  Output& output_;
  TerminalCharset charset_;
  ColourDepth depth_ = ColourDepth::sixteen;
  TerminalCapabilities caps_;
  std::array<Glyph, 256> glyphs_{};
  // The sequence that selects each foreground and background colour; empty in monochrome.
  std::array<std::string, 16> foreground_sequence_{};
  std::array<std::string, 8> background_sequence_{};

  int rows_ = screen_rows;
  int columns_ = screen_columns;

  ScreenGrid grid_{};     // the last grid given
  CursorState cursor_{};  // the last cursor given
  ScreenGrid shown_{};    // what the terminal shows, while the picture is known and not the notice
  // Whether the terminal still shows what was last sent (nothing drew over it since).
  bool picture_known_ = false;
  // Whether the size notice may be on the terminal, to be cleared before the grid comes back.
  bool notice_on_terminal_ = false;

  // The terminal's own state, as far as we know it.
  bool position_known_ = false;
  int terminal_row_ = 1;
  int terminal_column_ = 1;
  bool attribute_known_ = false;
  Look terminal_look_{};
  bool cursor_visibility_known_ = false;
  bool terminal_cursor_visible_ = false;

  CursorWatch* watch_ = nullptr;
  std::string buffer_;
  // Where the last SGR sequence in buffer_ ends while nothing followed it, so that the next one
  // joins it; 0 when there is none.
  std::size_t open_sgr_end_ = 0;
};

}  // namespace vexa
