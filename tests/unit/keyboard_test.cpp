// Tests of the keyboard model: polls that never wait, key waits, the type-ahead's capacity, the
// points where a pending break ends the program, the line editor of the prompts with its echo on
// the text screen, and the text and number item scans.
#include "console/keyboard.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/error_number.hpp"
#include "console/text_screen.hpp"
#include "fakes/recording_display.hpp"
#include "fakes/scripted_key_source.hpp"

namespace vexa {
namespace {

using testing::RecordingDisplay;
using testing::ScriptedKeySource;
using namespace std::string_literals;

constexpr std::uint8_t f1_scan_code = 59;
constexpr std::uint8_t up_scan_code = 72;
constexpr std::uint8_t left_scan_code = 75;

// "Какой диск ? " (which disk?)
const std::string drive_prompt = "\x8A\xA0\xAA\xAE\xA9 \xA4\xA8\xE1\xAA ? ";
// "Сколько у Вас дисков ? " (how many disks do you have?)
const std::string disks_prompt =
    "\x91\xAA\xAE\xAB\xEC\xAA\xAE \xE3 \x82\xA0\xE1 \xA4\xA8\xE1\xAA\xAE\xA2 ? ";

class SilentBell : public BellSink {
 public:
  void ring_bell() override { ++rings; }
  int rings = 0;
};

class KeyboardTest : public ::testing::Test {
 protected:
  KeyboardTest() { screen.set_break_check(&keyboard); }

  std::string shown(int row, int first = 1, int last = screen_columns) const {
    return display.text(row, first, last);
  }
  void expect_cursor(int row, int column) const {
    EXPECT_EQ(screen.cursor_row(), row);
    EXPECT_EQ(screen.cursor_column(), column);
  }

