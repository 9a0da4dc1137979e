// Tests of the text screen model: the fit test, the owed scroll, the scroll window with its fixed
// row 25, the control bytes, the colour and cursor argument rules, and the one-show-per-operation
// contract with a damage range that covers every changed cell.
#include "console/text_screen.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/error_number.hpp"
#include "fakes/recording_display.hpp"

namespace vexa {
namespace {

using testing::RecordingDisplay;

// Counts rings instead of making a sound. The screen calls it while it works through the bytes of
// a write, so a test can compare `rings` with the number of bell bytes it sent, or require 0 for
// bytes that must stay silent.
class CountingBell : public BellSink {
 public:
  void ring_bell() override { ++rings; }
  int rings = 0;
};

// Stands in for the check of a pending break. A test installs it with `set_break_check`, then sets
// `pending` to make the next check end the program by throwing. It is passed by address, so it has
// to live as long as the writes that may consult it.
class CountingBreakCheck : public BreakCheck {
 public:
  void act_on_pending_break() override {
    // Counted before the throw, so a check that ends the program is counted as well.
    ++checks;
    if (pending) throw ProgramEndSignal{};
  }
  int checks = 0;
  bool pending = false;
};

// The letter that `fill_rows` puts on every cell of `row`.
char row_mark(int row) {
  // Row 1 gives 'A', row 5 gives 'E' and row 25 gives 'Y', so the 25 rows stay within the capital
  // letters. The expected texts below use lower-case letters or blanks for what a test writes,
  // which keeps old and new cells distinct.
  return static_cast<char>('A' + row - 1);
}
std::string row_of(int row) {
  return std::string(screen_columns, row_mark(row));
}

class TextScreenTest : public ::testing::Test {
 protected:
  // Every row full of its own letter, so that moved and untouched rows can be told apart.
  void fill_rows() {
    // The `move_cursor` at the start of each pass is what keeps the rows in place. Filling row 24
    // to column 80 leaves a scroll owed, and writing row 25 straight after would pay it and push
    // the letters up. The last pass leaves such a scroll owed on row 25, so a test has to move the
    // cursor before it writes.
    for (int row = 1; row <= screen_rows; ++row) {
      screen.move_cursor(row, 1);
      screen.write_chars(row_of(row));
    }
  }

  // The screen's text as the display last showed it.
  std::string shown(int row, int first = 1, int last = screen_columns) const {
    // Reads the display's copy and not the model's grid, so a change that the screen makes but
    // fails to show makes the test fail. Both column bounds are inclusive, and the defaults give
    // the whole row.
    return display.text(row, first, last);
  }

