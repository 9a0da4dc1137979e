// TerminalDisplay: the text screen on a terminal, sent as differences against a copy of what the
// terminal shows.
#include "terminal/terminal_display.hpp"

#include <algorithm>
#include <vector>

#include "console/cp866.hpp"

namespace vexa {

namespace {

constexpr int unreachable_cost = 1 << 20;

// PC colour numbers run blue-green-red in their bits, ANSI ones red-green-blue.
constexpr std::array<int, 8> ansi_of_pc{0, 4, 2, 6, 1, 5, 3, 7};

// "Окно слишком мало: нужно не меньше 80x24, а сейчас " ... ". Увеличьте окно." in code page 866.
constexpr std::string_view notice_before_size =
    "\x8E\xAA\xAD\xAE \xE1\xAB\xA8\xE8\xAA\xAE\xAC \xAC\xA0\xAB\xAE: \xAD\xE3\xA6\xAD\xAE "
    "\xAD\xA5 \xAC\xA5\xAD\xEC\xE8\xA5 80x24, \xA0 \xE1\xA5\xA9\xE7\xA0\xE1 ";
constexpr std::string_view notice_after_size =
    ". \x93\xA2\xA5\xAB\xA8\xE7\xEC\xE2\xA5 \xAE\xAA\xAD\xAE.";

bool is_blank(const Cell& cell) {
  return cell.character == ' ' || cell.character == 0;
}

// ESC [ digits and semicolons m: an SGR that ECMA-48 lets us join with the next one.
bool is_plain_sgr(std::string_view sequence) {
  if (sequence.size() < 3 || sequence.substr(0, 2) != "\x1b[" || sequence.back() != 'm') {
    return false;
  }
  for (char c : sequence.substr(2, sequence.size() - 3)) {
    if ((c < '0' || c > '9') && c != ';') return false;
  }
  return true;
}

// The cheaper of `count` single steps and the counted form; unreachable_cost when neither exists.
int steps_cost(const std::string& single, const std::string& counted, int count) {
  int cost = unreachable_cost;
  if (!single.empty()) cost = static_cast<int>(single.size()) * count;
  if (!counted.empty()) cost = std::min(cost, static_cast<int>(counted.size()));
  return cost;
}

void append_steps(std::string& out, const std::string& single, const std::string& counted,
                  int count) {
  if (!counted.empty() &&
      (single.empty() || counted.size() < single.size() * static_cast<std::size_t>(count))) {
    out += counted;
    return;
  }
  for (int i = 0; i < count; ++i) out += single;
}

// Splits `text` into lines of at most `width` bytes at its blanks; a word longer than a whole line
// is cut where the line ends.
std::vector<std::string_view> wrap_words(std::string_view text, std::size_t width) {
  std::vector<std::string_view> lines;
  while (!text.empty() && width > 0) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    if (text.empty()) break;
    std::size_t length = std::min(width, text.size());
    if (length < text.size() && text[length] != ' ') {
      const std::size_t blank = text.rfind(' ', length);
      if (blank != std::string_view::npos && blank > 0) length = blank;
    }
    std::string_view line = text.substr(0, length);
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(length);
  }
  return lines;
}

}  // namespace

TerminalDisplay::TerminalDisplay(Output& output, const TerminalDisplayOptions& options)
    : output_(output),
      charset_(options.charset),
      depth_(options.depth),
      caps_(options.capabilities) {
  build_glyphs(options.charset);
  build_colours();
  // A full repaint of a busy screen is a few kilobytes; reserving it keeps show() free of
  // allocation from the first update on.
  buffer_.reserve(16384);
}

void TerminalDisplay::build_colours() {
  const auto rgb = [](std::string_view prefix, int pc) {
    const int value = pc_rgb(pc);
    return "\x1b[" + std::string(prefix) + std::to_string(value >> 16 & 0xFF) + ';' +
           std::to_string(value >> 8 & 0xFF) + ';' + std::to_string(value & 0xFF) + 'm';
  };
  for (int pc = 0; pc < 16; ++pc) {
    const auto i = static_cast<std::size_t>(pc);
    std::string& fg = foreground_sequence_[i];
    std::string* bg = pc < 8 ? &background_sequence_[i] : nullptr;
    switch (depth_) {
      case ColourDepth::truecolor:
        fg = rgb("38;2;", pc);
        if (bg != nullptr) *bg = rgb("48;2;", pc);
        break;
      case ColourDepth::palette256: {
        const auto index = static_cast<std::size_t>(nearest_256_colour(pc));
        fg = caps_.set_foreground[index];
        if (bg != nullptr) *bg = caps_.set_background[index];
        break;
      }
      case ColourDepth::sixteen:
        // Terminals that report eight colours (xterm, screen, tmux, the Linux console) show
        // 90-97 all the same; bold for bright would lose the white dashes on light grey.
        fg = "\x1b[" + std::to_string((pc < 8 ? 30 : 90) + ansi_of_pc[i & 7]) + 'm';
        if (bg != nullptr) *bg = "\x1b[" + std::to_string(40 + ansi_of_pc[i]) + 'm';
        break;
      case ColourDepth::monochrome:
        break;
    }
  }
}

