// PosixFileOperations: FileOperations on the real file system of Linux. Thin: each call is the
// system call, retried on EINTR, with errno turned into the return value; the interface's
// FileStatus and OpenKind are translated to and from struct stat and the open flags here.
#pragma once

#include <cstdint>

#include "system/file_operations.hpp"
#include "system/file_trust.hpp"

namespace vexa {

class PosixFileOperations final : public FileOperations {
 public:
  int open(const std::string& path, OpenKind kind) override;
  long read(int fd, std::span<char> buffer) override;
  long write(int fd, std::span<const char> bytes) override;
  int fsync(int fd) override;
  int close(int fd) override;
  int fstat(int fd, FileStatus& status) override;
  int fchmod(int fd, std::uint32_t permissions) override;
  int fchown(int fd, UserId owner, GroupId group) override;
  int stat(const std::string& path, FileStatus& status) override;
  int lstat(const std::string& path, FileStatus& status) override;
  int rename(const std::string& from, const std::string& to) override;
  int rename_no_replace(const std::string& from, const std::string& to) override;
  int unlink(const std::string& path) override;
  int sync_directory(const std::string& path) override;
  int list_directory(const std::string& path, std::vector<std::string>& names) override;
};

// The trust rule for this process: its effective user, root and, when the effective user is root,
// the user SUDO_UID names; each with its private group from the user and group databases.
FileTrust process_file_trust();

}  // namespace vexa
