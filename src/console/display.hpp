// The cell grid of the text screen and the small interface through which the screen model hands
// its changes to whatever shows them (a terminal, a recording fake in the tests).
#pragma once

#include <array>
#include <cstdint>

namespace vexa {

inline constexpr int screen_rows = 25;
inline constexpr int screen_columns = 80;
inline constexpr int screen_cells = screen_rows * screen_columns;

// One attribute byte: bits 0-3 foreground 0..15, bits 4-6 background 0..7, bit 7 blink.
struct CellAttribute {
  std::uint8_t value = 7;

  constexpr int foreground() const { return value & 0x0F; }
  constexpr int background() const { return (value >> 4) & 0x07; }
  constexpr bool blink() const { return (value & 0x80) != 0; }
  static constexpr CellAttribute of(int foreground, int background, bool blink = false) {
    return CellAttribute{static_cast<std::uint8_t>(
        (foreground & 0x0F) | ((background & 0x07) << 4) | (blink ? 0x80 : 0))};
  }
  friend constexpr bool operator==(CellAttribute, CellAttribute) = default;
};

// One character cell: a code page 866 byte and its attribute.
struct Cell {
  std::uint8_t character = ' ';
  CellAttribute attribute{};
  friend constexpr bool operator==(Cell, Cell) = default;
};

// 25 rows of 80 cells, row-major; rows and columns are 1-based in the accessors.
struct ScreenGrid {
  std::array<Cell, screen_cells> cells{};

  static constexpr int index(int row, int column) {
    return (row - 1) * screen_columns + (column - 1);
  }
  Cell& at(int row, int column) { return cells[index(row, column)]; }
  const Cell& at(int row, int column) const { return cells[index(row, column)]; }
};

// Where the cursor is and whether it shows (1-based).
struct CursorState {
  int row = 1;
  int column = 1;
  bool visible = false;
  friend constexpr bool operator==(const CursorState&, const CursorState&) = default;
};

// The range of cell indices [first, last] that an operation may have changed; empty when
// first > last.
struct Damage {
  int first = screen_cells;
  int last = -1;

  constexpr bool empty() const { return first > last; }
  constexpr void add(int index) {
    if (index < first) first = index;
    if (index > last) last = index;
  }
  constexpr void add_all() {
    first = 0;
    last = screen_cells - 1;
  }
};

// Receives the screen as it stands at the end of every text-screen operation. The display must
// show the effect before `show` returns; it may skip anything that would not change what it shows.
class Display {
 public:
  virtual ~Display() = default;
  virtual void show(const ScreenGrid& grid, const Damage& damage, const CursorState& cursor) = 0;
  // The screen has just been cleared for another program to take over: the scanner, or the
  // user's shell after the end. A display that can shows this blank screen in its own default
  // colours, so that the other program starts on the user's theme; by default it is shown as any
  // other update.
  virtual void show_cleared_for_handover(const ScreenGrid& grid, const CursorState& cursor) {
    Damage damage;
    damage.add_all();
    show(grid, damage, cursor);
  }
  // The border colour has no place on most displays; those that can show it override this.
  virtual void set_border(int /*colour*/) {}
};

}  // namespace vexa
