// The quarantine folder's checks, entries that never replace one another, moves across file
// systems, the identity check before a file is moved or deleted, the records of both versions,
// and restores through real files: what they refuse and what they give back.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>

#include "found_file.hpp"
#include "scanner/quarantine.hpp"
#include "scanner/sha256.hpp"
#include "temp_tree.hpp"

namespace vexatron {
namespace {

using testing::found;
using testing::names_in;
using testing::TempTree;

// Counts every name in the folder, records and leftovers included, so one whole entry counts as 2
// and an empty quarantine as 0.
std::size_t entries(const std::string& folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

// The user ID that Linux systems conventionally give to nobody; the tests use the same number as
// its group.
constexpr uid_t nobody = 65534;

// Runs `act` as nobody in a child and gives its exit status (or -1).
template <typename Act>
int as_nobody(Act act) {
  const pid_t child = ::fork();
  if (child == 0) {
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups. If any step fails the child leaves with 100, so act never runs with root's rights
    // and the test sees a status it does not expect. _exit skips the exit handlers and buffered
    // output copied from the parent.
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)
      ::_exit(100);
    ::_exit(act());
  }
  int status = 0;
  // A failed fork, a failed wait and a child killed by a signal all give -1, which cannot be
  // confused with an exit status, since that lies between 0 and 255.
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Whether nobody can reach a folder of the test's: not under a private TMPDIR, say.
bool nobody_can_enter(const std::string& folder) {
  // Only root can become nobody, so the user is checked first and the child is not started for
  // anyone else.
  return ::geteuid() == 0 &&
         as_nobody([&] { return ::access(folder.c_str(), X_OK) == 0 ? 0 : 1; }) == 0;
}

constexpr std::time_t quarantined_at = 1766400000;  // 2025-12-22T10:40:00Z

// Quarantines the file at `path` and gives its entry's ID.
std::string admit_file(Quarantine& q, const std::string& path) {
  // The path is cut at its last slash into folder and name, so it must contain one.
  const auto slash = path.rfind('/');
  FoundFile f = found(path.substr(0, slash), path.substr(slash + 1));
  const Outcome outcome = q.admit(f, "Vexatron.Test.Sig", quarantined_at);
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns a string.
  EXPECT_TRUE(outcome.done) << outcome.text;
  EXPECT_TRUE(outcome.text.ends_with(".data")) << outcome.text;
  // On success the text is the name of the data file; dropping the five characters of ".data"
  // leaves the ID.
  return outcome.text.substr(0, outcome.text.size() - 5);
}

// Uses lstat, so a link left at the path would show up as a link and not as its target. If the
// path does not exist, the check fails and the fields stay zero.
struct stat status_of(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status;
}

std::string sha256_of(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.hex_digest();
}

// An entry put in the quarantine by hand, as a damaged disk or another hand could leave it.
void write_entry(const TempTree& tree, const std::string& id, const std::string& content,
                 const std::string& original_path) {
  QuarantineRecord r;
  r.original_path = original_path;
  r.size = static_cast<long long>(content.size());
  r.mode = 0644;
  r.owner = ::geteuid();
  r.group = ::getegid();
  r.accessed = timespec{};
  r.quarantined = quarantined_at;
  r.sha256 = sha256_of(content);
  r.signature = "Sig";
  tree.write("q/" + id + ".data", content, 0600);
  tree.write("q/" + id + ".record", format_record(r), 0600);
}

// Runs `act` in a child and gives its exit status (or -1 when it did not exit): for a restore cut
// short by the child's end, or made under a filter of system calls.
template <typename Act>
int in_child(Act act) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(act());
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

#if defined(__x86_64__)
constexpr std::uint32_t this_audit_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t this_audit_arch = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t this_audit_arch = 0;
#endif

// For the rest of this process, renameat2 with any flag fails with EINVAL, as on a file system
// that cannot move a file without replacing one; with `no_links`, linkat fails with EPERM too,
// as on one that has no hard links. False when the filter cannot be set here.
bool file_system_without_noreplace(bool no_links) {
  if (this_audit_arch == 0) return false;
  constexpr std::uint32_t allow = SECCOMP_RET_ALLOW;
  const std::uint32_t einval = SECCOMP_RET_ERRNO | EINVAL;
  const std::uint32_t eperm = SECCOMP_RET_ERRNO | EPERM;
  const std::uint32_t linkat_nr = no_links ? __NR_linkat : 0xffffffffu;
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, this_audit_arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, allow),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, linkat_nr, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, eperm),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, allow),
      // The flags, renameat2's fifth argument (its low half on a little-endian machine).
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[4])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, allow),
      BPF_STMT(BPF_RET | BPF_K, einval),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST(Quarantine, FolderIsCreatedPrivate) {
  // Neither data nor data/vexatron exists yet, so opening must create the parents too.
  TempTree tree;
  auto opened = Quarantine::open(tree.path("data/vexatron/quarantine"));
  ASSERT_TRUE(std::holds_alternative<Quarantine>(opened));
  struct stat status {};
  ASSERT_EQ(::stat(tree.path("data/vexatron/quarantine").c_str(), &status), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST(Quarantine, UnsafeFoldersAreRefused) {
  TempTree tree;
  // The mode is set by a separate chmod, because a folder's mode at creation is reduced by the
  // umask and might not come out as 0777.
  std::filesystem::create_directories(tree.path("open"));
  ::chmod(tree.path("open").c_str(), 0777);
  std::filesystem::create_directories(tree.path("real"));
  ::chmod(tree.path("real").c_str(), 0700);
  // The link leads to a folder with mode 0700, which would pass the mode check, so the refusal can
  // only come from its being a link.
  ASSERT_EQ(::symlink("real", tree.path("link").c_str()), 0);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"open", "open to other users (mode 0777)"},
      {"link", "cannot open the quarantine"},
  };
  for (const auto& [name, message] : cases) {
    SCOPED_TRACE(name);
    auto opened = Quarantine::open(tree.path(name));
    ASSERT_TRUE(std::holds_alternative<std::string>(opened));
    EXPECT_NE(std::get<std::string>(opened).find(message), std::string::npos);
  }
}

TEST(Quarantine, EntriesOfTheSameNameNeverReplaceEachOther) {
  TempTree tree;
  auto q = std::get<Quarantine>(Quarantine::open(tree.path("q")));
  // The first same.exe has been moved away when the second is written, and both are admitted with
  // the same time and signature, so nothing but the quarantine's own numbering can keep their
  // names apart.
  for (const char* content : {"first", "second"}) {
    tree.write("dir/same.exe", content);
    FoundFile f = found(tree.path("dir"), "same.exe");
    const Outcome outcome = q.admit(f, "Sig", 1766400000);
    ASSERT_TRUE(outcome.done) << outcome.text;
  }
  EXPECT_EQ(entries(tree.path("q")), 4u);  // two files, two records
  // Comparing the contents shows that both files survived, whichever name each one got.
  std::set<std::string> contents;
  for (const auto& e : std::filesystem::directory_iterator(tree.path("q")))
    if (e.path().extension() == ".data") contents.insert(TempTree::read(e.path()));
  EXPECT_EQ(contents, (std::set<std::string>{"first", "second"}));
}

