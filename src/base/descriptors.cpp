// The system calls behind UniqueFd and FolderListing: the one file of src/base that includes a
// system header (tools/check-tree names it), as owning a descriptor means closing it.
#include "base/descriptors.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vexa {

namespace {

DIR* stream_of(void* stream) {
  return static_cast<DIR*>(stream);
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  reset();
}

void UniqueFd::reset() {
  if (fd_ < 0) return;
  const int saved = errno;
  // Linux frees the descriptor even when close reports EINTR: it is never closed twice.
  ::close(fd_);
  fd_ = -1;
  errno = saved;
}

FolderListing::FolderListing(UniqueFd folder) {
  if (!folder) return;
  DIR* stream = ::fdopendir(folder.get());
  if (stream == nullptr) return;  // `folder` closes the descriptor, errno kept
  folder.release();
  stream_ = stream;
}

FolderListing FolderListing::of_copy(int folder) {
  UniqueFd copy(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (!copy) return {};
  FolderListing listing(std::move(copy));
  // A duplicate shares the original's place in the folder: start from its first entry.
  if (listing) ::rewinddir(stream_of(listing.stream_));
  return listing;
}

FolderListing& FolderListing::operator=(FolderListing&& other) noexcept {
  if (this != &other) {
    if (stream_ != nullptr) ::closedir(stream_of(stream_));
    stream_ = other.stream_;
    other.stream_ = nullptr;
  }
  return *this;
}

FolderListing::~FolderListing() {
  if (stream_ == nullptr) return;
  const int saved = errno;
  ::closedir(stream_of(stream_));
  errno = saved;
}

int FolderListing::fd() const {
  return stream_ != nullptr ? ::dirfd(stream_of(stream_)) : -1;
}

const char* FolderListing::next() {
  if (stream_ == nullptr) return nullptr;
  errno = 0;
  const dirent* entry = ::readdir(stream_of(stream_));
  return entry != nullptr ? entry->d_name : nullptr;
}

}  // namespace vexa