  RecordingDisplay display;
  SilentBell bell;
  TextScreen screen{display, bell};
  ScriptedKeySource keys;
  Keyboard keyboard{keys, screen};
};

TEST_F(KeyboardTest, PromptTextsHaveTheirLengths) {
  EXPECT_EQ(drive_prompt.size(), 13u);
  EXPECT_EQ(disks_prompt.size(), 23u);
}

// ---- poll_key and wait_keys -------------------------------------------------------------------

TEST_F(KeyboardTest, PollReturnsNothingAtOnceWhenNoKeyWaits) {
  EXPECT_EQ(keyboard.poll_key(), "");
  EXPECT_EQ(keys.waits, 0);
}

TEST_F(KeyboardTest, PollTakesTheOldestKeyAsOneOrTwoBytes) {
  keys.type("a");
  keys.press_extended(f1_scan_code);
  keys.type("b");
  EXPECT_EQ(keyboard.poll_key(), "a");
  EXPECT_EQ(keyboard.poll_key(), "\0\x3B"s);
  EXPECT_EQ(keyboard.poll_key(), "b");
  EXPECT_EQ(keyboard.poll_key(), "");
  EXPECT_EQ(keys.waits, 0);
}

TEST_F(KeyboardTest, WaitKeysGivesOneBytePerKeyWithZeroForExtendedKeys) {
  keys.press_extended(up_scan_code);
  EXPECT_EQ(keyboard.wait_keys(1), "\0"s);
  keys.type("xy");
  keys.press_extended(f1_scan_code);
  keys.type("z");
  EXPECT_EQ(keyboard.wait_keys(3), "xy\0"s);
  EXPECT_EQ(keyboard.poll_key(), "z");
  EXPECT_FALSE(screen.cursor_visible());
  EXPECT_EQ(display.updates, 0);  // nothing echoed
}

TEST_F(KeyboardTest, WaitKeysWaitsUntilAKeyArrives) {
  int starved = 0;
  keys.on_starve = [&] {
    if (++starved == 3) keys.type("k");
  };
  EXPECT_EQ(keyboard.wait_keys(1), "k");
  EXPECT_EQ(starved, 3);
  // Two whole waits went by before the key came with the third.
  EXPECT_EQ(keys.waited, 2 * Keyboard::key_wait);
}

TEST_F(KeyboardTest, WaitKeysChecksItsCount) {
  keys.type("a");
  EXPECT_EQ(keyboard.wait_keys(0), "");
  EXPECT_EQ(keyboard.keys_waiting(), 0u);  // not fetched, so nothing shows as waiting yet
  const struct {
    int count;
    ErrorNumber error;
  } bad[] = {{-1, ErrorNumber::invalid_request},
             {-32768, ErrorNumber::invalid_request},
             {40000, ErrorNumber::out_of_string_space}};
  for (const auto& c : bad) {
    try {
      keyboard.wait_keys(c.count);
      ADD_FAILURE() << c.count << " raised no error";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.number(), c.error) << c.count;
    }
  }
  EXPECT_EQ(keyboard.poll_key(), "a");  // no key was taken by the refused waits
}

TEST_F(KeyboardTest, KeysBeyondTheTypeAheadCapacityAreDropped) {
  const std::size_t typed = Keyboard::type_ahead_capacity + 100;
  for (std::size_t i = 0; i < typed; ++i)
    keys.pending.push_back(Key{static_cast<std::uint8_t>(1 + i % 200), 0});
  keyboard.pause_for_key(std::chrono::microseconds::zero());
  ASSERT_EQ(keyboard.keys_waiting(), Keyboard::type_ahead_capacity);
  for (std::size_t i = 0; i < Keyboard::type_ahead_capacity; ++i) {
    ASSERT_EQ(keyboard.poll_key(), std::string(1, static_cast<char>(1 + i % 200))) << i;
  }
  EXPECT_EQ(keyboard.poll_key(), "");
}

TEST_F(KeyboardTest, PauseForKeyFetchesOnceWhenNoKeyWaitsAndConsumesNothing) {
  keys.on_starve = nullptr;
  EXPECT_EQ(keyboard.pause_for_key(std::chrono::milliseconds(20)), std::chrono::milliseconds(20));
  EXPECT_EQ(keys.fetches, 1);
  EXPECT_EQ(keys.waited, std::chrono::milliseconds(20));

  keys.type("q");
  EXPECT_EQ(keyboard.pause_for_key(std::chrono::milliseconds(20)), std::chrono::microseconds(0));
  EXPECT_EQ(keys.fetches, 2);
  EXPECT_EQ(keyboard.keys_waiting(), 1u);

  // A key already waiting: no fetch, no wait, and the break is left for the poll to act on.
  keys.break_requested = true;
  EXPECT_EQ(keyboard.pause_for_key(std::chrono::milliseconds(20)), std::chrono::microseconds(0));
  EXPECT_EQ(keys.fetches, 2);
  EXPECT_EQ(keyboard.keys_waiting(), 1u);
  EXPECT_TRUE(keys.break_requested);
}

// The time a pause reports is how long it waited until a key or a break came, so that a loop of
// polls can be one wait: a key 7 ms into a 20 ms pause ends it after 7 ms.
TEST_F(KeyboardTest, PauseForKeyEndsWhenAKeyOrABreakArrivesAndSaysHowLongItWaited) {
  keys.on_starve = nullptr;
  keys.at(std::chrono::milliseconds(7), [&] { keys.type("a"); });
  EXPECT_EQ(keyboard.pause_for_key(std::chrono::milliseconds(20)), std::chrono::milliseconds(7));
  EXPECT_EQ(keyboard.poll_key(), "a");

  keys.at(std::chrono::milliseconds(10), [&] { keys.break_requested = true; });
  EXPECT_EQ(keyboard.pause_for_key(std::chrono::milliseconds(20)), std::chrono::milliseconds(3));
  EXPECT_EQ(keyboard.keys_waiting(), 0u);
  EXPECT_TRUE(keyboard.break_pending());
}

// ---- The break --------------------------------------------------------------------------------

TEST_F(KeyboardTest, PollWithNoKeyWaitingLeavesTheBreakPending) {
  keys.break_requested = true;
  EXPECT_EQ(keyboard.poll_key(), "");
  EXPECT_TRUE(keyboard.break_pending());
  keys.type("ab");
  try {
    keyboard.poll_key();
    ADD_FAILURE() << "the break was not acted on";
  } catch (const ProgramEndSignal& end) {
    EXPECT_FALSE(end.at_once);
  }
  EXPECT_EQ(keyboard.keys_waiting(), 0u);
  EXPECT_FALSE(keyboard.break_pending());
  keys.type("c");
  EXPECT_EQ(keyboard.poll_key(), "c");  // acted on once, then gone
}

TEST_F(KeyboardTest, BreakStaysPendingUntilActedOn) {
  EXPECT_FALSE(keyboard.break_pending());
  keyboard.act_on_pending_break();  // nothing pending: returns
  keys.break_requested = true;
  EXPECT_TRUE(keyboard.break_pending());
  EXPECT_TRUE(keyboard.break_pending());  // the source's flag was taken, ours keeps it
  EXPECT_THROW(keyboard.act_on_pending_break(), ProgramEndSignal);
  EXPECT_FALSE(keyboard.break_pending());
}

TEST_F(KeyboardTest, KeyWaitActsOnABreakEvenWithKeysWaiting) {
  keys.type("abc");
  keys.break_requested = true;
  EXPECT_THROW(keyboard.wait_keys(1), ProgramEndSignal);
  EXPECT_EQ(keyboard.keys_waiting(), 0u);
}

TEST_F(KeyboardTest, BreakDiscardsKeysTypedWhileNoneWereRead) {
  // Typed during a step that reads no keys: still with the source when the break is acted on.
  keys.type("echo");
  keys.break_requested = true;
  EXPECT_THROW(screen.write_text("x"), ProgramEndSignal);
  EXPECT_TRUE(keys.pending.empty());
  EXPECT_EQ(keyboard.poll_key(), "");
}

TEST_F(KeyboardTest, BreakDuringALineEndsTheEditing) {
  keys.one_at_a_time = true;
  keys.type("ab\r");
  keys.before_fetch_returns = [&] {
    if (keys.fetches == 2) keys.break_requested = true;
  };
  EXPECT_THROW(keyboard.prompt_line(drive_prompt), ProgramEndSignal);
  EXPECT_EQ(shown(1, 14, 15), "a ");  // the second key was never taken
}

TEST_F(KeyboardTest, WriteTextActsOnTheBreakButWriteCharsAndEndLineDoNot) {
  keys.break_requested = true;
  screen.write_chars("ab");
  screen.end_line();
  EXPECT_EQ(shown(1, 1, 2), "ab");
  EXPECT_THROW(screen.write_text("cd"), ProgramEndSignal);
  EXPECT_EQ(shown(2, 1, 2), "  ");
  screen.write_text("ef");  // acted on: the next write goes ahead
  EXPECT_EQ(shown(2, 1, 2), "ef");
}

// ---- Line editing -----------------------------------------------------------------------------

TEST_F(KeyboardTest, PromptEchoesTypedBytesAfterThePromptAndEndsTheLine) {
  screen.move_cursor(18, 20);
  keys.type("c \r");
  EXPECT_EQ(keyboard.prompt_line(drive_prompt), "c ");
  EXPECT_EQ(shown(18, 20, 34), drive_prompt + "c ");
  expect_cursor(19, 1);
  EXPECT_FALSE(screen.cursor_visible());
}

TEST_F(KeyboardTest, CursorShowsOnlyWhileTheLineIsEdited) {
  bool visible_while_waiting = false;
  keys.before_fetch_returns = [&] { visible_while_waiting = display.cursor.visible; };
  keys.type("x\r");
  keyboard.prompt_line("P ");
  EXPECT_TRUE(visible_while_waiting);
  EXPECT_FALSE(display.cursor.visible);
}

TEST_F(KeyboardTest, QuestionAndLineEndAreOptional) {
  screen.move_cursor(5, 1);
  keys.type("7\r");
  EXPECT_EQ(keyboard.prompt_number("N", true, false), 7.0);
  EXPECT_EQ(shown(5, 1, 4), "N? 7");
  expect_cursor(5, 5);  // no line end, and Enter is not echoed
}

TEST_F(KeyboardTest, PromptIsWrittenWithoutTheFitTest) {
  screen.move_cursor(3, 75);
  keys.type("3\r");
  EXPECT_EQ(keyboard.prompt_number(disks_prompt), 3.0);
  EXPECT_EQ(shown(3, 75, 80), disks_prompt.substr(0, 6));
  EXPECT_EQ(shown(4, 1, 18), disks_prompt.substr(6) + "3");
  expect_cursor(5, 1);
}

TEST_F(KeyboardTest, LineHoldsAndEchoesAtMost255Bytes) {
  keys.type(std::string(300, 'x'));
  keys.type("\b");
  keys.type("y\r");
  const std::string line = keyboard.prompt_line("", false, false);
  // Had the extra 45 been kept, the Backspace would have taken one of them, not the 255th.
  EXPECT_EQ(line, std::string(254, 'x') + "y");
  EXPECT_EQ(shown(4, 1, 16), std::string(14, 'x') + "y ");
  expect_cursor(4, 16);
}

TEST_F(KeyboardTest, BackspaceOnAnEmptyLineDoesNothing) {
  screen.move_cursor(8, 8);
  keys.type("\b\b\r");
  const int updates_before_editing = display.updates;
  EXPECT_EQ(keyboard.prompt_line("", false, false), "");
  // Only the empty prompt and the two cursor switches reached the display.
  EXPECT_EQ(display.updates, updates_before_editing + 3);
  expect_cursor(8, 8);
}

TEST_F(KeyboardTest, EscErasesTheWholeLineAndEditingGoesOn) {
  screen.move_cursor(2, 10);
  keys.type(
      "abc\x1B"
      "d\r");
  EXPECT_EQ(keyboard.prompt_line("", false, false), "d");
  EXPECT_EQ(shown(2, 10, 13), "d   ");
  expect_cursor(2, 11);
}

TEST_F(KeyboardTest, BackspaceAndLeftArrowEraseTheLastByte) {
  screen.move_cursor(2, 1);
  keys.type("ab");
  keys.press_extended(left_scan_code);
  keys.type("cd\b\r");
  EXPECT_EQ(keyboard.prompt_line("", false, false), "ac");
  EXPECT_EQ(shown(2, 1, 4), "ac  ");
  expect_cursor(2, 3);
}

// A stray arrow or function key must not leave an invisible zero byte in the setting or the
// drive letter: every extended key but Left is ignored, with no echo and nothing stored.
TEST_F(KeyboardTest, OtherExtendedKeysAreIgnoredInLineInput) {
  constexpr std::uint8_t right_scan_code = 77;
  constexpr std::uint8_t home_scan_code = 71;
  constexpr std::uint8_t delete_scan_code = 83;
  for (const std::uint8_t scan_code :
       {right_scan_code, up_scan_code, f1_scan_code, home_scan_code, delete_scan_code}) {
    SCOPED_TRACE(static_cast<int>(scan_code));
    screen.clear_screen();
    keys.type("/f");
    keys.press_extended(scan_code);
    keys.type("/g\r");
    EXPECT_EQ(keyboard.prompt_line("", false, false), "/f/g");
    EXPECT_EQ(shown(1, 1, 5), "/f/g ");
    expect_cursor(1, 5);
  }
  // The same editor serves the number prompt.
  screen.clear_screen();
  keys.type("1");
  keys.press_extended(right_scan_code);
  keys.type("2\r");
  EXPECT_EQ(keyboard.prompt_number("", false, false), 12.0);
}

TEST_F(KeyboardTest, TypedCtrlLClearsTheScreenAndStaysInTheLine) {
  screen.move_cursor(5, 1);
  screen.write_chars("old text");
  screen.move_cursor(6, 1);
  keys.type(
      "a\x0C"
      "b\r");
  EXPECT_EQ(keyboard.prompt_line("", false, false),
            "a\x0C"
            "b");
  EXPECT_EQ(shown(5, 1, 8), "        ");
  EXPECT_EQ(shown(1, 1, 2), "b ");
}

TEST_F(KeyboardTest, TypedBellRingsAndBackspaceTakesItBack) {
  keys.type("a\a\b\r");
  EXPECT_EQ(keyboard.prompt_line("", false, false), "a");
  EXPECT_EQ(bell.rings, 1);
  // The bell took no cell, so its Backspace erased the 'a' on the screen.
  EXPECT_EQ(shown(1, 1, 1), " ");
}

// ---- Item scans -------------------------------------------------------------------------------

struct TextItemCase {
  std::string typed;
  std::string item;
};

TEST(TextItemScan, TakesTheFirstItem) {
  const TextItemCase cases[] = {
      {" c ", "c "},
      {"c,d", "c"},
      {"\"d, e\"", "d, e"},
      {"\"d", "d"},
      {"", ""},
      {"   ", ""},
      {"a ", "a "},
      {" \t\n x", "x"},
      {"\"a\"b,c", "a"},
      {",x", ""},
      {"\"\"", ""},
      {"\r,", "\r"},
      {"x\"y\",z", "x\"y\""},
      {std::string(300, 'q'), std::string(255, 'q')},
  };
  for (const TextItemCase& c : cases) {
    EXPECT_EQ(scan_text_item(c.typed), c.item) << '"' << c.typed << '"';
  }
}

TEST_F(KeyboardTest, PromptLineGivesTheFirstItem) {
  keys.type("\"d, e\", f\r");
  EXPECT_EQ(keyboard.prompt_line(drive_prompt), "d, e");
}

struct NumberCase {
  std::string typed;
  double value;
};

TEST(NumberItemScan, ReadsDecimalAndRadixForms) {
  const NumberCase cases[] = {
      {"3", 3},
      {" 3 ", 3},
      {"\t\n3", 3},
      {"3x", 3},
      {"+3", 3},
      {"3.0", 3},
      {"3 disks", 3},
      {"3,5", 3},
      {"2.5", 2.5},
      {"-1", -1},
      {".5", 0.5},
      {"-.5", -0.5},
      {"1.2.3", 1.2},
      {"0.1", 0.1},
      {"1E2", 100},
      {"1e2", 100},
      {"1D2", 100},
      {"1d+2", 100},
      {"1E-2", 0.01},
      {"25E-1", 2.5},
      {"9E00000000000000000001", 90},
      {"1E306", 1e306},
      {"1.5E307", 1.5e307},
      {"1.0E307", 1e307},
      {"1E-306", 1e-306},
      {"0.1E-305", 1e-306},
      {"111111111111111111", 111111111111111111.0},
      {"123456789.123456789", 123456789.123456789},
      {"&H10", 16},
      {"&h1f", 31},
      {"&10", 8},
      {"&O17", 15},
      {"&q17", 15},
      {"&B101", 5},
      {"&HFFFF", -1},
      {"&H7FFF", 32767},
      {"&H8000", -32768},
      {"&177777", -1},
      {"&H0000000010", 16},
      {"&H1G", 1},
      {" &H10", 16},
  };
  for (const NumberCase& c : cases) {
    EXPECT_DOUBLE_EQ(scan_number_item(c.typed), c.value) << '"' << c.typed << '"';
  }
}

TEST(NumberItemScan, GivesZeroForWhatIsNoNumber) {
  const std::string no_numbers[] = {
      "",
      "abc",
      "-",
      "+",
      ".",
      "- 3",
      "-.",
      "1E",
      "1E+",
      "1Ex",
      "3e",
      std::string(19, '1'),
      "0000000000000000005",  // leading zeros count towards the 18 digits
      "1111111111.111111111",
      "1E325",
      "1E324",
      "1E307",
      "10E307",
      "1E-307",
      "0.01E-305",
      "&H10000",
      "&200000",
      "&B10000000000000000",
      "&",
      "&H",
      "&8",
      "&Hx",
      "-&H10",
      // and zero itself, which never carries a sign
      "0",
      "-0",
  };
  for (const std::string& typed : no_numbers) {
    const double value = scan_number_item(typed);
    EXPECT_EQ(value, 0.0) << '"' << typed << '"';
    EXPECT_FALSE(std::signbit(value)) << '"' << typed << '"';
  }
}

TEST(NumberItemScan, ValuesPastTheDoubleRangeStayFinite) {
  // Eighteen digits with the largest allowed exponent are beyond double; the value is kept as the
  // largest double, which the caller's single-precision store rejects as an overflow.
  const double largest = std::numeric_limits<double>::max();
  EXPECT_EQ(scan_number_item("999999999999999999E306"), largest);
  EXPECT_EQ(scan_number_item("-999999999999999999E306"), -largest);
  EXPECT_EQ(scan_number_item("99999999999999999.9E307"), largest);
  EXPECT_EQ(scan_number_item("180E306"), largest);
  EXPECT_DOUBLE_EQ(scan_number_item("179E306"), 1.79e308);
}

TEST_F(KeyboardTest, PromptNumberScansTheTypedLine) {
  keys.type("&HFFFF\r");
  EXPECT_EQ(keyboard.prompt_number(disks_prompt), -1.0);
  keys.type("- 3\r");
  EXPECT_EQ(keyboard.prompt_number(disks_prompt), 0.0);
}

}  // namespace
}  // namespace vexa
