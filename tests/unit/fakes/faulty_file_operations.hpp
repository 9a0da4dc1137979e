// The real file system, with chosen calls made to fail: a test sets the errno value that the next
// write, fsync, close, rename or temporary-file creation reports, as a full disk, a quota or a
// failing device would (ENOSPC, EDQUOT, EIO). The failed call does nothing; the rest pass through.
#pragma once

#include <cstdint>

#include "linux/posix_file_operations.hpp"

namespace vexa::testing {

class FaultyFileOperations final : public FileOperations {
 public:
  // 0: the call works; otherwise the errno value it fails with, every time until reset.
  int write_error = 0;
  int fsync_error = 0;
  int close_error = 0;
  int rename_error = 0;
  int create_error = 0;  // an open that creates a file

  int open(const std::string& path, OpenKind kind) override {
    if (create_error != 0 && kind == OpenKind::create_new) return -create_error;
    return real_.open(path, kind);
  }
  long read(int fd, std::span<char> buffer) override { return real_.read(fd, buffer); }
  long write(int fd, std::span<const char> bytes) override {
    return write_error != 0 ? -write_error : real_.write(fd, bytes);
  }
  int fsync(int fd) override { return fsync_error != 0 ? -fsync_error : real_.fsync(fd); }
  int close(int fd) override {
    // As on Linux, the descriptor is released even when close reports an error.
    const int closed = real_.close(fd);
    return close_error != 0 ? -close_error : closed;
  }
  int fstat(int fd, FileStatus& status) override { return real_.fstat(fd, status); }
  int fchmod(int fd, std::uint32_t permissions) override { return real_.fchmod(fd, permissions); }
  int fchown(int fd, UserId owner, GroupId group) override {
    return real_.fchown(fd, owner, group);
  }
  int stat(const std::string& path, FileStatus& status) override {
    return real_.stat(path, status);
  }
  int lstat(const std::string& path, FileStatus& status) override {
    return real_.lstat(path, status);
  }
  int rename(const std::string& from, const std::string& to) override {
    return rename_error != 0 ? -rename_error : real_.rename(from, to);
  }
  int rename_no_replace(const std::string& from, const std::string& to) override {
    return rename_error != 0 ? -rename_error : real_.rename_no_replace(from, to);
  }
  int unlink(const std::string& path) override { return real_.unlink(path); }
  int list_directory(const std::string& path, std::vector<std::string>& names) override {
    return real_.list_directory(path, names);
  }

 private:
  PosixFileOperations real_;
};

}  // namespace vexa::testing
