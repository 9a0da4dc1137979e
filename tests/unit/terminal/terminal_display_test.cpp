// Tests of the terminal renderer: the bytes it sends are fed into a libvterm screen and the cells,
// colours and cursor read back; exact bytes are checked only where their number matters.
#include "terminal/terminal_display.hpp"
#include "linux/charsets.hpp"

#include <gtest/gtest.h>
#include <vterm.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "console/cp866.hpp"
#include "terminal/terminal_capabilities.hpp"

namespace vexa {
namespace {

// Records what a TerminalDisplay writes, replays it into a libvterm emulator and compares the
// emulated cells, colours and cursor with the ScreenGrid that was shown. Most tests paint a full
// grid first, drop those bytes, change cells through put(), which also marks the damage, and then
// look at what show() sends. The display remembers what it believes is on the terminal, so its
// bytes have to reach the emulator once each and in order; a skipped or repeated write would leave
// the two out of step. Text in a grid is CP866 bytes, while the emulator reports Unicode code
// points. Rows and columns count from 1 throughout, except inside the libvterm calls.
class StringOutput : public Output {
 public:
  // Each call becomes its own element, so a test can count the writes as well as the bytes. The
  // bytes are copied, because the view need not outlive the call.
  void write(std::string_view bytes) override { writes.emplace_back(bytes); }
  // Joins what was written since the list was last cleared. A test that has already fed some of it
  // must clear first or it would replay old cursor moves.
  std::string all() const {
    std::string out;
    for (const auto& w : writes) out += w;
    return out;
  }
  std::vector<std::string> writes;
};

// A terminal emulator to read the renderer's output back from.
class VirtualTerminal {
 public:
  // Rows come before columns, as in vterm_new. The default is exactly the grid's size, so a glyph
  // too many at the bottom right would scroll the emulator and show up as shifted rows.
  explicit VirtualTerminal(int rows = screen_rows, int columns = screen_columns)
      : vt_(vterm_new(rows, columns)) {
    // Without this, libvterm would take the bytes of a multi-byte glyph one at a time, and no
    // Cyrillic or box-drawing cell would compare equal.
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    // The lambda captures nothing so that it can convert to the C function pointer libvterm wants;
    // the object comes back through the user pointer instead.
    callbacks_.settermprop = [](VTermProp prop, VTermValue* value, void* user) {
      if (prop == VTERM_PROP_CURSORVISIBLE) {
        static_cast<VirtualTerminal*>(user)->cursor_visible = value->boolean != 0;
      }
      // Nonzero tells libvterm that the property was handled.
      return 1;
    };
    // libvterm keeps the pointer to the callback table rather than a copy, which is why the table
    // is a member and not a local of the constructor.
    vterm_screen_set_callbacks(screen_, &callbacks_, this);
    // The reset comes after the callbacks are set, so the cursor visibility it establishes is
    // reported to this object too.
    vterm_screen_reset(screen_, 1);
  }
  // Freeing the terminal also frees the screen and state obtained from it, so screen_ needs no
  // release of its own.
  ~VirtualTerminal() { vterm_free(vt_); }
  // A copy would free the same terminal twice, and the callbacks would still point at the first
  // object.
  VirtualTerminal(const VirtualTerminal&) = delete;
  VirtualTerminal& operator=(const VirtualTerminal&) = delete;

  void feed(std::string_view bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }

  // Takes the 1-based position the grid uses and converts it to libvterm's 0-based one: row 25,
  // column 80 is read at 24, 79.
  VTermScreenCell cell(int row, int column) const {
    VTermScreenCell cell{};
    vterm_screen_get_cell(screen_, VTermPos{row - 1, column - 1}, &cell);
    return cell;
  }
  // An erased cell holds no character and reads as 0, while a written blank reads as a space. Both
  // come back as a space here, so tests do not depend on which way the display blanked a cell.
  char32_t glyph(int row, int column) const {
    const char32_t c = cell(row, column).chars[0];
    return c == 0 ? U' ' : c;
  }
  // Both ends are included: columns 10 to 19 give ten characters.
  std::u32string text(int row, int first, int last) const {
    std::u32string out;
    for (int column = first; column <= last; ++column) out += glyph(row, column);
    return out;
  }
  // The position is asked of libvterm, but visibility comes from the last property callback, so
  // the result is current only once all output has been fed.
  CursorState cursor() const {
    VTermPos pos{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return CursorState{pos.row + 1, pos.col + 1, cursor_visible};
  }

  bool cursor_visible = true;

 private:
  VTerm* vt_ = nullptr;
  VTermScreen* screen_ = nullptr;
  VTermScreenCallbacks callbacks_{};
};

// Widens byte by byte, which is right only for 7-bit text; a CP866 letter would not turn into its
// Unicode code point.
std::u32string ascii(std::string_view text) {
  return std::u32string(text.begin(), text.end());
}

// Stores `text` from (row, column) on and widens `damage` over it.
void put(ScreenGrid& grid, Damage& damage, int row, int column, std::string_view text,
         CellAttribute attribute) {
  // The unsigned type keeps bytes above 0x7F, such as CP866 Cyrillic, in the range 128 to 255 when
  // they are stored. There is no wrapping at column 80, so callers must choose text that fits its
  // row.
  for (unsigned char c : text) {
    grid.at(row, column) = Cell{c, attribute};
    // show() takes the grid and the damage as separate arguments, so each stored cell is marked
    // here to keep the two in agreement.
    damage.add(ScreenGrid::index(row, column));
    ++column;
  }
}

// For a first paint, or after filled() has replaced the grid as a whole and there are no single
// changes to collect.
Damage all_cells() {
  Damage damage;
  damage.add_all();
  return damage;
}

// The character is a CP866 byte. The default blank lets a display use erase sequences, while a
// letter forces it to write each cell.
ScreenGrid filled(CellAttribute attribute, std::uint8_t character = ' ') {
  ScreenGrid grid;
  for (Cell& cell : grid.cells) cell = Cell{character, attribute};
  return grid;
}

// Whether every shown cell of the terminal has the grid's glyph.
void expect_same_glyphs(const VirtualTerminal& terminal, const ScreenGrid& grid,
                        int rows = screen_rows) {
  // Looks at glyphs only; colours are left to other checks. A failed ASSERT leaves this helper but
  // not the calling test, which runs on.
  for (int row = 1; row <= rows; ++row) {
    for (int column = 1; column <= screen_columns; ++column) {
      ASSERT_EQ(terminal.glyph(row, column), cp866_glyph(grid.at(row, column).character))
          << "row " << row << " column " << column;
    }
  }
}

// The foreground comes first, then the background, both as PC colour numbers.
constexpr CellAttribute grey_on_black = CellAttribute::of(7, 0);
constexpr CellAttribute white_on_grey = CellAttribute::of(15, 7);

class TerminalDisplayTest : public ::testing::Test {
 protected:
  // Paints `grid` in full and forgets the bytes, so that tests see only what follows.
  void start_with(const ScreenGrid& start) {
    grid = start;
    // The default cursor is hidden, so the first paint leaves no visible cursor behind.
    display.show(grid, all_cells(), CursorState{});
    // The emulator must get these bytes before they are dropped. The display now counts on them
    // being on the screen and later sends only differences.
    terminal.feed(output.all());
    output.writes.clear();
  }
  // Shows the fixture's current grid and passes on only the writes this call added. Older ones may
  // still be in the list, and feeding them again would repeat their glyphs and relative moves.
  void show(const Damage& damage, const CursorState& cursor = {}) {
    const std::size_t before = output.writes.size();
    display.show(grid, damage, cursor);
    for (std::size_t i = before; i < output.writes.size(); ++i) terminal.feed(output.writes[i]);
  }

