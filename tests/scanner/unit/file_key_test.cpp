// The file's key and the allowlist of file systems whose keys prove a file unchanged: the
// decision as a table of statfs f_type values, the key of real files under each kind of
// change, and a real FUSE mount (where one can be made) checked afresh.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "fixture_helpers.hpp"
#include "scanner/file_key.hpp"
#include "scanner/walker.hpp"
#include "temp_tree.hpp"

namespace vexatron {
namespace {

using testing::TempTree;

// Each row pairs a statfs f_type with the verdict expected of it. The row with the high bits set
// covers a signed f_type: 0x9123683E has bit 31 set, so widening it from a signed 32-bit word
// fills the upper half with ones, and the verdict has to rest on the low 32 bits alone.
TEST(FileKey, OnlyTheAllowlistedFileSystemsKeysAreProof) {
  struct Case {
    const char* name;
    std::uint64_t f_type;
    bool proof;
  };
  const Case cases[] = {
      {"ext2, ext3, ext4", 0xEF53, true},
      {"xfs", 0x58465342, true},
      {"btrfs", 0x9123683E, true},
      {"f2fs", 0xF2F52010, true},
      {"tmpfs: its pages are never written back", 0x01021994, false},
      {"btrfs as a negative signed word", 0xFFFFFFFF9123683Eull, true},
      {"vfat (msdos)", 0x4d44, false},
      {"exfat", 0x2011BAB0, false},
      {"ntfs", 0x5346544e, false},
      {"ntfs3", 0x7366746e, false},
      {"fuse", 0x65735546, false},
      {"nfs", 0x6969, false},
      {"cifs", 0xFF534D42, false},
      {"smb2", 0xFE534D42, false},
      {"9p", 0x01021997, false},
      {"overlay", 0x794c7630, false},
      {"squashfs", 0x73717368, false},
      {"ramfs", 0x858458f6, false},
      {"proc", 0x9fa0, false},
      {"unknown", 0x12345678, false},
      {"zero", 0, false},
  };
  for (const Case& c : cases) EXPECT_EQ(keys_are_proof(c.f_type), c.proof) << c.name;
}

// The fsid is fixed at 1, so two keys from here can differ only through what stat reports. EXPECT
// is used because ASSERT needs a function returning void; if stat fails, the key is built from a
// zeroed status and the test is already marked as failed.
FileKey key_of(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return file_key(status, 1);
}

// Puts back only the modification time: UTIME_OMIT leaves the access time alone, and nothing in
// user space can set ctime, which the kernel moves forward on this very call. The nanosecond count
// is split into seconds and remainder, so 1'700'000'000'000'000'005 becomes {1'700'000'000, 5}.
void set_mtime(const std::string& path, const FileKey& like) {
  const timespec times[2] = {{0, UTIME_OMIT},
                             {static_cast<time_t>(like.mtime_ns / 1'000'000'000),
                              static_cast<long>(like.mtime_ns % 1'000'000'000)}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(FileKey, EveryChangeOfAFileGivesItAnotherKey) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas below cannot capture anything; they get the tree
    // and the path as arguments and name the file "f" themselves.
    void (*change)(const TempTree& tree, const std::string& file);
  };
  const Case cases[] = {
      {"content at the same size, mtime set back",
       [](const TempTree& tree, const std::string& file) {
         // The key is taken before the write because its mtime is what gets restored. Both
         // contents are 8 bytes long, so size and mtime match afterwards and some other field,
         // such as ctime, must give the change away.
         const FileKey before = key_of(file);
         tree.write("f", "BBBBBBBB");
         set_mtime(file, before);
       }},
      {"truncated and written again",
       [](const TempTree&, const std::string& file) {
         // The second call brings the size back to 8, so a key that compared sizes alone would
         // miss that the content is now zero bytes.
         std::filesystem::resize_file(file, 0);
         std::filesystem::resize_file(file, 8);
       }},
      {"renamed over by another file",
       [](const TempTree& tree, const std::string& file) {
         // The replacement has the same content and size. It is created while the old file still
         // exists, so it cannot have been given the same inode number.
         std::filesystem::rename(tree.write("g", "AAAAAAAA"), file);
       }},
      {"written through a hard link",
       [](const TempTree& tree, const std::string& file) {
         // Both names lead to one inode, so a write through "h" must show in the key read through
         // "f", although the path being checked was never touched.
         std::filesystem::create_hard_link(file, tree.path("h"));
         const FileKey before = key_of(file);
         tree.write("h", "CCCCCCCC");
         set_mtime(file, before);
       }},
      {"mode changed",
       [](const TempTree&, const std::string& file) { ::chmod(file.c_str(), 0755); }},
  };
  for (const Case& c : cases) {
    TempTree tree;
    const std::string file = tree.write("f", "AAAAAAAA");
    // The wait below counts from this key's ctime. Its margin of 20 ms is longer than a kernel
    // tick, which is 10 ms at 100 Hz.
    const FileKey before = key_of(file);
    // ctime comes from the kernel's clock tick; a change in the same tick could keep it, so
    // wait until the clock has moved past the first write's stamp.
    while (std::chrono::system_clock::now().time_since_epoch() <=
           std::chrono::nanoseconds(before.ctime_ns) + std::chrono::milliseconds(20))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    c.change(tree, file);
    EXPECT_NE(key_of(file), before) << c.what;
  }
}

// One row per field of the key: a status that differs in that field alone gives a key that
// differs there alone.
TEST(FileKey, EachFieldOfTheStatusHasItsPlaceInTheKey) {
  struct stat base {};
  base.st_dev = 2049;
  base.st_ino = 12;
  base.st_size = 4096;
  base.st_mtim = {1'700'000'000, 5};
  base.st_ctim = {1'700'000'001, 7};
  // The values stand in the order fsid, device, inode, size, mtime, ctime. Times are folded into
  // one nanosecond count: {1'700'000'000, 5} is 1'700'000'000 * 10^9 + 5.
  const FileKey expected_base{0x1234'5678'9abc'def0,    2049, 12, 4096, 1'700'000'000'000'000'005,
                              1'700'000'001'000'000'007};
  EXPECT_EQ(file_key(base, expected_base.fsid), expected_base);
  // A row changes the input through status and fsid, and the expected key through key. The fsid is
  // a separate column because struct stat does not carry it, so that row leaves the status as it
  // is.
  struct Case {
    const char* field;
    void (*status)(struct stat&);
    std::uint64_t fsid;
    void (*key)(FileKey&);
  };
  const Case cases[] = {
      {"fsid", [](struct stat&) {}, 0x1234'5678'0000'def0,
       [](FileKey& k) { k.fsid = 0x1234'5678'0000'def0; }},
      {"st_dev", [](struct stat& s) { s.st_dev = 2050; }, expected_base.fsid,
       [](FileKey& k) { k.device = 2050; }},
      {"st_ino", [](struct stat& s) { s.st_ino = 13; }, expected_base.fsid,
       [](FileKey& k) { k.inode = 13; }},
      {"st_size", [](struct stat& s) { s.st_size = 4097; }, expected_base.fsid,
       [](FileKey& k) { k.size = 4097; }},
      {"st_mtim", [](struct stat& s) { s.st_mtim.tv_nsec = 6; }, expected_base.fsid,
       [](FileKey& k) { k.mtime_ns = 1'700'000'000'000'000'006; }},
      {"st_ctim", [](struct stat& s) { s.st_ctim.tv_sec = 1'700'000'002; }, expected_base.fsid,
       [](FileKey& k) { k.ctime_ns = 1'700'000'002'000'000'007; }},
  };
  for (const Case& c : cases) {
    struct stat status = base;
    c.status(status);
    FileKey expected = expected_base;
    c.key(expected);
    // This shows that the field lands in its own place and moves no other. The next check guards
    // the comparison itself: if it ignored a field, this line would still pass, but the changed
    // key would then equal the base.
    EXPECT_EQ(file_key(status, c.fsid), expected) << c.field;
    EXPECT_NE(file_key(status, c.fsid), expected_base) << c.field;
  }
}

// The file systems at hand, by what the kernel says of them: whether their keys are proof, by
// the f_type values named here, and their fsid, both words of f_fsid, so that files on two file
// systems never share a key.
TEST(FileKey, EachFileSystemIsKnownByItsOwnFsid) {
  TempTree tree;
  const std::vector<std::string> paths = {tree.write("f", "x"), "/dev/shm", "/proc/self/status"};
  // ext2/3/4, xfs, btrfs, f2fs.
  const std::set<std::uint64_t> proof = {0xEF53, 0x58465342, 0x9123683E, 0xF2F52010};
  // One object answers for all the paths in turn, while the lookup through the folder builds a new
  // one each time, so an answer wrongly carried over from one path to the next would show as a
  // mismatch.
  FileSystems systems;
  std::map<dev_t, std::uint64_t> fsid_of_device;
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // Some machines and containers have no /dev/shm, so only that path may be absent.
    if (!fd && path == "/dev/shm") continue;
    ASSERT_TRUE(fd);
    struct stat status {};
    struct statfs info {};
    ASSERT_EQ(::fstat(fd.get(), &status), 0);
    ASSERT_EQ(::fstatfs(fd.get(), &info), 0);
    std::optional<std::uint64_t> expected;
    if (proof.contains(static_cast<std::uint64_t>(info.f_type) & 0xFFFFFFFFu)) {
      // The expected fsid is worked out here independently, from the raw bytes, because the
      // members of fsid_t have no portable name. The first word is the low half: words {1, 2} give
      // 0x0000000200000001.
      std::uint32_t words[2] = {};
      std::memcpy(words, &info.f_fsid, sizeof words);
      expected = std::uint64_t{words[0]} | std::uint64_t{words[1]} << 32;
    }
    EXPECT_EQ(systems.proof_fsid(fd.get(), status), expected);
    // The same through the entry's folder, asked afresh.
    const auto slash = path.rfind('/');
    UniqueFd folder(::open(path.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    // The name is the tail of the same string: "/dev/shm" splits into the folder "/dev" and the
    // name "shm".
    EXPECT_EQ(FileSystems().proof_fsid_at(folder.get(), path.c_str() + slash + 1, status),
              expected);
    if (expected) fsid_of_device.emplace(status.st_dev, *expected);
  }
  // Without at least one listed file system among the paths, the comparison below would hold for
  // two empty sets and prove nothing.
  EXPECT_FALSE(fsid_of_device.empty()) << "no file system here whose keys are proof";
  // The map has one entry per device, and the set drops repeated values, so the sizes are equal
  // only if no two devices share an fsid.
  std::set<std::uint64_t> fsids;
  for (const auto& [device, fsid] : fsid_of_device) fsids.insert(fsid);
  EXPECT_EQ(fsids.size(), fsid_of_device.size()) << "two file systems with one fsid";
}

// An access ACL as the kernel keeps it: version 2, then {tag, permissions, id} entries.
std::string acl_bytes(
    std::initializer_list<std::tuple<std::uint16_t, std::uint16_t, std::uint32_t>> entries,
    std::uint32_t version = 2) {
  std::string out;
  // Writes the lowest byte first, whatever the machine's own byte order: put(0x0102, 2) appends 02
  // and then 01.
  const auto put = [&out](std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i) & 0xFF);
  };
  put(version, 4);
  for (const auto& [tag, permissions, id] : entries) {
    put(tag, 2);
    put(permissions, 2);
    put(id, 4);
  }
  return out;
}

// The kernel's tags for ACL entries. Permissions use the usual bits, 4 for reading and 2 for
// writing, and entries that name nobody carry the undefined id.
constexpr std::uint16_t user_obj = 0x01, named_user = 0x02, group_obj = 0x04, named_group = 0x08,
                        mask = 0x10, other = 0x20;
constexpr std::uint16_t rw = 6, r = 4;
constexpr std::uint32_t undefined = UINT32_MAX;

// The base entries of an extended ACL, around a named one.
std::string extended(std::uint16_t tag, std::uint16_t permissions, std::uint32_t id,
                     std::uint16_t mask_permissions = rw) {
  // Five entries of 8 bytes after the 4-byte version make 44 bytes. With named_user the tags rise
  // from 0x01 to 0x20, the order the kernel demands when an ACL is set on a file.
  return acl_bytes({{user_obj, rw, undefined},
                    {tag, permissions, id},
                    {group_obj, r, undefined},
                    {mask, mask_permissions, undefined},
                    {other, r, undefined}});
}

// A file is kept only if the checking user owns it, its mode gives neither group nor others write
// permission, and its ACL could be read whole and grants write to no one but the owner.
// Permissions are checked when a file is opened or mapped, so a mapping made earlier outlives a
// chmod; that is why another user's file is refused even at 0444.
TEST(FileKey, AFileNotWrittenBackIsKeptOnlyWhenNoOneElseMayHaveMappedItForWriting) {
  constexpr uid_t me = 1000, someone = 1001;
  struct Case {
    const char* what;
    uid_t owner;
    mode_t mode;
    // An empty string means the file has no ACL, while nullopt means it could not be read, and the
    // two lead to opposite results.
    std::optional<std::string> acl;
    bool kept;
  };
  // The write bits that matter are 022: 0664 leaves 020 and 0606 leaves 002, while 0644 leaves
  // none. The cut ACL keeps 17 bytes: the version, one whole entry and 5 of the next entry's 8.
  // The last row gives its length explicitly, since a bare literal would end at the zero byte.
  const Case cases[] = {
      {"the user's own, no ACL", me, 0644, "", true},
      {"the user's own, read-only", me, 0400, "", true},
      {"another user's", someone, 0644, "", false},
      {"another user's, made read-only since", someone, 0444, "", false},
      {"root's, checked by a user", 0, 0644, "", false},
      {"the user's own, writable by its group", me, 0664, "", false},
      {"the user's own, writable by others", me, 0606, "", false},
      {"an ACL that cannot be read", me, 0644, std::nullopt, false},
      {"an ACL granting another user write", me, 0644, extended(named_user, rw, someone), false},
      {"an ACL granting another user write under a mask that denies it", me, 0644,
       extended(named_user, rw, someone, r), false},
      {"an ACL granting a group write", me, 0644, extended(named_group, rw, 50), false},
      {"an ACL granting another user reading only", me, 0644, extended(named_user, r, someone),
       true},
      {"an ACL naming the owner", me, 0644, extended(named_user, rw, me), true},
      {"an ACL of the base entries only", me, 0644,
       acl_bytes({{user_obj, rw, undefined}, {group_obj, r, undefined}, {other, r, undefined}}),
       true},
      {"an ACL of another version", me, 0644, acl_bytes({{user_obj, rw, undefined}}, 3), false},
      {"an ACL cut inside an entry", me, 0644,
       extended(named_user, r, someone).substr(0, 4 + 8 + 5), false},
      {"an ACL cut inside its version", me, 0644, std::string("\x02\x00", 2), false},
  };
  for (const Case& c : cases) {
    // Only the owner and the mode are filled in; every other field stays zero.
    struct stat status {};
    status.st_uid = c.owner;
    status.st_mode = S_IFREG | c.mode;
    EXPECT_EQ(kept_without_write_back(status, me, c.acl), c.kept) << c.what;
  }
}

// The ACL is read as the kernel keeps it: none on a plain file, and the entry set on it.
TEST(FileKey, TheAccessAclOfARealFileIsReadWhole) {
  TempTree tree;
  const std::string file = tree.write("f", "x", 0600);
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  EXPECT_EQ(access_acl(fd.get()), std::string());
  struct stat status {};
  ASSERT_EQ(::fstat(fd.get(), &status), 0);
  // The id is derived from the file's real owner, so it names somebody else whoever runs the test,
  // root included.
  const std::string granted = extended(named_user, rw, status.st_uid + 1);
  if (::setxattr(file.c_str(), "system.posix_acl_access", granted.data(), granted.size(), 0) != 0)
    GTEST_SKIP() << "no ACLs here: " << std::strerror(errno);
  EXPECT_EQ(access_acl(fd.get()), granted);
  // The status is read again because setting the ACL rewrites the mode: the group bits now show
  // the mask, so 0600 becomes 0664. The earlier status would no longer describe the file.
  ASSERT_EQ(::fstat(fd.get(), &status), 0);
  EXPECT_FALSE(kept_without_write_back(status, status.st_uid, access_acl(fd.get())));
}

// A FAT image mounted through FUSE (Debian's fusefat): files there are never cached.
TEST(FileKey, AFileOnAFuseMountIsNotProof) {
  // The extra path for mkfs.fat is needed because /usr/sbin is often not in an ordinary user's
  // PATH.
  if (::access("/dev/fuse", R_OK | W_OK) != 0 ||
      std::system("command -v fusefat >/dev/null") != 0 ||
      std::system("command -v mkfs.fat >/dev/null 2>&1 || test -x /usr/sbin/mkfs.fat") != 0)
    GTEST_SKIP() << "no /dev/fuse to use, or no fusefat and mkfs.fat (tools/setup test installs "
                    "them)";
  TempTree tree;
  const std::string image = tree.path("fat.img");
  const std::string mount = tree.path("mnt");
  std::filesystem::create_directories(mount);
  // Declared after the tree, so it is destroyed before the folder it is mounted on; the
  // descriptors opened below are declared later still and go first.
  const testing::FatMount fat(image, mount);
  ASSERT_TRUE(fat.made()) << "mkfs.fat could not make " << image;
  // A failed image is an error, but a refused mount depends on the machine's permissions and only
  // skips the test.
  if (!fat.mounted())
    GTEST_SKIP() << "fusefat could not mount here (no permission to mount FUSE file systems?)";
  const std::string file = mount + "/PROG.COM";
  {
    // The inner scope ends the writing descriptor's life before the file is opened for reading, so
    // the status below is taken after the write is done.
    UniqueFd out(::open(file.c_str(), O_WRONLY | O_CREAT, 0644));
    ASSERT_TRUE(out);
    ASSERT_EQ(::write(out.get(), "MZ", 2), 2);
  }
  UniqueFd fd(::open(file.c_str(), O_RDONLY));
  ASSERT_TRUE(fd);
  struct stat status {};
  ASSERT_EQ(::fstat(fd.get(), &status), 0);
  struct statfs info {};
  ASSERT_EQ(::fstatfs(fd.get(), &info), 0);
  // Confirms that the file really lies on the FUSE mount. If it had landed in the plain folder
  // underneath, the checks below would be asking about another file system.
  EXPECT_EQ(static_cast<std::uint64_t>(info.f_type) & 0xFFFFFFFFu, 0x65735546u);
  FileSystems systems;
  EXPECT_FALSE(systems.proof_fsid(fd.get(), status));
  UniqueFd folder(::open(mount.c_str(), O_RDONLY | O_DIRECTORY));
  EXPECT_FALSE(systems.proof_fsid_at(folder.get(), "PROG.COM", status));
}

}  // namespace
}  // namespace vexatron
