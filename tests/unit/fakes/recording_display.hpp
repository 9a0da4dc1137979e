// A Display that keeps what it was shown: the latest grid and cursor, and how many updates came.
// `patched` is what a display that copies only the damaged cells would hold: a screen model that
// under-reports its damage makes it differ from `grid`.
#pragma once

#include <algorithm>
#include <string>

#include "console/display.hpp"

namespace vexa::testing {

class RecordingDisplay : public Display {
 public:
  void show(const ScreenGrid& grid, const Damage& damage, const CursorState& cursor) override {
    this->grid = grid;
    this->cursor = cursor;
    const int first = std::max(damage.first, 0);
    const int last = std::min(damage.last, screen_cells - 1);
    for (int i = first; i <= last; ++i) {
      patched.cells[static_cast<std::size_t>(i)] = grid.cells[static_cast<std::size_t>(i)];
    }
    last_damage = damage;
    ++updates;
    last_update_was_handover_clear = false;
  }
  void show_cleared_for_handover(const ScreenGrid& grid, const CursorState& cursor) override {
    Damage damage;
    damage.add_all();
    show(grid, damage, cursor);
    ++handover_clears;
    last_update_was_handover_clear = true;
  }
  void set_border(int colour) override { border = colour; }

  // The characters of `row`, columns `first`..`last`, as code page 866 bytes.
  std::string text(int row, int first = 1, int last = screen_columns) const {
    std::string out;
    for (int column = first; column <= last; ++column) {
      out += static_cast<char>(grid.at(row, column).character);
    }
    return out;
  }

  ScreenGrid grid{};
  ScreenGrid patched{};
  CursorState cursor{};
  Damage last_damage{};
  int border = 0;
  int updates = 0;
  // Clears made for another program to take the screen over, and whether the latest update was one.
  int handover_clears = 0;
  bool last_update_was_handover_clear = false;
};

}  // namespace vexa::testing
