// Drive letters from a fixture mount table and /sys/block.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "scanner/drive_map.hpp"
#include "scanner/treatment.hpp"
#include "temp_tree.hpp"

namespace vexatron {
namespace {

using testing::TempTree;

class DriveMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.write("block/sda/removable", "0\n");
    tree.write("block/sda/sda1/partition", "1\n");
    tree.write("block/sda/sda2/partition", "2\n");
    tree.write("block/nvme0n1/removable", "0\n");
    tree.write("block/nvme0n1/nvme0n1p1/partition", "1\n");
    tree.write("block/sdb/removable", "1\n");
    tree.write("block/sdb/sdb1/partition", "1\n");
    tree.write("block/sdc/removable", "1\n");
  }
  std::string sys_block() const { return tree.path("block"); }
  TempTree tree;
};

constexpr const char* mounts =
    "sysfs /sys sysfs rw,nosuid 0 0\n"
    "proc /proc proc rw 0 0\n"
    "/dev/sda2 / ext4 rw,relatime 0 0\n"
    "tmpfs /run tmpfs rw 0 0\n"
    "/dev/sda1 /boot/efi vfat rw 0 0\n"
    "/dev/loop0 /snap/core/1 squashfs ro 0 0\n"
    "/dev/zram0 /var/cache/z ext4 rw 0 0\n"
    "/dev/ram1 /mnt/ram ext2 rw 0 0\n"
    "/dev/sdb1 /media/me/STICK vfat rw 0 0\n"
    "/dev/nvme0n1p1 /srv/data\\040disk xfs rw 0 0\n"
    "/dev/sda1 /mnt/efi-again vfat rw 0 0\n"
    "/dev/sdc /mnt/card vfat rw 0 0\n"
    "//server/share /mnt/net cifs rw 0 0\n";

TEST_F(DriveMapTest, LettersFollowTheMountTable) {
  const DriveMap map = DriveMap::from_mounts(mounts, sys_block());
  struct Expect {
    char letter;
    const char* root;  // nullptr: not ready
  };
  const std::vector<Expect> expected = {
      {'A', "/media/me/STICK"},  // removable, the first one
      {'B', "/mnt/card"},        // a removable whole disk
      {'C', "/"},
      {'D', "/boot/efi"},       // further disks in mount order
      {'E', "/srv/data disk"},  // octal escape decoded
      {'F', nullptr},           // loop, zram, ram, the second sda1 mount and the network share
      {'Z', nullptr},
  };
  for (const Expect& e : expected) {
    SCOPED_TRACE(e.letter);
    const auto& drive = map.drive(e.letter);
    if (e.root == nullptr) {
      EXPECT_FALSE(drive.has_value());
    } else {
      ASSERT_TRUE(drive.has_value());
      EXPECT_EQ(drive->root, e.root);
      EXPECT_TRUE(drive->one_file_system);
    }
  }
}

TEST_F(DriveMapTest, DriveFileOverridesLetters) {
  DriveMap map = DriveMap::from_mounts(mounts, sys_block());
  EXPECT_EQ(map.apply_drive_file("# mine\nC: /home/me\n\n  g:   /srv/backup  \r\n"), std::nullopt);
  EXPECT_EQ(map.drive('C')->root, "/home/me");
  EXPECT_FALSE(map.drive('C')->one_file_system);
  EXPECT_EQ(map.drive('G')->root, "/srv/backup");
  EXPECT_EQ(map.drive('D')->root, "/boot/efi");
}

// A drive written through a link or with ".." is the folder it stands for, so that the guard
// for system folders sees /usr when root checks it.
TEST_F(DriveMapTest, DriveFileRootsAreResolvedBeforeTheGuard) {
  TempTree tree;
  const std::string link = tree.path("usr-link");
  ASSERT_EQ(::symlink("/usr", link.c_str()), 0);
  std::string up;  // from the tree's root back to /
  for (char c : tree.root())
    if (c == '/') up += "../";
  DriveMap map = DriveMap::from_mounts(mounts, sys_block());
  ASSERT_EQ(map.apply_drive_file("C: " + link + "\nE: " + tree.root() + "/" + up + "usr/./lib\n" +
                                 "F: /no/such/folder\n"),
            std::nullopt);
  EXPECT_EQ(map.drive('C')->root, "/usr");
  EXPECT_EQ(map.drive('E')->root, "/usr/lib");
  EXPECT_EQ(map.drive('F')->root, "/no/such/folder");  // kept as written: not ready
  // The drive list names no file system for a folder that is not there.
  EXPECT_EQ(map.drive('F')->file_system, "missing");
  EXPECT_NE(map.drive('C')->file_system, "missing");
  for (char letter : {'C', 'E'})
    EXPECT_EQ(guard_for(map.drive(letter)->root + "/x", 0, 0, false), Guard::system_file);
}

