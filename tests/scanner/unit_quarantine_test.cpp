// The quarantine folder's checks, entries that never replace one another, moves across file
// systems, and the identity check before a file is moved or deleted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "scanner/quarantine.hpp"
#include "temp_tree.hpp"

namespace vexatron {
namespace {

using testing::TempTree;

// Builds by hand what a walk would pass on: an open folder, the name inside it, an open file and
// its status. The file must exist before the call, because the results of the opens are not
// checked here.
FoundFile found(const std::string& folder, const std::string& name) {
  FoundFile f;
  f.folder = std::make_shared<const UniqueFd>(::open(folder.c_str(), O_RDONLY | O_DIRECTORY));
  f.name = name;
  f.path = folder + "/" + name;
  // The name is looked up inside the folder already opened, and O_NOFOLLOW makes the open fail if
  // it is a symbolic link. The status is then read from this descriptor, so it describes the
  // opened file whatever happens to the name later.
  f.fd = UniqueFd(::openat(f.folder->get(), name.c_str(), O_RDONLY | O_NOFOLLOW));
  ::fstat(f.fd.get(), &f.status);
  return f;
}

// Counts direct children only. The iterator leaves out "." and "..", so an empty folder gives 0.
std::size_t entries(const std::string& folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

TEST(Quarantine, FolderIsCreatedPrivate) {
  TempTree tree;
  // None of the folders in this path exist yet, so opening has to create the parents as well.
  auto opened = Quarantine::open(tree.path("data/vexatron/quarantine"));
  ASSERT_TRUE(std::holds_alternative<Quarantine>(opened));
  struct stat status {};
  ASSERT_EQ(::stat(tree.path("data/vexatron/quarantine").c_str(), &status), 0);
  // The mask drops the file type bits and leaves the permissions: full access for the owner, none
  // for group or others.
  EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST(Quarantine, UnsafeFoldersAreRefused) {
  TempTree tree;
  std::filesystem::create_directories(tree.path("open"));
  ::chmod(tree.path("open").c_str(), 0777);
  // The link's target is itself a private folder with mode 0700, so the second case can fail only
  // because of the link.
  std::filesystem::create_directories(tree.path("real"));
  ::chmod(tree.path("real").c_str(), 0700);
  ASSERT_EQ(::symlink("real", tree.path("link").c_str()), 0);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"open", "open to other users"},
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
  // If opening failed, the variant would hold the error text and std::get would throw, ending the
  // test here.
  auto q = std::get<Quarantine>(Quarantine::open(tree.path("q")));
  for (const char* content : {"first", "second"}) {
    // The first admit took the file out of the folder, so the second round writes a new file under
    // the same name.
    tree.write("dir/same.exe", content);
    FoundFile f = found(tree.path("dir"), "same.exe");
    const Outcome outcome = q.admit(f, "Sig", 1766400000);
    ASSERT_TRUE(outcome.done) << outcome.text;
  }
  EXPECT_EQ(entries(tree.path("q")), 4u);  // two files, two records
  std::set<std::string> contents;
  for (const auto& e : std::filesystem::directory_iterator(tree.path("q")))
    if (e.path().extension() == ".data") contents.insert(TempTree::read(e.path()));
  // Entry names and listing order are left open, so the contents are compared as a set. Had the
  // second entry replaced the first, the set would hold "second" alone.
  EXPECT_EQ(contents, (std::set<std::string>{"first", "second"}));
}

TEST(Quarantine, AFileReplacedSinceTheScanIsLeftAlone) {
  TempTree tree;
  auto q = std::get<Quarantine>(Quarantine::open(tree.path("q")));
  tree.write("dir/v.exe", "virus");
  // The descriptor in f stays open through the unlink below. That keeps the old inode in use, so
  // the new file cannot be given the same inode number and pass for the scanned one.
  FoundFile f = found(tree.path("dir"), "v.exe");
  // Another file takes the name after the scan: neither it nor anything else is touched.
  ::unlink(tree.path("dir/v.exe").c_str());
  tree.write("dir/v.exe", "the user's new file");
  EXPECT_FALSE(q.admit(f, "Sig", 0).done);
  EXPECT_FALSE(erase_found(f).done);
  EXPECT_EQ(TempTree::read(tree.path("dir/v.exe")), "the user's new file");
  // A refused admit leaves neither data nor a record behind.
  EXPECT_EQ(entries(tree.path("q")), 0u);
}

TEST(Quarantine, EraseRemovesTheScannedEntry) {
  TempTree tree;
  tree.write("dir/v.exe", "virus");
  tree.write("dir/other", "stays");
  FoundFile f = found(tree.path("dir"), "v.exe");
  // Erasing works from the found file alone and needs no quarantine folder.
  EXPECT_TRUE(erase_found(f).done);
  EXPECT_FALSE(std::filesystem::exists(tree.path("dir/v.exe")));
  EXPECT_TRUE(std::filesystem::exists(tree.path("dir/other")));
}

TEST(Quarantine, MoveAcrossFileSystemsCopiesThenRemoves) {
  TempTree tree;
  struct stat here {
  }, shm{};
  // A rename cannot cross file systems, so the copying path runs only if the two device numbers
  // differ.
  if (::stat(tree.root().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 ||
      here.st_dev == shm.st_dev || ::access("/dev/shm", W_OK) != 0)
    GTEST_SKIP() << "needs /dev/shm on another file system than the temporary folder";
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char pattern[] = "/dev/shm/vexatron-q-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string folder = std::string(pattern) + "/q";
  {
    auto q = std::get<Quarantine>(Quarantine::open(folder));
    tree.write("dir/v.exe", std::string(200000, 'v'));
    FoundFile f = found(tree.path("dir"), "v.exe");
    const Outcome outcome = q.admit(f, "Sig", 0);
    ASSERT_TRUE(outcome.done) << outcome.text;
    EXPECT_FALSE(std::filesystem::exists(tree.path("dir/v.exe")));
    // On success the outcome's text is the entry's name within the quarantine folder; on failure
    // the same field serves as the message printed above.
    EXPECT_EQ(TempTree::read(folder + "/" + outcome.text), std::string(200000, 'v'));
    struct stat status {};
    ASSERT_EQ(::stat((folder + "/" + outcome.text).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
  }
  std::filesystem::remove_all(pattern);
}

TEST(QuarantineRecord, RecordLinesAreEscapedAndComplete) {
  QuarantineRecord r;
  // The doubled backslash makes this path hold the four characters \x0a, already escaped, and they
  // must come through unchanged. The signature below holds a real escape byte, which the record
  // has to write as \x1b.
  r.original_path = "/home/me/a\\x0ab";
  r.size = 42;
  // The leading 0100000 marks a regular file; the record keeps only the permission bits and prints
  // 0755.
  r.mode = 0100755;
  r.modified = 0;
  // 86400 seconds are exactly one day after the epoch, hence 1970-01-02 in the record.
  r.quarantined = 86400;
  r.sha256 = "ab";
  r.signature = "Sig\x1b";
  EXPECT_EQ(format_record(r),
            "original-path: /home/me/a\\x0ab\nsize: 42\nmode: 0755\n"
            "modified: 1970-01-01T00:00:00Z\nquarantined: 1970-01-02T00:00:00Z\n"
            "sha256: ab\nsignature: Sig\\x1b\n");
}

TEST(QuarantineFolder, FollowsXdgDataHome) {
  EXPECT_EQ(default_quarantine_folder("/x/data", "/home/me"), "/x/data/vexatron/quarantine");
  EXPECT_EQ(default_quarantine_folder(nullptr, "/home/me"),
            "/home/me/.local/share/vexatron/quarantine");
  // The XDG rules accept absolute paths only, so a relative value counts as unset and the folder
  // under the home directory is used.
  EXPECT_EQ(default_quarantine_folder("relative", "/home/me"),
            "/home/me/.local/share/vexatron/quarantine");
}

}  // namespace
}  // namespace vexatron
