// TerminalDisplay: the text screen on a terminal, sent as differences against a copy of what the
// terminal shows.
#include "console/terminal_display.hpp"

#include <iconv.h>

#include <algorithm>

#include "console/cp866.hpp"

namespace vexa {

namespace {

constexpr std::string_view hide_cursor_bytes = "\x1b[?25l";
constexpr std::string_view show_cursor_bytes = "\x1b[?25h";

// The PC text palette as 24-bit colours; brown is the one colour that is not a plain mix of
// 00/AA/55/FF components.
constexpr std::array<std::string_view, 16> pc_rgb{
    "0;0;0",     "0;0;170",     "0;170;0",    "0;170;170",   "170;0;0",   "170;0;170",
    "170;85;0",  "170;170;170", "85;85;85",   "85;85;255",   "85;255;85", "85;255;255",
    "255;85;85", "255;85;255",  "255;255;85", "255;255;255",
};

// PC colour numbers run blue-green-red in their bits, ANSI ones red-green-blue.
constexpr std::array<int, 8> ansi_of_pc{0, 4, 2, 6, 1, 5, 3, 7};

constexpr int digits(int n) {
  return n >= 100 ? 3 : n >= 10 ? 2 : 1;
}

// The cost in bytes of "ESC [ n <final>", where n is left out when it is 1.
constexpr int csi_cost(int n) {
  return n == 1 ? 3 : 3 + digits(n);
}

bool is_blank(const Cell& cell) {
  return cell.character == ' ' || cell.character == 0;
}

}  // namespace

TerminalDisplay::TerminalDisplay(Output& output, const TerminalDisplayOptions& options)
    : output_(output), charset_(options.charset), truecolor_(options.truecolor) {
  build_glyphs(options.charset);
  for (int i = 0; i < 16; ++i) {
    std::string& fg = foreground_sgr_[static_cast<std::size_t>(i)];
    if (truecolor_) {
      fg = "38;2;";
      fg += pc_rgb[static_cast<std::size_t>(i)];
    } else {
      fg = std::to_string((i < 8 ? 30 : 90) + ansi_of_pc[static_cast<std::size_t>(i & 7)]);
    }
  }
  for (int i = 0; i < 8; ++i) {
    std::string& bg = background_sgr_[static_cast<std::size_t>(i)];
    if (truecolor_) {
      bg = "48;2;";
      bg += pc_rgb[static_cast<std::size_t>(i)];
    } else {
      bg = std::to_string(40 + ansi_of_pc[static_cast<std::size_t>(i)]);
    }
  }
  // A full repaint of a busy screen is a few kilobytes; reserving it keeps show() free of
  // allocation from the first update on.
  buffer_.reserve(16384);
}

void TerminalDisplay::build_glyphs(std::string_view charset) {
  std::string utf8;
  if (charset_is_utf8(charset)) {
    for (int b = 0; b < 256; ++b) {
      utf8.clear();
      append_utf8(utf8, cp866_glyph(static_cast<std::uint8_t>(b)));
      Glyph& glyph = glyphs_[static_cast<std::size_t>(b)];
      std::copy(utf8.begin(), utf8.end(), glyph.bytes.begin());
      glyph.length = static_cast<std::uint8_t>(utf8.size());
    }
    return;
  }
  const std::string target(charset);
  iconv_t cd = ::iconv_open(target.c_str(), "UTF-8");
  for (int b = 0; b < 256; ++b) {
    Glyph& glyph = glyphs_[static_cast<std::size_t>(b)];
    glyph.bytes[0] = '?';
    glyph.length = 1;
    const char32_t code_point = cp866_glyph(static_cast<std::uint8_t>(b));
    if (code_point >= 0x20 && code_point < 0x7F) {
      glyph.bytes[0] = static_cast<char>(code_point);
      continue;
    }
    // A character set iconv does not know leaves everything outside ASCII as '?': guessing at
    // a multi-byte encoding could put two cells' worth of output into one.
    if (cd == reinterpret_cast<iconv_t>(-1)) continue;
    utf8.clear();
    append_utf8(utf8, code_point);
    char* in = utf8.data();
    std::size_t in_left = utf8.size();
    std::array<char, 8> converted{};
    char* out = converted.data();
    std::size_t out_left = converted.size();
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    const std::size_t result = ::iconv(cd, &in, &in_left, &out, &out_left);
    const std::size_t length = converted.size() - out_left;
    if (result == static_cast<std::size_t>(-1) || in_left != 0 || length == 0 ||
        length > glyph.bytes.size()) {
      continue;
    }
    // A glyph that came out as a control byte would move the cursor instead of showing.
    const auto first = static_cast<unsigned char>(converted[0]);
    if (length == 1 && (first < 0x20 || first == 0x7F)) continue;
    std::copy_n(converted.begin(), length, glyph.bytes.begin());
    glyph.length = static_cast<std::uint8_t>(length);
  }
  if (cd != reinterpret_cast<iconv_t>(-1)) ::iconv_close(cd);
}

void TerminalDisplay::show(const ScreenGrid& grid, const Damage& damage,
                           const CursorState& cursor) {
  const int first = std::max(damage.first, 0);
  const int last = std::min(damage.last, screen_cells - 1);
  if (first <= last) {
    std::copy(grid.cells.begin() + first, grid.cells.begin() + last + 1,
              grid_.cells.begin() + first);
  }
  if (cursor != cursor_) {
    cursor_ = cursor;
    if (watch_ != nullptr) watch_->cursor_moved(cursor_);
  }
  buffer_.clear();
  if (too_small()) {
    if (!picture_known_ || !notice_on_terminal_) paint_notice();
  } else if (!picture_known_ || notice_on_terminal_) {
    paint_all();
  } else {
    hide_cursor_unless_wanted();
    if (first <= last) paint(first, last, false);
    place_cursor();
  }
  flush();
}

void TerminalDisplay::set_size(int rows, int columns) {
  rows = std::max(rows, 0);
  columns = std::max(columns, 0);
  if (rows == rows_ && columns == columns_) return;
  rows_ = rows;
  columns_ = columns;
  // Terminals rewrap or crop their content on a resize; nothing of the old picture is certain.
  invalidate();
}

void TerminalDisplay::invalidate() {
  picture_known_ = false;
  position_known_ = false;
  attribute_known_ = false;
  cursor_visibility_known_ = false;
}

void TerminalDisplay::repaint() {
  invalidate();
  buffer_.clear();
  if (too_small()) {
    paint_notice();
  } else {
    paint_all();
  }
  flush();
}

void TerminalDisplay::paint_all() {
  if (!picture_known_) {
    // Whatever drew over the terminal (a child program) may have left a scroll region or origin
    // mode set, under which the line feeds and relative moves used here would go astray.
    buffer_ += "\x1b[r\x1b[?6l";
    position_known_ = false;
  }
  if (notice_on_terminal_) {
    // The terminal may have rewrapped the notice anywhere on it; it was ours to draw, so the
    // whole terminal is ours to clear.
    buffer_ += "\x1b[0m\x1b[2J";
    invalidate();
    notice_on_terminal_ = false;
  }
  hide_cursor_unless_wanted();
  paint(0, screen_cells - 1, true);
  place_cursor();
  picture_known_ = true;
}

void TerminalDisplay::paint(int first, int last, bool full) {
  const int first_row = first / screen_columns + 1;
  const int last_row = std::min(last / screen_columns + 1, rows_shown());
  for (int row = first_row; row <= last_row; ++row) {
    const int first_column = row == first_row ? first % screen_columns + 1 : 1;
    const int last_column =
        row == last / screen_columns + 1 ? last % screen_columns + 1 : screen_columns;
    paint_row(row, first_column, last_column, full);
  }
}

void TerminalDisplay::paint_row(int row, int first_column, int last_column, bool full) {
  const auto changed = [&](int column) {
    return full || grid_.at(row, column) != shown_.at(row, column);
  };
  int column = first_column;
  while (column <= last_column) {
    if (!changed(column)) {
      ++column;
      continue;
    }
    const Cell& cell = grid_.at(row, column);
    if (is_blank(cell)) {
      // A run of changed blanks in one attribute can be erased in one go: ECH fills with the
      // current background and stops at the given count, so columns past 80 stay untouched.
      int end = column;
      while (end < last_column && changed(end + 1) && is_blank(grid_.at(row, end + 1)) &&
             grid_.at(row, end + 1).attribute == cell.attribute) {
        ++end;
      }
      const int run = end - column + 1;
      const int erase_cost = 3 + digits(run);
      // Erasing leaves the cursor where it was, so a run inside the row also pays a move on.
      const int move_on_cost = end == screen_columns ? 0 : 4;
      if (run > erase_cost + move_on_cost) {
        move_to(row, column);
        select(cell.attribute);
        buffer_ += "\x1b[";
        append_number(run);
        buffer_ += 'X';
        std::copy(&grid_.at(row, column), &grid_.at(row, end) + 1, &shown_.at(row, column));
        column = end + 1;
        continue;
      }
    }
    rewrite_short_gap(row, column);
    put_cell(row, column, cell);
    ++column;
  }
}

// Between two changed cells of a row, rewriting the few unchanged cells in between can be
// shorter than a cursor move over them; they are rewritten only when no colour change is needed.
void TerminalDisplay::rewrite_short_gap(int row, int column) {
  if (!position_known_ || !attribute_known_ || terminal_row_ != row || terminal_column_ >= column) {
    return;
  }
  const int move_cost = csi_cost(column - terminal_column_);
  int cost = 0;
  for (int c = terminal_column_; c < column; ++c) {
    const Cell& cell = grid_.at(row, c);
    if (cell.attribute != terminal_attribute_) return;
    cost += glyphs_[cell.character].length;
    if (cost > move_cost) return;
  }
  for (int c = terminal_column_; c < column; ++c) append_glyph(grid_.at(row, c).character);
  terminal_column_ = column;
}

void TerminalDisplay::put_cell(int row, int column, const Cell& cell) {
  move_to(row, column);
  select(cell.attribute);
  append_glyph(cell.character);
  shown_.at(row, column) = cell;
  if (column == screen_columns) {
    // The terminal now either waits to wrap (80 columns) or stands past the grid; either way a
    // relative move from here would go wrong.
    position_known_ = false;
  } else {
    terminal_column_ = column + 1;
  }
}

void TerminalDisplay::append_glyph(std::uint8_t character) {
  const Glyph& glyph = glyphs_[character];
  buffer_.append(glyph.bytes.data(), glyph.length);
}

void TerminalDisplay::move_to(int row, int column) {
  if (position_known_ && row == terminal_row_ && column == terminal_column_) return;
  int absolute_cost = 3;  // ESC [ H
  if (row != 1 || column != 1) absolute_cost += digits(row);
  if (column != 1) absolute_cost += 1 + digits(column);

  // The relative alternatives: line feeds or CUU/CUD for the row (with output processing off a
  // line feed keeps the column, and the grid's rows never reach past the terminal's last row,
  // so it never scrolls), then carriage return, backspace or CUB/CUF for the column.
  enum class Vertical { none, line_feeds, down, up };
  enum class Horizontal { none, carriage_return, backspace, left, right, return_and_right };
  Vertical vertical = Vertical::none;
  Horizontal horizontal = Horizontal::none;
  int relative_cost = absolute_cost + 1;
  if (position_known_) {
    const int rows_down = row - terminal_row_;
    int vertical_cost = 0;
    if (rows_down > 0) {
      vertical = rows_down <= csi_cost(rows_down) ? Vertical::line_feeds : Vertical::down;
      vertical_cost = std::min(rows_down, csi_cost(rows_down));
    } else if (rows_down < 0) {
      vertical = Vertical::up;
      vertical_cost = csi_cost(-rows_down);
    }
    const int columns_right = column - terminal_column_;
    int horizontal_cost = 0;
    if (columns_right == 0) {
    } else if (column == 1) {
      horizontal = Horizontal::carriage_return;
      horizontal_cost = 1;
    } else if (columns_right == -1) {
      horizontal = Horizontal::backspace;
      horizontal_cost = 1;
    } else if (columns_right > 0) {
      horizontal = Horizontal::right;
      horizontal_cost = csi_cost(columns_right);
    } else if (1 + csi_cost(column - 1) < csi_cost(-columns_right)) {
      horizontal = Horizontal::return_and_right;
      horizontal_cost = 1 + csi_cost(column - 1);
    } else {
      horizontal = Horizontal::left;
      horizontal_cost = csi_cost(-columns_right);
    }
    relative_cost = vertical_cost + horizontal_cost;
  }

  const auto csi = [this](int n, char final_byte) {
    buffer_ += "\x1b[";
    if (n != 1) append_number(n);
    buffer_ += final_byte;
  };
  if (relative_cost < absolute_cost) {
    switch (vertical) {
      case Vertical::none:
        break;
      case Vertical::line_feeds:
        buffer_.append(static_cast<std::size_t>(row - terminal_row_), '\n');
        break;
      case Vertical::down:
        csi(row - terminal_row_, 'B');
        break;
      case Vertical::up:
        csi(terminal_row_ - row, 'A');
        break;
    }
    switch (horizontal) {
      case Horizontal::none:
        break;
      case Horizontal::carriage_return:
        buffer_ += '\r';
        break;
      case Horizontal::backspace:
        buffer_ += '\b';
        break;
      case Horizontal::left:
        csi(terminal_column_ - column, 'D');
        break;
      case Horizontal::right:
        csi(column - terminal_column_, 'C');
        break;
      case Horizontal::return_and_right:
        buffer_ += '\r';
        csi(column - 1, 'C');
        break;
    }
  } else {
    buffer_ += "\x1b[";
    if (row != 1 || column != 1) append_number(row);
    if (column != 1) {
      buffer_ += ';';
      append_number(column);
    }
    buffer_ += 'H';
  }
  position_known_ = true;
  terminal_row_ = row;
  terminal_column_ = column;
}

void TerminalDisplay::select(CellAttribute attribute) {
  if (attribute_known_ && attribute == terminal_attribute_) return;
  buffer_ += "\x1b[";
  bool first = true;
  const auto part = [&](std::string_view code) {
    if (!first) buffer_ += ';';
    buffer_ += code;
    first = false;
  };
  if (!attribute_known_) {
    // Whatever drew last may have left bold, underline or reverse on.
    part("0");
  }
  if (!attribute_known_ || attribute.foreground() != terminal_attribute_.foreground()) {
    part(foreground_sgr_[static_cast<std::size_t>(attribute.foreground())]);
  }
  if (!attribute_known_ || attribute.background() != terminal_attribute_.background()) {
    part(background_sgr_[static_cast<std::size_t>(attribute.background())]);
  }
  if (attribute.blink() && (!attribute_known_ || !terminal_attribute_.blink())) part("5");
  if (!attribute.blink() && attribute_known_ && terminal_attribute_.blink()) part("25");
  buffer_ += 'm';
  attribute_known_ = true;
  terminal_attribute_ = attribute;
}

bool TerminalDisplay::cursor_wanted() const {
  return cursor_.visible && cursor_.row >= 1 && cursor_.row <= rows_shown() &&
         cursor_.column >= 1 && cursor_.column <= screen_columns;
}

void TerminalDisplay::hide_cursor_unless_wanted() {
  if (cursor_wanted()) return;
  if (cursor_visibility_known_ && !terminal_cursor_visible_) return;
  buffer_ += hide_cursor_bytes;
  cursor_visibility_known_ = true;
  terminal_cursor_visible_ = false;
}

void TerminalDisplay::place_cursor() {
  if (!cursor_wanted()) return;
  move_to(cursor_.row, cursor_.column);
  if (cursor_visibility_known_ && terminal_cursor_visible_) return;
  buffer_ += show_cursor_bytes;
  cursor_visibility_known_ = true;
  terminal_cursor_visible_ = true;
}

void TerminalDisplay::paint_notice() {
  buffer_ += "\x1b[0m";
  buffer_ += hide_cursor_bytes;
  buffer_ += "\x1b[2J";
  std::string notice = "vexamenu needs a terminal of at least 80x24; this one is ";
  notice += std::to_string(columns_);
  notice += 'x';
  notice += std::to_string(rows_);
  // One terminal-wide slice per row. The very last cell of the terminal is left alone, since a
  // terminal without a deferred wrap would scroll on it.
  std::string_view rest = notice;
  for (int row = 1; row <= rows_ && !rest.empty() && columns_ > 0; ++row) {
    const int room = row == rows_ ? columns_ - 1 : columns_;
    if (room <= 0) break;
    const std::string_view slice = rest.substr(0, static_cast<std::size_t>(room));
    buffer_ += "\x1b[";
    append_number(row);
    buffer_ += 'H';
    buffer_ += slice;
    rest.remove_prefix(slice.size());
  }
  invalidate();
  picture_known_ = true;
  notice_on_terminal_ = true;
  cursor_visibility_known_ = true;
  terminal_cursor_visible_ = false;
}

void TerminalDisplay::append_number(int n) {
  std::array<char, 12> text{};
  std::size_t length = 0;
  unsigned value = n < 0 ? 0U : static_cast<unsigned>(n);
  do {
    text[length++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (length > 0) buffer_ += text[--length];
}

void TerminalDisplay::flush() {
  if (!buffer_.empty()) output_.write_all(buffer_);
}

}  // namespace vexa
