// The plain-words line printed on standard error after an unhandled-error report, once the
// terminal has been given back: what went wrong and how to fix it. The line is chosen by where
// the failure happened (the step's location and the operation there) and by the failure that
// started it, not by the number alone: error 55 after a store whose write met a full disk means
// "the disk is full; the old setting is kept", after a read it means "repair the file".
#pragma once

#include <string>
#include <string_view>

#include "base/error_number.hpp"
#include "system/error_trap.hpp"

namespace vexa {

std::string explain_unhandled_error(const UnhandledError& error);

// What an error number means in general, for a failure at a place the table above has no line for.
std::string_view error_meaning(ErrorNumber number);

}  // namespace vexa
