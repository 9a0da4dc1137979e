// Fuzz target for the number item scan of the typed number prompt: any bytes give a finite
// number inside the ranges the scan can produce, and the radix form stays a signed 16-bit value.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "console/keyboard.hpp"
#include "line_scan_fuzz.hpp"

using vexa::fuzz::check;
using vexa::fuzz::is_separator;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const double value = vexa::scan_number_item(line);

  check(std::isfinite(value));
  // The smallest non-zero value is one digit times 10^-306; zero is never negative.
  check(value == 0.0 || std::fabs(value) >= 1e-306);
  check(!std::signbit(value) || value != 0.0);

  std::size_t start = 0;
  while (start < line.size() && is_separator(line[start])) ++start;
  const std::string_view item = line.substr(start);
  if (!item.empty() && item.front() == '&') {
    check(value == std::trunc(value));
    check(value >= -32768.0 && value <= 32767.0);
  } else {
    // A decimal item has its sign in front and nowhere else: only a leading minus makes it
    // negative, and an item that does not start with a sign, a digit or a point is no number.
    const bool minus = !item.empty() && item.front() == '-';
    check(minus ? value <= 0.0 : value >= 0.0);
    const bool may_start_a_number =
        !item.empty() && (item.front() == '+' || item.front() == '-' || item.front() == '.' ||
                          (item.front() >= '0' && item.front() <= '9'));
    if (!may_start_a_number) check(value == 0.0);
  }

  // A comma is never part of a number, so whatever follows one cannot change the value.
  const std::string extended = std::string(line) + ",1";
  const double again = vexa::scan_number_item(extended);
  check(again == value || (std::isnan(again) && std::isnan(value)));
  return 0;
}
