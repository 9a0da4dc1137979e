// SVG rendering of a captured text screen; see svg_screen.hpp.
#include "svg_screen.hpp"

#include <array>
#include <cctype>
#include <stdexcept>
#include <string>

#include "console/cp866.hpp"

namespace vexa::screenshot {

namespace {

// The PC text palette in PC order: black, blue, green, cyan, red, magenta, brown, light grey, then
// their bright forms.
constexpr std::array<std::string_view, 16> palette_hex{
    "#000000", "#0000AA", "#00AA00", "#00AAAA", "#AA0000", "#AA00AA", "#AA5500", "#AAAAAA",
    "#555555", "#5555FF", "#55FF55", "#55FFFF", "#FF5555", "#FF55FF", "#FFFF55", "#FFFFFF",
};

// A PC text screen blinks its foreground at about 1.9 Hz; one full cycle per half-second of each
// state is close enough for a picture.
constexpr std::string_view blink_animation =
    "<animate attributeName=\"visibility\" values=\"visible;hidden\" dur=\"1s\" "
    "calcMode=\"discrete\" repeatCount=\"indefinite\"/>";

// The family names use single quotes because render_svg puts this list inside a double-quoted
// attribute.
constexpr std::string_view font_families =
    "'DejaVu Sans Mono', 'Liberation Mono', Consolas, 'Courier New', monospace";

// Judges by the decoded glyph and not the byte value, so 0xFF, the no-break space, counts as blank
// just as 0x20 does.
bool is_blank(std::uint8_t byte) {
  const char32_t glyph = cp866_glyph(byte);
  return glyph == U' ' || glyph == U'\u00A0';
}

// Guards the index into palette_hex; pc_colour_hex calls it before every lookup.
void check_colour(int colour) {
  if (colour < 0 || colour >= static_cast<int>(palette_hex.size())) {
    throw std::invalid_argument("colour " + std::to_string(colour) + " is not a PC colour");
  }
}

// Columns count from 1 and pixels from 0, so column 3 starts at x = 2 * 9 = 18.
int column_x_px(int column) {
  return (column - 1) * cell_width_px;
}

int row_y_px(int row) {
  return (row - 1) * cell_height_px;
}

// Writes one x value per byte, which works because each code page byte yields exactly one
// character, even when it is escaped as an entity. A run of two bytes at row 2, column 3 gets
// x="18 27" and the baseline y = 18 + 14 = 32.
void append_text_run(std::string& out, int row, const TextRun& run) {
  out += "<text x=\"";
  for (std::size_t i = 0; i < run.bytes.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(column_x_px(run.first_column + static_cast<int>(i)));
  }
  out += "\" y=\"" + std::to_string(row_y_px(row) + baseline_offset_px) + "\" fill=\"" +
         pc_colour_hex(run.foreground) + "\">";
  for (unsigned char byte : run.bytes) out += xml_glyph(byte);
  // The animation acts on its parent element, so it has to go in before the closing tag.
  if (run.blink) out += blink_animation;
  out += "</text>\n";
}

}  // namespace

ScreenImage::ScreenImage(int rows, int columns)
    : rows_(rows), columns_(columns), cells_(static_cast<std::size_t>(rows * columns)) {
  if (rows <= 0 || columns <= 0) throw std::invalid_argument("a screen needs rows and columns");
}

Cell& ScreenImage::at(int row, int column) {
  if (row < 1 || row > rows_ || column < 1 || column > columns_) {
    throw std::out_of_range("cell " + std::to_string(row) + "," + std::to_string(column));
  }
  // Cells lie row after row: on a screen 6 columns wide, row 2, column 3 is index 1 * 6 + 2 = 8.
  return cells_[static_cast<std::size_t>((row - 1) * columns_ + (column - 1))];
}

const Cell& ScreenImage::at(int row, int column) const {
  // Casting const away is sound only while the other overload does nothing but check the position
  // and return a reference.
  return const_cast<ScreenImage&>(*this).at(row, column);
}

// The runs cover the row from first to last column without gaps or overlaps, so their lengths add
// up to the column count. A row outside the screen throws std::out_of_range from at().
std::vector<BackgroundRun> background_runs(const ScreenImage& image, int row) {
  std::vector<BackgroundRun> runs;
  for (int column = 1; column <= image.columns(); ++column) {
    const int background = image.at(row, column).background;
    if (!runs.empty() && runs.back().background == background) {
      ++runs.back().length;
    } else {
      runs.push_back({column, 1, background});
    }
  }
  return runs;
}

std::vector<TextRun> text_runs(const ScreenImage& image, int row) {
  std::vector<TextRun> runs;
  // Blanks seen since the last glyph of the open run: they join it only if a glyph of the same
  // look follows, so that no run ends in blanks.
  int pending_blanks = 0;
  bool open = false;
  for (int column = 1; column <= image.columns(); ++column) {
    const Cell& cell = image.at(row, column);
    if (is_blank(cell.byte)) {
      if (open) ++pending_blanks;
      continue;
    }
    // Once set, open stays true, and it keeps back() from being called on an empty vector.
    if (open && runs.back().foreground == cell.foreground && runs.back().blink == cell.blink) {
      // Skipped cells are put back as plain spaces, whatever byte they held, so byte i of a run
      // always belongs to column first_column + i. For "A B" one blank is pending when B arrives,
      // giving "A B" with B at offset 2. Blanks still pending at the end of the row are dropped.
      runs.back().bytes.append(static_cast<std::size_t>(pending_blanks), ' ');
    } else {
      runs.push_back({column, {}, cell.foreground, cell.blink});
      open = true;
    }
    pending_blanks = 0;
    runs.back().bytes.push_back(static_cast<char>(cell.byte));
  }
  return runs;
}

// Quotes stay as they are, so the result fits between tags but not inside a double-quoted
// attribute.
std::string xml_glyph(std::uint8_t byte) {
  const char32_t glyph = cp866_glyph(byte);
  switch (glyph) {
    case U'&':
      return "&amp;";
    case U'<':
      return "&lt;";
    case U'>':
      return "&gt;";
    default:
      break;
  }
  std::string out;
  append_utf8(out, glyph);
  return out;
}

std::string pc_colour_hex(int colour) {
  check_colour(colour);
  return std::string(palette_hex[static_cast<std::size_t>(colour)]);
}

// Paints in document order: backgrounds, then text, then the cursor, since later SVG elements
// cover earlier ones.
std::string render_svg(const ScreenImage& image) {
  const std::string width = std::to_string(image.columns() * cell_width_px);
  const std::string height = std::to_string(image.rows() * cell_height_px);
  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + width + "\" height=\"" + height +
         "\" viewBox=\"0 0 " + width + " " + height + "\">\n";

  // Edges on whole pixels, so that neighbouring rectangles meet without a seam.
  out += "<g shape-rendering=\"crispEdges\">\n";
  for (int row = 1; row <= image.rows(); ++row) {
    for (const BackgroundRun& run : background_runs(image, row)) {
      out += "<rect x=\"" + std::to_string(column_x_px(run.first_column)) + "\" y=\"" +
             std::to_string(row_y_px(row)) + "\" width=\"" +
             std::to_string(run.length * cell_width_px) + "\" height=\"" +
             std::to_string(cell_height_px) + "\" fill=\"" + pc_colour_hex(run.background) +
             "\"/>\n";
    }
  }
  out += "</g>\n";

  // The text comes after every rectangle: a glyph that reaches into the row below stays visible.
  out += "<g font-family=\"" + std::string(font_families) + "\" font-size=\"" +
         std::to_string(font_size_px) + "\" xml:space=\"preserve\">\n";
  for (int row = 1; row <= image.rows(); ++row) {
    for (const TextRun& run : text_runs(image, row)) append_text_run(out, row, run);
  }
  out += "</g>\n";

  if (image.cursor) {
    const CursorPosition& at = *image.cursor;
    // A cursor position outside the screen makes at() throw std::out_of_range.
    const Cell& cell = image.at(at.row, at.column);
    out += "<rect x=\"" + std::to_string(column_x_px(at.column)) + "\" y=\"" +
           std::to_string(row_y_px(at.row) + cursor_top_px) + "\" width=\"" +
           std::to_string(cell_width_px) + "\" height=\"" + std::to_string(cursor_height_px) +
           "\" fill=\"" + pc_colour_hex(cell.foreground) + "\" shape-rendering=\"crispEdges\"/>\n";
  }
  out += "</svg>\n";
  return out;
}

std::string key_bytes(std::string_view argument) {
  std::string out;
  for (std::size_t i = 0; i < argument.size(); ++i) {
    if (argument[i] != '\\') {
      out += argument[i];
      continue;
    }
    // Steps from the backslash to the escape letter, checking the end before that letter is read.
    if (++i == argument.size()) throw std::invalid_argument("a key argument ends in a backslash");
    switch (argument[i]) {
      case 'r':
        out += '\r';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'e':
        out += '\x1b';
        break;
      case '\\':
        out += '\\';
        break;
      case 'x': {
        // Here i + 1 is at most the argument's size, so substr does not throw; near the end it
        // just returns fewer than two characters.
        const auto hex = argument.substr(i + 1, 2);
        std::size_t used = 0;
        int value = -1;
        // Both characters are checked first because std::stoi also accepts signs and leading
        // spaces: "+1" would otherwise parse as 1 with two characters used.
        if (hex.size() == 2 && std::isxdigit(static_cast<unsigned char>(hex[0])) &&
            std::isxdigit(static_cast<unsigned char>(hex[1]))) {
          value = std::stoi(std::string(hex), &used, 16);
        }
        // When the check above fails, used is still 0, so short and non-hex input both end up
        // here.
        if (used != 2) throw std::invalid_argument("\\x wants two hex digits");
        out += static_cast<char>(value);
        // Moves to the second digit; the loop's own increment then passes it.
        i += 2;
        break;
      }
      default:
        throw std::invalid_argument(std::string("unknown escape \\") + argument[i]);
    }
  }
  return out;
}

}  // namespace vexa::screenshot