  // The display and the bell are declared before the screen because members are built in this
  // order and destroyed in reverse. The screen is constructed from both and so must come after
  // them.
  RecordingDisplay display;
  CountingBell bell;
  TextScreen screen{display, bell};
};

// Asks the model for its cursor, not the display. The tests of what is shown compare the display's
// cursor separately.
void expect_cursor(const TextScreen& screen, int row, int column) {
  EXPECT_EQ(screen.cursor_row(), row);
  EXPECT_EQ(screen.cursor_column(), column);
}

// ---- Placing text -----------------------------------------------------------------------------

struct RowText {
  // One stretch of text expected on a single row. The length of `text` decides how many cells are
  // compared, so a case can check part of a row.
  int row;
  int first_column;
  std::string text;
};

// One run of the placement test: start with the marked rows, put the cursor at `row` and `column`,
// run `act`, then compare. Rows missing from `expected_rows` are not checked, so a case should
// list each row whose content or stillness matters to it.
struct PlacementCase {
  const char* name;
  int row;
  int column;
  std::function<void(TextScreen&)> act;
  std::vector<RowText> expected_rows;
  int cursor_row;
  int cursor_column;
  // True when the last write ended at column 80 of row 24 or 25 and the scroll is still owed. The
  // cursor then stays at column 80.
  bool wrap_pending;
};

class TextPlacementTest : public TextScreenTest,
                          public ::testing::WithParamInterface<PlacementCase> {};

// The rows are filled before the cursor is placed, and the `move_cursor` also drops the scroll
// that `fill_rows` leaves owed. Without that, the first write of a case would scroll the window
// before its own effect began.
TEST_P(TextPlacementTest, PlacesTextAndCursorAsTheRulesSay) {
  const PlacementCase& c = GetParam();
  fill_rows();
  screen.move_cursor(c.row, c.column);
  c.act(screen);
  for (const RowText& expected : c.expected_rows) {
    // The last column is inclusive, hence the minus 1: 8 blanks expected from column 73 are
    // compared with columns 73 to 80.
    const int last = expected.first_column + static_cast<int>(expected.text.size()) - 1;
    EXPECT_EQ(shown(expected.row, expected.first_column, last), expected.text)
        << "row " << expected.row << " from column " << expected.first_column;
  }
  expect_cursor(screen, c.cursor_row, c.cursor_column);
  EXPECT_EQ(screen.wrap_pending(), c.wrap_pending);
}

const std::string blanks_80(80, ' ');
std::string run_of(char c, int n) {
  return std::string(static_cast<std::size_t>(n), c);
}

// `write_text` moves a text of up to 80 characters to the next row if it does not fit in the rest
// of this one. At column 10 there are 71 cells left, so 78 blanks move; at column 1 they stay. A
// text of 81 cannot fit on a row and is split where it stands: 76 cells from column 5 on row 1,
// then 5 on row 2. `write_chars` splits without a fit test: from column 75 of row 25, "123456"
// fills the row and "789" goes on in row 24 after a scroll.
INSTANTIATE_TEST_SUITE_P(EdgeCases, TextPlacementTest,
                         ::testing::Values(
                             PlacementCase{"ShortTextThatWouldNotFitStartsOnTheNextRow",
                                           4,
                                           71,
                                           [](TextScreen& s) {
                                             // Columns 71 to 80 hold 10 characters, too few for
                                             // 15, so the text starts at column 1 of row 5 and row
                                             // 4 keeps its letters. The line end then leads to row
                                             // 6, not row 5.
                                             s.write_text(run_of('x', 15));
                                             s.end_line();
                                           },
                                           {{4, 1, row_of(4)},
                                            {5, 1, run_of('x', 15) + run_of('E', 65)},
                                            {6, 1, row_of(6)}},
                                           6,
                                           1,
                                           false},
                             PlacementCase{"SeventyEightBlanksMoveToTheNextRow",
                                           2,
                                           10,
                                           [](TextScreen& s) { s.write_text(run_of(' ', 78)); },
                                           {{2, 1, row_of(2)}, {3, 1, run_of(' ', 78) + "CC"}},
                                           3,
                                           79,
                                           false},
                             PlacementCase{"SeventyEightBlanksAtColumnOneStayOnTheRow",
                                           7,
                                           1,
                                           [](TextScreen& s) { s.write_text(run_of(' ', 78)); },
                                           {{7, 1, run_of(' ', 78) + "GG"}, {8, 1, row_of(8)}},
                                           7,
                                           79,
                                           false},
                             PlacementCase{"FullRowThenEndLineSkipsARow",
                                           10,
                                           1,
                                           [](TextScreen& s) {
                                             // Filling column 80 of a row above 24 moves the
                                             // cursor on to column 1 of row 11 at once. The line
                                             // end then moves from row 11 to row 12, which leaves
                                             // row 11 untouched.
                                             s.write_text(run_of('x', 80));
                                             s.end_line();
                                           },
                                           {{10, 1, run_of('x', 80)},
                                            {11, 1, row_of(11)},
                                            {12, 1, row_of(12)}},
                                           12,
                                           1,
                                           false},
                             PlacementCase{"EndLineOnRow23DoesNotScroll",
                                           23,
                                           5,
                                           [](TextScreen& s) { s.end_line(); },
                                           {{1, 1, row_of(1)}, {24, 1, row_of(24)}},
                                           24,
                                           1,
                                           false},
                             PlacementCase{"EndLineOnRow24ScrollsTheWindowOnly",
                                           24,
                                           5,
                                           [](TextScreen& s) { s.end_line(); },
                                           {{1, 1, row_of(2)},
                                            {23, 1, row_of(24)},
                                            {24, 1, blanks_80},
                                            {25, 1, row_of(25)}},
                                           24,
                                           1,
                                           false},
                             PlacementCase{
                                 "EndLineOnRow25ScrollsTheWindowAndKeepsRow25",
                                 25,
                                 5,
                                 [](TextScreen& s) { s.end_line(); },
                                 {{1, 1, row_of(2)}, {24, 1, blanks_80}, {25, 1, row_of(25)}},
                                 24,
                                 1,
                                 false},
                             PlacementCase{"HundredBytesOnRow24ScrollOnce",
                                           24,
                                           1,
                                           [](TextScreen& s) {
                                             // The 80 x's fill row 24 and leave a scroll owed. The
                                             // first y pays it, which lifts the x's to row 23, and
                                             // the 20 y's end with the cursor at column 21.
                                             // Scrolling as soon as the row was full and again for
                                             // the y's would put the x's on row 22.
                                             s.write_chars(run_of('x', 80) + run_of('y', 20));
                                           },
                                           {{22, 1, row_of(23)},
                                            {23, 1, run_of('x', 80)},
                                            {24, 1, run_of('y', 20) + run_of(' ', 60)},
                                            {25, 1, row_of(25)}},
                                           24,
                                           21,
                                           false},
                             PlacementCase{
                                 "FullRowOnRow24OwesItsScroll",
                                 24,
                                 1,
                                 [](TextScreen& s) { s.write_text(run_of('x', 80)); },
                                 {{1, 1, row_of(1)}, {24, 1, run_of('x', 80)}, {25, 1, row_of(25)}},
                                 24,
                                 80,
                                 true},
                             PlacementCase{"EndLineAfterAFullRow24ScrollsTwice",
                                           24,
                                           1,
                                           [](TextScreen& s) {
                                             // The line end first pays the owed scroll, which
                                             // lifts the x's to row 23, and then scrolls once more
                                             // for itself. The x's end on row 22, old row 23 on
                                             // row 21, and rows 23 and 24 are blank.
                                             s.write_text(run_of('x', 80));
                                             s.end_line();
                                           },
                                           {{21, 1, row_of(24 - 1)},
                                            {22, 1, run_of('x', 80)},
                                            {23, 1, blanks_80},
                                            {24, 1, blanks_80},
                                            {25, 1, row_of(25)}},
                                           24,
                                           1,
                                           false},
                             PlacementCase{"OwedScrollIsPaidByTheNextWrite",
                                           24,
                                           1,
                                           [](TextScreen& s) {
                                             // The second write pays the scroll before it places
                                             // its first character, so "abcde" starts at column 1
                                             // of the blank row 24 and the x's stand whole on row
                                             // 23.
                                             s.write_text(run_of('x', 80));
                                             s.write_text("abcde");
                                           },
                                           {{23, 1, run_of('x', 80)},
                                            {24, 1, "abcde" + run_of(' ', 75)}},
                                           24,
                                           6,
                                           false},
                             PlacementCase{"FullRow25OwesAScrollThatLeavesRow25Alone",
                                           25,
                                           1,
                                           [](TextScreen& s) {
                                             // Row 25 lies outside the scroll window. Paying the
                                             // scroll it owes moves rows 2 to 24 up by one, leaves
                                             // the x's on row 25, and continues at column 1 of row
                                             // 24, where the z lands.
                                             s.write_chars(run_of('x', 80));
                                             s.write_chars("z");
                                           },
                                           {{23, 1, row_of(24)},
                                            {24, 1, "z" + run_of(' ', 79)},
                                            {25, 1, run_of('x', 80)}},
                                           24,
                                           2,
                                           false},
                             PlacementCase{"LongRunOnRow25ScrollsTheWindowAndContinuesOnRow24",
                                           25,
                                           75,
                                           [](TextScreen& s) { s.write_chars("123456789"); },
                                           {{24, 1, "789" + run_of(' ', 77)},
                                            {25, 1, run_of('Y', 74) + "123456"}},
                                           24,
                                           4,
                                           false},
                             PlacementCase{"TextLongerThanARowIsNotMovedByTheFitTest",
                                           1,
                                           5,
                                           [](TextScreen& s) { s.write_text(run_of('x', 81)); },
                                           {{1, 1, "AAAA" + run_of('x', 76)},
                                            {2, 1, run_of('x', 5) + run_of('B', 75)}},
                                           2,
                                           6,
                                           false},
                             PlacementCase{"EmptyWriteDoesNotPayAnOwedScroll",
                                           24,
                                           1,
                                           [](TextScreen& s) {
                                             // An empty write has no character to place, so it
                                             // must not scroll. Row 1 still holds its own letters
                                             // and the scroll remains owed after both calls.
                                             s.write_text(run_of('x', 80));
                                             s.write_text("");
                                             s.write_chars("");
                                           },
                                           {{1, 1, row_of(1)}, {24, 1, run_of('x', 80)}},
                                           24,
                                           80,
                                           true},
                             PlacementCase{"MoveCursorCancelsAnOwedScroll",
                                           24,
                                           1,
                                           [](TextScreen& s) {
                                             // An explicit move replaces the position that owed
                                             // the scroll, so the next write does not scroll. The
                                             // x's stay on row 24 and the q lands at column 3 of
                                             // row 3.
                                             s.write_text(run_of('x', 80));
                                             s.move_cursor(3, 3);
                                             s.write_text("q");
                                           },
                                           {{1, 1, row_of(1)},
                                            {3, 1, "CCq" + run_of('C', 77)},
                                            {24, 1, run_of('x', 80)}},
                                           3,
                                           4,
                                           false},
                             PlacementCase{"TabFromColumn73ReachesTheNextRow",
                                           3,
                                           73,
                                           [](TextScreen& s) { s.write_chars("\t"); },
                                           {{3, 73, run_of(' ', 8)}, {4, 1, row_of(4)}},
                                           4,
                                           1,
                                           false},
                             PlacementCase{"TabToTheEndOfRow24OwesAScroll",
                                           24,
                                           75,
                                           [](TextScreen& s) { s.write_chars("\t"); },
                                           {{1, 1, row_of(1)}, {24, 75, run_of(' ', 6)}},
                                           24,
                                           80,
                                           true}),
                         [](const ::testing::TestParamInfo<PlacementCase>& info) {
                           // The case name becomes part of the test name. GoogleTest wants such
                           // names unique within the suite and made of letters, digits and
                           // underscores.
                           return info.param.name;
                         });

// ---- Control bytes ----------------------------------------------------------------------------

struct ControlCase {
  // One control byte sent from `row` and `column`, with the cell where the cursor must end. The
  // start cell is repeated as the end cell where the byte has no effect.
  const char* name;
  char byte;
  int row;
  int column;
  int cursor_row;
  int cursor_column;
};

class CursorControlTest : public TextScreenTest,
                          public ::testing::WithParamInterface<ControlCase> {};

// The grid is copied before the byte is sent, and the comparison takes in characters and
// attributes alike. A cursor byte that scrolled, or wrote a blank, would show up here.
TEST_P(CursorControlTest, MovesTheCursorWithoutTouchingACell) {
  const ControlCase& c = GetParam();
  fill_rows();
  screen.move_cursor(c.row, c.column);
  const ScreenGrid before = screen.grid();
  screen.write_chars(std::string(1, c.byte));
  EXPECT_EQ(screen.grid().cells, before.cells);
  expect_cursor(screen, c.cursor_row, c.cursor_column);
  EXPECT_EQ(bell.rings, 0);
}

// The bytes are given in decimal: 11 home, 28 right, 29 left, 30 up, 31 down, 10 line feed and 13
// carriage return. The cases sit on the edges: moving right stops at column 80 of rows 24 and 25
// instead of scrolling, and down stops at row 24 instead of entering row 25. Left and up may leave
// row 25 for row 24.
INSTANTIATE_TEST_SUITE_P(
    Bytes, CursorControlTest,
    ::testing::Values(ControlCase{"HomeFromAnywhere", 11, 17, 40, 1, 1},
                      ControlCase{"RightInsideARow", 28, 3, 5, 3, 6},
                      ControlCase{"RightFromColumn80GoesToTheNextRow", 28, 3, 80, 4, 1},
                      ControlCase{"RightStaysAtColumn80OfRow24", 28, 24, 80, 24, 80},
                      ControlCase{"RightStaysAtColumn80OfRow25", 28, 25, 80, 25, 80},
                      ControlCase{"LeftInsideARow", 29, 3, 5, 3, 4},
                      ControlCase{"LeftFromColumn1GoesToTheRowAbove", 29, 5, 1, 4, 80},
                      ControlCase{"LeftFromRow25Column1GoesToRow24", 29, 25, 1, 24, 80},
                      ControlCase{"LeftAtTheHomeCellDoesNothing", 29, 1, 1, 1, 1},
                      ControlCase{"UpOneRow", 30, 25, 7, 24, 7},
                      ControlCase{"UpOnRow1DoesNothing", 30, 1, 7, 1, 7},
                      ControlCase{"DownOneRow", 31, 23, 3, 24, 3},
                      ControlCase{"DownOnRow24DoesNothing", 31, 24, 3, 24, 3},
                      ControlCase{"DownOnRow25DoesNothing", 31, 25, 3, 25, 3},
                      ControlCase{"LineFeedGoesToColumn1OfTheNextRow", 10, 5, 9, 6, 1},
                      ControlCase{"CarriageReturnGoesToColumn1OfTheNextRow", 13, 5, 9, 6, 1}),
    [](const ::testing::TestParamInfo<ControlCase>& info) { return info.param.name; });

// A start column and the number of blanks that a tab writes from there.
struct TabCase {
  int column;
  int blanks;
};

TEST_F(TextScreenTest, TabWritesBlanksInTheCurrentAttributeUpToTheNextTabColumn) {
  // Tab columns lie 8 apart from column 1: 1, 9, 17 and so on. From column 12 the next is 17, so
  // columns 12 to 16 take 5 blanks. A tab that starts on a tab column goes a full 8 cells.
  const TabCase cases[] = {{1, 8}, {9, 8}, {12, 5}, {16, 1}, {73, 8}};
  for (const TabCase& c : cases) {
    SCOPED_TRACE(c.column);
    fill_rows();
    screen.set_attribute(CellAttribute::of(14, 2));
    screen.move_cursor(6, c.column);
    screen.write_chars("\t");
    for (int column = c.column; column < c.column + c.blanks; ++column) {
      EXPECT_EQ(screen.grid().at(6, column), (Cell{' ', CellAttribute::of(14, 2)})) << column;
    }
    const int next = c.column + c.blanks;
    // From column 73 the next tab column would be 81, which is off the row, so there is no cell to
    // compare. The placement cases cover where the cursor goes then.
    if (next <= screen_columns) {
      EXPECT_EQ(shown(6, next, next), std::string(1, row_mark(6)));
      expect_cursor(screen, 6, next);
    }
    if (c.column > 1) {
      EXPECT_EQ(shown(6, c.column - 1, c.column - 1), std::string(1, row_mark(6)));
    }
    // Back to the default before the next pass, so that `fill_rows` does not write the letters in
    // 14 on 2. Otherwise the attribute check could not tell cells that the tab wrote from cells it
    // left alone.
    screen.set_attribute(CellAttribute{});
  }
}

TEST_F(TextScreenTest, FormFeedClearsTheScreen) {
  fill_rows();
  screen.move_cursor(9, 9);
  // The literal is split because a hexadecimal escape takes in all hex digits that follow, and 'a'
  // and 'b' are hex digits. The text after the form feed must land at column 1 of row 1, not at
  // the old cursor cell.
  screen.write_chars(
      "\x0C"
      "ab");
  EXPECT_EQ(shown(1), "ab" + run_of(' ', 78));
  EXPECT_EQ(shown(25), blanks_80);
  expect_cursor(screen, 1, 3);
}

TEST_F(TextScreenTest, BellRingsOncePerByteAndChangesNoCell) {
  fill_rows();
  screen.move_cursor(2, 2);
  const ScreenGrid before = screen.grid();
  screen.write_chars("\a\a");
  EXPECT_EQ(bell.rings, 2);
  EXPECT_EQ(screen.grid().cells, before.cells);
  expect_cursor(screen, 2, 2);
}

TEST_F(TextScreenTest, EveryOtherByteIsStoredAsItsGlyph) {
  std::string glyphs;
  for (int b = 0; b < 256; ++b) {
    // Skips the 10 bytes that act instead of printing: 7, 9 to 13 and 28 to 31. The others, byte 0
    // included, must be stored as they are.
    if (b == 7 || (b >= 9 && b <= 13) || (b >= 28 && b <= 31)) continue;
    glyphs.push_back(static_cast<char>(b));
  }
  ASSERT_EQ(glyphs.size(), 256u - 10u);
  screen.clear_screen();
  // The 246 glyphs fill three rows and 6 cells of the fourth, far from row 24. Nothing scrolls, so
  // glyph i is found in cell i of the grid.
  screen.write_chars(glyphs);
  for (std::size_t i = 0; i < glyphs.size(); ++i) {
    EXPECT_EQ(screen.grid().cells[i].character, static_cast<std::uint8_t>(glyphs[i])) << i;
  }
  EXPECT_EQ(bell.rings, 0);
}

TEST_F(TextScreenTest, WrittenCellsTakeTheCurrentAttribute) {
  screen.set_colour(15, 4);
  screen.move_cursor(3, 3);
  screen.write_text("hi");
  EXPECT_EQ(screen.grid().at(3, 3), (Cell{'h', CellAttribute::of(15, 4)}));
  EXPECT_EQ(screen.grid().at(3, 4), (Cell{'i', CellAttribute::of(15, 4)}));
  // The cell right after the text keeps the default, so the new colours reach no further than the
  // characters written.
  EXPECT_EQ(screen.grid().at(3, 5), Cell{});
}

TEST_F(TextScreenTest, ScrollMovesAttributesAndBlanksRow24InTheCurrentAttribute) {
  screen.set_colour(2, 0);
  screen.move_cursor(24, 1);
  screen.write_text("g");
  // The colour changes between the write and the scroll to separate the two rules: the moved g
  // keeps 2 on 0, while the blanks that fill row 24 take 7 on 5. Row 25 must keep its default
  // cell.
  screen.set_colour(7, 5);
  screen.end_line();
  EXPECT_EQ(screen.grid().at(23, 1), (Cell{'g', CellAttribute::of(2, 0)}));
  EXPECT_EQ(screen.grid().at(24, 1), (Cell{' ', CellAttribute::of(7, 5)}));
  EXPECT_EQ(screen.grid().at(25, 1), Cell{});
}

// ---- Colours ----------------------------------------------------------------------------------

struct ColourCase {
  const char* name;
  // An empty optional means that the argument was left out, and the matching part of the attribute
  // then keeps its value.
  std::optional<int> foreground;
  std::optional<int> background;
  // When true, the call must raise `invalid_request`, and `expected` is the attribute that is left
  // after the failure.
  bool fails;
  CellAttribute expected;  // starting from foreground 2 on background 3, blinking
};

// Neither colour is 0 and the blink is on, so each case can tell a part that was kept from one
// that was reset.
const CellAttribute start_attribute = CellAttribute::of(2, 3, true);

class SetColourTest : public TextScreenTest, public ::testing::WithParamInterface<ColourCase> {};

TEST_P(SetColourTest, AppliesTheValidArgumentsInOrder) {
  const ColourCase& c = GetParam();
  screen.set_attribute(start_attribute);
  if (c.fails) {
    // Caught by hand because the test also reads the error number, which `EXPECT_THROW` does not
    // give access to.
    try {
      screen.set_colour(c.foreground, c.background);
      ADD_FAILURE() << "no error raised";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.number(), ErrorNumber::invalid_request);
    }
  } else {
    screen.set_colour(c.foreground, c.background);
  }
  // Checked after success and failure alike. The foreground is handled first: a bad one, such as
  // 32, leaves everything as it was, but 15 with background 16 fails with 15 on 3 already in
  // effect and the blink off.
  EXPECT_EQ(screen.attribute(), c.expected);
}

// Foregrounds 16 to 31 mean the colour less 16 with blink, so 20 gives 4 blinking. Backgrounds 8
// to 15 lose 8, so 9 shows as 1. A foreground from 0 to 15 turns the blink off, while a background
// alone leaves it on.
INSTANTIATE_TEST_SUITE_P(
    Arguments, SetColourTest,
    ::testing::Values(
        ColourCase{"BrightBackgroundShowsAsItsDarkForm", 7, 9, false, CellAttribute::of(7, 1)},
        ColourCase{"BackgroundEightIsBlack", 15, 8, false, CellAttribute::of(15, 0)},
        ColourCase{"ForegroundAbove15Blinks", 20, 0, false, CellAttribute::of(4, 0, true)},
        ColourCase{"Foreground31IsBlinkingWhite", 31, 7, false, CellAttribute::of(15, 7, true)},
        ColourCase{"ForegroundOnlyKeepsTheBackgroundAndStopsTheBlink", 5, std::nullopt, false,
                   CellAttribute::of(5, 3)},
        ColourCase{"BackgroundOnlyKeepsForegroundAndBlink", std::nullopt, 6, false,
                   CellAttribute::of(2, 6, true)},
        ColourCase{"Foreground32FailsAndChangesNothing", 32, 0, true, start_attribute},
        ColourCase{"NegativeForegroundFails", -1, 0, true, start_attribute},
        ColourCase{"BadBackgroundFailsWithTheForegroundApplied", 15, 16, true,
                   CellAttribute::of(15, 3)},
        ColourCase{"NegativeBackgroundFailsWithTheForegroundApplied", 0, -1, true,
                   CellAttribute::of(0, 3)}),
    [](const ::testing::TestParamInfo<ColourCase>& info) { return info.param.name; });

TEST_F(TextScreenTest, BorderTakesColours0To15AndRejectsOthers) {
  screen.set_colour(std::nullopt, std::nullopt, 12);
  EXPECT_EQ(screen.border(), 12);
  EXPECT_EQ(display.border, 12);
  // The two values just outside the range 0 to 15. After each failure both the model and the
  // display must still hold 12.
  for (int bad : {16, -1}) {
    EXPECT_THROW(screen.set_colour(std::nullopt, std::nullopt, bad), Failure);
    EXPECT_EQ(screen.border(), 12);
    EXPECT_EQ(display.border, 12);
  }
  // The colours given before a bad border are in effect all the same.
  EXPECT_THROW(screen.set_colour(1, 2, 99), Failure);
  EXPECT_EQ(screen.attribute(), CellAttribute::of(1, 2));
}

// ---- Clearing and the cursor ------------------------------------------------------------------

TEST_F(TextScreenTest, ClearScreenFillsEveryCellWithTheCurrentBackground) {
  fill_rows();
  screen.set_colour(15, 3);
  // A full row 24 leaves a scroll owed, and the clear must drop it. If it stayed owed, the first
  // write on the cleared screen would scroll.
  screen.move_cursor(24, 1);
  screen.write_text(run_of('x', 80));
  ASSERT_TRUE(screen.wrap_pending());
  screen.clear_screen();
  for (const Cell& cell : display.grid.cells) {
    ASSERT_EQ(cell, (Cell{' ', CellAttribute::of(15, 3)}));
  }
  expect_cursor(screen, 1, 1);
  EXPECT_FALSE(screen.wrap_pending());
  EXPECT_EQ(screen.attribute(), CellAttribute::of(15, 3));
}

TEST_F(TextScreenTest, ClearForAnotherProgramLeavesTheCellsOfAClearAndTellsTheDisplay) {
  fill_rows();
  screen.set_colour(15, 0);
  screen.move_cursor(24, 1);
  screen.write_text(run_of('x', 80));
  screen.clear_screen_for_handover();
  for (const Cell& cell : display.grid.cells) {
    ASSERT_EQ(cell, (Cell{' ', CellAttribute::of(15, 0)}));
  }
  expect_cursor(screen, 1, 1);
  EXPECT_FALSE(screen.wrap_pending());
  // The cells match those of a plain clear, so the display has to be told the difference
  // separately. The flag describes the latest update alone, and the ordinary write below resets
  // it.
  EXPECT_EQ(display.handover_clears, 1);
  EXPECT_TRUE(display.last_update_was_handover_clear);
  // The cells are the model's as after any clear: writes compare against them as usual.
  screen.write_text("a");
  EXPECT_FALSE(display.last_update_was_handover_clear);
  EXPECT_EQ(display.grid.at(1, 1), (Cell{'a', CellAttribute::of(15, 0)}));
}

struct CursorCase {
  int row;
  int column;
  bool fails;
};

TEST_F(TextScreenTest, MoveCursorAcceptsOnlyCellsOfTheGrid) {
  // Covers both far corners, the values just outside them, and negatives. 65536 + 3 would become
  // the valid row 3 if cut to 16 bits, so the range must be checked on the full value.
  const CursorCase cases[] = {{25, 80, false}, {1, 1, false},  {0, 1, true},
                              {26, 1, true},   {1, 0, true},   {1, 81, true},
                              {-1, 5, true},   {5, -80, true}, {65536 + 3, 3, true}};
  for (const CursorCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.row << "," << c.column);
    // Puts the cursor on a known cell before each case, so that a refused move can be seen to
    // leave it at 7, 7.
    screen.move_cursor(7, 7);
    if (c.fails) {
      try {
        screen.move_cursor(c.row, c.column);
        ADD_FAILURE() << "no error raised";
      } catch (const Failure& failure) {
        EXPECT_EQ(failure.number(), ErrorNumber::invalid_request);
      }
      expect_cursor(screen, 7, 7);
    } else {
      screen.move_cursor(c.row, c.column);
      expect_cursor(screen, c.row, c.column);
    }
  }
}

