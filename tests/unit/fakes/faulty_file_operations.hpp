// The real file system, with chosen calls made to fail: a test sets the errno value that the next
// write, fsync, close, rename, directory sync or temporary-file creation reports, as a full disk,
// a quota or a failing device would (ENOSPC, EDQUOT, EIO). The failed call does nothing; the rest
// pass through. Every call is noted by name in `calls`, so that a test can check their order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
  int sync_directory_error = 0;

  // The name of each call made, in order ("open", "write", "fsync", ...), failed ones included.
  std::vector<std::string> calls;
  // The paths sync_directory was given.
  std::vector<std::string> synced_directories;

  int open(const std::string& path, OpenKind kind) override {
    calls.emplace_back("open");
    if (create_error != 0 && kind == OpenKind::create_new) return -create_error;
    return real_.open(path, kind);
  }
  long read(int fd, std::span<char> buffer) override {
    calls.emplace_back("read");
    return real_.read(fd, buffer);
  }
  long write(int fd, std::span<const char> bytes) override {
    calls.emplace_back("write");
    return write_error != 0 ? -write_error : real_.write(fd, bytes);
  }
  int fsync(int fd) override {
    calls.emplace_back("fsync");
    return fsync_error != 0 ? -fsync_error : real_.fsync(fd);
  }
  int close(int fd) override {
    calls.emplace_back("close");
    // As on Linux, the descriptor is released even when close reports an error.
    const int closed = real_.close(fd);
    return close_error != 0 ? -close_error : closed;
  }
  int fstat(int fd, FileStatus& status) override {
    calls.emplace_back("fstat");
    return real_.fstat(fd, status);
  }
  int fchmod(int fd, std::uint32_t permissions) override {
    calls.emplace_back("fchmod");
    return real_.fchmod(fd, permissions);
  }
  int fchown(int fd, UserId owner, GroupId group) override {
    calls.emplace_back("fchown");
    return real_.fchown(fd, owner, group);
  }
  int stat(const std::string& path, FileStatus& status) override {
    calls.emplace_back("stat");
    return real_.stat(path, status);
  }
  int lstat(const std::string& path, FileStatus& status) override {
    calls.emplace_back("lstat");
    return real_.lstat(path, status);
  }
  int rename(const std::string& from, const std::string& to) override {
    calls.emplace_back("rename");
    return rename_error != 0 ? -rename_error : real_.rename(from, to);
  }
  int rename_no_replace(const std::string& from, const std::string& to) override {
    calls.emplace_back("rename_no_replace");
    return rename_error != 0 ? -rename_error : real_.rename_no_replace(from, to);
  }
  int unlink(const std::string& path) override {
    calls.emplace_back("unlink");
    return real_.unlink(path);
  }
  int list_directory(const std::string& path, std::vector<std::string>& names) override {
    calls.emplace_back("list_directory");
    return real_.list_directory(path, names);
  }
  int sync_directory(const std::string& path) override {
    calls.emplace_back("sync_directory");
    synced_directories.push_back(path);
    return sync_directory_error != 0 ? -sync_directory_error : real_.sync_directory(path);
  }

 private:
  PosixFileOperations real_;
};

}  // namespace vexa::testing