  // The display is constructed from this object, so it has to be declared, and thus built, before
  // it.
  StringOutput output;
  TerminalDisplay display{output};
  VirtualTerminal terminal;
  ScreenGrid grid;
};

// The longest absolute move here, such as ESC [ 1 2 ; 4 0 H, is eight bytes; with the glyph that
// makes nine, within the limit of ten. There is no room for a repeated colour sequence, as the
// attribute has not changed since the first paint.
TEST_F(TerminalDisplayTest, OneCellUpdateIsAShortMoveAndTheGlyph) {
  start_with(filled(grey_on_black));
  struct Case {
    int row, column;
  };
  for (const Case c : {Case{1, 1}, Case{4, 2}, Case{23, 2}, Case{12, 40}, Case{25, 80}}) {
    Damage damage;
    put(grid, damage, c.row, c.column, "-", grey_on_black);
    output.writes.clear();
    show(damage);
    // An ASSERT, because the next line reads element 0 and must not run on an empty list.
    ASSERT_EQ(output.writes.size(), 1u);
    EXPECT_LE(output.writes[0].size(), 10u) << c.row << "," << c.column;
    EXPECT_EQ(terminal.glyph(c.row, c.column), U'-');
  }
  expect_same_glyphs(terminal, grid);
}

// With absolute addressing alone the 156 dashes would take 1310 bytes, so the limit below can be
// met only with shorter moves.
TEST_F(TerminalDisplayTest, ColumnByColumnDashesUseRelativeMoves) {
  // The border animation alternates between rows 4 and 23, one column further each time.
  start_with(filled(white_on_grey));
  std::size_t bytes = 0;
  for (int column = 2; column <= 79; ++column) {
    for (int row : {4, 23}) {
      Damage damage;
      put(grid, damage, row, column, "-", white_on_grey);
      output.writes.clear();
      show(damage);
      ASSERT_EQ(output.writes.size(), 1u);
      bytes += output.writes[0].size();
    }
  }
  // The limit is 1092 bytes, seven per dash. From row 4 to row 23 takes five bytes down, a
  // one-byte step back and the dash, seven in all; the way back up needs no step back, as the
  // cursor already stands one column further, and takes six.
  EXPECT_LE(bytes, 78u * 2u * 7u);
  expect_same_glyphs(terminal, grid);
}

// Damage says only where to look. The display has to compare those cells with what it remembers
// sending, and must not send moves for a cursor nobody can see.
TEST_F(TerminalDisplayTest, ChangeThatShowsNothingNewWritesNothing) {
  start_with(filled(grey_on_black));
  // The hidden cursor moves, and a damaged cell is rewritten with what it already holds.
  Damage damage;
  put(grid, damage, 5, 5, " ", grey_on_black);
  show(damage, CursorState{7, 9, false});
  show(Damage{}, CursorState{21, 1, false});
  EXPECT_TRUE(output.writes.empty());
  // The hidden position is still recorded although nothing was sent for it, so a later show or
  // repaint can use it.
  EXPECT_EQ(display.cursor(), (CursorState{21, 1, false}));
}

// A single write keeps a terminal from drawing a half-finished update between two of them.
TEST_F(TerminalDisplayTest, ChangesOverManyRowsGoOutInOneWrite) {
  start_with(filled(grey_on_black));
  Damage damage;
  put(grid, damage, 2, 10, "first line", CellAttribute::of(15, 4));
  put(grid, damage, 13, 30, "middle", CellAttribute::of(14, 1, true));
  put(grid, damage, 25, 75, "last!", CellAttribute::of(0, 7));
  // "middle" fills columns 30 to 35, so the cursor belongs just behind it, although the last text
  // changed is twelve rows further down. The cursor move therefore has to come after the cells.
  show(damage, CursorState{13, 36, true});
  EXPECT_EQ(output.writes.size(), 1u);
  EXPECT_EQ(terminal.text(2, 10, 19), ascii("first line"));
  EXPECT_EQ(terminal.text(13, 30, 35), ascii("middle"));
  EXPECT_EQ(terminal.text(25, 75, 79), ascii("last!"));
  EXPECT_EQ(terminal.cursor(), (CursorState{13, 36, true}));
}

TEST_F(TerminalDisplayTest, CursorShowsOnlyWhileVisibleAndWhereTheScreenSaysIt) {
  start_with(filled(grey_on_black));
  EXPECT_FALSE(terminal.cursor_visible);
  // The damage is empty, so this output comes from the cursor change alone.
  show(Damage{}, CursorState{10, 40, true});
  EXPECT_EQ(terminal.cursor(), (CursorState{10, 40, true}));
  // Typing at a visible cursor: the glyph's own advance puts the cursor where it belongs.
  Damage damage;
  put(grid, damage, 10, 40, "x", grey_on_black);
  output.writes.clear();
  show(damage, CursorState{10, 41, true});
  // One byte exactly: no move, since the terminal's cursor is already at column 40, no colour, and
  // no hiding and showing around the glyph. at() throws if nothing was written.
  EXPECT_EQ(output.writes.at(0), "x");
  EXPECT_EQ(terminal.cursor(), (CursorState{10, 41, true}));
  show(Damage{}, CursorState{10, 41, false});
  EXPECT_FALSE(terminal.cursor_visible);
  EXPECT_EQ(display.cursor(), (CursorState{10, 41, false}));
}

// Ties a PC colour number to its ANSI number and its red, green and blue levels. The two
// numberings swap the red and blue bits: PC blue is 1 and ANSI blue 4, PC red is 4 and ANSI red 1.
// The bright half keeps its offset of 8, so 12 becomes 9.
struct ColourCase {
  int pc;
  int ansi;  // the ANSI palette index of the same colour
  std::uint8_t red, green, blue;
};

// Entries must stay in PC order without gaps, because shows_look() uses the PC number as the
// index. Brown, number 6, has half its green level, 0x55 rather than 0xAA.
constexpr ColourCase colour_cases[] = {
    {0, 0, 0x00, 0x00, 0x00},   {1, 4, 0x00, 0x00, 0xAA},   {2, 2, 0x00, 0xAA, 0x00},
    {3, 6, 0x00, 0xAA, 0xAA},   {4, 1, 0xAA, 0x00, 0x00},   {5, 5, 0xAA, 0x00, 0xAA},
    {6, 3, 0xAA, 0x55, 0x00},   {7, 7, 0xAA, 0xAA, 0xAA},   {8, 8, 0x55, 0x55, 0x55},
    {9, 12, 0x55, 0x55, 0xFF},  {10, 10, 0x55, 0xFF, 0x55}, {11, 14, 0x55, 0xFF, 0xFF},
    {12, 9, 0xFF, 0x55, 0x55},  {13, 13, 0xFF, 0x55, 0xFF}, {14, 11, 0xFF, 0xFF, 0x55},
    {15, 15, 0xFF, 0xFF, 0xFF},
};

// Every foreground on every background, in one row of cells per background.
ScreenGrid all_colours(Damage& damage) {
  // Cells outside the 8 by 16 block keep their default contents. Background b and foreground f
  // meet at row b + 1, column f + 1, which is where the colour tests read them back.
  ScreenGrid grid;
  for (int background = 0; background < 8; ++background) {
    for (int foreground = 0; foreground < 16; ++foreground) {
      put(grid, damage, background + 1, foreground + 1, "#",
          CellAttribute::of(foreground, background));
    }
  }
  return grid;
}

// The bytes with which a display in `options` shows every pairing of colours.
std::string all_colours_shown(const TerminalDisplayOptions& options) {
  // The display is new, so these bytes assume nothing about earlier output and can be fed to a new
  // terminal.
  StringOutput output;
  TerminalDisplay display{output, options};
  Damage damage;
  const ScreenGrid grid = all_colours(damage);
  display.show(grid, damage, CursorState{});
  return output.all();
}

TEST(TerminalDisplayColours, SixteenColourModeUsesTheAnsiNumbersOfThePcColours) {
  VirtualTerminal terminal;
  terminal.feed(all_colours_shown(TerminalDisplayOptions{}));
  for (const ColourCase& fg : colour_cases) {
    for (const ColourCase& bg : colour_cases) {
      // all_colours() draws rows for backgrounds 0 to 7 only.
      if (bg.pc >= 8) continue;
      const VTermScreenCell cell = terminal.cell(bg.pc + 1, fg.pc + 1);
      // The colour is a union, so its kind is checked before the index is read; with an RGB colour
      // the index would be meaningless.
      ASSERT_TRUE(VTERM_COLOR_IS_INDEXED(&cell.fg));
      ASSERT_TRUE(VTERM_COLOR_IS_INDEXED(&cell.bg));
      EXPECT_EQ(cell.fg.indexed.idx, fg.ansi) << "foreground " << fg.pc;
      EXPECT_EQ(cell.bg.indexed.idx, bg.ansi) << "background " << bg.pc;
    }
  }
}

TEST(TerminalDisplayColours, TruecolorModeUsesThePcPalette) {
  VirtualTerminal terminal;
  // Only the depth is named; the character set and capabilities keep their defaults.
  terminal.feed(all_colours_shown(TerminalDisplayOptions{.depth = ColourDepth::truecolor}));
  for (const ColourCase& fg : colour_cases) {
    for (const ColourCase& bg : colour_cases) {
      if (bg.pc >= 8) continue;
      const VTermScreenCell cell = terminal.cell(bg.pc + 1, fg.pc + 1);
      ASSERT_TRUE(VTERM_COLOR_IS_RGB(&cell.fg));
      ASSERT_TRUE(VTERM_COLOR_IS_RGB(&cell.bg));
      // Compared as a triple, so a failure prints all three levels of the colour at once.
      EXPECT_EQ((std::array{cell.fg.rgb.red, cell.fg.rgb.green, cell.fg.rgb.blue}),
                (std::array{fg.red, fg.green, fg.blue}))
          << "foreground " << fg.pc;
      EXPECT_EQ((std::array{cell.bg.rgb.red, cell.bg.rgb.green, cell.bg.rgb.blue}),
                (std::array{bg.red, bg.green, bg.blue}))
          << "background " << bg.pc;
    }
  }
}

// The four cells touch and share one colour, so blinking is the only thing that changes between
// "b" and "c". A display that compared colours alone would let the blink run on into "cd".
TEST_F(TerminalDisplayTest, BlinkIsSwitchedOnAndOffWithTheAttribute) {
  start_with(filled(grey_on_black));
  Damage damage;
  put(grid, damage, 3, 1, "ab", CellAttribute::of(12, 0, true));
  put(grid, damage, 3, 3, "cd", CellAttribute::of(12, 0));
  show(damage);
  EXPECT_EQ(terminal.cell(3, 1).attrs.blink, 1u);
  EXPECT_EQ(terminal.cell(3, 2).attrs.blink, 1u);
  EXPECT_EQ(terminal.cell(3, 3).attrs.blink, 0u);
  EXPECT_EQ(terminal.cell(3, 4).attrs.blink, 0u);
}

TEST(TerminalDisplayClear, BlankScreenIsErasedWithinTheGridOnly) {
  // A terminal wider and taller than the grid, full of something else.
  VirtualTerminal terminal(30, 100);
  terminal.feed("\x1b[H");
  // Fills 2999 of the 3000 cells, stopping short of the bottom-right corner so that nothing can
  // scroll.
  for (int i = 0; i < 30 * 100 - 1; ++i) terminal.feed("Z");
  StringOutput output;
  TerminalDisplay display{output};
  display.set_size(30, 100);
  display.show(filled(white_on_grey), all_cells(), CursorState{});

  const std::string bytes = output.all();
  // Writing out the grid's 2000 blanks would far exceed this, so the display has to use erase
  // sequences.
  EXPECT_LT(bytes.size(), 300u);
  // Erasing the whole display would also wipe the Z cells to the right of column 80 and below row
  // 25, which belong to something else.
  EXPECT_EQ(bytes.find("\x1b[2J"), std::string::npos);
  terminal.feed(bytes);
  for (int row = 1; row <= 30; ++row) {
    for (int column = 1; column <= 100; ++column) {
      const bool in_grid = row <= screen_rows && column <= screen_columns;
      const VTermScreenCell cell = terminal.cell(row, column);
      if (row == 30 && column == 100) continue;  // never written by the fill above
      ASSERT_EQ(terminal.glyph(row, column), in_grid ? U' ' : U'Z') << row << "," << column;
      if (in_grid) {
        ASSERT_TRUE(VTERM_COLOR_IS_INDEXED(&cell.bg));
        // Light grey is 7 in both the PC and the ANSI numbering. It also proves that the erase
        // filled with the current background and not the default one.
        ASSERT_EQ(cell.bg.indexed.idx, 7) << row << "," << column;
      }
    }
  }
}

TEST_F(TerminalDisplayTest, StartScreenStaysWithinItsByteBudget) {
  // The start-up screen as the shell builds it: a clear in white on grey, the two dashed lines
  // column by column, then the credit line, the notice and the seven menu bars.
  std::size_t bytes = 0;
  // Clears the output first, so each step's bytes are counted once, while `bytes` adds up across
  // steps.
  const auto step = [&](const Damage& damage) {
    output.writes.clear();
    show(damage, CursorState{21, 1, false});
    for (const auto& w : output.writes) bytes += w.size();
  };
  // Filling the screen with another character and attribute first means the clear that follows has
  // to change every cell. Those bytes are not part of the budget, so the count restarts after it.
  grid = filled(grey_on_black, 'x');
  step(all_cells());
  bytes = 0;
  grid = filled(white_on_grey);
  step(all_cells());
  for (int column = 2; column <= 79; ++column) {
    for (int row : {4, 23}) {
      Damage damage;
      // These dashes use most of the budget: up to 1092 bytes by the limit in the relative-move
      // test.
      put(grid, damage, row, column, "-", white_on_grey);
      step(damage);
    }
  }
  const std::string credit(63, 'c');
  const std::string notice(61, 'n');
  // "A - Проверка диска A", padded to the menu bars' 34 characters.
  const std::string bar =
      "A - \x8F\xE0\xAE\xA2\xA5\xE0\xAA\xA0 \xA4\xA8\xE1\xAA\xA0 A              ";
  ASSERT_EQ(bar.size(), 34u);
  Damage damage;
  put(grid, damage, 2, 10, credit, CellAttribute::of(15, 4));
  step(damage);
  // Damage only grows, so each step starts from an empty one to report just its own cells.
  damage = Damage{};
  // Row 23 already holds dashes; the notice replaces those in columns 10 to 70 and leaves the
  // rest.
  put(grid, damage, 23, 10, notice, CellAttribute::of(15, 4));
  step(damage);
  for (int row : {6, 8, 10, 12, 14, 16}) {
    damage = Damage{};
    put(grid, damage, row, 24, bar, CellAttribute::of(15, 3));
    step(damage);
  }
  damage = Damage{};
  put(grid, damage, 20, 24, bar, CellAttribute::of(15, 2));
  step(damage);
  EXPECT_LE(bytes, 2000u);
  expect_same_glyphs(terminal, grid);
}

TEST(TerminalDisplayGlyphs, EveryByteShowsItsPcGlyphInUtf8) {
  StringOutput output;
  TerminalDisplay display{output};
  ScreenGrid grid;
  // Byte b lands in cell b counted from the top left, so the 256 values run over the first four
  // rows. Values such as 7, 13 and 27 are control codes to a terminal and would act instead of
  // appearing if they were sent untranslated.
  for (int b = 0; b < 256; ++b) grid.cells[static_cast<std::size_t>(b)].character = b;
  display.show(grid, all_cells(), CursorState{});
  VirtualTerminal terminal;
  terminal.feed(output.all());
  expect_same_glyphs(terminal, grid);
  // A few glyphs by their own code points, for a check that does not lean on the table.
  struct Case {
    int byte;
    char32_t glyph;
  };
  for (const Case c :
       {Case{1, U'\u263A'}, Case{7, U'\u2022'}, Case{13, U'\u266A'}, Case{27, U'\u2190'},
        Case{31, U'\u25BC'}, Case{127, U'\u2302'}, Case{0x80, U'\u0410'}, Case{0xAF, U'\u043F'},
        Case{0xE0, U'\u0440'}, Case{0xF1, U'\u0451'}, Case{0xC4, U'\u2500'}}) {
    // Turns the byte back into its cell: 0xE0 is 224, so 224 / 80 + 1 is row 3 and 224 % 80 + 1 is
    // column 65.
    EXPECT_EQ(terminal.glyph(c.byte / 80 + 1, c.byte % 80 + 1), c.glyph) << c.byte;
  }
}

TEST(TerminalDisplayGlyphs, EightBitCharacterSetsGetTheirOwnBytes) {
  struct Case {
    std::string_view charset;
    std::uint8_t byte;
    std::string_view shown;
  };
  // The input is a CP866 byte and the result is what goes to the terminal. A glyph the character
  // set lacks becomes a question mark, and an unknown set still passes ASCII through.
  constexpr Case cases[] = {
      {"KOI8-R", 0x80, "\xE1"},  // А
      {"KOI8-R", 0xA0, "\xC1"},  // а
      {"KOI8-R", 0xE0, "\xD2"},  // р
      {"KOI8-R", 0xC4, "\x80"},  // box drawing, light horizontal
      {"KOI8-R", 0x01, "?"},     // no smiling face in KOI8-R
      {"KOI8-R", 'A', "A"},
      {"ISO-8859-5", 0x80, "\xB0"},          // А
      {"ISO-8859-5", 0xF1, "\xF1"},          // ё
      {"ISO-8859-5", 0xC4, "?"},             // no box drawing in ISO-8859-5
      {"ANSI_X3.4-1968", 0x80, "\xD0\x90"},  // the "C" locale's terminal is taken as UTF-8
      {"no-such-charset", 0x80, "?"},
      {"no-such-charset", 'z', "z"},
  };
  for (const Case& c : cases) {
    StringOutput output;
    // glyph() is asked directly instead of going through the emulator, which is set to UTF-8 and
    // could not read these single bytes back.
    const TerminalDisplay display{output,
                                  TerminalDisplayOptions{.charset = terminal_charset(c.charset)}};
    EXPECT_EQ(display.glyph(c.byte), c.shown) << c.charset << " byte " << int{c.byte};
  }
}

TEST(TerminalDisplaySize, TwentyFourRowTerminalShowsRowsOneToTwentyFour) {
  StringOutput output;
  TerminalDisplay display{output};
  // One row less than the grid: the size still counts as large enough, and only row 25 is left
  // out.
  display.set_size(24, 80);
  ScreenGrid grid = filled(grey_on_black);
  Damage damage;
  put(grid, damage, 24, 1, "row 24", grey_on_black);
  put(grid, damage, 25, 1, "row 25", grey_on_black);
  // The cursor is asked for on the row that does not fit, so it has to stay hidden rather than
  // appear on some other row.
  display.show(grid, all_cells(), CursorState{25, 3, true});
  damage = Damage{};
  // The second update touches nothing but the hidden row, which checks partial damage as well as
  // the full paint.
  put(grid, damage, 25, 10, "more", grey_on_black);
  display.show(grid, damage, CursorState{25, 14, true});
  // Read back on a taller terminal so that anything sent to row 25 would be seen.
  VirtualTerminal terminal(26, 80);
  terminal.feed(output.all());
  EXPECT_EQ(terminal.text(24, 1, 6), ascii("row 24"));
  // The whole row must be blank: neither the first text nor the later "more" may have been sent.
  EXPECT_EQ(terminal.text(25, 1, 80), std::u32string(80, U' '));
  EXPECT_FALSE(terminal.cursor_visible);
}

TEST(TerminalDisplaySize, TooSmallTerminalShowsANoticeAndTheFullScreenOnceItGrows) {
  StringOutput output;
  TerminalDisplay display{output};
  ScreenGrid grid = filled(grey_on_black);
  display.show(grid, all_cells(), CursorState{});

  display.set_size(20, 60);
  // set_size() is followed by repaint() here, as it is after the window grows again below; the
  // repaint is what brings the notice or the grid onto the screen.
  display.repaint();
  VirtualTerminal small(20, 60);
  small.feed(output.all());
  // The small terminal was also fed the earlier full-size paint, so the notice has to replace what
  // that left in row 1.
  EXPECT_NE(small.text(1, 1, 60).find(U"80x24"), std::u32string::npos);

  // Updates while too small are kept but not drawn.
  output.writes.clear();
  Damage damage;
  put(grid, damage, 12, 5, "kept", grey_on_black);
  // The display has to store this grid even though it sends nothing, because the later repaint()
  // gets no grid passed to it.
  display.show(grid, damage, CursorState{});
  EXPECT_TRUE(output.writes.empty());

  display.set_size(25, 80);
  display.repaint();
  // A new emulator that gets only the bytes since the clear, so the repaint must be complete in
  // itself, "kept" included.
  VirtualTerminal big;
  big.feed(output.all());
  expect_same_glyphs(big, grid);
}

// The notice's rows as the terminal shows them, each without its trailing blanks.
std::vector<std::u32string> notice_rows(const VirtualTerminal& terminal, int rows, int columns) {
  std::vector<std::u32string> shown;
  for (int row = 1; row <= rows; ++row) {
    std::u32string text = terminal.text(row, 1, columns);
    // For a row of blanks the search gives npos, and adding 1 wraps to 0, so the whole row is
    // erased.
    text.erase(text.find_last_not_of(U' ') + 1);
    shown.push_back(text);
  }
  while (!shown.empty() && shown.back().empty()) shown.pop_back();
  // Only blank rows at the end were dropped; one between two lines of text would stay and fail the
  // comparison.
  return shown;
}

TEST(TerminalDisplaySize, SmallWindowNoticeIsWrappedAtWordsWithinTheWindow) {
  struct Case {
    int rows, columns;
    std::vector<std::u32string> lines;
  };
  // The text names columns before rows, the reverse of the Case fields. At 40 columns the words up
  // to "меньше" take 34, and a space with "80x24," would make 41, so the line breaks there. At 79
  // columns all 73 characters fit in one row.
  const Case cases[] = {
      {20, 60, {U"Окно слишком мало: нужно не меньше 80x24, а сейчас 60x20.", U"Увеличьте окно."}},
      {24, 40, {U"Окно слишком мало: нужно не меньше", U"80x24, а сейчас 40x24. Увеличьте окно."}},
      {25, 79, {U"Окно слишком мало: нужно не меньше 80x24, а сейчас 79x25. Увеличьте окно."}},
      {10,
       20,
       {U"Окно слишком мало:", U"нужно не меньше", U"80x24, а сейчас", U"20x10. Увеличьте",
        U"окно."}},
      // Too few rows for all of it: the first rows, and nothing scrolled away.
      {2, 20, {U"Окно слишком мало:", U"нужно не меньше"}},
      // A word longer than the window is cut at its edge.
      {6, 5, {U"Окно", U"слишк", U"ом", U"мало:", U"нужно", U"не"}},
  };
  for (const Case& c : cases) {
    StringOutput output;
    TerminalDisplay display{output};
    display.set_size(c.rows, c.columns);
    display.repaint();
    // Exactly the size the display was told, so a line too long or a row too many would wrap or
    // scroll here and spoil the comparison.
    VirtualTerminal terminal(c.rows, c.columns);
    terminal.feed(output.all());
    EXPECT_EQ(notice_rows(terminal, c.rows, c.columns), c.lines) << c.rows << "x" << c.columns;
  }
}

TEST(TerminalDisplaySize, TinyAndEmptySizesAreHandled) {
  struct Case {
    int rows, columns;
  };
  // Covers no cells at all, one zero dimension, plenty of columns with one row, and 79 columns,
  // one short of enough.
  for (const Case c : {Case{1, 1}, Case{0, 0}, Case{1, 200}, Case{24, 79}, Case{3, 0}}) {
    StringOutput output;
    TerminalDisplay display{output};
    display.set_size(c.rows, c.columns);
    display.repaint();
    // The fill is a letter that does not occur in the notice, so finding it in the output means
    // grid cells were sent.
    display.show(filled(grey_on_black, 'q'), all_cells(), CursorState{1, 1, true});
    // Nothing of the grid reaches a terminal that cannot hold it.
    EXPECT_EQ(output.all().find('q'), std::string::npos) << c.rows << "x" << c.columns;
  }
}

TEST_F(TerminalDisplayTest, InvalidatedDisplayRepaintsEverythingOnTheNextShow) {
  Damage damage;
  grid = filled(white_on_grey);
  put(grid, damage, 9, 9, "keep me", CellAttribute::of(15, 3));
  // The first paint covers the whole grid, so the damage collected by put() is not needed.
  start_with(grid);
  // Fed straight to the emulator, so the display does not know that its picture is gone.
  terminal.feed("\x1b[0m\x1b[2J\x1b[Hsomething else drew here");
  display.invalidate();
  // The damage is empty, yet every cell has to be sent, because invalidate() took away the
  // display's trust in what it remembers.
  show(Damage{}, CursorState{9, 16, true});
  expect_same_glyphs(terminal, grid);
  EXPECT_EQ(terminal.cell(1, 1).bg.indexed.idx, 7);
  EXPECT_EQ(terminal.cursor(), (CursorState{9, 16, true}));
}

TEST_F(TerminalDisplayTest, RepaintAfterAChildUndoesItsScrollRegionAndOriginMode) {
  Damage damage;
  grid = filled(white_on_grey);
  for (int row = 1; row <= screen_rows; ++row) put(grid, damage, row, 3, "row text", white_on_grey);
  start_with(grid);
  // A child program left a scroll region of rows 5..10 and origin mode on.
  terminal.feed("\x1b[0m\x1b[2J\x1b[5;10r\x1b[?6h");
  display.invalidate();
  show(Damage{});
  expect_same_glyphs(terminal, grid);
}

TEST_F(TerminalDisplayTest, RepaintRedrawsTheLastGridAndCursor) {
  Damage damage;
  grid = filled(grey_on_black);
  put(grid, damage, 25, 1, "bottom row", grey_on_black);
  start_with(grid);
  show(Damage{}, CursorState{5, 5, true});
  // Wipes the screen and hides the cursor without the display's knowledge, so the repaint has to
  // restore both.
  terminal.feed("\x1b[0m\x1b[2J\x1b[?25l");
  display.repaint();
  // Only the last write is fed, as show() has already passed on those before it. This relies on
  // repaint() sending everything in one write.
  terminal.feed(output.writes.back());
  expect_same_glyphs(terminal, grid);
  EXPECT_EQ(terminal.cursor(), (CursorState{5, 5, true}));
}

TEST_F(TerminalDisplayTest, CellsAfterTheLastColumnAreAddressedAfresh) {
  // After column 80 the terminal waits to wrap; the next cell must not land one row too low.
  start_with(filled(grey_on_black));
  Damage damage;
  put(grid, damage, 3, 80, "E", grey_on_black);
  put(grid, damage, 4, 1, "S", grey_on_black);
  // The same step at the bottom of the screen, where a line feed too many would scroll all rows
  // up.
  put(grid, damage, 24, 80, "e", grey_on_black);
  put(grid, damage, 25, 1, "s", grey_on_black);
  show(damage);
  expect_same_glyphs(terminal, grid);
}

TEST_F(TerminalDisplayTest, UnchangedCellsBetweenChangesKeepTheirColours) {
  const CellAttribute red = CellAttribute::of(15, 4);
  const CellAttribute blue = CellAttribute::of(14, 1);
  grid = filled(grey_on_black);
  Damage ignored;
  // start_with() paints every cell, so this damage is collected only because put() needs somewhere
  // to store it.
  put(grid, ignored, 5, 10, "abcd", red);
  put(grid, ignored, 6, 10, "abcd", blue);
  start_with(grid);
  // Cells 10 and 13 of both rows change to blue; rows 5 and 6 differ in the gap's colour.
  Damage damage;
  // Writing the two unchanged cells again can be shorter than a cursor move, but only where their
  // colour is the one in use. That holds for row 6; in row 5 the same shortcut would turn the red
  // gap blue.
  put(grid, damage, 5, 10, "A", blue);
  put(grid, damage, 5, 13, "D", blue);
  put(grid, damage, 6, 10, "A", blue);
  put(grid, damage, 6, 13, "D", blue);
  show(damage);
  for (int row : {5, 6}) {
    EXPECT_EQ(terminal.text(row, 10, 13), ascii("AbcD"));
    for (int column = 10; column <= 13; ++column) {
      // PC red 4 is ANSI 1 and PC blue 1 is ANSI 4.
      const int expected = grid.at(row, column).attribute == red ? 1 : 4;
      EXPECT_EQ(terminal.cell(row, column).bg.indexed.idx, expected) << row << "," << column;
    }
  }
}

// A table with nothing but absolute cursor addressing: no erase, no relative moves, no
// back-colour erase, and a glyph in the very last column wrapping at once.
TerminalCapabilities addressing_only() {
  // Starts from the xterm table, so the absolute move and the colour sequences stay usable and
  // only what is changed below differs.
  TerminalCapabilities caps = xterm_capabilities();
  caps.back_colour_erase = false;
  caps.wraps_at_once = true;
  caps.carriage_return.clear();
  caps.cursor_down.clear();
  caps.cursor_up.clear();
  caps.cursor_left.clear();
  caps.cursor_right.clear();
  for (auto* table : {&caps.erase_characters, &caps.rows_down, &caps.rows_up, &caps.columns_left,
                      &caps.columns_right}) {
    // The strings are emptied but the tables keep their length, so looking up an entry still works
    // and finds no sequence.
    for (std::string& sequence : *table) sequence.clear();
  }
  return caps;
}

// Whether the terminal's cell shows `cell` as the colour depth renders it.
::testing::AssertionResult shows_look(const VTermScreenCell& shown, const Cell& cell,
                                      ColourDepth depth) {
  // A blank shows no foreground, so its colour is not compared below. The display may leave it as
  // it was, for example when it erases cells.
  const bool blank = cell.character == ' ' || cell.character == 0;
  const int fg = cell.attribute.foreground();
  const int bg = cell.attribute.background();
  const auto indexed = [](const VTermColor& colour, int index) {
    return VTERM_COLOR_IS_INDEXED(&colour) && colour.indexed.idx == index;
  };
  // Packs the three levels the way pc_rgb() gives them, with red in the top byte: brown is
  // 0xAA5500.
  const auto rgb = [](const VTermColor& colour, int value) {
    return VTERM_COLOR_IS_RGB(&colour) &&
           (colour.rgb.red << 16 | colour.rgb.green << 8 | colour.rgb.blue) == value;
  };
  bool same = true;
  switch (depth) {
    case ColourDepth::sixteen:
      same = indexed(shown.bg, colour_cases[bg].ansi) &&
             (blank || indexed(shown.fg, colour_cases[fg].ansi));
      break;
    case ColourDepth::palette256: {
      // Computed once, on first use; the random test calls this function for up to 2000 cells in
      // each of 400 updates.
      static const std::array<int, 16> nearest = [] {
        std::array<int, 16> indexes{};
        for (int pc = 0; pc < 16; ++pc)
          indexes[static_cast<std::size_t>(pc)] = nearest_256_colour(pc);
        return indexes;
      }();
      same = indexed(shown.bg, nearest[static_cast<std::size_t>(bg)]) &&
             (blank || indexed(shown.fg, nearest[static_cast<std::size_t>(fg)]));
      break;
    }
    case ColourDepth::truecolor:
      same = rgb(shown.bg, pc_rgb(bg)) && (blank || rgb(shown.fg, pc_rgb(fg)));
      break;
    case ColourDepth::monochrome: {
      const MonochromeLook look = monochrome_look(cell.attribute);
      // Reverse is visible on a blank, so it is compared for all cells; bold is not, so it counts
      // only where there is a glyph.
      same = VTERM_COLOR_IS_DEFAULT_BG(&shown.bg) && VTERM_COLOR_IS_DEFAULT_FG(&shown.fg) &&
             (shown.attrs.reverse != 0) == look.reverse &&
             (blank || (shown.attrs.bold != 0) == look.bold);
      break;
    }
  }
  // Blink applies at every colour depth, but like bold it cannot be seen on a blank.
  if (!blank && (shown.attrs.blink != 0) != cell.attribute.blink()) same = false;
  if (same) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "attribute " << int{cell.attribute.value};
}

// The handover clear has two sides: the terminal gets its own default colours, while the display
// remembers the cells of the grid it was given. The second half checks that memory by showing the
// same grid again and then changing it.
TEST(TerminalDisplayClear, ClearForAnotherProgramIsInTheTerminalsDefaultColours) {
  struct Case {
    const char* name;
    TerminalDisplayOptions options;
  };
  const Case cases[] = {
      {"xterm sixteen", {}},
      {"xterm 256", {.depth = ColourDepth::palette256, .capabilities = xterm_capabilities(256)}},
      {"monochrome", {.depth = ColourDepth::monochrome}},
      {"addressing only", {.capabilities = addressing_only()}},
  };
  const CellAttribute white_on_black = CellAttribute::of(15, 0);
  for (const Case& c : cases) {
    // A terminal wider and taller than the grid, full of something else.
    VirtualTerminal terminal(30, 100);
    terminal.feed("\x1b[H");
    for (int i = 0; i < 30 * 100 - 1; ++i) terminal.feed("Z");
    StringOutput output;
    TerminalDisplay display{output, c.options};
    display.set_size(30, 100);
    // A blinking, coloured fill, so any colour or attribute still in force during the clear would
    // show in the blanks.
    display.show(filled(CellAttribute::of(14, 4, true), 'x'), all_cells(), CursorState{});
    const ScreenGrid cleared = filled(white_on_black);
    display.show_cleared_for_handover(cleared, CursorState{1, 1, true});
    terminal.feed(output.all());
    for (int row = 1; row <= 30; ++row) {
      for (int column = 1; column <= 100; ++column) {
        if (row == 30 && column == 100) continue;  // never written by the fill above
        const bool in_grid = row <= screen_rows && column <= screen_columns;
        // With this table the display never writes the corner cell, so it still holds what the
        // terminal had before.
        if (c.options.capabilities.wraps_at_once && row == screen_rows &&
            column == screen_columns) {
          continue;
        }
        ASSERT_EQ(terminal.glyph(row, column), in_grid ? U' ' : U'Z')
            << c.name << " " << row << "," << column;
        if (!in_grid) continue;
        const VTermScreenCell cell = terminal.cell(row, column);
        ASSERT_TRUE(VTERM_COLOR_IS_DEFAULT_BG(&cell.bg)) << c.name << " " << row << "," << column;
        ASSERT_EQ(cell.attrs.reverse, 0u) << c.name << " " << row << "," << column;
      }
    }
    EXPECT_EQ(terminal.cursor(), (CursorState{1, 1, true})) << c.name;

    // The model's cells are what the display remembers: showing them again sends nothing, and
    // a change to them goes out in their own colours.
    output.writes.clear();
    display.show(cleared, all_cells(), CursorState{1, 1, true});
    // The grid says white on black and the terminal shows its default colours, yet nothing may be
    // sent: the display has to treat the two as equal after the handover.
    EXPECT_TRUE(output.writes.empty()) << c.name;
    ScreenGrid written = cleared;
    Damage damage;
    put(written, damage, 1, 1, "ok", white_on_black);
    display.show(written, damage, CursorState{1, 3, true});
    terminal.feed(output.all());
    EXPECT_EQ(terminal.text(1, 1, 2), ascii("ok")) << c.name;
    // Written text must get its real colours again; it may not inherit the defaults the clear left
    // active.
    EXPECT_TRUE(shows_look(terminal.cell(1, 1), written.at(1, 1), c.options.depth)) << c.name;
  }
}

// The name becomes part of the test's name, where GoogleTest allows only letters, digits and
// underscores.
struct RandomCase {
  const char* name;
  TerminalDisplayOptions options;
};

class RandomUpdates : public ::testing::TestWithParam<RandomCase> {};

// Compares the whole screen after each update, so a wrong assumption about the cursor or current
// colours is caught at the update that caused it. The failure message gives that update's number.
TEST_P(RandomUpdates, KeepTheTerminalEqualToTheGrid) {
  const TerminalDisplayOptions& options = GetParam().options;
  StringOutput output;
  TerminalDisplay display{output, options};
  VirtualTerminal terminal;
  ScreenGrid grid = filled(grey_on_black);
  const auto show = [&](const Damage& damage, const CursorState& cursor) {
    const std::size_t before = output.writes.size();
    display.show(grid, damage, cursor);
    for (std::size_t i = before; i < output.writes.size(); ++i) terminal.feed(output.writes[i]);
  };
  show(all_cells(), CursorState{});
  // A terminal that wraps at once never gets the last cell (it would scroll).
  const bool skip_last_cell = options.capabilities.wraps_at_once;
  // A fixed seed makes a failure repeat on the next run with the same build.
  std::mt19937 random(866);
  const auto pick = [&](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
  };
  for (int update = 0; update < 400; ++update) {
    Damage damage;
    const int kind = pick(0, 3);
    if (kind == 0) {
      // A whole-screen change, sometimes to blanks in one attribute.
      const CellAttribute attribute = CellAttribute::of(pick(0, 15), pick(0, 7), pick(0, 1) == 1);
      // About half of these fills are blanks, which exercise the erase path; the others can be any
      // byte, control codes and 0 included.
      grid = filled(attribute, pick(0, 1) == 1 ? ' ' : static_cast<std::uint8_t>(pick(0, 255)));
      damage.add_all();
    } else {
      // A few short runs of text with gaps between them, in a few attributes.
      for (int run = pick(1, 4); run > 0; --run) {
        const int row = pick(1, 25);
        int column = pick(1, 80);
        const CellAttribute attribute = CellAttribute::of(pick(0, 15), pick(0, 7), pick(0, 3) == 0);
        // Stops at column 80, since put() does not carry on into the next row.
        for (int n = pick(1, 20); n > 0 && column <= 80; --n, ++column) {
          const auto character = static_cast<std::uint8_t>(pick(0, 2) == 0 ? ' ' : pick(0, 255));
          // A string built from a count and a character keeps a 0 byte, which a C string would
          // lose.
          put(grid, damage, row, column, std::string(1, static_cast<char>(character)), attribute);
        }
      }
    }
    const CursorState cursor{pick(1, 25), pick(1, 80), pick(0, 1) == 1};
    show(damage, cursor);
    for (int row = 1; row <= screen_rows; ++row) {
      for (int column = 1; column <= screen_columns; ++column) {
        if (skip_last_cell && row == screen_rows && column == screen_columns) continue;
        const Cell& cell = grid.at(row, column);
        ASSERT_EQ(terminal.glyph(row, column), cp866_glyph(cell.character))
            << "update " << update << " at " << row << "," << column;
        ASSERT_TRUE(shows_look(terminal.cell(row, column), cell, options.depth))
            << "update " << update << " at " << row << "," << column;
      }
    }
    ASSERT_EQ(terminal.cursor_visible, cursor.visible) << "update " << update;
    // The position is compared only while the cursor is visible, as the display need not move a
    // hidden one.
    if (cursor.visible) {
      ASSERT_EQ(terminal.cursor(), cursor) << "update " << update;
    }
  }
}

// Pairs colour depths with both capability tables, so that the erasing and the write-it-out paths
// each run in colour and in monochrome.
INSTANTIATE_TEST_SUITE_P(
    DepthsAndTables, RandomUpdates,
    ::testing::Values(
        RandomCase{"xterm_sixteen", {}},
        RandomCase{"xterm_256",
                   {.depth = ColourDepth::palette256, .capabilities = xterm_capabilities(256)}},
        RandomCase{"xterm_truecolor", {.depth = ColourDepth::truecolor}},
        RandomCase{"xterm_monochrome", {.depth = ColourDepth::monochrome}},
        RandomCase{"addressing_only_sixteen", {.capabilities = addressing_only()}},
        RandomCase{"addressing_only_monochrome",
                   {.depth = ColourDepth::monochrome, .capabilities = addressing_only()}}),
    [](const ::testing::TestParamInfo<RandomCase>& info) { return std::string(info.param.name); });

TEST(TerminalDisplayCapabilities, WithoutAnEraseOrBackColourEraseBlanksAreWrittenOut) {
  struct Case {
    const char* name;
    TerminalCapabilities caps;
    ColourDepth depth;
    CellAttribute attribute;
  };
  // Unlike addressing_only(), this table keeps its erase sequences, so the display has to decline
  // them because of the colour alone.
  TerminalCapabilities no_bce = xterm_capabilities();
  no_bce.back_colour_erase = false;
  const Case cases[] = {
      {"no erase", addressing_only(), ColourDepth::sixteen, white_on_grey},
      // The erase would fill with the terminal's default colours, not grey.
      {"no back-colour erase", no_bce, ColourDepth::sixteen, white_on_grey},
      // Reverse video does not reach erased cells.
      {"reverse in monochrome", xterm_capabilities(), ColourDepth::monochrome,
       CellAttribute::of(15, 3)},
  };
  for (const Case& c : cases) {
    StringOutput output;
    TerminalDisplay display{output,
                            TerminalDisplayOptions{.depth = c.depth, .capabilities = c.caps}};
    display.show(filled(c.attribute), all_cells(), CursorState{});
    const std::string bytes = output.all();
    // The erase-characters sequence ends in X and the grid holds only blanks, so an X in the
    // output can only mean an erase was used.
    EXPECT_EQ(bytes.find('X'), std::string::npos) << c.name;
    EXPECT_EQ(bytes.find("\x1b[2J"), std::string::npos) << c.name;
    VirtualTerminal terminal;
    terminal.feed(bytes);
    for (int row = 1; row <= screen_rows; ++row) {
      for (int column = 1; column <= screen_columns; ++column) {
        if (c.caps.wraps_at_once && row == screen_rows && column == screen_columns) continue;
        // For a blank this checks the background, or the reverse flag in monochrome, which is
        // exactly what an unsuitable erase would get wrong.
        ASSERT_TRUE(shows_look(terminal.cell(row, column), Cell{' ', c.attribute}, c.depth))
            << c.name << " at " << row << "," << column;
      }
    }
  }
}

TEST(TerminalDisplayCapabilities, WrapAtOnceTerminalNeverGetsTheLastCell) {
  StringOutput output;
  TerminalDisplay display{output, TerminalDisplayOptions{.capabilities = addressing_only()}};
  display.show(filled(grey_on_black, 'q'), all_cells(), CursorState{});
  const std::string bytes = output.all();
  // 1999 glyphs: every cell but row 25, column 80.
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 'q'), screen_cells - 1);
  // The corner may not even be addressed, which the count of glyphs alone would not reveal.
  EXPECT_EQ(bytes.find("\x1b[25;80H"), std::string::npos);
}

TEST(TerminalDisplayCapabilities, MonochromeSendsNoColours) {
  StringOutput output;
  TerminalDisplay display{output, TerminalDisplayOptions{.depth = ColourDepth::monochrome}};
  Damage damage;
  const ScreenGrid grid = all_colours(damage);
  display.show(grid, damage, CursorState{});
  const std::string bytes = output.all();
  // Every parameter of every SGR sequence: none selects a colour (30-49, 90-107).
  int highlights = 0;
  for (std::size_t at = bytes.find("\x1b["); at != std::string::npos;
       at = bytes.find("\x1b[", at + 1)) {
    // Skips digits and semicolons to reach the sequence's last byte. A private sequence such as
    // ESC [ ? 2 5 h stops at the question mark, and, like a cursor move, is passed over because
    // that byte is not m.
    const std::size_t end = bytes.find_first_not_of("0123456789;", at + 2);
    if (end == std::string::npos || bytes[end] != 'm') continue;
    std::string_view parameters(bytes.data() + at + 2, end - at - 2);
    while (!parameters.empty()) {
      const std::size_t semicolon = std::min(parameters.find(';'), parameters.size());
      // The leading zero turns an empty parameter into 0 and leaves others unchanged: "7" is read
      // as "07". Without it, stoi would throw on an empty one.
      const int n = std::stoi(std::string(parameters.substr(0, semicolon)).insert(0, "0"));
      EXPECT_FALSE((n >= 30 && n <= 49) || (n >= 90 && n <= 107)) << n;
      if (n == 1 || n == 7) ++highlights;
      // The last parameter has no semicolon after it, so the length is capped to keep from
      // removing more than is left.
      parameters.remove_prefix(std::min(semicolon + 1, parameters.size()));
    }
  }
  // Bold is 1 and reverse is 7. Requiring at least one keeps the test from passing on output that
  // holds no attributes at all.
  EXPECT_GT(highlights, 0);
}

}  // namespace
}  // namespace vexa
