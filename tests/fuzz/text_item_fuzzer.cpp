// Fuzz target for the text item scan of the typed line prompts: any bytes give a piece of the
// input itself, no longer than a line can hold, that ends where a comma or a closing quote says.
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
  const std::string item = vexa::scan_text_item(line);

  check(item.size() <= vexa::Keyboard::line_capacity);

  std::size_t start = 0;
  while (start < line.size() && is_separator(line[start])) ++start;
  if (start == line.size()) {
    check(item.empty());
    return 0;
  }
  const bool quoted = line[start] == '"';
  if (quoted) ++start;
  // The item is the input from its start on, cut at the first quote (quoted) or comma (plain).
  check(line.substr(start, item.size()) == item);
  const char stop = quoted ? '"' : ',';
  check(item.find(stop) == std::string::npos);
  const std::size_t end = start + item.size();
  if (item.size() < vexa::Keyboard::line_capacity) {
    check(end == line.size() || line[end] == stop);
  }
  return 0;
}