// Not even an entry whose record is gone is replaced: a later run in the same second numbers its
// entries from the same start, finds the record's name free and must still not move over it.
TEST(Quarantine, AnEntryWithoutItsRecordIsNotReplacedEither) {
  TempTree tree;
  tree.write("dir/v.exe", "first");
  auto first_run = std::get<Quarantine>(Quarantine::open(tree.path("q")));
  const Outcome first = first_run.admit(found(tree.path("dir"), "v.exe"), "Sig", 1766400000);
  ASSERT_TRUE(first.done) << first.text;
  const std::string stem = first.text.substr(0, first.text.size() - std::string(".data").size());
  ASSERT_EQ(::unlink(tree.path("q/" + stem + ".record").c_str()), 0);

  tree.write("dir/v.exe", "second");
  auto second_run = std::get<Quarantine>(Quarantine::open(tree.path("q")));
  // The second Quarantine is a new object and counts afresh, and with the same time and file name
  // its first choice is the name already taken by the first data file.
  const Outcome second = second_run.admit(found(tree.path("dir"), "v.exe"), "Sig", 1766400000);
  EXPECT_EQ(TempTree::read(tree.path("q/" + first.text)), "first");
  // Both outcomes are accepted: admitted under another name, or refused with the file still in its
  // place. What may not happen is that either content is lost.
  if (second.done) {
    EXPECT_NE(second.text, first.text);
    EXPECT_EQ(TempTree::read(tree.path("q/" + second.text)), "second");
  } else {
    EXPECT_EQ(TempTree::read(tree.path("dir/v.exe")), "second");
  }
}

// Whether /dev/shm can hold a quarantine on another file system than the test's own files.
bool another_file_system_at_hand(const TempTree& tree) {
  struct stat here {
  }, shm{};
  // Different device numbers mean different file systems, where a rename fails and the file has to
  // be copied. The folder must also be writable.
  return ::stat(tree.root().c_str(), &here) == 0 && ::stat("/dev/shm", &shm) == 0 &&
         here.st_dev != shm.st_dev && ::access("/dev/shm", W_OK) == 0;
}

// A name whose .data is taken, its record gone, is passed over for the next one: the earlier file
// is kept, the new one is admitted under the next name, and nothing staged for the name passed
// over is left behind, where the next opening would pair it with the earlier file's data.
void expect_a_taken_name_is_passed_over(TempTree& tree, const std::string& folder) {
  tree.write("dir/v.exe", "first");
  // Kept outside the block, because the block's end closes the first run. The second opening is
  // then the only holder of the folder and may tidy it.
  std::string first;
  {
    auto first_run = std::get<Quarantine>(Quarantine::open(folder));
    const Outcome outcome =
        first_run.admit(found(tree.path("dir"), "v.exe"), "Sig", quarantined_at);
    ASSERT_TRUE(outcome.done) << outcome.text;
    first = outcome.text;
  }
  const auto stem_of = [](const std::string& data) {
    return data.substr(0, data.size() - std::string(".data").size());
  };
  ASSERT_EQ(::unlink((folder + "/" + stem_of(first) + ".record").c_str()), 0);

  tree.write("dir/v.exe", "second");
  auto second_run = std::get<Quarantine>(Quarantine::open(folder));
  const Outcome second = second_run.admit(found(tree.path("dir"), "v.exe"), "Sig", quarantined_at);
  // Stricter than the test above: here the file has to be admitted, not just left unharmed.
  ASSERT_TRUE(second.done) << second.text;
  ASSERT_NE(second.text, first);
  EXPECT_EQ(TempTree::read(folder + "/" + first), "first");
  EXPECT_EQ(TempTree::read(folder + "/" + second.text), "second");
  EXPECT_FALSE(std::filesystem::exists(tree.path("dir/v.exe")));
  // The whole list of names is compared, so a staged record or a partial copy left under the name
  // passed over would fail the test. Three names remain: the earlier data without its record, and
  // the new pair.
  EXPECT_EQ(names_in(folder),
            (std::set<std::string>{first, second.text, stem_of(second.text) + ".record"}));
}

TEST(Quarantine, ATakenNameIsPassedOverWithinTheFileSystem) {
  TempTree tree;
  expect_a_taken_name_is_passed_over(tree, tree.path("q"));
}

TEST(Quarantine, ATakenNameIsPassedOverAcrossFileSystems) {
  TempTree tree;
  if (!another_file_system_at_hand(tree))
    GTEST_SKIP() << "needs /dev/shm on another file system than the temporary folder";
  // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X's.
  char pattern[] = "/dev/shm/vexatron-q-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  expect_a_taken_name_is_passed_over(tree, std::string(pattern) + "/q");
  std::filesystem::remove_all(pattern);
}

TEST(Quarantine, AFileReplacedSinceTheScanIsLeftAlone) {
  TempTree tree;
  auto q = std::get<Quarantine>(Quarantine::open(tree.path("q")));
  tree.write("dir/v.exe", "virus");
  // The open descriptor keeps the scanned file's inode in use even after its name is removed. The
  // new file therefore cannot get the same inode number, and the identity check can tell the two
  // apart.
  FoundFile f = found(tree.path("dir"), "v.exe");
  // Another file takes the name after the scan: neither it nor anything else is touched.
  ::unlink(tree.path("dir/v.exe").c_str());
  tree.write("dir/v.exe", "the user's new file");
  EXPECT_FALSE(q.admit(f, "Sig", 0).done);
  EXPECT_FALSE(erase_found(f).done);
  EXPECT_EQ(TempTree::read(tree.path("dir/v.exe")), "the user's new file");
  // The refused admission must not leave a record behind either.
  EXPECT_EQ(entries(tree.path("q")), 0u);
}