TEST_F(DriveMapTest, BadDriveFileChangesNothing) {
  DriveMap map = DriveMap::from_mounts(mounts, sys_block());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C: /home/me\nfoo\n", "line 2: expected a drive letter"},
      {"D: relative/path\n", "line 1: the drive needs an absolute path"},
      {"1: /x\n", "line 1: expected a drive letter"},
      {"E:\n", "line 1: the drive needs an absolute path"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto error = map.apply_drive_file(text);
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find(message), std::string::npos) << *error;
    EXPECT_EQ(map.drive('C')->root, "/");
  }
}

TEST_F(DriveMapTest, RootIsDriveCEvenWithoutItsLine) {
  const DriveMap map = DriveMap::from_mounts("", sys_block());
  ASSERT_TRUE(map.drive('C').has_value());
  EXPECT_EQ(map.drive('C')->root, "/");
  EXPECT_FALSE(map.drive('A').has_value());
  EXPECT_FALSE(map.drive('D').has_value());
}

// The targets of a check: a drive's folder through a map handed in, then every path through
// realpath, in the order given; any path that is not there fails the whole lot and each such
// path is named, so that the user reads every mistake at once.
class ResolveTargetsTest : public DriveMapTest {
 protected:
  void SetUp() override {
    DriveMapTest::SetUp();
    tree.write("files/a/x.exe", "x");
    tree.write("files/b/y.exe", "y");
    ASSERT_EQ(::symlink("a", tree.path("files/to-a").c_str()), 0);
    char resolved[PATH_MAX];
    ASSERT_NE(::realpath(tree.path("files").c_str(), resolved), nullptr);
    files = resolved;
  }
  // The fixture map with D: from the drives file, and E: from it but not there.
  std::variant<DriveMap, std::string> load() const {
    DriveMap map = DriveMap::from_mounts(mounts, sys_block());
    if (auto error = map.apply_drive_file("D: " + files + "/b\nE: " + files + "/gone\n"))
      return *error;
    return map;
  }
  std::string files;
};

TEST_F(ResolveTargetsTest, TargetsComeInTheOrderGivenAsRealPaths) {
  Options options;
  options.drive_letter = 'D';
  options.path = tree.path("files/to-a");
  options.paths = {tree.path("files/b/../a/x.exe"), tree.path("files/b")};
  int loads = 0;
  auto resolved = resolve_targets(options, [&] {
    ++loads;
    return load();
  });
  ASSERT_TRUE(std::holds_alternative<std::vector<Target>>(resolved));
  const auto& targets = std::get<std::vector<Target>>(resolved);
  ASSERT_EQ(targets.size(), 4u);
  EXPECT_EQ(targets[0].path, files + "/b");
  EXPECT_FALSE(targets[0].one_file_system);  // a drive of the drives file
  EXPECT_EQ(targets[1].path, files + "/a");
  EXPECT_EQ(targets[2].path, files + "/a/x.exe");
  EXPECT_EQ(targets[3].path, files + "/b");
  for (std::size_t i = 1; i < targets.size(); ++i) EXPECT_TRUE(targets[i].one_file_system);
  EXPECT_EQ(loads, 1);

  // Without a letter the map is never read: a broken drives file does not stop a path.
  Options plain;
  plain.paths = {tree.path("files/a")};
  auto alone = resolve_targets(plain, []() -> std::variant<DriveMap, std::string> {
    ADD_FAILURE() << "the drive map was read for a plain path";
    return std::string("unused");
  });
  ASSERT_TRUE(std::holds_alternative<std::vector<Target>>(alone));
  EXPECT_EQ(std::get<std::vector<Target>>(alone).at(0).path, files + "/a");
}

TEST_F(ResolveTargetsTest, EachKindOfFailureSaysWhatIsWrong) {
  using Kind = TargetFailure::Kind;
  struct Case {
    const char* name;
    char letter;
    std::vector<std::string> paths;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"a letter without a drive", 'Q', {tree.path("files/a")}, Kind::not_ready},
      {"a drive whose folder is not there", 'E', {}, Kind::not_ready},
      {"paths that are not there",
       0,
       {tree.path("nothing"), tree.path("files/a"), tree.path("files/a/x.exe/under")},
       Kind::missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    options.drive_letter = c.letter;
    options.paths = c.paths;
    auto resolved = resolve_targets(options, [&] { return load(); });
    ASSERT_TRUE(std::holds_alternative<TargetFailure>(resolved));
    const TargetFailure& failure = std::get<TargetFailure>(resolved);
    EXPECT_EQ(failure.kind, c.kind);
    if (c.kind == Kind::not_ready) {
      EXPECT_EQ(failure.letter, c.letter);
    }
    if (c.kind == Kind::missing) {
      ASSERT_EQ(failure.missing.size(), 2u);
      EXPECT_EQ(failure.missing[0].path, tree.path("nothing"));
      EXPECT_EQ(failure.missing[0].error_number, ENOENT);
      EXPECT_EQ(failure.missing[1].path, tree.path("files/a/x.exe/under"));
      EXPECT_EQ(failure.missing[1].error_number, ENOTDIR);
    }
  }

  Options drive;
  drive.drive_letter = 'C';
  auto broken = resolve_targets(drive, [] {
    return std::variant<DriveMap, std::string>(std::string("drives: line 2: bad"));
  });
  ASSERT_TRUE(std::holds_alternative<TargetFailure>(broken));
  EXPECT_EQ(std::get<TargetFailure>(broken).kind, Kind::drive_file);
  EXPECT_EQ(std::get<TargetFailure>(broken).drive_file_error, "drives: line 2: bad");
}

