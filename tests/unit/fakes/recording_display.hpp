// A Display that keeps what it was shown: the latest grid and cursor, and how many updates came.
#pragma once

#include <string>

#include "console/display.hpp"

namespace vexa::testing {

class RecordingDisplay : public Display {
 public:
  void show(const ScreenGrid& grid, const Damage& damage, const CursorState& cursor) override {
    this->grid = grid;
    this->cursor = cursor;
    last_damage = damage;
    ++updates;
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
  CursorState cursor{};
  Damage last_damage{};
  int border = 0;
  int updates = 0;
};

}  // namespace vexa::testing
