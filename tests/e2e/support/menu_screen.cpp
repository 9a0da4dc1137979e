// Expected screens of the menu, compared cell by cell with what the emulated terminal shows.
#include "support/menu_screen.hpp"

#include <array>
#include <sstream>

#include "console/cp866.hpp"
#include "support/program_texts.hpp"

namespace vexa::e2e {

namespace {

// In each look the first number is the text colour and the second the background.
constexpr CellLook white_on_grey{15, 7, false};
constexpr CellLook white_on_red{15, 4, false};
constexpr CellLook white_on_cyan{15, 3, false};
constexpr CellLook white_on_green{15, 2, false};
constexpr CellLook grey_on_black{7, 0, false};

// How many differences a description lists before it stops.
constexpr int listed_differences = 12;

// Gathers differences into one line of text. The count goes on past the listing limit, so that
// str() can tell a cut list from a complete one, and an empty result means that nothing differed.
class Differences {
 public:
  void add(int row, int column, const std::string& what) {
    ++count_;
    if (count_ <= listed_differences) {
      out_ << "row " << row << " column " << column << ": " << what << "; ";
    }
  }
  // Takes the result of cells_unlike as it comes: an empty string adds nothing, and a whole span
  // counts as one difference.
  void add_cells(const std::string& cells) {
    if (!cells.empty()) {
      ++count_;
      if (count_ <= listed_differences) out_ << cells;
    }
  }
  std::string str() const {
    if (count_ == 0) return {};
    std::string result = out_.str();
    if (count_ > listed_differences) result += "...";
    return result;
  }

