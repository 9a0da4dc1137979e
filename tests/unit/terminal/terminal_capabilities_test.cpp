// Tests of the colour-depth choice, the PC colours' matches in the 256-colour palette and the
// monochrome looks.
#include "terminal/terminal_capabilities.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vexa {
namespace {

TEST(ColourDepth, IsChosenFromTheVariablesAndTheNumberOfColours) {
  struct Case {
    int colours;
    const char* colorterm;
    const char* no_color;
    ColourDepth expected;
  };
  const Case cases[] = {
      {8, "truecolor", nullptr, ColourDepth::truecolor},
      {8, "24bit", nullptr, ColourDepth::truecolor},
      {0, "truecolor", nullptr, ColourDepth::truecolor},
      {256, nullptr, nullptr, ColourDepth::palette256},
      // A direct-colour entry (xterm-direct): its setaf takes red, green and blue, not an index.
      {16777216, nullptr, nullptr, ColourDepth::truecolor},
      {256, "yes", nullptr, ColourDepth::palette256},
      {8, nullptr, nullptr, ColourDepth::sixteen},
      {16, "", nullptr, ColourDepth::sixteen},
      {88, nullptr, nullptr, ColourDepth::sixteen},
      {7, nullptr, nullptr, ColourDepth::monochrome},
      {0, nullptr, nullptr, ColourDepth::monochrome},
      {-1, nullptr, nullptr, ColourDepth::monochrome},
      // NO_COLOR wins over everything, even when set to nothing.
      {256, "truecolor", "", ColourDepth::monochrome},
      {8, nullptr, "1", ColourDepth::monochrome},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_colour_depth(c.colours, c.colorterm, c.no_color), c.expected)
        << c.colours << " " << (c.colorterm ? c.colorterm : "-") << " "
        << (c.no_color ? c.no_color : "-");
  }
}

TEST(Palette256, EachPcColourGetsItsNearestCubeOrGreyEntry) {
  // Worked out by hand from the cube levels 0, 95, 135, 175, 215, 255 and the grey ramp 8..238.
  struct Case {
    int pc;
    int index;
  };
  const Case cases[] = {
      {0, 16},    // black: the cube's 0,0,0
      {1, 19},    // blue 0,0,170: 0,0,175
      {6, 130},   // brown 170,85,0: 175,95,0
      {7, 248},   // light grey 170: grey 168 beats the cube's 175
      {8, 240},   // dark grey 85: grey 88 beats the cube's 95
      {9, 63},    // light blue 85,85,255: 95,95,255
      {14, 227},  // yellow 255,255,85: 255,255,95
      {15, 231},  // white: the cube's 255,255,255
  };
  for (const Case& c : cases) EXPECT_EQ(nearest_256_colour(c.pc), c.index) << c.pc;
}

TEST(Palette256, SixteenPcColoursStayFarApartAndOutOfTheThemeEntries) {
  std::set<int> indexes;
  for (int pc = 0; pc < 16; ++pc) {
    const int index = nearest_256_colour(pc);
    EXPECT_GE(index, 16) << pc;
    EXPECT_LE(index, 255) << pc;
    indexes.insert(index);
  }
  EXPECT_EQ(indexes.size(), 16U);
}

TEST(Palette256, EntriesHaveXtermsColours) {
  struct Case {
    int index;
    int rgb;
  };
  const Case cases[] = {{16, 0x000000},  {21, 0x0000FF},  {130, 0xAF5F00},
                        {231, 0xFFFFFF}, {232, 0x080808}, {255, 0xEEEEEE}};
  for (const Case& c : cases) EXPECT_EQ(xterm_256_rgb(c.index), c.rgb) << c.index;
}

TEST(Monochrome, CellsOffThePaperStandOutByReverseAndBrightOnesByBold) {
  struct Case {
    CellAttribute attribute;
    MonochromeLook look;
    const char* what;
  };
  const Case cases[] = {
      {CellAttribute::of(15, 7), {false, false}, "start-up screen paper and dashes"},
      {CellAttribute::of(7, 0), {false, false}, "light grey on black"},
      {CellAttribute::of(3, 0), {false, false}, "idle title on black"},
      {CellAttribute::of(15, 4), {true, true}, "credit line and notice"},
      {CellAttribute::of(15, 3), {true, true}, "menu bars and the settings editor"},
      {CellAttribute::of(15, 2), {true, true}, "exit bar"},
      {CellAttribute::of(7, 1), {true, false}, "prompts"},
  };
  for (const Case& c : cases) EXPECT_EQ(monochrome_look(c.attribute), c.look) << c.what;
}

}  // namespace
}  // namespace vexa
