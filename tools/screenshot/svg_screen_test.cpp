// Tests of the screen picture renderer: how rows split into rectangles and text elements, how
// glyphs reach the XML, where the cursor is drawn, and how key arguments turn into bytes.
#include "svg_screen.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace vexa::screenshot {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// One row described compactly: a glyph per cell and a colour digit per cell (hex, 0..F).
struct RowSpec {
  std::string bytes;
  std::string colours;
};

ScreenImage one_row(const RowSpec& spec, bool colours_are_background) {
  ScreenImage image(1, static_cast<int>(spec.bytes.size()));
  for (std::size_t i = 0; i < spec.bytes.size(); ++i) {
    Cell& cell = image.at(1, static_cast<int>(i) + 1);
    cell.byte = static_cast<std::uint8_t>(spec.bytes[i]);
    const int colour = std::stoi(std::string(1, spec.colours[i]), nullptr, 16);
    (colours_are_background ? cell.background : cell.foreground) = colour;
  }
  return image;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

TEST(BackgroundRuns, EqualNeighboursShareOneRectangleWhateverTheirGlyphs) {
  const struct {
    RowSpec row;
    std::vector<BackgroundRun> expected;
  } cases[] = {
      {{"abcde", "77777"}, {{1, 5, 7}}},
      {{"ab de", "77447"}, {{1, 2, 7}, {3, 2, 4}, {5, 1, 7}}},
      {{"x", "3"}, {{1, 1, 3}}},
      {{"    ", "0F0F"}, {{1, 1, 0}, {2, 1, 15}, {3, 1, 0}, {4, 1, 15}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(background_runs(one_row(c.row, true), 1), c.expected) << c.row.colours;
  }
}

TEST(TextRuns, BlanksJoinARunButNeverEndIt) {
  const struct {
    RowSpec row;
    std::vector<TextRun> expected;
  } cases[] = {
      // Leading and trailing blanks are left to the background.
      {{"  AB  CD ", "777777777"}, {{3, "AB  CD", 7, false}}},
      // A blank's own foreground cannot be seen, so it does not split a run.
      {{"A B", "7F7"}, {{1, "A B", 7, false}}},
      // A new foreground starts a new run; the blanks before it belong to neither.
      {{"AB  CD", "77FFFF"}, {{1, "AB", 7, false}, {5, "CD", 15, false}}},
      {{"A  C", "7777"}, {{1, "A  C", 7, false}}},
      {{"    ", "7777"}, {}},
      // Byte 0 and the no-break blank (0xFF) show nothing either.
      {{std::string("\0X\xFF", 3), "777"}, {{2, "X", 7, false}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_runs(one_row(c.row, false), 1), c.expected) << c.row.bytes;
  }
}

TEST(TextRuns, BlinkingGlyphsFormTheirOwnRun) {
  ScreenImage image = one_row({"ABC", "777"}, false);
  image.at(1, 2).blink = true;
  const std::vector<TextRun> expected{{1, "A", 7, false}, {2, "B", 7, true}, {3, "C", 7, false}};
  EXPECT_EQ(text_runs(image, 1), expected);
}

TEST(XmlGlyph, MarkupBytesAreEscapedAndCodePageBytesBecomeUtf8) {
  const struct {
    std::uint8_t byte;
    std::string expected;
  } cases[] = {
      {'&', "&amp;"},
      {'<', "&lt;"},
      {'>', "&gt;"},
      {'"', "\""},  // character data, never an attribute value
      {'-', "-"},
      {0x80, "\xD0\x90"},      // А
      {0xAF, "\xD0\xBF"},      // п
      {0xE0, "\xD1\x80"},      // р
      {0xF1, "\xD1\x91"},      // ё
      {0x01, "\xE2\x98\xBA"},  // the smiling face of byte 1, not a control character
      {0xC4, "\xE2\x94\x80"},  // box drawing, horizontal line
  };
  for (const auto& c : cases) EXPECT_EQ(xml_glyph(c.byte), c.expected) << int{c.byte};
}

TEST(PcColourHex, GivesThePcPaletteAndRejectsOtherNumbers) {
  EXPECT_EQ(pc_colour_hex(0), "#000000");
  EXPECT_EQ(pc_colour_hex(3), "#00AAAA");
  EXPECT_EQ(pc_colour_hex(6), "#AA5500");  // brown, not dark yellow
  EXPECT_EQ(pc_colour_hex(7), "#AAAAAA");
  EXPECT_EQ(pc_colour_hex(8), "#555555");
  EXPECT_EQ(pc_colour_hex(15), "#FFFFFF");
  EXPECT_THROW(pc_colour_hex(-1), std::invalid_argument);
  EXPECT_THROW(pc_colour_hex(16), std::invalid_argument);
}

// A two-row screen: "<a" in white on red at row 2, columns 3 and 4; everything else blank on
// light grey.
class RenderedScreen : public ::testing::Test {
 protected:
  RenderedScreen() {
    for (int row = 1; row <= 2; ++row) {
      for (int column = 1; column <= 6; ++column) image.at(row, column).background = 7;
    }
    for (int column : {3, 4}) {
      image.at(2, column).foreground = 15;
      image.at(2, column).background = 4;
    }
    image.at(2, 3).byte = '<';
    image.at(2, 4).byte = 0xA0;  // а
  }

  ScreenImage image{2, 6};
};

TEST_F(RenderedScreen, PlacesEveryGlyphAndRectangleOnItsCell) {
  const std::string svg = render_svg(image);
  EXPECT_THAT(svg, HasSubstr("width=\"54\" height=\"36\" viewBox=\"0 0 54 36\""));
  EXPECT_THAT(svg,
              HasSubstr("<rect x=\"0\" y=\"0\" width=\"54\" height=\"18\" fill=\"#AAAAAA\"/>"));
  EXPECT_THAT(svg, HasSubstr("<rect x=\"0\" y=\"18\" width=\"18\" height=\"18\" "
                             "fill=\"#AAAAAA\"/>"));
  EXPECT_THAT(svg, HasSubstr("<rect x=\"18\" y=\"18\" width=\"18\" height=\"18\" "
                             "fill=\"#AA0000\"/>"));
  EXPECT_THAT(svg, HasSubstr("<rect x=\"36\" y=\"18\" width=\"18\" height=\"18\" "
                             "fill=\"#AAAAAA\"/>"));
  EXPECT_EQ(occurrences(svg, "<rect"), 4U);
  EXPECT_THAT(svg, HasSubstr("<text x=\"18 27\" y=\"32\" fill=\"#FFFFFF\">&lt;\xD0\xB0</text>"));
  EXPECT_EQ(occurrences(svg, "<text"), 1U);
}

TEST_F(RenderedScreen, TextIsDrawnAfterEveryRectangleSoNoRowCoversTheOneAbove) {
  const std::string svg = render_svg(image);
  EXPECT_LT(svg.rfind("<rect"), svg.find("<text"));
}

TEST_F(RenderedScreen, InnerBlanksArePreservedSoTheirPositionsCount) {
  image.at(2, 4).byte = ' ';
  image.at(2, 5).byte = 'b';
  image.at(2, 5).foreground = 15;
  const std::string svg = render_svg(image);
  EXPECT_THAT(svg, HasSubstr("xml:space=\"preserve\""));
  EXPECT_THAT(svg, HasSubstr("<text x=\"18 27 36\" y=\"32\" fill=\"#FFFFFF\">&lt; b</text>"));
}

TEST_F(RenderedScreen, AVisibleCursorIsAnUnderlineInItsCellsForeground) {
  EXPECT_THAT(render_svg(image), Not(HasSubstr("height=\"2\"")));
  image.cursor = CursorPosition{2, 4};
  EXPECT_THAT(render_svg(image), HasSubstr("<rect x=\"27\" y=\"33\" width=\"9\" height=\"2\" "
                                           "fill=\"#FFFFFF\""));
}

TEST_F(RenderedScreen, AColourOutsideThePaletteIsRefused) {
  image.at(1, 1).background = 16;
  EXPECT_THROW(render_svg(image), std::invalid_argument);
}

TEST(ScreenImage, RefusesCellsOutsideTheScreen) {
  ScreenImage image(25, 80);
  EXPECT_NO_THROW(image.at(25, 80));
  EXPECT_THROW(image.at(0, 1), std::out_of_range);
  EXPECT_THROW(image.at(26, 1), std::out_of_range);
  EXPECT_THROW(image.at(1, 81), std::out_of_range);
}

TEST(KeyBytes, EscapesBecomeTheirBytes) {
  const struct {
    std::string argument;
    std::string expected;
  } cases[] = {
      {"f", "f"},
      {"", ""},
      {"/f/g/s\\r", "/f/g/s\r"},
      {"\\e[A", "\x1b[A"},
      {"\\x1B\\x7f", "\x1b\x7f"},
      {"\\xC0", "\xC0"},
      {"a\\\\b", "a\\b"},
      {"\\t\\n", "\t\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(key_bytes(c.argument), c.expected) << c.argument;
}

TEST(KeyBytes, MalformedEscapesAreRefused) {
  for (const std::string argument : {"\\", "ab\\", "\\q", "\\x", "\\x4", "\\xG0", "\\x+1"}) {
    EXPECT_THROW(key_bytes(argument), std::invalid_argument) << argument;
  }
}

}  // namespace
}  // namespace vexa::screenshot