TerminalDisplay::Look TerminalDisplay::look_of(CellAttribute attribute) const {
  if (depth_ == ColourDepth::monochrome) {
    const MonochromeLook mono = monochrome_look(attribute);
    return Look{-1, -1, attribute.blink(), mono.bold, mono.reverse};
  }
  return Look{attribute.foreground(), attribute.background(), attribute.blink(), false, false};
}

// An erase fills with the current background only on a terminal with back-colour erase, and
// never in reverse video; in plain monochrome the terminal's own background is the right one.
bool TerminalDisplay::can_erase(const Look& look, int count) const {
  if (count < 1 || count > TerminalCapabilities::max_count) return false;
  if (caps_.erase_characters[static_cast<std::size_t>(count)].empty()) return false;
  if (depth_ == ColourDepth::monochrome) return !look.reverse;
  return caps_.back_colour_erase;
}

// On a terminal that wraps at once, a glyph in its very last cell would scroll it by a row.
bool TerminalDisplay::scrolls_the_terminal(int row, int column) const {
  return caps_.wraps_at_once && row == rows_ && column == columns_;
}

void TerminalDisplay::build_glyphs(const TerminalCharset& charset) {
  std::string utf8;
  if (charset.utf8) {
    for (int b = 0; b < 256; ++b) {
      utf8.clear();
      append_utf8(utf8, cp866_glyph(static_cast<std::uint8_t>(b)));
      Glyph& glyph = glyphs_[static_cast<std::size_t>(b)];
      std::copy(utf8.begin(), utf8.end(), glyph.bytes.begin());
      glyph.length = static_cast<std::uint8_t>(utf8.size());
    }
    return;
  }
  for (int b = 0; b < 256; ++b) {
    Glyph& glyph = glyphs_[static_cast<std::size_t>(b)];
    glyph.bytes[0] = '?';
    glyph.length = 1;
    const char32_t code_point = cp866_glyph(static_cast<std::uint8_t>(b));
    if (code_point >= 0x20 && code_point < 0x7F) {
      glyph.bytes[0] = static_cast<char>(code_point);
      continue;
    }
    // A glyph the set lacks, or all of them when the converter does not know the set, is '?':
    // guessing at a multi-byte encoding could put two cells' worth of output into one.
    const std::string& converted = charset.glyphs[static_cast<std::size_t>(b)];
    if (converted.empty() || converted.size() > glyph.bytes.size()) continue;
    // A glyph that came out as a control byte would move the cursor instead of showing.
    const auto first = static_cast<unsigned char>(converted[0]);
    if (converted.size() == 1 && (first < 0x20 || first == 0x7F)) continue;
    std::copy(converted.begin(), converted.end(), glyph.bytes.begin());
    glyph.length = static_cast<std::uint8_t>(converted.size());
  }
}

void TerminalDisplay::copy_in(const ScreenGrid& grid, int first, int last,
                              const CursorState& cursor) {
  if (first <= last) {
    std::copy(grid.cells.begin() + first, grid.cells.begin() + last + 1,
              grid_.cells.begin() + first);
  }
  if (cursor != cursor_) {
    cursor_ = cursor;
    if (watch_ != nullptr) watch_->cursor_moved(cursor_);
  }
  buffer_.clear();
  open_sgr_end_ = 0;
}

