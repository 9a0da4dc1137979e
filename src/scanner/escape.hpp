// Paths are bytes; what the scanner writes of them never holds a raw control byte or broken
// UTF-8 that could move the cursor or change the terminal. Such bytes are shown as \xHH, a
// backslash as "\\".
#pragma once

#include <string>
#include <string_view>

namespace vexatron {

std::string escape_path(std::string_view bytes);

// Cuts an escaped text to at most `columns` characters, keeping its end (the file name) and
// marking the cut with "..." at the front.
std::string fit_to_columns(std::string_view text, std::size_t columns);

// The number of characters (UTF-8 code points) in a valid UTF-8 text.
std::size_t count_columns(std::string_view text);

}  // namespace vexatron
