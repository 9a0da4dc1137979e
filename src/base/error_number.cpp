// The mapping from the platform's errno values to the program's error numbers.
#include "base/error_number.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

namespace vexa {

namespace {

// Everything not listed is "any other refusal", 51.
constexpr std::array<std::pair<int, ErrorNumber>, 15> errno_table{{
    {ENOENT, ErrorNumber::file_not_found},
    {ENOTDIR, ErrorNumber::path_not_found},
    {EACCES, ErrorNumber::access_denied},
    {EPERM, ErrorNumber::access_denied},
    {EISDIR, ErrorNumber::access_denied},
    {ETXTBSY, ErrorNumber::access_denied},
    {EMFILE, ErrorNumber::too_many_files},
    {ENFILE, ErrorNumber::too_many_files},
    {EXDEV, ErrorNumber::cross_device},
    {ENOMEM, ErrorNumber::out_of_memory},
    {ENOSPC, ErrorNumber::disk_full},
    // A quota or a file size limit refuses a write as a full disk would.
    {EDQUOT, ErrorNumber::disk_full},
    {EFBIG, ErrorNumber::disk_full},
    {EROFS, ErrorNumber::write_protected},
    {EIO, ErrorNumber::media_error},
}};

}  // namespace

ErrorNumber error_from_errno(int errno_value) {
  const auto* it =
      std::find_if(errno_table.begin(), errno_table.end(),
                   [errno_value](const auto& entry) { return entry.first == errno_value; });
  return it == errno_table.end() ? ErrorNumber::device_io : it->second;
}

}  // namespace vexa