// Another file put in the scanned one's place after the last look at it, just before the move:
// what was moved (or copied) is found not to be the file scanned, and goes back; nothing stays
// in the quarantine, and both files are whole where they were put.
TEST(Quarantine, AFileSwappedInJustBeforeTheMoveGoesBack) {
  struct Case {
    const char* what;
    bool across;  // the quarantine on another file system
    const char* says;
  };
  const Case cases[] = {
      {"within the file system", false, "the file changed while it was checked"},
      {"across file systems", true, "the file changed while it was copied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree tree;
    std::string folder = tree.path("q");
    std::string shm;
    if (c.across) {
      if (!another_file_system_at_hand(tree)) {
        std::cout << "skipped: needs /dev/shm on another file system than the temporary folder\n";
        continue;
      }
      char pattern[] = "/dev/shm/vexatron-q-XXXXXX";
      ASSERT_NE(::mkdtemp(pattern), nullptr);
      shm = pattern;
      folder = shm + "/q";
    }
    {
      auto q = std::get<Quarantine>(Quarantine::open(folder));
      tree.write("dir/v.exe", "virus");
      const FoundFile f = found(tree.path("dir"), "v.exe");
      const Outcome outcome = q.admit(f, "Sig", quarantined_at, [&] {
        std::filesystem::rename(tree.path("dir/v.exe"), tree.path("dir/aside.exe"));
        tree.write("dir/v.exe", "the user's new file");
      });
      EXPECT_FALSE(outcome.done);
      EXPECT_EQ(outcome.text, c.says);
      EXPECT_EQ(TempTree::read(tree.path("dir/v.exe")), "the user's new file");
      EXPECT_EQ(TempTree::read(tree.path("dir/aside.exe")), "virus");
      EXPECT_EQ(names_in(folder), std::set<std::string>{});
    }
    if (!shm.empty()) std::filesystem::remove_all(shm);
  }
}

TEST(Quarantine, EraseRemovesTheScannedEntry) {
  TempTree tree;
  tree.write("dir/v.exe", "virus");
  tree.write("dir/other", "stays");
  FoundFile f = found(tree.path("dir"), "v.exe");
  EXPECT_TRUE(erase_found(f).done);
  EXPECT_FALSE(std::filesystem::exists(tree.path("dir/v.exe")));
  EXPECT_TRUE(std::filesystem::exists(tree.path("dir/other")));
}

TEST(Quarantine, MoveAcrossFileSystemsCopiesThenRemoves) {
  TempTree tree;
  struct stat here {
  }, shm{};
  if (::stat(tree.root().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 ||
      here.st_dev == shm.st_dev || ::access("/dev/shm", W_OK) != 0)
    GTEST_SKIP() << "needs /dev/shm on another file system than the temporary folder";
  char pattern[] = "/dev/shm/vexatron-q-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string folder = std::string(pattern) + "/q";
  {
    auto q = std::get<Quarantine>(Quarantine::open(folder));
    // Long enough that a copy made in pieces would show a lost or repeated one.
    tree.write("dir/v.exe", std::string(200000, 'v'));
    FoundFile f = found(tree.path("dir"), "v.exe");
    const Outcome outcome = q.admit(f, "Sig", 0);
    ASSERT_TRUE(outcome.done) << outcome.text;
    EXPECT_FALSE(std::filesystem::exists(tree.path("dir/v.exe")));
    EXPECT_EQ(TempTree::read(folder + "/" + outcome.text), std::string(200000, 'v'));
    struct stat status {};
    ASSERT_EQ(::stat((folder + "/" + outcome.text).c_str(), &status), 0);
    // The copy is a new file, so its mode does not come from a rename; it must be readable by its
    // owner alone.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
  }
  std::filesystem::remove_all(pattern);
}

TEST(QuarantineRecord, BothVersionsAreReadAndPathsKeepEveryByte) {
  // The last path contains a line that looks like a field of the record itself. It reads back
  // whole only if the reader goes by the stated number of bytes and not by line ends.
  const std::vector<std::string> paths = {"/home/me/plain.exe", "/home/me/new\nline",
                                          "/home/me/back\\slash", "/home/me/\xff\xfe bytes",
                                          "/a/b\npath-bytes: 3\nxyz"};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    QuarantineRecord r;
    r.original_path = path;
    r.size = 42;
    // The record keeps the setuid bit as found; leaving it out is the restore's task.
    r.mode = 04755;
    r.owner = 1000;
    r.group = 100;
    r.modified = {1600000000, 123456789};
    r.accessed = timespec{1700000000, 1};
    r.quarantined = quarantined_at;
    r.sha256 = std::string(64, 'a');
    r.signature = "Sig\x1b";
    const auto parsed = parse_record(format_record(r));
    ASSERT_TRUE(std::holds_alternative<QuarantineRecord>(parsed)) << std::get<std::string>(parsed);
    const QuarantineRecord& back = std::get<QuarantineRecord>(parsed);
    // The version was not set above, so this shows which one format_record writes.
    EXPECT_EQ(back.version, 2);
    EXPECT_EQ(back.original_path, path);
    EXPECT_EQ(back.size, 42);
    EXPECT_EQ(back.mode, 04755u);
    EXPECT_EQ(back.owner, std::optional<uid_t>(1000));
    EXPECT_EQ(back.group, std::optional<gid_t>(100));
    EXPECT_EQ(back.modified.tv_sec, 1600000000);
    EXPECT_EQ(back.modified.tv_nsec, 123456789);
    ASSERT_TRUE(back.accessed);
    EXPECT_EQ(back.accessed->tv_nsec, 1);
    EXPECT_EQ(back.quarantined, quarantined_at);
    EXPECT_EQ(back.signature, "Sig\x1b");
  }
  // As the first version wrote it: the path escaped, no owner, times in seconds.
  const auto old = parse_record(
      "original-path: /home/me/a\\x0ab\\\\c\nsize: 42\nmode: 0755\n"
      "modified: 1970-01-01T00:00:00Z\nquarantined: 1970-01-02T00:00:00Z\n"
      "sha256: " +
      std::string(64, 'b') + "\nsignature: Sig\\x1b\n");
  ASSERT_TRUE(std::holds_alternative<QuarantineRecord>(old)) << std::get<std::string>(old);
  const QuarantineRecord& r = std::get<QuarantineRecord>(old);
  EXPECT_EQ(r.version, 1);
  // The escape \x0a becomes a line break and the doubled backslash a single one.
  EXPECT_EQ(r.original_path, "/home/me/a\nb\\c");
  EXPECT_EQ(r.mode, 0755u);
  // Fields the first version did not have must read as absent, not as 0, since 0 as an owner would
  // mean root.
  EXPECT_FALSE(r.owner);
  EXPECT_FALSE(r.accessed);
  EXPECT_EQ(r.quarantined, 86400);
  EXPECT_EQ(r.signature, "Sig\x1b");
}

// A file may carry any time; each must read back as it was, or the entry could not be restored.
TEST(QuarantineRecord, EveryTimeReadsBackToTheNanosecond) {
  // The epoch, one nanosecond before it, the start of 1900, a year before year 0, and the first
  // second of the year 10000. They try negative seconds and years that do not fit in four digits.
  const std::vector<timespec> times = {
      {0, 0}, {-1, 999999999}, {-2208988800, 5}, {-62198755200, 1}, {253402300800, 7}};
  for (const timespec& t : times) {
    SCOPED_TRACE(t.tv_sec);
    QuarantineRecord r;
    r.original_path = "/x";
    r.owner = 1;
    r.group = 1;
    r.modified = t;
    r.accessed = t;
    // The quarantine time has whole seconds only, so its nanoseconds are not compared below.
    r.quarantined = t.tv_sec;
    r.sha256 = std::string(64, 'a');
    const auto parsed = parse_record(format_record(r));
    ASSERT_TRUE(std::holds_alternative<QuarantineRecord>(parsed)) << format_record(r);
    const QuarantineRecord& back = std::get<QuarantineRecord>(parsed);
    EXPECT_EQ(back.modified.tv_sec, t.tv_sec);
    EXPECT_EQ(back.modified.tv_nsec, t.tv_nsec);
    EXPECT_EQ(back.accessed->tv_sec, t.tv_sec);
    EXPECT_EQ(back.quarantined, t.tv_sec);
  }
}

TEST(QuarantineRecord, DamagedRecordsAreRefused) {
  QuarantineRecord r;
  r.original_path = "/x";
  r.owner = 1;
  r.group = 1;
  r.accessed = timespec{};
  r.sha256 = std::string(64, 'a');
  const std::string good = format_record(r);
  // Each damaged text is cut from a good record, so it has one fault alone. The newer version
  // replaces the first line only, and the case without SHA-256 joins the text before that field to
  // the text from the signature on. An error in any of them must give a message instead of a
  // half-filled record.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"cut inside the path", good.substr(0, good.size() - 2)},
      {"cut before the path", good.substr(0, good.find("path-bytes"))},
      {"a newer version", "vexatron-quarantine-record: 3" + good.substr(good.find('\n'))},
      {"no SHA-256", good.substr(0, good.find("sha256")) + good.substr(good.find("signature"))},
      {"a bad escape", "original-path: /a\\q\nsize: 1\nmode: 0644\n"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(std::holds_alternative<std::string>(parse_record(text)));
  }
}

// Records as a damaged disk or a hostile hand could leave them, each beside the one written: a
// length or a date that would wrap is refused, never taken for another one.
TEST(QuarantineRecord, HostileRecordsAreRefusedRatherThanWrapped) {
  QuarantineRecord r;
  r.original_path = "/x";
  r.owner = 1;
  r.group = 1;
  r.modified = {1600000000, 5};
  r.accessed = timespec{};
  r.sha256 = std::string(64, 'a');
  const std::string good = format_record(r);
  const auto with_path = [&](const std::string& tail) {
    return good.substr(0, good.find("path-bytes: ")) + tail;
  };
  const auto modified_at = [&](const std::string& time) {
    const auto at = good.find("modified: ") + std::string("modified: ").size();
    return good.substr(0, at) + time + good.substr(good.find('\n', at));
  };
  struct Case {
    const char* what;
    std::string text;
    bool read;
  };
  const Case cases[] = {
      {"the record as written", good, true},
      {"the path's length the largest a length can be",
       with_path("path-bytes: 18446744073709551615\n"), false},
      {"the path's length one more than what follows", with_path("path-bytes: 3\n/x\n"), false},
      {"an empty path", with_path("path-bytes: 0\n\n"), false},
      {"an empty path in a first-version record",
       "original-path: \nsize: 1\nmode: 0644\nmodified: 1970-01-01T00:00:00Z\n"
       "quarantined: 1970-01-01T00:00:00Z\nsha256: " +
           std::string(64, 'b') + "\nsignature: S\n",
       false},
      {"a year no date holds", modified_at("99999999999-01-01T00:00:00Z"), false},
      {"the lowest year a number can say", modified_at("-9223372036854775808-01-01T00:00:00Z"),
       false},
      {"a date past the last a time holds", modified_at("2147485547-99-01T00:00:00Z"), false},
      {"nanoseconds below zero", modified_at("2020-01-01T00:00:00.-00000001Z"), false},
      {"the second before 1970, a time of -1", modified_at("1969-12-31T23:59:59Z"), true},
      {"a path holding a NUL byte",
       with_path("path-bytes: 18\n/x/shown" + std::string(1, '\0') + "/../x.com\n"), false},
      {"a first-version path with an escaped NUL byte",
       "original-path: /x/shown\\x00/../x.com\nsize: 1\nmode: 0644\n"
       "modified: 1970-01-01T00:00:00Z\nquarantined: 1970-01-01T00:00:00Z\nsha256: " +
           std::string(64, 'b') + "\nsignature: S\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto parsed = parse_record(c.text);
    EXPECT_EQ(std::holds_alternative<QuarantineRecord>(parsed), c.read)
        << (c.read ? std::get<std::string>(parsed)
                   : format_record(std::get<QuarantineRecord>(parsed)));
  }
}

TEST(QuarantineRestore, RoundTripPutsBackTheFileWithItsModeAndTimes) {
  TempTree tree;
  const std::string original = tree.write("home/dir/tool.exe", "MZ payload", 0751);
  // utimensat takes the access time first and the modification time second. The two differ in both
  // seconds and nanoseconds, so swapped or rounded times are noticed.
  const timespec times[2] = {{1700000000, 123456789}, {1600000000, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, original.c_str(), times, 0), 0);
  auto q = std::get<Quarantine>(Quarantine::open(tree.path("q")));
  const std::string id = admit_file(q, original);
  EXPECT_FALSE(std::filesystem::exists(original));

  const auto listed = q.entries();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(list_line(listed[0]),
            id + "\t2025-12-22T10:40:00Z\t" + original + "\tVexatron.Test.Sig");

  // Without a new path the entry goes back to its original one. The last argument is the user on
  // whose behalf the file is restored.
  const Outcome restored = q.restore(id, std::nullopt, ::geteuid());
  ASSERT_TRUE(restored.done) << restored.text;
  // Taken before the content is read further down, because reading may move the access time on.
  const struct stat status = status_of(original);
  EXPECT_EQ(status.st_mode & 07777, 0751u);
  EXPECT_EQ(status.st_uid, ::geteuid());
  EXPECT_EQ(status.st_atim.tv_sec, 1700000000);
  EXPECT_EQ(status.st_atim.tv_nsec, 123456789);
  EXPECT_EQ(status.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(status.st_mtim.tv_nsec, 987654321);
  EXPECT_EQ(TempTree::read(original), "MZ payload");
  EXPECT_TRUE(q.entries().empty());
  EXPECT_EQ(entries(tree.path("q")), 0u);
}

TEST(QuarantineRestore, AnExistingFileIsNeverOverwrittenAndBothAreKept) {
  TempTree tree;
  const std::string original = tree.write("home/tool.exe", "virus");
  auto q = std::get<Quarantine>(Quarantine::open(tree.path("q")));
  const std::string id = admit_file(q, original);
  tree.write("home/tool.exe", "the user's new file");
  const Outcome refused = q.restore(id, std::nullopt, ::geteuid());
  EXPECT_FALSE(refused.done);
  EXPECT_NE(refused.text.find("exists"), std::string::npos) << refused.text;
  EXPECT_EQ(TempTree::read(original), "the user's new file");
  // The refusal must leave the entry in place, as the next restore still needs it.
  ASSERT_EQ(q.entries().size(), 1u);
  // Elsewhere it goes.
  std::filesystem::create_directories(tree.path("else"));
  // The ID is also accepted with ".data" at its end, the form in which admit reports it.
  const Outcome moved = q.restore(id + ".data", tree.path("else/tool.exe"), ::geteuid());
  ASSERT_TRUE(moved.done) << moved.text;
  EXPECT_EQ(TempTree::read(tree.path("else/tool.exe")), "virus");
  EXPECT_TRUE(q.entries().empty());
}

TEST(QuarantineRestore, NoLinkOnTheWayIsFollowed) {
  TempTree tree;
  auto q = std::get<Quarantine>(Quarantine::open(tree.path("q")));
  std::filesystem::create_directories(tree.path("outside"));
  const std::string original = tree.write("home/sub/tool.exe", "virus");
  const std::string id = admit_file(q, original);
  // The folder of the original path is now a link to another place.
  std::filesystem::rename(tree.path("home/sub"), tree.path("home/real-sub"));
  // The entry's original folder now leads outside the tree's home, so even a restore without a new
  // path meets a link.
  ASSERT_EQ(::symlink(tree.path("outside").c_str(), tree.path("home/sub").c_str()), 0);
  ASSERT_EQ(::symlink(tree.path("outside").c_str(), tree.path("to-outside").c_str()), 0);
  ASSERT_EQ(::symlink(tree.path("outside/made").c_str(), tree.path("dangling").c_str()), 0);
  // In the third case the link is followed by "..", so the path would end in home/x.exe again if
  // links were followed. In the last one the final name is a link to a file that does not exist,
  // which a plain creating open would make inside outside.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"a folder of the original path", std::nullopt},
      {"a folder of the new path", tree.path("to-outside/tool.exe")},
      {"a link in the middle", tree.path("to-outside/../home/x.exe")},
      {"the name itself, dangling", tree.path("dangling")},
  };
  for (const auto& [name, to] : cases) {
    SCOPED_TRACE(name);
    const Outcome refused = q.restore(id, to, ::geteuid());
    EXPECT_FALSE(refused.done);
    // Checked after every case together with the entry itself: nothing was written behind a link,
    // and the refused entry is still there to be restored.
    EXPECT_TRUE(names_in(tree.path("outside")).empty());
    EXPECT_FALSE(std::filesystem::exists(tree.path("home/x.exe")));
    EXPECT_EQ(q.entries().size(), 1u);
  }
}

TEST(QuarantineRestore, SetuidSetgidAndStickyBitsAreNeverGivenBack) {
  for (const unsigned mode : {04755u, 02755u, 01755u, 06711u, 07777u}) {
    SCOPED_TRACE(mode);
    TempTree tree;
    const std::string original = tree.write("home/tool", "virus", mode);
    auto q = std::get<Quarantine>(Quarantine::open(tree.path("q")));
    const std::string id = admit_file(q, original);
    ASSERT_TRUE(q.restore(id, std::nullopt, ::geteuid()).done);
    // Only the nine permission bits come back: 04755 gives 0755 and 07777 gives 0777.
    EXPECT_EQ(status_of(original).st_mode & 07777, mode & 0777);
  }
}

TEST(QuarantineRestore, AnEntryThatNoLongerMatchesItsRecordIsRefused) {
  // "VIRUS" has the same five bytes in length as the original, so a check of the size alone would
  // accept it; "vir" has three. Both must be refused with a message that names SHA-256.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"same size", "VIRUS"},
      {"cut short", "vir"},
  };
  for (const auto& [name, changed] : cases) {
    SCOPED_TRACE(name);
    TempTree tree;
    const std::string original = tree.write("home/tool.exe", "virus");
    auto q = std::get<Quarantine>(Quarantine::open(tree.path("q")));
    const std::string id = admit_file(q, original);
    // The stream is a temporary that is closed at the end of the statement, so the change is on
    // disk before restore reads it.
    std::ofstream(tree.path("q/" + id + ".data"), std::ios::binary | std::ios::trunc) << changed;
    const Outcome refused = q.restore(id, std::nullopt, ::geteuid());
    EXPECT_FALSE(refused.done);
    EXPECT_NE(refused.text.find("SHA-256"), std::string::npos) << refused.text;
    EXPECT_FALSE(std::filesystem::exists(original));
    EXPECT_EQ(q.entries().size(), 1u);
  }
}

TEST(QuarantineRestore, AFirstVersionEntryComesBackWithoutSpecialBitsAsTheRestoringUsers) {
  TempTree tree;
  // The real name has a line break in it, while the record below spells it as the escape \x0a.
  // Restoring must arrive at the real name.
  const std::string original = tree.path("home/old\nname.exe");
  std::filesystem::create_directories(tree.path("home"));
  { auto q = std::get<Quarantine>(Quarantine::open(tree.path("q"))); }
  const std::string id = "20200102-030405-99-0-old_name.exe";
  tree.write("q/" + id + ".data", "old virus", 0600);
  // Written by hand in the first version's form. The size is 9, the length of "old virus", and the
  // sum is computed from the same text, so the entry matches its record.
  tree.write("q/" + id + ".record",
             "original-path: " + tree.path("home/old\\x0aname.exe") +
                 "\nsize: 9\nmode: 4755\nmodified: 2020-01-02T03:04:05Z\n"
                 "quarantined: 2020-01-02T03:04:06Z\nsha256: " +
                 sha256_of("old virus") + "\nsignature: Old.Sig\n",
             0600);
  auto q = std::get<Quarantine>(Quarantine::open(tree.path("q")));
  ASSERT_EQ(q.entries().size(), 1u);
  // The listing shows the line break as an escape again, so that an entry stays on one line.
  EXPECT_EQ(list_line(q.entries()[0]),
            id + "\t2020-01-02T03:04:06Z\t" + tree.path("home/old\\x0aname.exe") + "\tOld.Sig");
  const Outcome restored = q.restore(id, std::nullopt, ::geteuid());
  ASSERT_TRUE(restored.done) << restored.text;
  const struct stat status = status_of(original);
  // The recorded mode 4755 loses its setuid bit, as in a record of the second version.
  EXPECT_EQ(status.st_mode & 07777, 0755u);
  EXPECT_EQ(status.st_uid, ::geteuid());
  EXPECT_EQ(status.st_mtim.tv_sec, 1577934245);
  EXPECT_EQ(TempTree::read(original), "old virus");
  EXPECT_TRUE(q.entries().empty());
}

TEST(QuarantineRestore, AnotherUsersFileNeedsRoot) {
  TempTree tree;
  const std::string original = tree.write("home/tool.exe", "virus");
  auto q = std::get<Quarantine>(Quarantine::open(tree.path("q")));
  const std::string id = admit_file(q, original);
  // Restored by a user who is neither the owner nor root.
  const uid_t other = ::geteuid() == 0 ? 4321 : ::geteuid() + 1;
  // Only the user passed in differs; the process keeps its own rights. The refusal must therefore
  // rest on comparing this user with the recorded owner.
  const Outcome refused = q.restore(id, std::nullopt, other);
  EXPECT_FALSE(refused.done);
  EXPECT_NE(refused.text.find("needs root"), std::string::npos) << refused.text;
  EXPECT_FALSE(std::filesystem::exists(original));
  EXPECT_EQ(q.entries().size(), 1u);
}

// The rules for a user who is not root, made by nobody in a child: their own entry comes back as
// theirs (its recorded group is not given back: only root could), another user's is refused.
TEST(QuarantineRestore, WithoutRootTheFileIsTheRestoringUsersAndAnotherUsersNeedsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to restore as nobody in a child";
  TempTree tree;
  // The temporary root may be closed to other users, and nobody has to pass through it.
  ASSERT_EQ(::chmod(tree.root().c_str(), 0755), 0);
  if (!nobody_can_enter(tree.root())) GTEST_SKIP() << "nobody cannot reach " << tree.root();
  const std::string mine = tree.write("home/mine.exe", "nobody's");
  const std::string theirs = tree.write("home/theirs.exe", "root's");
  // The group stays root's, so the record holds group 0, while the restored file is expected to
  // have nobody's group.
  ASSERT_EQ(::chown(mine.c_str(), nobody, 0), 0);
  std::string mine_id, theirs_id;
  {
    auto q = std::get<Quarantine>(Quarantine::open(tree.path("q")));
    mine_id = admit_file(q, mine);
    theirs_id = admit_file(q, theirs);
  }
  // The folders are handed over only after both files are admitted and the quarantine is closed,
  // so the records still name the owners from before: nobody for mine, root for theirs.
  for (const std::string& p : {tree.path("home"), tree.path("q")}) {
    ASSERT_EQ(::chown(p.c_str(), nobody, nobody), 0);
    for (const auto& e : std::filesystem::directory_iterator(p))
      ASSERT_EQ(::chown(e.path().c_str(), nobody, nobody), 0);
  }
  const int status = as_nobody([&] {
    auto opened = Quarantine::open(tree.path("q"));
    if (!std::holds_alternative<Quarantine>(opened)) return 101;
    Quarantine& q = std::get<Quarantine>(opened);
    const Outcome own = q.restore(mine_id, std::nullopt, ::geteuid());
    const Outcome other = q.restore(theirs_id, std::nullopt, ::geteuid());
    // The child's gtest results would be lost with it, so it reports through its exit status: 0
    // when both rules hold, 1 or 2 for one broken rule and 3 for both. 101 means that the
    // quarantine did not open.
    return (own.done ? 0 : 1) |
           (other.done || other.text.find("needs root") == std::string::npos ? 2 : 0);
  });
  EXPECT_EQ(status, 0) << "1: own entry not restored, 2: another's not refused";
  const struct stat restored = status_of(mine);
  EXPECT_EQ(restored.st_uid, nobody);
  EXPECT_EQ(restored.st_gid, nobody);
  EXPECT_EQ(TempTree::read(mine), "nobody's");
  EXPECT_FALSE(std::filesystem::exists(theirs));
}

// A user who may move another user's file (its folder is theirs) but not change its mode gets it
// back where it was: it would stay readable to others inside the quarantine.
TEST(Quarantine, AFileThatCannotBeMadePrivateGoesBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as nobody in a child";
  TempTree tree;
  ASSERT_EQ(::chmod(tree.root().c_str(), 0755), 0);
  if (!nobody_can_enter(tree.root())) GTEST_SKIP() << "nobody cannot reach " << tree.root();
  const std::string file = tree.write("shared/root.exe", "root's", 0644);
  // Owning the folder lets nobody move root's file out of it, while changing the file's mode
  // remains forbidden.
  ASSERT_EQ(::chown(tree.path("shared").c_str(), nobody, nobody), 0);
  std::filesystem::create_directories(tree.path("q"));
  ASSERT_EQ(::chown(tree.path("q").c_str(), nobody, nobody), 0);
  ASSERT_EQ(::chmod(tree.path("q").c_str(), 0700), 0);
  const int status = as_nobody([&] {
    auto opened = Quarantine::open(tree.path("q"));
    if (!std::holds_alternative<Quarantine>(opened)) return 101;
    const Outcome outcome =
        std::get<Quarantine>(opened).admit(found(tree.path("shared"), "root.exe"), "Sig", 0);
    // Being refused is not enough: the message must be about privacy, or some earlier failure
    // could pass for this one.
    return !outcome.done && outcome.text.find("private") != std::string::npos ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  // The file must be back under its name with its old content and mode, and the quarantine must be
  // empty, without even a record.
  EXPECT_EQ(TempTree::read(file), "root's");
  EXPECT_EQ(status_of(file).st_mode & 07777, 0644u);
  EXPECT_EQ(entries(tree.path("q")), 0u);
}

TEST(QuarantineRestore, RootGivesTheFileBackToItsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  TempTree tree;
  const std::string original = tree.write("home/tool.exe", "virus");
  // Two different numbers, so that a swapped owner and group would be noticed.
  ASSERT_EQ(::chown(original.c_str(), 4321, 4322), 0);
  auto q = std::get<Quarantine>(Quarantine::open(tree.path("q")));
  const std::string id = admit_file(q, original);
  ASSERT_TRUE(q.restore(id, std::nullopt, 0).done);
  const struct stat status = status_of(original);
  EXPECT_EQ(status.st_uid, 4321u);
  EXPECT_EQ(status.st_gid, 4322u);
}

// The ID the list prints is the one restore and delete take, whatever the file was called: a
// name that itself ends in .data or .record is part of the ID, and the ending the report shows
// may still be added.
TEST(Quarantine, RestoreAndDeleteTakeTheIdAsListed) {
  struct Case {
    const char* name;
    const char* added;  // after the listed ID
    bool restore;
  };
  const Case cases[] = {
      {"level.data", "", true},       {"level.data", "", false},  {"level.data", ".data", true},
      {"level.data", ".data", false}, {"notes.record", "", true}, {"notes.record", "", false},
      {"tool.exe", ".data", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " + '" + c.added + "', " +
                 (c.restore ? "restore" : "delete"));
    TempTree tree;
    const std::string original = tree.write(std::string("home/") + c.name, "virus");
    auto q = std::get<Quarantine>(Quarantine::open(tree.path("q")));
    admit_file(q, original);
    ASSERT_EQ(q.entries().size(), 1u);
    const std::string given = q.entries()[0].id + c.added;
    const Outcome outcome =
        c.restore ? q.restore(given, std::nullopt, ::geteuid()) : q.remove(given);
    EXPECT_TRUE(outcome.done) << outcome.text;
    EXPECT_EQ(names_in(tree.path("q")), std::set<std::string>{});
    EXPECT_EQ(std::filesystem::exists(original), c.restore);
  }
}

// Two entries whose IDs differ only by a .data at the end: the ID given as it is wins over the
// same with its ending taken off.
TEST(Quarantine, AnIdGivenWholeWinsOverOneWithItsEndingTakenOff) {
  TempTree tree;
  { auto q = std::get<Quarantine>(Quarantine::open(tree.path("q"))); }
  write_entry(tree, "20250101-000000-1-0-level", "short one", tree.path("home/level"));
  write_entry(tree, "20250101-000000-1-0-level.data", "long one", tree.path("home/level.data"));
  auto q = std::get<Quarantine>(Quarantine::open(tree.path("q")));
  ASSERT_TRUE(q.remove("20250101-000000-1-0-level.data").done);
  ASSERT_EQ(q.entries().size(), 1u);
  EXPECT_EQ(q.entries()[0].id, "20250101-000000-1-0-level");
  ASSERT_TRUE(q.remove("20250101-000000-1-0-level.data").done);
  EXPECT_EQ(names_in(tree.path("q")), std::set<std::string>{});
}

// No real file's path holds a NUL byte: a record whose path does is damaged, and its entry is
// never restored to the path cut at the NUL, nor to where the rest of it leads.
TEST(QuarantineRestore, ARecordWhosePathHoldsANulIsRefusedAsDamaged) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"in the file's name", "home/cut" + std::string(1, '\0') + ".com"},
      {"in a folder's name", "home/shown" + std::string(1, '\0') + "/../../x.com"},
  };
  for (const auto& [what, relative] : cases) {
    SCOPED_TRACE(what);
    TempTree tree;
    { auto q = std::get<Quarantine>(Quarantine::open(tree.path("q"))); }
    std::filesystem::create_directories(tree.path("home/shown"));
    const std::string id = "20250101-000000-1-0-x.com";
    write_entry(tree, id, "virus", tree.path(relative));
    auto q = std::get<Quarantine>(Quarantine::open(tree.path("q")));
    const Outcome refused = q.restore(id, std::nullopt, ::geteuid());
    EXPECT_FALSE(refused.done);
    EXPECT_NE(refused.text.find("NUL"), std::string::npos) << refused.text;
    EXPECT_EQ(names_in(tree.root()), (std::set<std::string>{"home", "q"}));
    EXPECT_EQ(names_in(tree.path("home")), std::set<std::string>{"shown"});
    EXPECT_EQ(names_in(tree.path("home/shown")), std::set<std::string>{});
    ASSERT_EQ(q.entries().size(), 1u);
    EXPECT_FALSE(q.entries()[0].record);
  }
}