 private:
  int count_ = 0;
  std::ostringstream out_;
};

// The length of `text` sets how many columns are read, so blanks within it are checked too. The
// comparison is on CP866 bytes; UTF-8 serves the message only.
void expect_text(Differences& diff, const PtySession& s, int row, int column,
                 const std::string& text) {
  const std::string shown = s.text(row, column, static_cast<int>(text.size()));
  if (shown != text) {
    diff.add(row, column,
             "shows \"" + cp866_to_utf8(shown) + "\" instead of \"" + cp866_to_utf8(text) + "\"");
  }
}

}  // namespace

std::string start_screen_mismatches(const PtySession& s) {
  Differences diff;
  // A lower window is checked as far as it reaches; rows from 26 on have their own loop below.
  const int rows = std::min(s.rows(), 25);
  const std::string blanks(80, ' ');
  const std::string dashes(78, '-');

  // Texts, row by row; columns not named here are blanks.
  for (int row = 1; row <= rows; ++row) {
    std::string expected = blanks;
    switch (row) {
      case 4:
        // String positions count from 0 and columns from 1, so the dashes fill columns 2 to 79.
        expected.replace(1, 78, dashes);
        break;
      case 6:
      case 8:
      case 10:
      case 12:
      case 14:
      case 16: {
        static const std::array<const std::string*, 6> bars{
            &menu_line_a, &menu_line_b, &menu_line_c, &menu_line_d, &menu_line_e, &menu_line_f};
        // Row 6 gives index 0 and row 16 gives index 5. The text goes into columns 24 to 57, the
        // span whose colour is checked below.
        expected.replace(23, 34, *bars[(row - 6) / 2]);
        break;
      }
      case 20:
        expected.replace(23, 34, menu_line_q);
        break;
      default:
        break;
    }
    if (row == 2) {
      // The credit line is the program's own wording: only where it stands is fixed.
      expect_text(diff, s, row, 1, blanks.substr(0, 9));
      expect_text(diff, s, row, 73, blanks.substr(0, 8));
      if (s.text(row, 10, 63) == blanks.substr(0, 63)) diff.add(row, 10, "no credit line");
    } else if (row == 23) {
      // The notice: two leading blanks and one trailing blank, between the dashes.
      expect_text(diff, s, row, 1, " --------  ");
      expect_text(diff, s, row, 70, " --------- ");
      // Columns 12 to 69 may hold any wording, but not blanks alone.
      if (s.text(row, 12, 58).find_first_not_of(' ') == std::string::npos) {
        diff.add(row, 12, "no notice");
      }
    } else {
      expect_text(diff, s, row, 1, expected);
    }
  }

  // Colours, span by span.
  for (int row = 1; row <= rows; ++row) {
    if (row == 2 || row == 23) {
      // On row 23 the red takes in the notice's blanks, columns 10, 11 and 70, while the dashes on
      // both sides stay on grey.
      const int last_red = row == 2 ? 72 : 70;
      diff.add_cells(s.cells_unlike(row, 1, 9, white_on_grey));
      diff.add_cells(s.cells_unlike(row, 10, last_red, white_on_red));
      diff.add_cells(s.cells_unlike(row, last_red + 1, 80, white_on_grey));
    } else if ((row >= 6 && row <= 16 && row % 2 == 0) || row == 20) {
      diff.add_cells(s.cells_unlike(row, 1, 23, white_on_grey));
      diff.add_cells(s.cells_unlike(row, 24, 57, row == 20 ? white_on_green : white_on_cyan));
      diff.add_cells(s.cells_unlike(row, 58, 80, white_on_grey));
    } else {
      diff.add_cells(s.cells_unlike(row, 1, 80, white_on_grey));
    }
    // Beyond the grid the terminal keeps its own (default) background.
    if (s.columns() > 80) diff.add_cells(s.cells_unlike(row, 81, s.columns(), grey_on_black));
  }
  for (int row = 26; row <= s.rows(); ++row) {
    diff.add_cells(s.cells_unlike(row, 1, s.columns(), grey_on_black));
  }
  return diff.str();
}

bool start_screen_shown(const PtySession& session) {
  // The cursor is tested first, so the full comparison is skipped while it is still visible.
  return !session.cursor_visible() && start_screen_mismatches(session).empty();
}

std::string blank_screen_mismatches(const PtySession& s, int background) {
  Differences diff;
  for (int row = 1; row <= s.rows(); ++row) {
    const std::string shown = s.row_text(row);
    const auto non_blank = shown.find_first_not_of(' ');
    if (non_blank != std::string::npos) {
      // Reports the whole row once, at the column of its first character that is not a blank.
      diff.add(row, static_cast<int>(non_blank) + 1, "\"" + cp866_to_utf8(shown) + "\"");
    }
    diff.add_cells(s.cells_unlike(row, 1, s.columns(), CellLook{15, background, false}));
  }
  return diff.str();
}

int report_length(const PtySession& s, int row, int error_number) {
  // "Error n  at pgm-ctr: " from column 1, then the location's digits and one blank.
  const std::string prefix = "Error " + std::to_string(error_number) + "  at pgm-ctr: ";
  const std::string shown = s.row_text(row);
  // A row shorter than the prefix compares unequal, so it gives 0 too.
  if (shown.compare(0, prefix.size(), prefix) != 0) return 0;
  std::size_t end = prefix.size();
  while (end < shown.size() && shown[end] >= '0' && shown[end] <= '9') ++end;
  // At least one digit is needed, and a blank must follow it within the row.
  if (end == prefix.size() || end >= shown.size() || shown[end] != ' ') return 0;
  // `end` is the blank's position from 0, so one more counts the blank in: error 75 has a prefix
  // of 22 characters, and location 123 then gives 26.
  const int length = static_cast<int>(end + 1);
  // Wrong colours give 0 just as wrong text does.
  if (!s.cells_unlike(row, 1, length, grey_on_black).empty()) return 0;
  return length;
}

bool start_menu(PtySession& session) {
  session.start();
  // Waiting for the complete screen with the cursor hidden keeps a test from sending keys to a
  // half-drawn menu.
  return session.wait_until([&] { return start_screen_shown(session); });
}

}  // namespace vexa::e2e
