// Keyboard: the type-ahead between the key source and the shell, the Ctrl+Break flag, the line
// editor of the prompts and the two item scans that turn a typed line into a text or a number.
// A pending break is acted on only at the points where the shell may end (a key wait, a poll
// that finds a key, the start of a text write): it then ends the program, never as a failure.
#include "console/keyboard.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>

#include "base/error_number.hpp"

namespace vexa {

namespace {

constexpr std::uint8_t enter_character = 13;
constexpr std::uint8_t backspace_character = 8;
constexpr std::uint8_t escape_character = 27;
constexpr std::uint8_t left_arrow_scan_code = 75;

// Cursor left, blank, cursor left: takes back one echoed cell.
constexpr std::string_view erase_echo = "\x1D\x20\x1D";

// The longest text the program holds; a wait for more keys than that cannot be answered.
constexpr int max_text_bytes = 32767;

}  // namespace

Keyboard::Keyboard(KeySource& source, TextScreen& screen) : source_(source), screen_(screen) {}

std::string Keyboard::poll_key() {
  if (type_ahead_.empty()) collect(std::chrono::microseconds::zero());
  if (type_ahead_.empty()) return {};
  act_on_pending_break();
  const Key key = type_ahead_.front();
  type_ahead_.pop_front();
  if (key.extended()) return std::string{'\0', static_cast<char>(key.scan_code)};
  return std::string(1, static_cast<char>(key.character));
}

std::string Keyboard::wait_keys(int count) {
  if (count < 0) raise(ErrorNumber::invalid_request);
  if (count > max_text_bytes) raise(ErrorNumber::out_of_string_space);
  std::string keys;
  keys.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    // An extended key has character 0, which is all it contributes: its scan code is dropped.
    keys.push_back(static_cast<char>(wait_key().character));
  }
  return keys;
}

std::string Keyboard::prompt_line(std::string_view prompt, bool question, bool line_end) {
  return scan_text_item(edit_line(prompt, question, line_end));
}

double Keyboard::prompt_number(std::string_view prompt, bool question, bool line_end) {
  return scan_number_item(edit_line(prompt, question, line_end));
}

std::chrono::microseconds Keyboard::pause_for_key(std::chrono::microseconds max_wait) {
  if (!type_ahead_.empty()) return std::chrono::microseconds::zero();
  return collect(max_wait);
}

bool Keyboard::break_pending() {
  // A typed Ctrl+C is a byte still in the terminal until read: whatever is there is taken first,
  // without waiting, so that the break counts behind a full type-ahead as well.
  collect(std::chrono::microseconds::zero());
  // The source's flag is cleared when read, so it is folded into ours and kept until acted on.
  if (source_.take_break()) break_pending_ = true;
  return break_pending_;
}

void Keyboard::act_on_pending_break() {
  if (!break_pending()) return;
  break_pending_ = false;
  // Keys typed while the shell read none (during the exit sequence, say) are still with the
  // source; they are type-ahead as much as the fetched ones and must not outlive the program.
  collect(std::chrono::microseconds::zero());
  type_ahead_.clear();
  throw ProgramEndSignal{};
}

std::chrono::microseconds Keyboard::collect(std::chrono::microseconds max_wait) {
  const std::chrono::microseconds waited = source_.fetch(max_wait, type_ahead_);
  // A full type-ahead drops the newest keys, as the PC's does.
  if (type_ahead_.size() > type_ahead_capacity) type_ahead_.resize(type_ahead_capacity);
  return waited;
}

Key Keyboard::wait_key() {
  for (;;) {
    act_on_pending_break();
    if (!type_ahead_.empty()) {
      const Key key = type_ahead_.front();
      type_ahead_.pop_front();
      return key;
    }
    // The real source returns as soon as a key or a break arrives; the second only bounds the
    // time between two looks at the break flag.
    collect(key_wait);
  }
}

std::string Keyboard::edit_line(std::string_view prompt, bool question, bool line_end) {
  screen_.write_chars(prompt);
  if (question) {
    screen_.write_chars("?");
    screen_.write_chars(" ");
  }
  screen_.show_cursor(true);

  std::string line;
  line.reserve(line_capacity);
  const auto erase_last = [&] {
    line.pop_back();
    screen_.write_chars(erase_echo);
  };
  for (;;) {
    const Key key = wait_key();
    if (key.character == enter_character) break;
    if (key.character == backspace_character ||
        (key.extended() && key.scan_code == left_arrow_scan_code)) {
      if (!line.empty()) erase_last();
    } else if (key.character == escape_character) {
      while (!line.empty()) erase_last();
    } else if (key.extended()) {
      // Any other extended key would store an invisible zero byte that later cuts the command
      // line short; it is ignored instead, with no echo.
      continue;
    } else if (line.size() < line_capacity) {
      // Control bytes are kept as typed and echoed through the screen's own rules, so a typed
      // Ctrl+L clears the screen and still counts as one byte of the line.
      const char byte = static_cast<char>(key.character);
      line.push_back(byte);
      screen_.write_chars(std::string_view(&byte, 1));
    }
  }

  screen_.show_cursor(false);
  if (line_end) screen_.end_line();
  return line;
}

