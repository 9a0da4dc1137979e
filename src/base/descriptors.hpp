// The owners of the system's descriptors, for both programs: UniqueFd for an open file
// descriptor, FolderListing for a folder being read. Each closes what it holds when it is
// destroyed or given something else, so that no branch of a caller can forget to, and each can be
// moved but never copied, so that nothing is closed twice.
//
// This header names no system type (a listing's stream is kept as an opaque pointer), so that the
// pure layers above may include it; descriptors.cpp alone calls close and the directory calls.
#pragma once

namespace vexa {

// An open file descriptor, or none (-1).
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  // Hands the descriptor over to the caller, who closes it from then on.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor now (if any), keeping errno as it was: for the paths that close on the
  // way to reporting an earlier failure.
  void reset();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The entries of a folder, read through a descriptor of the folder's that the listing owns.
class FolderListing {
 public:
  FolderListing() = default;
  // Lists the folder open on `folder`, taking it over. Empty, with errno set and `folder`
  // closed, when it cannot.
  explicit FolderListing(UniqueFd folder);
  // Lists the folder open on `folder` through a duplicate of its own, which starts at the
  // folder's first entry; `folder` stays the caller's. Empty, with errno set, when it cannot.
  static FolderListing of_copy(int folder);
  FolderListing(FolderListing&& other) noexcept : stream_(other.stream_) {
    other.stream_ = nullptr;
  }
  FolderListing& operator=(FolderListing&& other) noexcept;
  FolderListing(const FolderListing&) = delete;
  FolderListing& operator=(const FolderListing&) = delete;
  ~FolderListing();

  explicit operator bool() const { return stream_ != nullptr; }
  // The descriptor the listing reads, for the calls relative to the folder (openat, fstatat);
  // it stays the listing's.
  int fd() const;
  // The next entry's name ("." and ".." included), valid until the next call; nullptr at the end,
  // with errno 0, or when the folder cannot be read further, with errno saying why.
  const char* next();

 private:
  void* stream_ = nullptr;  // the C library's DIR
};

}  // namespace vexa
