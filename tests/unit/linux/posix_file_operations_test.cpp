// PosixFileOperations' translation between the FileOperations vocabulary and the system's: the
// kind, permission bits and ids a stat call reports, and the flags and mode each kind of open
// gives, on real files in a fresh temporary directory. The channel tests cover what the channels
// make of them; these cover the cases they cannot see, such as a temporary name that already
// exists, or a directory sync whose failure the channels ignore.
#include "linux/posix_file_operations.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vexa {
namespace {

namespace fs = std::filesystem;

class PosixFileOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "posix_file_operations_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
  }
  void TearDown() override { fs::remove_all(directory_); }

  std::string path(const std::string& name) const { return (directory_ / name).string(); }
  void write_file(const std::string& name, const std::string& bytes) const {
    std::ofstream(path(name), std::ios::binary) << bytes;
  }
  static std::string read_file(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  PosixFileOperations system_;
  fs::path directory_;
};

TEST_F(PosixFileOperationsTest, StatusGivesTheKindAllTwelvePermissionBitsAndTheIds) {
  write_file("plain", "x");
  ASSERT_EQ(::chmod(path("plain").c_str(), 0640), 0);
  write_file("set-user-id", "x");
  ASSERT_EQ(::chmod(path("set-user-id").c_str(), 04755), 0);
  write_file("no-bits", "x");
  ASSERT_EQ(::chmod(path("no-bits").c_str(), 0), 0);
  ASSERT_EQ(::mkdir(path("directory").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(path("directory").c_str(), 01751), 0);
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  fs::create_symlink("plain", path("link"));

  using Call = std::function<int(const std::string&, FileStatus&)>;
  const Call follow = [&](const std::string& name, FileStatus& status) {
    return system_.stat(name, status);
  };
  const Call no_follow = [&](const std::string& name, FileStatus& status) {
    return system_.lstat(name, status);
  };
  // fstat on what a read_existing open gives, as an input open asks.
  const Call opened = [&](const std::string& name, FileStatus& status) {
    const int fd = system_.open(name, OpenKind::read_existing);
    if (fd < 0) return fd;
    const int got = system_.fstat(fd, status);
    system_.close(fd);
    return got;
  };
  struct Case {
    const char* label;
    const char* name;
    const Call& call;
    FileKind kind;
    std::optional<std::uint32_t> permissions;  // none for a link's own bits, which mean nothing
  };
  const std::vector<Case> cases = {
      {"regular file", "plain", follow, FileKind::regular, 0640},
      {"set-user-id bit", "set-user-id", follow, FileKind::regular, 04755},
      {"no permission at all", "no-bits", no_follow, FileKind::regular, 0},
      {"sticky directory", "directory", follow, FileKind::directory, 01751},
      {"FIFO", "fifo", no_follow, FileKind::other, 0600},
      {"link, not followed", "link", no_follow, FileKind::symbolic_link, std::nullopt},
      {"link, followed", "link", follow, FileKind::regular, 0640},
      {"opened regular file", "plain", opened, FileKind::regular, 0640},
      {"opened FIFO", "fifo", opened, FileKind::other, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FileStatus status;
    ASSERT_EQ(c.call(path(c.name), status), 0);
    EXPECT_EQ(status.kind, c.kind);
    if (c.permissions) {
      EXPECT_EQ(status.permissions, *c.permissions);
    }
    EXPECT_EQ(status.owner, ::geteuid());
    EXPECT_EQ(status.group, ::getegid());
  }
}

// The owner and the group come through in their own places, both ways. Ids that differ from each
// other and from this process's can only be given by root.
TEST_F(PosixFileOperationsTest, OwnerAndGroupAreNotMixedUp) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to other ids needs root";
  constexpr UserId owner = 4321;
  constexpr GroupId group = 8765;
  write_file("given", "x");
  ASSERT_EQ(::chown(path("given").c_str(), owner, group), 0);
  FileStatus status;
  ASSERT_EQ(system_.stat(path("given"), status), 0);
  EXPECT_EQ(status.owner, owner);
  EXPECT_EQ(status.group, group);

  write_file("changed", "x");
  const int fd = system_.open(path("changed"), OpenKind::read_existing);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(system_.fchown(fd, owner, group), 0);
  system_.close(fd);
  struct stat info {};
  ASSERT_EQ(::stat(path("changed").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, owner);
  EXPECT_EQ(info.st_gid, group);
}

TEST_F(PosixFileOperationsTest, EachOpenKindHasItsAccessAndRefusals) {
  write_file("existing", "old");
  fs::create_symlink("target-that-is-not-there", path("dangling"));
  ASSERT_EQ(::mkdir(path("directory").c_str(), 0700), 0);
  struct Case {
    const char* label;
    OpenKind kind;
    const char* name;
    int error;        // 0: the open succeeds
    int access_mode;  // of a descriptor that the open gives
    bool nonblocking;
  };
  const std::vector<Case> cases = {
      {"read an existing file", OpenKind::read_existing, "existing", 0, O_RDONLY, true},
      {"read a missing file", OpenKind::read_existing, "missing", ENOENT, 0, false},
      {"create a new file", OpenKind::create_new, "new", 0, O_WRONLY, false},
      {"create over a file", OpenKind::create_new, "existing", EEXIST, 0, false},
      {"create over a dangling link", OpenKind::create_new, "dangling", EEXIST, 0, false},
      {"create in a missing directory", OpenKind::create_new, "missing/new", ENOENT, 0, false},
  };
  const mode_t previous_umask = ::umask(027);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const int fd = system_.open(path(c.name), c.kind);
    if (c.error != 0) {
      EXPECT_EQ(fd, -c.error);
      continue;
    }
    ASSERT_GE(fd, 0);
    const int flags = ::fcntl(fd, F_GETFL);
    EXPECT_EQ(flags & O_ACCMODE, c.access_mode);
    EXPECT_EQ((flags & O_NONBLOCK) != 0, c.nonblocking);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(system_.close(fd), 0);
  }
  ::umask(previous_umask);
  // A new file is made with 0666 less the umask; a refused create has changed nothing.
  struct stat made {};
  ASSERT_EQ(::stat(path("new").c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 07777, 0640u);
  EXPECT_EQ(read_file(path("existing")), "old");
  EXPECT_FALSE(fs::exists(directory_ / "target-that-is-not-there"));

  // A directory's sync, whose failure the channels ignore.
  EXPECT_EQ(system_.sync_directory(path("directory")), 0);
  EXPECT_EQ(system_.sync_directory(path("existing")), -ENOTDIR);
  EXPECT_EQ(system_.sync_directory(path("missing")), -ENOENT);
}

}  // namespace
}  // namespace vexa
