// The "-" operand: standard input as a file the engines scan by its descriptor, from its
// start, as they scan any other. Input redirected from a regular file is scanned where it is;
// anything else (a pipe, a terminal) is read to its end first, into an unnamed file of the
// scratch folder, which goes with its descriptor.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <variant>

#include "base/descriptors.hpp"

namespace vexatron {

// How the report names it.
inline constexpr std::string_view standard_input_name = "stdin";

// A descriptor of its own on what `input` reads, as a regular file; or the errno that kept it
// from one (EINTR when `stop` was set while it waited for input).
[[nodiscard]] std::variant<vexa::UniqueFd, int> standard_input_file(
    int input, const std::string& scratch_folder, const std::atomic<bool>* stop);

}  // namespace vexatron
