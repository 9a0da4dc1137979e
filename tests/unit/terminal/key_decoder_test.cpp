// KeyDecoder: terminal byte sequences in, PC keys out. The main table reads as the list of what
// each terminal sends; the other tests cover splitting, the Esc timeout, the break byte and UTF-8.
#include "terminal/key_decoder.hpp"
#include "linux/charsets.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace vexa {

// GoogleTest finds this by argument-dependent lookup when an assertion fails, so it sits in vexa
// and outside the unnamed namespace below, which that lookup would not reach. The braces widen the
// byte-sized fields to int; streamed as they are, they would come out as raw characters.
void PrintTo(const Key& key, std::ostream* os) {
  if (key.extended()) {
    *os << "ext(" << int{key.scan_code} << ")";
  } else {
    *os << "ch(" << int{key.character} << ")";
  }
}

namespace {

using namespace std::chrono_literals;
using Clock = KeyDecoder::Clock;
using Keys = std::vector<Key>;

// Fixed starting instant for every test. Times are passed in as offsets from it, so results never
// depend on the real clock or on how fast the machine runs.
const Clock::time_point t0 = Clock::time_point{} + 1h;

// A key without a character: the first field stays 0 and the scan code says which key it is, as in
// ext(72) for Up.
constexpr Key ext(std::uint8_t scan_code) {
  return Key{0, scan_code};
}
// The cast goes through uint8_t because plain char may be signed, and a negative value would not
// fit a brace-initialised byte.
constexpr Key ch(char c) {
  return Key{static_cast<std::uint8_t>(c), 0};
}
// Same shape as ch(), for control codes and code page bytes above 127 that read better as numbers.
constexpr Key byte(std::uint8_t b) {
  return Key{b, 0};
}

// Returns only the keys this one call produced, because the output queue is new each time. The
// queue is copied into a vector so that it can be compared with a Keys literal.
Keys feed(KeyDecoder& decoder, std::string_view bytes, Clock::time_point at) {
  std::deque<Key> out;
  decoder.feed(bytes, at, out);
  return {out.begin(), out.end()};
}

// Like feed(), but passes time without bytes. An empty result means that nothing was due yet, or
// that what was held has been dropped.
Keys settle(KeyDecoder& decoder, Clock::time_point at) {
  std::deque<Key> out;
  decoder.settle(at, out);
  return {out.begin(), out.end()};
}

// Everything the bytes give once the terminal has gone quiet.
Keys decode(std::string_view bytes) {
  // A new decoder for each call, so nothing held or noted in one case can reach the next.
  KeyDecoder decoder;
  Keys keys = feed(decoder, bytes, t0);
  // Settling exactly at the deadline is enough, since the timeout is inclusive. Without this step
  // a lone Esc, or ESC O, would still be held and its key missing from the result.
  const Keys settled = settle(decoder, t0 + KeyDecoder::esc_timeout);
  keys.insert(keys.end(), settled.begin(), settled.end());
  // Checked here so that every test going through decode() also proves that no bytes stay held
  // after the timeout.
  EXPECT_FALSE(decoder.settle_deadline().has_value()) << "still holding after the timeout";
  return keys;
}

// One row: input bytes and the exact keys expected, in order. The bytes are an owning string
// because some rows contain a NUL or are built at run time; the names are views of literals.
struct Case {
  std::string_view name;
  std::string bytes;
  Keys keys;
};

// ESC followed by a hex digit must not be written "\x1b1": the escape would swallow the digit.
std::string alt(char c) {
  // Made a std::string first, because adding a char to a literal would move the pointer instead of
  // appending.
  return std::string("\x1b") + c;
}

// An empty key list means the input is swallowed without a trace. For modified keys the parameter
// is one plus a bit sum: Shift 1, Alt 2, Ctrl 4, Meta 8. So "\x1b[1;5D" is 1+4, Ctrl+Left, 115,
// and "\x1b[1;7A" is 1+2+4, where Alt wins over Ctrl and gives 152. A parameter of 1 is no
// modifier, and 17 is beyond the range, so that sequence is dropped.
const std::vector<Case> cases = {
    // Ordinary bytes.
    {"Letter", "a", {ch('a')}},
    {"Text", "Ab1~ ", {ch('A'), ch('b'), ch('1'), ch('~'), ch(' ')}},
    {"EnterIsCr", "\r", {byte(13)}},
    {"LineFeed", "\n", {byte(10)}},
    {"Tab", "\t", {byte(9)}},
    {"DelIsBackspace", "\x7f", {byte(8)}},
    {"CtrlHIsBackspace", "\x08", {byte(8)}},
    {"CtrlA", "\x01", {byte(1)}},
    {"CursorControlBytes", "\x1c\x1d\x1e\x1f", {byte(28), byte(29), byte(30), byte(31)}},
    {"NulIsNoKey", std::string("a\0b", 3), {ch('a'), ch('b')}},

    // Cursor keys: xterm normal and application mode.
    {"Up", "\x1b[A", {ext(72)}},
    {"Down", "\x1b[B", {ext(80)}},
    {"Right", "\x1b[C", {ext(77)}},
    {"Left", "\x1b[D", {ext(75)}},
    {"UpApplication", "\x1bOA", {ext(72)}},
    {"DownApplication", "\x1bOB", {ext(80)}},
    {"RightApplication", "\x1bOC", {ext(77)}},
    {"LeftApplication", "\x1bOD", {ext(75)}},
    {"HomeXterm", "\x1b[H", {ext(71)}},
    {"EndXterm", "\x1b[F", {ext(79)}},
    {"HomeApplication", "\x1bOH", {ext(71)}},
    {"EndApplication", "\x1bOF", {ext(79)}},

    // The "~" forms of VT220, the Linux console, screen/tmux and rxvt.
    {"Home1", "\x1b[1~", {ext(71)}},
    {"Insert", "\x1b[2~", {ext(82)}},
    {"Delete", "\x1b[3~", {ext(83)}},
    {"End4", "\x1b[4~", {ext(79)}},
    {"PageUp", "\x1b[5~", {ext(73)}},
    {"PageDown", "\x1b[6~", {ext(81)}},
    {"Home7", "\x1b[7~", {ext(71)}},
    {"End8", "\x1b[8~", {ext(79)}},
    {"ShiftTab", "\x1b[Z", {ext(15)}},

    // Function keys in their unmodified forms.
    {"F1Ss3", "\x1bOP", {ext(59)}},
    {"F2Ss3", "\x1bOQ", {ext(60)}},
    {"F3Ss3", "\x1bOR", {ext(61)}},
    {"F4Ss3", "\x1bOS", {ext(62)}},
    {"F1Tilde", "\x1b[11~", {ext(59)}},
    {"F4Tilde", "\x1b[14~", {ext(62)}},
    {"F5", "\x1b[15~", {ext(63)}},
    {"F6", "\x1b[17~", {ext(64)}},
    {"F10", "\x1b[21~", {ext(68)}},
    {"F11", "\x1b[23~", {ext(133)}},
    {"F12", "\x1b[24~", {ext(134)}},
    {"LinuxF1", "\x1b[[A", {ext(59)}},
    {"LinuxF2", "\x1b[[B", {ext(60)}},
    {"LinuxF3", "\x1b[[C", {ext(61)}},
    {"LinuxF4", "\x1b[[D", {ext(62)}},
    {"LinuxF5", "\x1b[[E", {ext(63)}},

    // xterm's Ctrl (;5) and Alt (;3) on the editing keys.
    {"CtrlLeft", "\x1b[1;5D", {ext(115)}},
    {"CtrlRight", "\x1b[1;5C", {ext(116)}},
    {"CtrlEnd", "\x1b[1;5F", {ext(117)}},
    {"CtrlPageDown", "\x1b[6;5~", {ext(118)}},
    {"CtrlHome", "\x1b[1;5H", {ext(119)}},
    {"CtrlPageUp", "\x1b[5;5~", {ext(132)}},
    {"CtrlUp", "\x1b[1;5A", {ext(141)}},
    {"CtrlDown", "\x1b[1;5B", {ext(145)}},
    {"CtrlInsert", "\x1b[2;5~", {ext(146)}},
    {"CtrlDelete", "\x1b[3;5~", {ext(147)}},
    {"CtrlHomeTilde", "\x1b[1;5~", {ext(119)}},
    {"AltHome", "\x1b[1;3H", {ext(151)}},
    {"AltUp", "\x1b[1;3A", {ext(152)}},
    {"AltPageUp", "\x1b[5;3~", {ext(153)}},
    {"AltLeft", "\x1b[1;3D", {ext(155)}},
    {"AltRight", "\x1b[1;3C", {ext(157)}},
    {"AltEnd", "\x1b[1;3F", {ext(159)}},
    {"AltDown", "\x1b[1;3B", {ext(160)}},
    {"AltPageDown", "\x1b[6;3~", {ext(161)}},
    {"AltInsert", "\x1b[2;3~", {ext(162)}},
    {"AltDelete", "\x1b[3;3~", {ext(163)}},
    {"ShiftUpIsUp", "\x1b[1;2A", {ext(72)}},
    {"ShiftHomeIsHome", "\x1b[1;2H", {ext(71)}},
    {"ShiftDeleteIsDelete", "\x1b[3;2~", {ext(83)}},
    {"ShiftTabWithCtrlIsShiftTab", "\x1b[1;5Z", {ext(15)}},
    {"CtrlAltTakesAlt", "\x1b[1;7A", {ext(152)}},
    {"CtrlShiftTakesCtrl", "\x1b[1;6C", {ext(116)}},
    {"ShiftAltTakesAlt", "\x1b[5;4~", {ext(153)}},
    {"MetaCountsAsAlt", "\x1b[1;9B", {ext(160)}},
    {"ModifierOneIsNone", "\x1b[1;1D", {ext(75)}},
    {"Ss3ModifierDigit", "\x1bO5A", {ext(141)}},
    {"Ss3ShiftF1", "\x1bO2P", {ext(84)}},
    {"Ss3WithOneAndModifier", "\x1bO1;3Q", {ext(105)}},

    // rxvt/urxvt: Shift and Ctrl arrows, and the "$ ^ @" finals for Shift, Ctrl, Ctrl+Shift.
    {"RxvtShiftUp", "\x1b[a", {ext(72)}},
    {"RxvtShiftDown", "\x1b[b", {ext(80)}},
    {"RxvtShiftRight", "\x1b[c", {ext(77)}},
    {"RxvtShiftLeft", "\x1b[d", {ext(75)}},
    {"RxvtCtrlUp", "\x1bOa", {ext(141)}},
    {"RxvtCtrlDown", "\x1bOb", {ext(145)}},
    {"RxvtCtrlRight", "\x1bOc", {ext(116)}},
    {"RxvtCtrlLeft", "\x1bOd", {ext(115)}},
    {"RxvtCtrlInsert", "\x1b[2^", {ext(146)}},
    {"RxvtCtrlDelete", "\x1b[3^", {ext(147)}},
    {"RxvtCtrlPageUp", "\x1b[5^", {ext(132)}},
    {"RxvtCtrlPageDown", "\x1b[6^", {ext(118)}},
    {"RxvtCtrlHome", "\x1b[7^", {ext(119)}},
    {"RxvtCtrlEnd", "\x1b[8^", {ext(117)}},
    {"RxvtShiftInsertIsInsert", "\x1b[2$", {ext(82)}},
    {"RxvtShiftHomeIsHome", "\x1b[7$", {ext(71)}},
    {"RxvtCtrlShiftDelete", "\x1b[3@", {ext(147)}},
    {"RxvtCtrlF1", "\x1b[11^", {ext(94)}},
    {"RxvtCtrlF10", "\x1b[21^", {ext(103)}},
    {"RxvtCtrlF12", "\x1b[24^", {ext(138)}},
    {"RxvtShiftF11", "\x1b[23$", {ext(135)}},
    {"RxvtShiftF12", "\x1b[24$", {ext(136)}},
    {"RxvtShiftF3", "\x1b[25~", {ext(86)}},
    {"RxvtShiftF4", "\x1b[26~", {ext(87)}},
    {"RxvtShiftF5", "\x1b[28~", {ext(88)}},
    {"RxvtShiftF6", "\x1b[29~", {ext(89)}},
    {"RxvtShiftF7", "\x1b[31~", {ext(90)}},
    {"RxvtShiftF8", "\x1b[32~", {ext(91)}},
    {"RxvtShiftF9", "\x1b[33~", {ext(92)}},
    {"RxvtShiftF10", "\x1b[34~", {ext(93)}},
    {"RxvtCtrlShiftF1", "\x1b[11@", {ext(94)}},
    {"RxvtCtrlShiftF3", "\x1b[25^", {ext(96)}},

    // The keypad in application mode types its characters.
    {"KeypadEnter", "\x1bOM", {byte(13)}},
    {"KeypadDigits", "\x1bOp\x1bOy", {ch('0'), ch('9')}},
    {"KeypadOperators",
     "\x1bOk\x1bOm\x1bOj\x1bOo\x1bOn",
     {ch('+'), ch('-'), ch('*'), ch('/'), ch('.')}},

    // Alt: digits, minus, equals; Alt with a key that has no Alt code is that key.
    {"Alt1", alt('1'), {ext(120)}},
    {"Alt9", alt('9'), {ext(128)}},
    {"Alt0", alt('0'), {ext(129)}},
    {"AltMinus", "\x1b-", {ext(130)}},
    {"AltEquals", "\x1b=", {ext(131)}},
    {"AltUpperP", "\x1bP", {ext(25)}},
    {"AltUpperO", "\x1bO", {ext(24)}},
    {"AltUpperX", "\x1bX", {ext(45)}},
    {"AltCommaIsComma", "\x1b,", {ch(',')}},
    {"AltEnterIsEnter", "\x1b\r", {byte(13)}},
    {"AltBackspaceIsBackspace", "\x1b\x7f", {byte(8)}},
    {"AltCyrillicIsTheLetter", "\x1b\xd0\xb6", {byte(0xA6)}},  // ж
    {"AltOThenEsc", "\x1bO\x1b", {ext(24), byte(27)}},

    // Esc on its own and doubled.
    {"LoneEsc", "\x1b", {byte(27)}},
    {"EscEsc", "\x1b\x1b", {byte(27), byte(27)}},
    {"EscThenSequence", "\x1b\x1b[A", {byte(27), ext(72)}},

    // Unknown sequences and terminal reports vanish whole, between ordinary keys.
    {"FocusIn", "a\x1b[Ib", {ch('a'), ch('b')}},
    {"FocusOut", "a\x1b[Ob", {ch('a'), ch('b')}},
    {"SgrMousePress", "1\x1b[<0;10;5M2", {ch('1'), ch('2')}},
    {"SgrMouseRelease", "\x1b[<0;10;5m", {}},
    {"X10Mouse", "a\x1b[M !!b", {ch('a'), ch('b')}},
    {"X10MouseHighBytes", "\x1b[M\xe0\xa0\xb0z", {ch('z')}},
    {"X10MouseCutByCr", "\x1b[M \rz", {byte(13), ch('z')}},
    {"OscWithBel", "x\x1b]0;title\x07y", {ch('x'), ch('y')}},
    {"OscWithSt", "\x1b]11;rgb:0000/0000/0000\x1b\\q", {ch('q')}},
    {"OscWithUtf8Title", "\x1b]2;\xd0\x96\xd0\x96\x07", {}},  // ЖЖ
    {"Dcs", "\x1bP1$r0m\x1b\\k", {ch('k')}},
    {"Apc", "\x1b_Gi=1;OK\x1b\\", {}},
    {"Pm", "\x1b^note\x1b\\", {}},
    {"StringEndedByNewSequence", "\x1b]0;t\x1b[A", {ext(72)}},
    {"KittyKey", "\x1b[97;5u", {}},
    {"ModifyOtherKeys", "\x1b[27;5;13~", {}},
    {"DeviceAttributes", "\x1b[?62;22c", {}},
    {"UnknownTilde", "\x1b[99~", {}},
    {"KeypadFive", "\x1b[E\x1b[G\x1bOE", {}},
    {"NumberWithoutModifier", "\x1b[2A", {}},
    {"ModifierOutOfRange", "\x1b[1;17A", {}},
    {"ModifierNotANumber", "\x1b[1;:A", {}},
    {"TildeAfterSs3", "\x1bO2~", {}},
    {"CsiFormOfAKeypadKey", "\x1b[1;5M\x1b[1;2j", {}},
    {"UnknownSs3", "\x1bOz", {}},
    {"IntermediateByte", "\x1b[1 q", {}},
    {"RxvtFinalWithModifier", "\x1b[2;5^", {}},
    {"OverlongParameters", "\x1b[" + std::string(40, '1') + "~z", {ch('z')}},

    // A byte that cannot belong to a sequence ends it and is decoded itself.
    {"CrInsideCsi", "\x1b[1;5\rA", {byte(13), ch('A')}},
    {"EscInsideCsi", "\x1b[1\x1b[B", {ext(80)}},
    {"DelInsideSs3", "\x1bO5\x7f", {byte(8)}},
    {"CyrillicInsideCsi", "\x1b[1\xd1\x8f", {byte(0xEF)}},  // я
    {"TabInsideOsc", "\x1b]0;a\tb", {byte(9), ch('b')}},
    {"ControlAfterLinuxPrefix", "\x1b[[\r", {byte(13)}},
};

// EXPECT rather than ASSERT, so one run reports every failing row, each by its name.
TEST(KeyDecoderTest, EachTerminalSequenceGivesItsKeys) {
  for (const Case& c : cases) {
    EXPECT_EQ(decode(c.bytes), c.keys) << c.name;
  }
}

// The PC numbers F1..F12 in four blocks; checked here from the key's number, so a table row that
// names the wrong key shows up.
TEST(KeyDecoderTest, FunctionKeysGiveTheirCodesWithEachModifier) {
  // Parameters of F5 to F12, indexed by n - 5. They are listed rather than computed because the
  // numbering skips 16 and 22.
  const std::array<const char*, 8> tilde_numbers{"15", "17", "18", "19", "20", "21", "23", "24"};
  // The parameter is text so that an empty string can stand for the unmodified key, which is sent
  // in a different form and not with a blank number.
  struct Modifier {
    const char* parameter;
    int block_start;  // code of F1 with this modifier
    int f11;
  };
  // In order: none, Shift, Ctrl, Alt. F1 to F10 fill a run of ten codes from block_start, for
  // instance 84 to 93 with Shift. F11 and F12 lie outside those runs as pairs, hence their own
  // start value.
  const std::array<Modifier, 4> modifiers{
      {{"", 59, 133}, {"2", 84, 135}, {"5", 94, 137}, {"3", 104, 139}}};
  for (int n = 1; n <= 12; ++n) {
    for (const Modifier& m : modifiers) {
      std::string bytes;
      const std::string parameter = m.parameter;
      if (n <= 4) {
        // F1 to F4 end in the letters P, Q, R and S, so n = 3 gives 'R'.
        const char letter = static_cast<char>('P' + n - 1);
        // Unmodified keys use the ESC O form and modified ones the ESC [ form, where a leading 1
        // makes room for the modifier: Ctrl+F2 is "\x1b[1;5Q".
        bytes = parameter.empty() ? std::string("\x1bO") + letter : "\x1b[1;" + parameter + letter;
      } else {
        // The semicolon appears only together with a modifier: F11 is "\x1b[23~" and Alt+F11 is
        // "\x1b[23;3~".
        bytes = std::string("\x1b[") + tilde_numbers[n - 5] + (parameter.empty() ? "" : ";") +
                parameter + "~";
      }
      // Ctrl+F5 gives 94 + 5 - 1 = 98; Alt+F12 gives 139 + (12 - 11) = 140.
      const int expected = n <= 10 ? m.block_start + n - 1 : m.f11 + (n - 11);
      EXPECT_EQ(decode(bytes), Keys{ext(static_cast<std::uint8_t>(expected))})
          << "F" << n << " modifier '" << m.parameter << "'";
    }
  }
}

// Alt codes follow the position of the key on the keyboard and not the alphabet, so each row of
// letters counts up from its own first code.
TEST(KeyDecoderTest, AltLettersInEitherCaseGiveTheKeyboardRowCodes) {
  struct Row {
    std::string_view letters;
    int first_code;
  };
  // For example 'e' is at index 2 of the first row, giving 16 + 2 = 18, and 'm' is at index 6 of
  // the last, giving 44 + 6 = 50.
  for (const Row& row : {Row{"qwertyuiop", 16}, Row{"asdfghjkl", 30}, Row{"zxcvbnm", 44}}) {
    for (std::size_t i = 0; i < row.letters.size(); ++i) {
      const auto code = static_cast<std::uint8_t>(row.first_code + static_cast<int>(i));
      const char lower = row.letters[i];
      // Relies on the fixed distance between ASCII cases; the rows must therefore hold lower-case
      // letters only.
      const char upper = static_cast<char>(lower - 'a' + 'A');
      EXPECT_EQ(decode(std::string("\x1b") + lower), Keys{ext(code)}) << lower;
      // ESC O and ESC P wait for their timeout, since they may start a longer sequence.
      EXPECT_EQ(decode(std::string("\x1b") + upper), Keys{ext(code)}) << upper;
    }
  }
}

// Reads may cut a sequence anywhere, so the keys must not depend on how the bytes are grouped, as
// long as each piece arrives before the timeout.
TEST(KeyDecoderTest, SplitSequencesDecodeAtEverySplitPoint) {
  // Every row must be complete with its last byte, because the checks below never settle. A row
  // ending in a lone ESC or in ESC O would fail here. The trailing x and z show that the key after
  // a sequence is not swallowed with it.
  const std::vector<Case> split_cases = {
      {"CtrlUp", "\x1b[1;5A", {ext(141)}},
      {"LinuxF3", "\x1b[[C", {ext(61)}},
      {"F1", "\x1bOP", {ext(59)}},
      {"RxvtShiftF12", "\x1b[24$x", {ext(136), ch('x')}},
      {"OscThenKey", "\x1b]0;title\x1b\\z", {ch('z')}},
      {"Mouse", "a\x1b[M !!b", {ch('a'), ch('b')}},
      {"Cyrillic", "\xd0\xb6\xd1\x91", {byte(0xA6), byte(0xF1)}},  // жё
      {"DroppedEmoji", "\xf0\x9f\x98\x80x", {ch('x')}},
      {"EscEsc", "\x1b\x1b[B", {byte(27), ext(80)}},
  };
  for (const Case& c : split_cases) {
    // The undivided input comes first and is fatal on failure: if the row itself is wrong, the
    // split results would say nothing useful.
    ASSERT_EQ(decode(c.bytes), c.keys) << c.name;
    // Runs from 1 to size - 1, so both halves hold at least one byte. The six bytes of Ctrl+Up are
    // cut in five places.
    for (std::size_t at = 1; at < c.bytes.size(); ++at) {
      KeyDecoder decoder;
      Keys keys = feed(decoder, std::string_view(c.bytes).substr(0, at), t0);
      // The 10 ms gap has to stay below esc_timeout; otherwise the first half would be settled and
      // the second read as ordinary text.
      const Keys rest = feed(decoder, std::string_view(c.bytes).substr(at), t0 + 10ms);
      keys.insert(keys.end(), rest.begin(), rest.end());
      EXPECT_EQ(keys, c.keys) << c.name << " split at " << at;
      // No settle was called, so an empty deadline shows the sequence was finished by its own last
      // byte and not by time.
      EXPECT_FALSE(decoder.settle_deadline().has_value()) << c.name << " split at " << at;
    }
    // One byte per feed, each within the timeout of the one before.
    KeyDecoder decoder;
    // Collected across all the single-byte calls, since each feed returns only its own keys.
    Keys keys;
    Clock::time_point now = t0;
    for (const char b : c.bytes) {
      // The view covers a loop variable and is valid only during this iteration, so a decoder that
      // holds bytes must not hold the view.
      const Keys got = feed(decoder, std::string_view(&b, 1), now);
      keys.insert(keys.end(), got.begin(), got.end());
      // One millisecond short of the timeout for each byte, which makes the whole sequence last
      // far longer than one timeout. It decodes only if the wait is measured from the latest byte
      // and not from the first.
      now += KeyDecoder::esc_timeout - 1ms;
    }
    EXPECT_EQ(keys, c.keys) << c.name << " byte by byte";
  }
}

// ESC may be the key or the start of a sequence, and only silence tells them apart. The test walks
// both sides of the deadline.
TEST(KeyDecoderTest, LoneEscBecomesTheEscKeyOnlyOnceTheTimeoutHasPassed) {
  KeyDecoder decoder;
  EXPECT_FALSE(decoder.settle_deadline().has_value());
  EXPECT_EQ(feed(decoder, "\x1b", t0), Keys{});
  ASSERT_TRUE(decoder.settle_deadline().has_value());
  EXPECT_EQ(*decoder.settle_deadline(), t0 + KeyDecoder::esc_timeout);
  // One millisecond early yields nothing and leaves the Esc held; the next line, exactly at the
  // deadline, releases it.
  EXPECT_EQ(settle(decoder, t0 + KeyDecoder::esc_timeout - 1ms), Keys{});
  EXPECT_EQ(settle(decoder, t0 + KeyDecoder::esc_timeout), Keys{byte(27)});
  EXPECT_FALSE(decoder.settle_deadline().has_value());
  // The Esc is given out once; a later settle has nothing left to repeat.
  EXPECT_EQ(settle(decoder, t0 + 1s), Keys{});
}

// feed() compares the new byte's time with the deadline by itself, so the outcome does not hang on
// the caller calling settle() promptly.
TEST(KeyDecoderTest, ByteAfterEscDecidesByTimeEvenWithoutASettle) {
  KeyDecoder in_time;
  feed(in_time, "\x1b", t0);
  // Still in time, so the two bytes join into Alt+A, code 30.
  EXPECT_EQ(feed(in_time, "a", t0 + KeyDecoder::esc_timeout - 1ms), Keys{ext(30)});

  // The caller was late to settle: the Esc still comes first, then the letter on its own.
  KeyDecoder late;
  feed(late, "\x1b", t0);
  // Arriving exactly at the deadline already counts as late. The extra parentheses keep the macro
  // from splitting its arguments at the comma inside the braces.
  EXPECT_EQ(feed(late, "a", t0 + KeyDecoder::esc_timeout), (Keys{byte(27), ch('a')}));

  KeyDecoder late_sequence;
  feed(late_sequence, "\x1b[", t0);
  // The held "\x1b[" has expired and means no key, so it is dropped and the A is plain text
  // instead of the end of Up.
  EXPECT_EQ(feed(late_sequence, "A", t0 + 100ms), Keys{ch('A')});
}

TEST(KeyDecoderTest, DeadlineMovesOnWithEachByteOfASequence) {
  KeyDecoder decoder;
  feed(decoder, "\x1b", t0);
  feed(decoder, "[", t0 + 20ms);
  feed(decoder, "1", t0 + 40ms);
  // Counted from the third byte at 40 ms, not from the ESC at t0.
  EXPECT_EQ(*decoder.settle_deadline(), t0 + 40ms + KeyDecoder::esc_timeout);
  EXPECT_EQ(settle(decoder, t0 + 60ms), Keys{});
  // The held "\x1b[1" and these bytes together make "\x1b[1;5A", Ctrl+Up.
  EXPECT_EQ(feed(decoder, ";5A", t0 + 60ms), Keys{ext(141)});
  EXPECT_FALSE(decoder.settle_deadline().has_value());
}

TEST(KeyDecoderTest, HeldPrefixesSettleToTheirOwnMeaningAndLeaveNothingBehind) {
  // ESC O and ESC P are also Alt+O and Alt+P, so silence turns them into those keys. The other
  // prefixes have no meaning of their own and settle to nothing.
  const std::vector<Case> prefixes = {
      {"Ss3Alone", "\x1bO", {ext(24)}}, {"DcsAlone", "\x1bP", {ext(25)}},
      {"CsiAlone", "\x1b[", {}},        {"CsiParameters", "\x1b[1;", {}},
      {"Ss3Parameter", "\x1bO5", {}},   {"LinuxPrefix", "\x1b[[", {}},
      {"MouseReport", "\x1b[M !", {}},  {"OscBody", "\x1b]0;ti", {}},
      {"DcsBody", "\x1bP1$", {}},       {"StringEscape", "\x1b]0;t\x1b", {}},
      {"Utf8Lead", "\xd0", {}},         {"Utf8ThreeOfFour", "\xf0\x9f\x98", {}},
  };
  // The last feed of each pass starts with a stray continuation byte, which must be dropped alone.
  // If an unfinished string or parameter list were still open, it would take the k as well.
  for (const Case& c : prefixes) {
    KeyDecoder decoder;
    EXPECT_EQ(feed(decoder, c.bytes, t0), Keys{}) << c.name;
    ASSERT_TRUE(decoder.settle_deadline().has_value()) << c.name;
    // Uses the deadline the decoder itself reports, as a waiting caller would, so the reported
    // time must be late enough to release the prefix.
    EXPECT_EQ(settle(decoder, *decoder.settle_deadline()), c.keys) << c.name;
    EXPECT_FALSE(decoder.settle_deadline().has_value()) << c.name;
    // What follows is read from a clean start.
    EXPECT_EQ(feed(decoder, "\x80k", t0 + 1s), Keys{ch('k')}) << c.name;
  }
}

TEST(KeyDecoderTest, EscEscGivesEscAtOnceAndStartsAgainWithTheSecond) {
  KeyDecoder decoder;
  // The second ESC proves that the first began no sequence, so the first is given out without
  // waiting and only the second is held.
  EXPECT_EQ(feed(decoder, "\x1b\x1b", t0), Keys{byte(27)});
  ASSERT_TRUE(decoder.settle_deadline().has_value());
  EXPECT_EQ(feed(decoder, "[A", t0 + 5ms), Keys{ext(72)});

  // Of three, two are pushed out by the ESC that follows them; the third waits for the settle.
  EXPECT_EQ(feed(decoder, "\x1b\x1b\x1b", t0 + 1s), (Keys{byte(27), byte(27)}));
  EXPECT_EQ(settle(decoder, t0 + 2s), Keys{byte(27)});
}

// The break travels beside the keys as a flag: the letters on both sides come through and byte 3
// leaves no key between them.
TEST(KeyDecoderTest, CtrlCIsNotedAsABreakAndIsNoKey) {
  KeyDecoder decoder;
  EXPECT_FALSE(decoder.take_break());
  EXPECT_EQ(feed(decoder, "x\x03y", t0), (Keys{ch('x'), ch('y')}));
  EXPECT_TRUE(decoder.take_break());
  // Taking the break clears it, so one Ctrl+C is reported once.
  EXPECT_FALSE(decoder.take_break());
}

// Same pattern as the break, with a flag of its own.
TEST(KeyDecoderTest, CtrlZIsNotedAsASuspendAndIsNoKey) {
  KeyDecoder decoder;
  EXPECT_FALSE(decoder.take_suspend());
  EXPECT_EQ(feed(decoder, "x\x1ay", t0), (Keys{ch('x'), ch('y')}));
  EXPECT_TRUE(decoder.take_suspend());
  EXPECT_FALSE(decoder.take_suspend());
  // The two flags are separate: a suspend must not be taken for a break.
  EXPECT_FALSE(decoder.take_break());
}

// A break must never be lost, whatever the decoder was reading when it came.
TEST(KeyDecoderTest, CtrlCInsideAnySequenceIsStillABreak) {
  // Ctrl+C ends whatever was held. ESC O and ESC P still give their Alt keys, while a lone ESC
  // gives none here. In "\x1b[1\x03Z" the sequence is over before the Z, which is therefore a
  // letter and not Shift+Tab.
  const std::vector<Case> interrupted = {
      {"AfterEsc", "\x1b\x03", {}},
      {"InCsi", "\x1b[1;\x03", {}},
      {"InCsiThenLetter", "\x1b[1\x03Z", {ch('Z')}},
      {"InSs3", "\x1bO\x03", {ext(24)}},
      {"AfterDcsIntro", "\x1bP\x03", {ext(25)}},
      {"InOsc", "\x1b]0;\x03", {}},
      {"InMouse", "\x1b[M \x03", {}},
      {"InUtf8", "\xd0\x03", {}},
  };
  for (const Case& c : interrupted) {
    KeyDecoder decoder;
    // There is no settle, so the break has to be noted as the byte is read and not after a
    // timeout.
    EXPECT_EQ(feed(decoder, c.bytes, t0), c.keys) << c.name;
    EXPECT_TRUE(decoder.take_break()) << c.name;
    // Nothing may stay held behind the break, or a later key could be joined to the cut sequence.
    EXPECT_FALSE(decoder.settle_deadline().has_value()) << c.name;
  }
}

TEST(KeyDecoderTest, CyrillicUtf8BecomesCodePage866Bytes) {
  struct Letters {
    std::string utf8;
    std::vector<std::uint8_t> cp866;
  };
  // The rows sit at the edges of the letter blocks. Small letters are not contiguous in code page
  // 866: п is 0xAF, but the next one, р, is 0xE0. Ё and ё lie apart from both, so a single offset
  // cannot map them all.
  const std::vector<Letters> letters = {
      {"\xd0\x90\xd0\x91\xd0\x9f", {0x80, 0x81, 0x8F}},  // АБП
      {"\xd0\xa0\xd0\xaf", {0x90, 0x9F}},                // РЯ
      {"\xd0\xb0\xd0\xbf", {0xA0, 0xAF}},                // ап
      {"\xd1\x80\xd1\x8f", {0xE0, 0xEF}},                // ря
      {"\xd0\x81\xd1\x91", {0xF0, 0xF1}},                // Ёё
      // привет, ПРИВЕТ
      {"\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82", {0xAF, 0xE0, 0xA8, 0xA2, 0xA5, 0xE2}},
      {"\xd0\x9f\xd0\xa0\xd0\x98\xd0\x92\xd0\x95\xd0\xa2", {0x8F, 0x90, 0x88, 0x82, 0x85, 0x92}},
      {"\xe2\x84\x96", {0xFC}},  // №, three bytes in UTF-8
  };
  for (const Letters& l : letters) {
    Keys expected;
    // Each letter must give exactly one plain key, with the code page byte as its character and no
    // scan code.
    for (const std::uint8_t b : l.cp866) expected.push_back(byte(b));
    EXPECT_EQ(decode(l.utf8), expected) << l.utf8;
  }
}

TEST(KeyDecoderTest, CharactersWithoutACodePageByteAndBrokenUtf8AreDropped) {
  // Neighbouring keys show that only the bad character is lost. A byte that cannot continue a
  // character starts afresh: in "\xd0\xd0\xb6" the first lead is dropped and the second pairs with
  // 0xB6 to give ж, 0xA6. Overlong forms are refused, so "\xc0\xaf" does not pass as a slash.
  const std::vector<Case> dropped = {
      {"Euro", "y\xe2\x82\xacz", {ch('y'), ch('z')}},
      {"Emoji", "y\xf0\x9f\x98\x80z", {ch('y'), ch('z')}},
      {"GlyphOfControlByte", "\xe2\x98\xba", {}},  // ☺ shows byte 1 but is no Ctrl+A
      {"C1Control", "\xc2\x85", {}},
      {"LoneContinuation", "y\x80z", {ch('y'), ch('z')}},
      {"TruncatedByAscii", "\xd0z", {ch('z')}},
      {"TruncatedBySequence", "\xd0\x1b[A", {ext(72)}},
      {"TruncatedByLead", "\xd0\xd0\xb6", {byte(0xA6)}},  // ж
      {"OverlongTwoBytes", "\xc0\xaf", {}},
      {"OverlongThreeBytes", "\xe0\x80\xaf", {}},
      {"Surrogate", "\xed\xa0\x80", {}},
      {"BeyondUnicode", "\xf4\x90\x80\x80", {}},
      {"InvalidLead", "\xf5\x80\xff", {}},
  };
  for (const Case& c : dropped) {
    EXPECT_EQ(decode(c.bytes), c.keys) << c.name;
  }
}

// The same letter arrives as a different byte in each set, 0xE4 or 0xC4 or 0xB4 for Д, and must
// always end up as 0x84.
TEST(KeyDecoderTest, SingleByteTerminalCharacterSetsGiveCodePage866Bytes) {
  struct Typed {
    std::string_view charset;
    std::string bytes;
    Keys keys;
  };
  // Escape sequences are plain ASCII and so work alike in every set. Names that yield no
  // single-byte table fall back to UTF-8, where 0xD0 0x94 is one letter and not two.
  const std::vector<Typed> typed = {
      {"KOI8-R", "\xe4\xc1", {byte(0x84), byte(0xA0)}},      // Да
      {"KOI8-R", "\xa3\xb3", {byte(0xF1), byte(0xF0)}},      // ёЁ
      {"KOI8-R", "\x1b\xc1", {byte(0xA0)}},                  // Alt+а has no PC code of its own
      {"KOI8-R", "a\x1b[Dz", {ch('a'), ext(75), ch('z')}},   // sequences are as before
      {"KOI8-R", "\x9a", {byte(0xFF)}},                      // no-break space
      {"KOI8-R", "\xbf", {}},                                // ©, not in the code page
      {"CP1251", "\xc4\xe0", {byte(0x84), byte(0xA0)}},      // Да
      {"ISO-8859-5", "\xb4\xd0", {byte(0x84), byte(0xA0)}},  // Да
      {"IBM866", "\x84\xa0\xb0", {byte(0x84), byte(0xA0), byte(0xB0)}},
      // UTF-8 and the "C" locale's name keep the UTF-8 reading; so does an unknown set.
      {"UTF-8", "\xd0\x94", {byte(0x84)}},
      {"ANSI_X3.4-1968", "\xd0\x94", {byte(0x84)}},
      {"no-such-charset", "\xd0\x94", {byte(0x84)}},
      // A set with characters of more than one byte is no single-byte table.
      {"EUC-JP", "\xd0\x94", {byte(0x84)}},
  };
  for (const Typed& t : typed) {
    // decode() cannot serve here because it builds its decoder without a character set, so its
    // feed and settle steps are repeated.
    KeyDecoder decoder{terminal_charset(t.charset)};
    Keys keys = feed(decoder, t.bytes, t0);
    const Keys settled = settle(decoder, t0 + KeyDecoder::esc_timeout);
    keys.insert(keys.end(), settled.begin(), settled.end());
    EXPECT_EQ(keys, t.keys) << t.charset << " " << t.bytes;
  }
}

}  // namespace
}  // namespace vexa