void TerminalDisplay::show(const ScreenGrid& grid, const Damage& damage,
                           const CursorState& cursor) {
  const int first = std::max(damage.first, 0);
  const int last = std::min(damage.last, screen_cells - 1);
  copy_in(grid, first, last, cursor);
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

void TerminalDisplay::show_cleared_for_handover(const ScreenGrid& grid, const CursorState& cursor) {
  copy_in(grid, 0, screen_cells - 1, cursor);
  if (too_small()) {
    if (!picture_known_ || !notice_on_terminal_) paint_notice();
    flush();
    return;
  }
  if (!picture_known_ || notice_on_terminal_) {
    // Whatever the terminal shows is painted over below all the same; only the modes a child
    // may have left and the notice need undoing first.
    if (!picture_known_) buffer_ += caps_.reset_scroll_region;
    if (notice_on_terminal_) {
      buffer_ += caps_.reset_attributes;
      buffer_ += caps_.clear_all;
      notice_on_terminal_ = false;
    }
    position_known_ = false;
  }
  hide_cursor_unless_wanted();
  // The terminal's default colours, whatever the cells' attribute says: the next program (the
  // scanner, the user's shell) writes in them, on the user's own theme.
  buffer_ += caps_.reset_attributes;
  attribute_known_ = false;
  for (int row = 1; row <= rows_shown(); ++row) {
    move_to(row, 1);
    // Erased in the default colours, so back-colour erase does not matter here.
    if (!caps_.erase_characters[screen_columns].empty()) {
      buffer_ += caps_.erase_characters[screen_columns];
    } else {
      const int blanks =
          scrolls_the_terminal(row, screen_columns) ? screen_columns - 1 : screen_columns;
      buffer_.append(static_cast<std::size_t>(blanks), ' ');
      position_known_ = false;
    }
  }
  shown_ = grid_;
  picture_known_ = true;
  place_cursor();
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
  open_sgr_end_ = 0;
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
    buffer_ += caps_.reset_scroll_region;
    position_known_ = false;
  }
  if (notice_on_terminal_) {
    // The terminal may have rewrapped the notice anywhere on it; it was ours to draw, so the
    // whole terminal is ours to clear.
    buffer_ += caps_.reset_attributes;
    buffer_ += caps_.clear_all;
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
      // A run of changed blanks in one attribute can be erased in one go: the erase stops at the
      // given count, so columns past 80 stay untouched.
      int end = column;
      while (end < last_column && changed(end + 1) && is_blank(grid_.at(row, end + 1)) &&
             grid_.at(row, end + 1).attribute == cell.attribute) {
        ++end;
      }
      const int run = end - column + 1;
      if (can_erase(look_of(cell.attribute), run)) {
        const std::string& erase = caps_.erase_characters[static_cast<std::size_t>(run)];
        // Erasing leaves the cursor where it was, so a run inside the row also pays a move on.
        const int move_on_cost =
            end == screen_columns ? 0 : steps_cost(caps_.cursor_right, caps_.columns_right[1], 1);
        if (run > static_cast<int>(erase.size()) + move_on_cost) {
          move_to(row, column);
          select(cell.attribute);
          buffer_ += erase;
          std::copy(&grid_.at(row, column), &grid_.at(row, end) + 1, &shown_.at(row, column));
          column = end + 1;
          continue;
        }
      }
    }
    rewrite_short_gap(row, column);
    put_cell(row, column, cell);
    ++column;
  }
}

// Between two changed cells of a row, rewriting the few unchanged cells in between can be
// shorter than a cursor move over them; they are rewritten only when no change of look is needed.
void TerminalDisplay::rewrite_short_gap(int row, int column) {
  if (!position_known_ || !attribute_known_ || terminal_row_ != row || terminal_column_ >= column) {
    return;
  }
  const int move_cost = this->move_cost(row, column);
  int cost = 0;
  for (int c = terminal_column_; c < column; ++c) {
    const Cell& cell = grid_.at(row, c);
    if (look_of(cell.attribute) != terminal_look_) return;
    cost += glyphs_[cell.character].length;
    if (cost > move_cost) return;
  }
  for (int c = terminal_column_; c < column; ++c) append_glyph(grid_.at(row, c).character);
  terminal_column_ = column;
}

