// Drive letters from a fixture mount table and /sys/block.
#include <gtest/gtest.h>

#include <unistd.h>

#include "scanner/drive_map.hpp"
#include "scanner/quarantine.hpp"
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

TEST(MountField, OctalEscapesAreDecoded) {
  EXPECT_EQ(decode_mount_field("/a\\040b\\011c\\134d"), "/a b\tc\\d");
  EXPECT_EQ(decode_mount_field("/tail\\04"), "/tail\\04");  // cut short: kept as it is
}

}  // namespace
}  // namespace vexatron
