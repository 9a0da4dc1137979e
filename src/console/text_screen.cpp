// TextScreen: the 80x25 cell grid with its current attribute, cursor and owed scroll. Every
// public operation ends with exactly one Display::show carrying the cells changed since the last
// one, so a display that keeps up with the shows always matches the model. Nothing here allocates
// per operation: a one-cell write is a store, a damage note and one show.
#include "console/text_screen.hpp"

#include <algorithm>

#include "base/error_number.hpp"

namespace vexa {

namespace {

constexpr int last_window_row = 24;  // rows 1..24 scroll; row 25 stays where it is
constexpr int max_foreground = 31;   // 16..31 are the blinking colours 0..15
constexpr int max_background = 15;
constexpr int max_border = 15;
constexpr int tab_width_columns = 8;

constexpr std::uint8_t blank = ' ';
constexpr std::uint8_t bell_byte = 7;
constexpr std::uint8_t tab_byte = 9;
constexpr std::uint8_t line_feed_byte = 10;
constexpr std::uint8_t home_byte = 11;
constexpr std::uint8_t form_feed_byte = 12;
constexpr std::uint8_t carriage_return_byte = 13;
constexpr std::uint8_t right_byte = 28;
constexpr std::uint8_t left_byte = 29;
constexpr std::uint8_t up_byte = 30;
constexpr std::uint8_t down_byte = 31;

constexpr std::uint8_t blink_bit = 0x80;
constexpr std::uint8_t background_bits = 0x70;
constexpr std::uint8_t foreground_bits = 0x0F;

// Arguments are checked as the unsigned numbers they would be in a 16-bit register, so that a
// negative value is simply too large.
constexpr bool within(int value, int lowest, int highest) {
  return static_cast<unsigned>(value) - static_cast<unsigned>(lowest) <=
         static_cast<unsigned>(highest - lowest);
}

}  // namespace

TextScreen::TextScreen(Display& display, BellSink& bell) : display_(display), bell_(bell) {}

void TextScreen::set_colour(std::optional<int> foreground, std::optional<int> background,
                            std::optional<int> border) {
  // Each argument takes effect as soon as it has been checked, so a bad later argument leaves the
  // earlier ones applied.
  if (foreground) {
    if (!within(*foreground, 0, max_foreground)) raise(ErrorNumber::invalid_request);
    const auto f = static_cast<std::uint8_t>(*foreground);
    attribute_.value = static_cast<std::uint8_t>((attribute_.value & background_bits) |
                                                 (f & foreground_bits) | (f > 15 ? blink_bit : 0));
  }
  if (background) {
    if (!within(*background, 0, max_background)) raise(ErrorNumber::invalid_request);
    // Backgrounds 8..15 have no bright form: only the low three bits reach the attribute.
    const auto b = static_cast<std::uint8_t>(*background & 0x07);
    attribute_.value =
        static_cast<std::uint8_t>((attribute_.value & (blink_bit | foreground_bits)) | (b << 4));
  }
  if (border) {
    if (!within(*border, 0, max_border)) raise(ErrorNumber::invalid_request);
    border_ = *border;
    border_given_ = true;
    display_.set_border(border_);
  }
  present();
}

void TextScreen::clear_screen() {
  blank_all();
  present();
}

void TextScreen::clear_screen_for_handover() {
  blank_all();
  damage_ = Damage{};
  display_.show_cleared_for_handover(grid_, cursor_);
}

void TextScreen::move_cursor(int row, int column) {
  if (!within(row, 1, screen_rows) || !within(column, 1, screen_columns)) {
    raise(ErrorNumber::invalid_request);
  }
  cursor_.row = row;
  cursor_.column = column;
  wrap_pending_ = false;
  present();
}

void TextScreen::write_text(std::string_view text) {
  if (break_check_ != nullptr) break_check_->act_on_pending_break();
  // A short text that would be cut at the right edge starts on a fresh row instead; a long one
  // could never fit, so it runs on from the cursor. An owed scroll already starts a fresh row.
  const auto length = text.size();
  if (!wrap_pending_ && length <= static_cast<std::size_t>(screen_columns) &&
      cursor_.column + static_cast<int>(length) - 1 > screen_columns) {
    put_chars(std::string_view("\r", 1));
  }
  put_chars(text);
  present();
}

void TextScreen::end_line() {
  put_chars(std::string_view("\r", 1));
  present();
}

void TextScreen::write_chars(std::string_view text) {
  put_chars(text);
  present();
}

void TextScreen::show_cursor(bool visible) {
  cursor_.visible = visible;
  present();
}

void TextScreen::redisplay() {
  if (border_given_) display_.set_border(border_);
  damage_.add_all();
  present();
}

void TextScreen::put_chars(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (wrap_pending_) {
      scroll();
      cursor_.row = last_window_row;
      cursor_.column = 1;
      wrap_pending_ = false;
    }
    const bool more_follow = i + 1 < text.size();
    const auto byte = static_cast<unsigned char>(text[i]);
    switch (byte) {
      case bell_byte:
        bell_.ring_bell();
        break;
      case tab_byte: {
        const int blanks = tab_width_columns - (cursor_.column - 1) % tab_width_columns;
        // Only the last blank can reach past column 80, so only it can owe a scroll.
        for (int k = 1; k <= blanks; ++k) put_byte(blank, k < blanks || more_follow);
        break;
      }
      case line_feed_byte:
      case carriage_return_byte:
        new_line();
        break;
      case home_byte:
        cursor_.row = 1;
        cursor_.column = 1;
        break;
      case form_feed_byte:
        blank_all();
        break;
      case right_byte:
        if (cursor_.column < screen_columns) {
          ++cursor_.column;
        } else if (cursor_.row < last_window_row) {
          cursor_.column = 1;
          ++cursor_.row;
        }
        break;
      case left_byte:
        if (cursor_.column > 1) {
          --cursor_.column;
        } else if (cursor_.row > 1) {
          cursor_.column = screen_columns;
          --cursor_.row;
        }
        break;
      case up_byte:
        if (cursor_.row > 1) --cursor_.row;
        break;
      case down_byte:
        if (cursor_.row < last_window_row) ++cursor_.row;
        break;
      default:
        put_byte(byte, more_follow);
        break;
    }
  }
}