// Two restores of one entry never both happen: the entry is held for the whole of one, and
// another run's restore or delete of it meanwhile is refused without writing anything.
TEST(QuarantineRestore, AnEntryIsHeldForTheWholeRestore) {
  TempTree tree;
  const std::string content(300000, 'v');  // copied in several pieces
  const std::string original = tree.write("home/tool.exe", content);
  std::filesystem::create_directories(tree.path("else"));
  auto q = std::get<Quarantine>(Quarantine::open(tree.path("q")));
  const std::string id = admit_file(q, original);
  Outcome second, deleted;
  const Outcome first = q.restore(id, tree.path("else/one.exe"), ::geteuid(), [&] {
    auto other = std::get<Quarantine>(Quarantine::open(tree.path("q")));
    second = other.restore(id, tree.path("else/two.exe"), ::geteuid());
    deleted = other.remove(id);
  });
  EXPECT_TRUE(first.done) << first.text;
  EXPECT_EQ(first.text, "restored " + tree.path("else/one.exe"));
  EXPECT_FALSE(second.done) << second.text;
  EXPECT_NE(second.text.find("another run"), std::string::npos) << second.text;
  EXPECT_FALSE(deleted.done) << deleted.text;
  EXPECT_NE(deleted.text.find("another run"), std::string::npos) << deleted.text;
  EXPECT_EQ(names_in(tree.path("else")), std::set<std::string>{"one.exe"});
  EXPECT_TRUE(TempTree::read(tree.path("else/one.exe")) == content);
  EXPECT_EQ(names_in(tree.path("q")), std::set<std::string>{});
}