TEST_F(TextScreenTest, ShowCursorChangesVisibilityOnly) {
  screen.move_cursor(12, 34);
  EXPECT_FALSE(screen.cursor_visible());
  screen.show_cursor(true);
  // The whole cursor state is compared, so switching visibility must also leave the position at
  // 12, 34.
  EXPECT_EQ(display.cursor, (CursorState{12, 34, true}));
  screen.show_cursor(false);
  EXPECT_EQ(display.cursor, (CursorState{12, 34, false}));
}

// ---- The break check --------------------------------------------------------------------------

TEST_F(TextScreenTest, WriteTextActsOnAPendingBreakBeforeWritingAnything) {
  CountingBreakCheck check;
  screen.set_break_check(&check);
  // Sets up an owed scroll, because paying it would be the first visible effect of the next write.
  // The check has to come before that step, or the screen would scroll for a program that is
  // already ending.
  screen.move_cursor(24, 1);
  screen.write_text(run_of('x', 80));
  const int updates = display.updates;
  check.pending = true;
  EXPECT_THROW(screen.write_text("abc"), ProgramEndSignal);
  // The same update count and the scroll still being owed show that the write stopped before it
  // changed or showed anything.
  EXPECT_EQ(display.updates, updates);
  EXPECT_TRUE(screen.wrap_pending());
  EXPECT_EQ(shown(1), blanks_80);
}