// An operand that is there but is neither a folder nor a regular file (a FIFO, a socket, a
// device, or a link to one) stops the check as a missing one does, saying what it is; so does a
// drive of the drives file that stands for one.
TEST_F(ResolveTargetsTest, AnOperandThatIsNoFileToCheckIsRefused) {
  const std::string fifo = tree.path("files/fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(::symlink(fifo.c_str(), tree.path("files/to-fifo").c_str()), 0);
  const std::string socket_path = tree.path("files/sock");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  struct Case {
    const char* name;
    char letter;
    std::string path;
    mode_t file_type;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"a FIFO", 0, fifo, S_IFIFO, "not a regular file (a FIFO)"},
      {"a link to a FIFO", 0, tree.path("files/to-fifo"), S_IFIFO, "not a regular file (a FIFO)"},
      {"a socket", 0, socket_path, S_IFSOCK, "not a regular file (a socket)"},
      {"a character device", 0, "/dev/null", S_IFCHR, "not a regular file (a character device)"},
      {"a drive that stands for a FIFO", 'F', "", S_IFIFO, "not a regular file (a FIFO)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    options.drive_letter = c.letter;
    // A good path beside it: every operand is looked at, and one bad one stops them all.
    options.paths = {tree.path("files/a")};
    if (c.letter == 0) options.paths.push_back(c.path);
    auto resolved = resolve_targets(options, [&] {
      DriveMap map = DriveMap::from_mounts(mounts, sys_block());
      EXPECT_EQ(map.apply_drive_file("F: " + fifo + "\n"), std::nullopt);
      return std::variant<DriveMap, std::string>(std::move(map));
    });
    ASSERT_TRUE(std::holds_alternative<TargetFailure>(resolved));
    const TargetFailure& failure = std::get<TargetFailure>(resolved);
    EXPECT_EQ(failure.kind, TargetFailure::Kind::missing);
    ASSERT_EQ(failure.missing.size(), 1u);
    const TargetFailure::Missing& m = failure.missing[0];
    EXPECT_EQ(m.path, c.letter == 0 ? c.path : files + "/fifo");
    EXPECT_EQ(m.error_number, 0);
    EXPECT_EQ(m.file_type, c.file_type);
    EXPECT_EQ(m.why(), c.why);
  }
  ::close(sock);
}

// The machine's own map reads the drives file named by XDG_CONFIG_HOME, and names it with the
// line at fault.
TEST_F(ResolveTargetsTest, TheMachinesMapReadsTheUsersDrivesFile) {
  const char* before = std::getenv("XDG_CONFIG_HOME");
  const std::string saved = before != nullptr ? before : "";
  ::setenv("XDG_CONFIG_HOME", tree.path("config").c_str(), 1);
  tree.write("config/vexatron/drives", "D: " + files + "/b\n");
  auto good = load_drive_map();
  tree.write("config/vexatron/drives", "D: " + files + "/b\nnonsense\n");
  auto bad = load_drive_map();
  if (before != nullptr) {
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
  ASSERT_TRUE(std::holds_alternative<DriveMap>(good));
  ASSERT_TRUE(std::get<DriveMap>(good).drive('D').has_value());
  EXPECT_EQ(std::get<DriveMap>(good).drive('D')->root, files + "/b");
  ASSERT_TRUE(std::holds_alternative<std::string>(bad));
  EXPECT_EQ(std::get<std::string>(bad).rfind(tree.path("config/vexatron/drives") + ": line 2: ", 0),
            0u)
      << std::get<std::string>(bad);
}

TEST(MountField, OctalEscapesAreDecoded) {
  EXPECT_EQ(decode_mount_field("/a\\040b\\011c\\134d"), "/a b\tc\\d");
  EXPECT_EQ(decode_mount_field("/tail\\04"), "/tail\\04");  // cut short: kept as it is
}

}  // namespace
}  // namespace vexatron
