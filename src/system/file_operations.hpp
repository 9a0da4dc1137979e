// FileOperations: the operating-system calls that the file channels make, behind one small
// interface, so that the channel rules run the same over the real file system and over a test's
// fake that makes a write, an fsync, a rename or a close fail.
//
// Every call is the POSIX call of the same name, with two differences: a failure returns the
// negated errno value instead of -1 (nothing is read from errno across the interface), and an
// interrupted call (EINTR) is retried by the implementation, never reported.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <span>
#include <string>
#include <vector>

namespace vexa {

class FileOperations {
 public:
  virtual ~FileOperations() = default;

  // A descriptor, or -errno.
  virtual int open(const std::string& path, int flags, mode_t mode) = 0;
  // Bytes read (0 at the end of the data) or written, or -errno.
  virtual long read(int fd, std::span<char> buffer) = 0;
  virtual long write(int fd, std::span<const char> bytes) = 0;
  // 0, or -errno. A failed close has still released the descriptor.
  virtual int fsync(int fd) = 0;
  virtual int close(int fd) = 0;
  virtual int fstat(int fd, struct stat& info) = 0;
  virtual int fchmod(int fd, mode_t mode) = 0;
  virtual int fchown(int fd, uid_t owner, gid_t group) = 0;
  // stat follows symbolic links, lstat does not.
  virtual int stat(const std::string& path, struct stat& info) = 0;
  virtual int lstat(const std::string& path, struct stat& info) = 0;
  // Replaces `to` (a file or a symbolic link itself, never a link's target) in one step.
  virtual int rename(const std::string& from, const std::string& to) = 0;
  // As rename, but fails with EEXIST when `to` exists in any form.
  virtual int rename_no_replace(const std::string& from, const std::string& to) = 0;
  virtual int unlink(const std::string& path) = 0;
  // Every name in a directory except "." and "..", in the order the file system lists them.
  virtual int list_directory(const std::string& path, std::vector<std::string>& names) = 0;
};

}  // namespace vexa