void TextScreen::put_byte(unsigned char byte, bool more_follow) {
  const int index = ScreenGrid::index(cursor_.row, cursor_.column);
  grid_.cells[index] = Cell{byte, attribute_};
  damage_.add(index);
  if (cursor_.column < screen_columns) {
    ++cursor_.column;
    return;
  }
  if (cursor_.row < last_window_row) {
    cursor_.column = 1;
    ++cursor_.row;
    return;
  }
  // The bottom rows scroll only when something actually goes on the next row: a text that ends
  // in the last column leaves the scroll owed, so a full-width line does not push the screen up
  // until the next write. The cursor waits on column 80 meanwhile.
  if (more_follow) {
    scroll();
    cursor_.row = last_window_row;
    cursor_.column = 1;
  } else {
    wrap_pending_ = true;
  }
}

void TextScreen::new_line() {
  if (cursor_.row < last_window_row) {
    ++cursor_.row;
  } else {
    scroll();
    cursor_.row = last_window_row;
  }
  cursor_.column = 1;
}

void TextScreen::scroll() {
  auto& cells = grid_.cells;
  const auto row_start = [&](int row) { return cells.begin() + ScreenGrid::index(row, 1); };
  std::copy(row_start(2), row_start(last_window_row + 1), row_start(1));
  std::fill(row_start(last_window_row), row_start(last_window_row + 1), Cell{blank, attribute_});
  damage_.add_all();
}

void TextScreen::blank_all() {
  grid_.cells.fill(Cell{blank, attribute_});
  cursor_.row = 1;
  cursor_.column = 1;
  wrap_pending_ = false;
  damage_.add_all();
}

void TextScreen::present() {
  display_.show(grid_, damage_, cursor_);
  damage_ = Damage{};
}

}  // namespace vexa
