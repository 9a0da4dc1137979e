// TerminalCapabilities: the xterm table, the choice of colour depth and the 256-colour matches.
#include "terminal/terminal_capabilities.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace vexa {

namespace {

std::string csi(int n, char final_byte) {
  std::string out = "\x1b[";
  out += std::to_string(n);
  out += final_byte;
  return out;
}

// The PC text palette; brown is the one colour that is not a plain mix of 00/AA/55/FF.
constexpr std::array<int, 16> pc_palette{
    0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA, 0xAA5500, 0xAAAAAA,
    0x555555, 0x5555FF, 0x55FF55, 0x55FFFF, 0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF,
};

int squared_distance(int a, int b) {
  int sum = 0;
  for (int shift : {16, 8, 0}) {
    const int d = ((a >> shift) & 0xFF) - ((b >> shift) & 0xFF);
    sum += d * d;
  }
  return sum;
}

}  // namespace

TerminalCapabilities xterm_capabilities(int colours) {
  TerminalCapabilities caps;
  for (int n = 1; n <= TerminalCapabilities::max_count; ++n) {
    const auto i = static_cast<std::size_t>(n);
    caps.erase_characters[i] = csi(n, 'X');
    caps.rows_down[i] = csi(n, 'B');
    caps.rows_up[i] = csi(n, 'A');
    caps.columns_left[i] = csi(n, 'D');
    caps.columns_right[i] = csi(n, 'C');
  }
  for (int row = 1; row <= screen_rows; ++row) {
    for (int column = 1; column <= screen_columns; ++column) {
      std::string& cup =
          caps.cursor_address[static_cast<std::size_t>(ScreenGrid::index(row, column))];
      cup = "\x1b[" + std::to_string(row) + ';' + std::to_string(column) + 'H';
    }
  }
  caps.colours = colours;
  for (int i = 0; i < std::min(colours, 256); ++i) {
    const auto index = static_cast<std::size_t>(i);
    if (i < 8) {
      caps.set_foreground[index] = csi(30 + i, 'm');
      caps.set_background[index] = csi(40 + i, 'm');
    } else if (i < 16) {
      caps.set_foreground[index] = csi(90 + i - 8, 'm');
      caps.set_background[index] = csi(100 + i - 8, 'm');
    } else {
      caps.set_foreground[index] = "\x1b[38;5;" + std::to_string(i) + 'm';
      caps.set_background[index] = "\x1b[48;5;" + std::to_string(i) + 'm';
    }
  }
  return caps;
}

ColourDepth choose_colour_depth(int colours, const char* colorterm, const char* no_color) {
  if (no_color != nullptr) return ColourDepth::monochrome;
  if (colorterm != nullptr &&
      (std::strcmp(colorterm, "truecolor") == 0 || std::strcmp(colorterm, "24bit") == 0)) {
    return ColourDepth::truecolor;
  }
  // A direct-colour entry's setaf and setab take 0xRRGGBB rather than a palette index, so the
  // cube's indexes would come out as near-black blues; such a terminal shows 24-bit SGR.
  if (colours >= direct_colours) return ColourDepth::truecolor;
  if (colours >= 256) return ColourDepth::palette256;
  if (colours >= 8) return ColourDepth::sixteen;
  return ColourDepth::monochrome;
}

int xterm_256_rgb(int index) {
  if (index >= 232) {
    const int grey = 8 + 10 * (index - 232);
    return grey << 16 | grey << 8 | grey;
  }
  // The 6x6x6 cube: levels 0, 95, 135, 175, 215, 255.
  const int cube = index - 16;
  const auto level = [](int n) { return n == 0 ? 0 : 55 + 40 * n; };
  return level(cube / 36) << 16 | level(cube / 6 % 6) << 8 | level(cube % 6);
}

int pc_rgb(int pc) {
  return pc_palette[static_cast<std::size_t>(pc & 15)];
}

int nearest_256_colour(int pc) {
  int best = 16;
  int best_distance = std::numeric_limits<int>::max();
  for (int index = 16; index < 256; ++index) {
    const int distance = squared_distance(xterm_256_rgb(index), pc_rgb(pc));
    if (distance < best_distance) {
      best = index;
      best_distance = distance;
    }
  }
  return best;
}

}  // namespace vexa
