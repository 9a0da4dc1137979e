// Small pieces that the scanner's own files (the quarantine's records, the verdict cache, the
// history, a copy of standard input) share when they write a file of theirs.
#pragma once

#include <string>
#include <string_view>

namespace vexatron {

// Writes all of `bytes` to `fd`, riding over short and interrupted writes; false with errno set
// when a write fails (EIO for one that wrote nothing).
bool write_all(int fd, std::string_view bytes);

// A file mode as `ls -l`'s octal: "0700".
std::string octal_mode(unsigned mode);

}  // namespace vexatron