TEST_F(TextScreenTest, OnlyWriteTextLooksAtTheBreak) {
  CountingBreakCheck check;
  screen.set_break_check(&check);
  screen.write_chars("ab");
  screen.end_line();
  screen.clear_screen();
  screen.move_cursor(2, 2);
  EXPECT_EQ(check.checks, 0);
  // An empty text still looks at the break, so a program that writes nothing but empty texts can
  // be stopped too. The two calls give a count of 2.
  screen.write_text("");
  screen.write_text("c");
  EXPECT_EQ(check.checks, 2);
}

// ---- What the display is shown ----------------------------------------------------------------

TEST_F(TextScreenTest, EveryOperationShowsItsEffectExactlyOnce) {
  // The order matters, since each operation starts from the state the previous one left. From
  // column 76 of row 24, the 29 characters of the long text do not fit in 5 cells, so a scroll and
  // the text share one update. The 200 y's then scroll twice within one update. The z at the last
  // cell of row 25 owes a scroll that the w pays.
  const std::function<void()> operations[] = {
      [&] { screen.set_colour(14, 1); },
      [&] { screen.clear_screen(); },
      [&] { screen.move_cursor(24, 75); },
      [&] { screen.write_text("x"); },
      [&] { screen.write_text("a long text that does not fit"); },
      [&] { screen.write_chars(run_of('y', 200)); },
      [&] { screen.write_chars("\t\x1D\x1E\x1C\a"); },
      [&] { screen.end_line(); },
      [&] { screen.show_cursor(true); },
      [&] { screen.move_cursor(25, 80); },
      [&] { screen.write_chars("z"); },
      [&] { screen.write_text("w"); },
      [&] {
        // Split after the escape because the 'a' of "after" would otherwise be read as another hex
        // digit of it.
        screen.write_chars(
            "\x0C"
            "after the clear");
      },
      [&] { screen.redisplay(); },
  };
  for (std::size_t i = 0; i < std::size(operations); ++i) {
    SCOPED_TRACE(i);
    const int before = display.updates;
    operations[i]();
    // Exactly one more. Two updates would show a half-finished state, such as a scrolled window
    // without its text, and none would leave the display behind.
    EXPECT_EQ(display.updates, before + 1);
    EXPECT_EQ(display.grid.cells, screen.grid().cells);
    EXPECT_EQ(display.cursor,
              (CursorState{screen.cursor_row(), screen.cursor_column(), screen.cursor_visible()}));
    // A display that copies only the damaged cells keeps up with the model.
    EXPECT_EQ(display.patched.cells, screen.grid().cells);
  }
}