// A restore cut short in the middle of its copy (here the child that makes it ends there, as a
// kill would end it) leaves no file at the target and the entry whole. The next restore of that
// entry removes what the cut one left under a name of its own, but only while it is still that
// file: one put in its place since then is someone else's and stays.
TEST(QuarantineRestore, ARestoreCutShortLeavesNothingAtTheTargetAndTheNextOneTidiesIt) {
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "what it left replaced by another file" : "what it left as it was");
    TempTree tree;
    const std::string content(300000, 'b');
    const std::string original = tree.write("home/big.exe", content);
    std::string id;
    {
      auto q = std::get<Quarantine>(Quarantine::open(tree.path("q")));
      id = admit_file(q, original);
    }
    const int cut = in_child([&] {
      auto q = std::get<Quarantine>(Quarantine::open(tree.path("q")));
      // Never returns when the copy begins: the hook ends the child in the middle of it.
      static_cast<void>(q.restore(id, std::nullopt, ::geteuid(), [] { ::_exit(0); }));
      return 1;
    });
    ASSERT_EQ(cut, 0) << "the copy never began";
    EXPECT_FALSE(std::filesystem::exists(original));
    auto q = std::get<Quarantine>(Quarantine::open(tree.path("q")));
    ASSERT_EQ(q.entries().size(), 1u);
    const std::set<std::string> left = names_in(tree.path("home"));
    ASSERT_EQ(left.size(), 1u);
    const std::string leftover = tree.path("home/" + *left.begin());
    if (replaced) {
      ASSERT_EQ(::unlink(leftover.c_str()), 0);
      tree.write("home/" + *left.begin(), "someone else's");
    }
    const Outcome restored = q.restore(id, std::nullopt, ::geteuid());
    ASSERT_TRUE(restored.done) << restored.text;
    EXPECT_TRUE(TempTree::read(original) == content);
    if (replaced) {
      EXPECT_EQ(names_in(tree.path("home")), (std::set<std::string>{"big.exe", *left.begin()}));
      EXPECT_EQ(TempTree::read(leftover), "someone else's");
    } else {
      EXPECT_EQ(names_in(tree.path("home")), std::set<std::string>{"big.exe"});
    }
    EXPECT_EQ(names_in(tree.path("q")), std::set<std::string>{});
  }
}