// ---- Item scans ---------------------------------------------------------------------------

namespace {

constexpr std::size_t max_item_bytes = Keyboard::line_capacity;

constexpr bool is_item_separator(char c) {
  return c == ' ' || c == '\t' || c == '\n';
}

std::size_t skip_separators(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && is_item_separator(line[i])) ++i;
  return i;
}

constexpr char upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}
constexpr bool is_decimal_digit(char c) {
  return c >= '0' && c <= '9';
}

// The value of `c` as a digit of `radix`, or -1.
constexpr int digit_value(char c, int radix) {
  int value = -1;
  if (c >= '0' && c <= '9') {
    value = c - '0';
  } else if (upper(c) >= 'A' && upper(c) <= 'F') {
    value = upper(c) - 'A' + 10;
  }
  return value < radix ? value : -1;
}

constexpr int max_mantissa_digits = 18;
constexpr int max_exponent_digits_value = 324;
constexpr int max_scaled_exponent = 306;
constexpr unsigned max_radix_value = 65535;

double scan_radix(std::string_view text) {
  // `text` starts just behind the '&'.
  std::size_t i = 0;
  int radix = 8;
  if (i < text.size()) {
    switch (upper(text[i])) {
      case 'H':
        radix = 16;
        ++i;
        break;
      case 'O':
      case 'Q':
        ++i;
        break;
      case 'B':
        radix = 2;
        ++i;
        break;
      default:
        break;
    }
  }
  unsigned value = 0;
  bool any_digit = false;
  for (; i < text.size(); ++i) {
    const int digit = digit_value(text[i], radix);
    if (digit < 0) break;
    any_digit = true;
    value = value * static_cast<unsigned>(radix) + static_cast<unsigned>(digit);
    if (value > max_radix_value) return 0.0;
  }
  if (!any_digit) return 0.0;
  // The 16 bits are a signed number: &HFFFF is -1.
  return static_cast<double>(static_cast<std::int16_t>(static_cast<std::uint16_t>(value)));
}

double scan_decimal(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }

  // The mantissa's digits, then "e" and the scaled exponent, make the text that the conversion
  // below rounds once, in extended precision. More than 18 digits make no number, so the buffer
  // never needs more than 18 + 1 + 4 bytes.
  std::array<char, max_mantissa_digits + 8> number{};
  int digit_count = 0;
  int fraction_digits = 0;
  bool seen_point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (is_decimal_digit(c)) {
      if (digit_count == max_mantissa_digits) return 0.0;
      number[static_cast<std::size_t>(digit_count++)] = c;
      if (seen_point) ++fraction_digits;
    } else if (c == '.' && !seen_point) {
      seen_point = true;
    } else {
      break;
    }
  }
  if (digit_count == 0) return 0.0;

  int exponent = 0;
  if (i < text.size() && (upper(text[i]) == 'E' || upper(text[i]) == 'D')) {
    ++i;
    bool exponent_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      exponent_negative = text[i] == '-';
      ++i;
    }
    bool any_digit = false;
    for (; i < text.size() && is_decimal_digit(text[i]); ++i) {
      any_digit = true;
      exponent = exponent * 10 + (text[i] - '0');
      if (exponent > max_exponent_digits_value) return 0.0;
    }
    if (!any_digit) return 0.0;
    if (exponent_negative) exponent = -exponent;
  }
  const int scaled_exponent = exponent - fraction_digits;
  if (scaled_exponent < -max_scaled_exponent || scaled_exponent > max_scaled_exponent) return 0.0;

  std::size_t length = static_cast<std::size_t>(digit_count);
  number[length++] = 'e';
  const auto written =
      std::to_chars(number.data() + length, number.data() + number.size(), scaled_exponent);
  long double value = 0.0L;
  std::from_chars(number.data(), written.ptr, value);
  if (value == 0.0L) return 0.0;

  // Eighteen digits times 10^306 can pass the largest double. The value is kept finite: the
  // largest double still overflows any single-precision store, as the too-large number it is.
  constexpr long double largest = std::numeric_limits<double>::max();
  if (value > largest) value = largest;
  const double result = static_cast<double>(value);
  return negative ? -result : result;
}

}  // namespace

std::string scan_text_item(std::string_view line) {
  std::size_t start = skip_separators(line);
  std::size_t end = 0;
  if (start == line.size()) return {};
  if (line[start] == '"') {
    ++start;
    end = line.find('"', start);
  } else {
    end = line.find(',', start);
  }
  if (end == std::string_view::npos) end = line.size();
  return std::string(line.substr(start, std::min(end - start, max_item_bytes)));
}

double scan_number_item(std::string_view line) {
  const std::string_view text = line.substr(skip_separators(line));
  if (!text.empty() && text.front() == '&') return scan_radix(text.substr(1));
  return scan_decimal(text);
}

}  // namespace vexa
