// Renders a captured text screen (code page 866 bytes and PC colour numbers per cell) as an SVG
// picture, and turns the key arguments of the screenshot tool into the bytes to type.
//
// The picture is a pure function of the cells: no timestamps, elements in row and column order,
// so the same screen always gives the same bytes and a committed picture can be compared with a
// fresh one. Every glyph gets its own x position, so blanks and columns stay exact whatever the
// viewer's monospace font measures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::screenshot {

inline constexpr int cell_width_px = 9;
inline constexpr int cell_height_px = 18;
inline constexpr int font_size_px = 15;
// From the top of a cell to the baseline of its glyph.
inline constexpr int baseline_offset_px = 14;
// The PC cursor is an underline in the cell's foreground colour.
inline constexpr int cursor_top_px = 15;
inline constexpr int cursor_height_px = 2;

struct Cell {
  std::uint8_t byte = ' ';
  int foreground = 7;  // PC colour number 0..15
  int background = 0;  // PC colour number 0..15
  bool blink = false;
};

struct CursorPosition {
  int row = 1;  // 1-based, like the screen's own coordinates
  int column = 1;
};

class ScreenImage {
 public:
  ScreenImage(int rows, int columns);

  int rows() const { return rows_; }
  int columns() const { return columns_; }
  // 1-based; a position outside the screen is a programming error (std::out_of_range).
  Cell& at(int row, int column);
  const Cell& at(int row, int column) const;

  // Where a visible cursor stands; nullopt when the cursor is hidden.
  std::optional<CursorPosition> cursor;

 private:
  int rows_ = 0;
  int columns_ = 0;
  std::vector<Cell> cells_;
};

// A stretch of one row drawn with one rectangle: equal background throughout.
struct BackgroundRun {
  int first_column = 1;
  int length = 0;
  int background = 0;
  friend bool operator==(const BackgroundRun&, const BackgroundRun&) = default;
};

// A stretch of one row drawn as one text element: every glyph in it has the same foreground and
// blink. Blanks inside it are part of the run whatever their foreground, since a blank shows only
// its background; a run never begins or ends with a blank.
struct TextRun {
  int first_column = 1;
  std::string bytes;  // code page 866
  int foreground = 7;
  bool blink = false;
  friend bool operator==(const TextRun&, const TextRun&) = default;
};

std::vector<BackgroundRun> background_runs(const ScreenImage& image, int row);
std::vector<TextRun> text_runs(const ScreenImage& image, int row);

// The glyph of a code page 866 byte as UTF-8, escaped for XML character data.
std::string xml_glyph(std::uint8_t byte);

// "#RRGGBB" of a PC colour number; std::invalid_argument outside 0..15.
std::string pc_colour_hex(int colour);

// The whole picture. Throws std::invalid_argument for a cell colour outside 0..15.
std::string render_svg(const ScreenImage& image);

// A key argument as the bytes to send: the text itself, with the escapes \r, \n, \t, \e (Esc),
// \\ (one backslash) and \xHH (two hex digits). Throws std::invalid_argument for any other.
std::string key_bytes(std::string_view argument);

}  // namespace vexa::screenshot
