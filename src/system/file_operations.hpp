// FileOperations: the operating-system calls that the file channels make, behind one small
// interface, so that the channel rules run the same over the real file system and over a test's
// fake that makes a write, an fsync, a rename, a close or a directory's sync fail.
//
// The interface has its own small vocabulary: what a file is (FileStatus) and the few ways the
// channels open one (OpenKind). Each call otherwise behaves as the POSIX call of the same name,
// with two differences: a failure returns the negated errno value instead of -1 (nothing is read
// from errno across the interface), and an interrupted call (EINTR) is retried by the
// implementation, never reported.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vexa {

using UserId = std::uint32_t;
using GroupId = std::uint32_t;

enum class FileKind { regular, directory, symbolic_link, other };

// What the channels read of a file's inode.
struct FileStatus {
  // The bits of `permissions`, with the values POSIX gives them.
  static constexpr std::uint32_t permission_bits = 0777;  // read, write, run for all three
  static constexpr std::uint32_t anyone_may_write = 0222;
  static constexpr std::uint32_t group_may_write = 0020;
  static constexpr std::uint32_t others_may_write = 0002;

  FileKind kind = FileKind::other;
  std::uint32_t permissions = 0;  // 07777: the above, set-user-id, set-group-id and sticky
  UserId owner = 0;
  GroupId group = 0;
};

// Every open gives a descriptor that a child process does not inherit.
enum class OpenKind {
  // For reading a file that exists; never waits in open (a FIFO without a writer) and never makes
  // a terminal the controlling one. Reads on a FIFO do not wait either.
  read_existing,
  // For writing a new file, mode 0666 less the umask; fails with EEXIST when the name exists in
  // any form, a symbolic link included, so no link is ever followed.
  create_new,
};

class FileOperations {
 public:
  virtual ~FileOperations() = default;

  // A descriptor, or -errno.
  virtual int open(const std::string& path, OpenKind kind) = 0;
  // Bytes read (0 at the end of the data) or written, or -errno.
  virtual long read(int fd, std::span<char> buffer) = 0;
  virtual long write(int fd, std::span<const char> bytes) = 0;
  // 0, or -errno. A failed close has still released the descriptor.
  virtual int fsync(int fd) = 0;
  virtual int close(int fd) = 0;
  virtual int fstat(int fd, FileStatus& status) = 0;
  // `permissions` as in FileStatus.
  virtual int fchmod(int fd, std::uint32_t permissions) = 0;
  virtual int fchown(int fd, UserId owner, GroupId group) = 0;
  // stat follows symbolic links, lstat does not.
  virtual int stat(const std::string& path, FileStatus& status) = 0;
  virtual int lstat(const std::string& path, FileStatus& status) = 0;
  // Replaces `to` (a file or a symbolic link itself, never a link's target) in one step.
  virtual int rename(const std::string& from, const std::string& to) = 0;
  // As rename, but fails with EEXIST when `to` exists in any form.
  virtual int rename_no_replace(const std::string& from, const std::string& to) = 0;
  virtual int unlink(const std::string& path) = 0;
  // Makes the names in the directory `path` durable, a rename into it among them (open, fsync,
  // close); ENOTDIR on anything but a directory.
  virtual int sync_directory(const std::string& path) = 0;
  // Every name in a directory except "." and "..", in the order the file system lists them.
  virtual int list_directory(const std::string& path, std::vector<std::string>& names) = 0;
};

}  // namespace vexa