// A file that takes the target's name while the entry is copied is kept: the restored file is
// moved into place only where nothing is, and the copy goes.
TEST(QuarantineRestore, AFileThatTakesTheTargetDuringTheCopyIsKept) {
  TempTree tree;
  const std::string original = tree.write("home/tool.exe", std::string(300000, 'v'));
  auto q = std::get<Quarantine>(Quarantine::open(tree.path("q")));
  const std::string id = admit_file(q, original);
  const Outcome refused = q.restore(id, std::nullopt, ::geteuid(),
                                    [&] { tree.write("home/tool.exe", "the user's new file"); });
  EXPECT_FALSE(refused.done);
  EXPECT_NE(refused.text.find("exists: nothing is overwritten"), std::string::npos) << refused.text;
  EXPECT_TRUE(TempTree::read(original) == "the user's new file");
  EXPECT_EQ(names_in(tree.path("home")), std::set<std::string>{"tool.exe"});
  EXPECT_EQ(q.entries().size(), 1u);
}

// Where the file system cannot move a file without replacing one, the restored file is linked
// into place instead; where it cannot link either, nothing is restored and nothing is left.
TEST(QuarantineRestore, WithoutAMoveThatNeverReplacesTheFileIsLinkedIntoPlace) {
  struct Case {
    const char* what;
    bool no_links;
    bool restored;
  };
  const Case cases[] = {
      {"hard links there", false, true},
      {"no hard links either", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree tree;
    const std::string original = tree.write("home/tool.exe", "virus", 0640);
    std::string id;
    {
      auto q = std::get<Quarantine>(Quarantine::open(tree.path("q")));
      id = admit_file(q, original);
    }
    const int status = in_child([&] {
      if (!file_system_without_noreplace(c.no_links)) return 100;
      auto q = std::get<Quarantine>(Quarantine::open(tree.path("q")));
      return q.restore(id, std::nullopt, ::geteuid()).done ? 0 : 1;
    });
    if (status == 100) GTEST_SKIP() << "no system call filter on this machine";
    EXPECT_EQ(status, c.restored ? 0 : 1);
    auto q = std::get<Quarantine>(Quarantine::open(tree.path("q")));
    if (c.restored) {
      EXPECT_EQ(names_in(tree.path("home")), std::set<std::string>{"tool.exe"});
      EXPECT_EQ(TempTree::read(original), "virus");
      const struct stat status_now = status_of(original);
      EXPECT_EQ(status_now.st_nlink, 1u);
      EXPECT_EQ(status_now.st_mode & 07777, 0640u);
      EXPECT_TRUE(q.entries().empty());
    } else {
      EXPECT_EQ(names_in(tree.path("home")), std::set<std::string>{});
      EXPECT_EQ(q.entries().size(), 1u);
    }
  }
}

TEST(Quarantine, DeleteRemovesOneWholeEntryOnly) {
  TempTree tree;
  auto q = std::get<Quarantine>(Quarantine::open(tree.path("q")));
  const std::string first = admit_file(q, tree.write("home/a.exe", "a"));
  const std::string second = admit_file(q, tree.write("home/b.exe", "b"));
  // The second of these leads by way of ".." to an entry that does exist, so it shows that an ID
  // is taken as a name and not as a path. The empty ID and ".." must not reach the folder itself.
  for (const std::string& wrong : {std::string("no-such-entry"), std::string("../q/") + first,
                                   std::string(".."), std::string()}) {
    SCOPED_TRACE(wrong);
    EXPECT_FALSE(q.remove(wrong).done);
  }
  EXPECT_EQ(q.entries().size(), 2u);
  EXPECT_TRUE(q.remove(first).done);
  EXPECT_TRUE(q.remove(second + ".data").done);  // the name the scan's report shows
  EXPECT_EQ(entries(tree.path("q")), 0u);
}

TEST(Quarantine, WhatAKilledRunLeftIsTidiedAtTheNextOpening) {
  TempTree tree;
  QuarantineRecord r;
  r.original_path = "/x";
  r.owner = 1;
  r.group = 1;
  r.accessed = timespec{};
  r.sha256 = std::string(64, 'a');
  const std::string record = format_record(r);
  {
    auto first = std::get<Quarantine>(Quarantine::open(tree.path("q")));
    // These files stand for the moments at which a run may be killed: during a copy, after the
    // data has its name but before the record has, and before the data was moved at all. no-data
    // and no-record each have half of an entry, and whole is complete.
    tree.write("q/copy-cut.partial", "half a fi", 0600);
    tree.write("q/copy-cut.record-new", record, 0600);
    tree.write("q/moved.data", "whole", 0600);
    tree.write("q/moved.record-new", record, 0600);
    tree.write("q/not-moved.record-new", record, 0600);
    tree.write("q/no-data.record", record, 0600);
    tree.write("q/no-record.data", "maybe the only copy", 0600);
    tree.write("q/whole.data", "whole", 0600);
    tree.write("q/whole.record", record, 0600);
    // While a run has the quarantine open, what it may be writing is left alone.
    auto second = std::get<Quarantine>(Quarantine::open(tree.path("q")));
    EXPECT_TRUE(std::filesystem::exists(tree.path("q/copy-cut.partial")));
  }
  auto q = std::get<Quarantine>(Quarantine::open(tree.path("q")));
  // A partial copy and records without data are removed. moved.data is complete, so its staged
  // record gets its final name. Data without any record stays, since it could be the last copy of
  // somebody's file.
  EXPECT_EQ(names_in(tree.path("q")),
            (std::set<std::string>{"moved.data", "moved.record", "no-record.data", "whole.data",
                                   "whole.record"}));
  EXPECT_EQ(TempTree::read(tree.path("q/moved.record")), record);
  // no-record.data is kept on disk but not listed, which leaves moved and whole.
  EXPECT_EQ(q.entries().size(), 2u);
}

}  // namespace
}  // namespace vexatron