TEST_F(TextScreenTest, DamageCoversTheChangedCellsOnly) {
  screen.move_cursor(3, 5);
  screen.write_chars("abc");
  // Both ends of the damage range are inclusive: three characters from column 5 give columns 5 to
  // 7. The earlier cursor move adds nothing to it, as each update carries its own range.
  EXPECT_EQ(display.last_damage.first, ScreenGrid::index(3, 5));
  EXPECT_EQ(display.last_damage.last, ScreenGrid::index(3, 7));
  screen.show_cursor(true);
  // A change of the cursor alone touches no cell, so its range is empty, although an update is
  // still sent.
  EXPECT_TRUE(display.last_damage.empty());
  screen.move_cursor(24, 1);
  screen.end_line();
  // A scroll reports the whole grid as damaged, from the first cell to the last, with row 25
  // included.
  EXPECT_EQ(display.last_damage.first, 0);
  EXPECT_EQ(display.last_damage.last, screen_cells - 1);
}

TEST_F(TextScreenTest, RedisplayShowsEverythingAgain) {
  screen.set_colour(std::nullopt, std::nullopt, 9);
  // Overwrites the fake's record of the border, so the 9 found at the end can only have been sent
  // again by `redisplay`.
  display.border = 0;
  screen.redisplay();
  EXPECT_EQ(display.last_damage.first, 0);
  EXPECT_EQ(display.last_damage.last, screen_cells - 1);
  EXPECT_EQ(display.border, 9);
}

}  // namespace
}  // namespace vexa
