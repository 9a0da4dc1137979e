// Standard input as a regular file; see standard_input.hpp.
#include "scanner/standard_input.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "scanner/file_writes.hpp"

namespace vexatron {

namespace {

using vexa::UniqueFd;

// An unnamed file in `folder`: O_TMPFILE where the file system has it, else one made and
// unlinked at once.
UniqueFd unnamed_file(const std::string& folder) {
  UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string pattern = folder + "/stdin-XXXXXX";
  fd = UniqueFd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (fd) ::unlink(pattern.c_str());
  return fd;
}

}  // namespace

std::variant<UniqueFd, int> standard_input_file(int input, const std::string& scratch_folder,
                                                const std::atomic<bool>* stop) {
  struct stat status {};
  if (::fstat(input, &status) != 0) return errno;
  if (S_ISREG(status.st_mode)) {
    UniqueFd own(::fcntl(input, F_DUPFD_CLOEXEC, 0));
    if (!own) return errno;
    return own;
  }
  UniqueFd copy = unnamed_file(scratch_folder.empty() ? std::string("/tmp") : scratch_folder);
  if (!copy) return errno;
  std::array<char, 65536> buffer{};
  while (true) {
    const ssize_t n = ::read(input, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) {
      // No handler restarts a read: a signal that ends the check comes here as EINTR.
      if (stop != nullptr && stop->load()) return EINTR;
      continue;
    }
    if (n < 0) return errno;
    if (n == 0) break;
    if (!write_all(copy.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n))))
      return errno;
  }
  return copy;
}

}  // namespace vexatron