void TerminalDisplay::put_cell(int row, int column, const Cell& cell) {
  if (scrolls_the_terminal(row, column)) {
    // That one cell stays as the terminal has it: writing it would scroll everything by a row.
    shown_.at(row, column) = cell;
    return;
  }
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

// The cheapest of the absolute move and the relative ones the terminal has: single or counted
// steps for the row, then carriage return, steps left or right, or a return and steps right for
// the column. (With output processing off, the grid's rows never reach past the terminal's last
// row, so a step down never scrolls.)
namespace {

struct Plan {
  enum class Vertical { none, down, up };
  enum class Horizontal { none, carriage_return, left, right, return_and_right };
  Vertical vertical = Vertical::none;
  Horizontal horizontal = Horizontal::none;
  int cost = unreachable_cost;
};

Plan relative_plan(const TerminalCapabilities& caps, int from_row, int from_column, int row,
                   int column) {
  const auto counted = [](const auto& table, int n) -> const std::string& {
    return table[static_cast<std::size_t>(std::min(n, TerminalCapabilities::max_count))];
  };
  Plan plan;
  int vertical_cost = 0;
  if (row > from_row) {
    plan.vertical = Plan::Vertical::down;
    vertical_cost =
        steps_cost(caps.cursor_down, counted(caps.rows_down, row - from_row), row - from_row);
  } else if (row < from_row) {
    plan.vertical = Plan::Vertical::up;
    vertical_cost =
        steps_cost(caps.cursor_up, counted(caps.rows_up, from_row - row), from_row - row);
  }
  int horizontal_cost = 0;
  if (column != from_column) {
    const int cr_cost = caps.carriage_return.empty()
                            ? unreachable_cost
                            : static_cast<int>(caps.carriage_return.size());
    const int step_cost =
        column > from_column
            ? steps_cost(caps.cursor_right, counted(caps.columns_right, column - from_column),
                         column - from_column)
            : steps_cost(caps.cursor_left, counted(caps.columns_left, from_column - column),
                         from_column - column);
    const int return_cost =
        column == 1 ? cr_cost
                    : cr_cost + steps_cost(caps.cursor_right,
                                           counted(caps.columns_right, column - 1), column - 1);
    if (return_cost < step_cost) {
      plan.horizontal =
          column == 1 ? Plan::Horizontal::carriage_return : Plan::Horizontal::return_and_right;
      horizontal_cost = return_cost;
    } else {
      plan.horizontal = column > from_column ? Plan::Horizontal::right : Plan::Horizontal::left;
      horizontal_cost = step_cost;
    }
  }
  plan.cost = std::min(vertical_cost + horizontal_cost, unreachable_cost);
  return plan;
}

}  // namespace

int TerminalDisplay::move_cost(int row, int column) const {
  int cost = caps_.move(row, column).empty() ? unreachable_cost
                                             : static_cast<int>(caps_.move(row, column).size());
  if (position_known_) {
    cost = std::min(cost, relative_plan(caps_, terminal_row_, terminal_column_, row, column).cost);
  }
  return cost;
}

void TerminalDisplay::move_to(int row, int column) {
  if (position_known_ && row == terminal_row_ && column == terminal_column_) return;
  const std::string& absolute = caps_.move(row, column);
  const int absolute_cost = absolute.empty() ? unreachable_cost : static_cast<int>(absolute.size());
  const Plan plan =
      position_known_ ? relative_plan(caps_, terminal_row_, terminal_column_, row, column) : Plan{};
  if (plan.cost < absolute_cost) {
    const auto counted = [](const auto& table, int n) -> const std::string& {
      return table[static_cast<std::size_t>(std::min(n, TerminalCapabilities::max_count))];
    };
    switch (plan.vertical) {
      case Plan::Vertical::none:
        break;
      case Plan::Vertical::down:
        append_steps(buffer_, caps_.cursor_down, counted(caps_.rows_down, row - terminal_row_),
                     row - terminal_row_);
        break;
      case Plan::Vertical::up:
        append_steps(buffer_, caps_.cursor_up, counted(caps_.rows_up, terminal_row_ - row),
                     terminal_row_ - row);
        break;
    }
    switch (plan.horizontal) {
      case Plan::Horizontal::none:
        break;
      case Plan::Horizontal::carriage_return:
        buffer_ += caps_.carriage_return;
        break;
      case Plan::Horizontal::left:
        append_steps(buffer_, caps_.cursor_left,
                     counted(caps_.columns_left, terminal_column_ - column),
                     terminal_column_ - column);
        break;
      case Plan::Horizontal::right:
        append_steps(buffer_, caps_.cursor_right,
                     counted(caps_.columns_right, column - terminal_column_),
                     column - terminal_column_);
        break;
      case Plan::Horizontal::return_and_right:
        buffer_ += caps_.carriage_return;
        append_steps(buffer_, caps_.cursor_right, counted(caps_.columns_right, column - 1),
                     column - 1);
        break;
    }
  } else if (absolute_cost < unreachable_cost) {
    buffer_ += absolute;
  } else {
    // A terminal that cannot address the cursor is refused at start; nothing sensible is left.
    position_known_ = false;
    return;
  }
  position_known_ = true;
  terminal_row_ = row;
  terminal_column_ = column;
}

void TerminalDisplay::append_sgr(std::string_view sequence) {
  if (sequence.empty()) return;
  const bool plain = is_plain_sgr(sequence);
  std::string_view parameters = plain ? sequence.substr(2, sequence.size() - 3) : sequence;
  if (plain && parameters.empty()) parameters = "0";
  if (plain && open_sgr_end_ != 0 && open_sgr_end_ == buffer_.size()) {
    buffer_.back() = ';';
    buffer_ += parameters;
    buffer_ += 'm';
  } else if (plain) {
    buffer_ += "\x1b[";
    buffer_ += parameters;
    buffer_ += 'm';
  } else {
    buffer_ += sequence;
  }
  open_sgr_end_ = plain ? buffer_.size() : 0;
}

void TerminalDisplay::select(CellAttribute attribute) {
  const Look look = look_of(attribute);
  if (attribute_known_ && look == terminal_look_) return;
  // Highlights are only ever switched off all together, by the reset; it also clears whatever
  // bold, underline or reverse the last writer may have left on.
  const bool reset = !attribute_known_ || (terminal_look_.blink && !look.blink) ||
                     (terminal_look_.bold && !look.bold) ||
                     (terminal_look_.reverse && !look.reverse);
  if (reset) append_sgr(caps_.reset_attributes);
  const Look before = reset ? Look{} : terminal_look_;
  if (look.foreground >= 0 && (reset || look.foreground != before.foreground)) {
    append_sgr(foreground_sequence_[static_cast<std::size_t>(look.foreground)]);
  }
  if (look.background >= 0 && (reset || look.background != before.background)) {
    append_sgr(background_sequence_[static_cast<std::size_t>(look.background)]);
  }
  if (look.bold && !before.bold) append_sgr(caps_.bold);
  if (look.reverse && !before.reverse) append_sgr(caps_.reverse);
  if (look.blink && !before.blink) append_sgr(caps_.blink);
  attribute_known_ = true;
  terminal_look_ = look;
}

bool TerminalDisplay::cursor_wanted() const {
  return cursor_.visible && cursor_.row >= 1 && cursor_.row <= rows_shown() &&
         cursor_.column >= 1 && cursor_.column <= screen_columns;
}

void TerminalDisplay::hide_cursor_unless_wanted() {
  if (cursor_wanted()) return;
  if (cursor_visibility_known_ && !terminal_cursor_visible_) return;
  buffer_ += caps_.hide_cursor;
  cursor_visibility_known_ = true;
  terminal_cursor_visible_ = false;
}

void TerminalDisplay::place_cursor() {
  if (!cursor_wanted()) return;
  move_to(cursor_.row, cursor_.column);
  if (cursor_visibility_known_ && terminal_cursor_visible_) return;
  buffer_ += caps_.show_cursor;
  cursor_visibility_known_ = true;
  terminal_cursor_visible_ = true;
}

void TerminalDisplay::paint_notice() {
  buffer_ += caps_.reset_attributes;
  buffer_ += caps_.hide_cursor;
  buffer_ += caps_.clear_all;
  std::string notice(notice_before_size);
  notice += std::to_string(columns_);
  notice += 'x';
  notice += std::to_string(rows_);
  notice += notice_after_size;
  // Within the window and the rows the cursor can be addressed on; the very last cell of the
  // terminal is left alone, since a terminal without a deferred wrap would scroll on it.
  const int rows = std::min(rows_, screen_rows);
  const int width = std::min(columns_, screen_columns);
  const std::vector<std::string_view> lines =
      wrap_words(notice, static_cast<std::size_t>(std::max(width, 0)));
  for (int row = 1; row <= rows && row <= static_cast<int>(lines.size()); ++row) {
    std::string_view line = lines[static_cast<std::size_t>(row - 1)];
    if (row == rows_ && static_cast<int>(line.size()) >= columns_) line.remove_suffix(1);
    if (line.empty()) continue;
    buffer_ += caps_.move(row, 1);
    for (char c : line) append_glyph(static_cast<std::uint8_t>(c));
  }
  invalidate();
  picture_known_ = true;
  notice_on_terminal_ = true;
  cursor_visibility_known_ = true;
  terminal_cursor_visible_ = false;
}

void TerminalDisplay::flush() {
  if (!buffer_.empty()) output_.write(buffer_);
}

}  // namespace vexa
