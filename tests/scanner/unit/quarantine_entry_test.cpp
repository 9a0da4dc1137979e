// Which found files are a quarantine's entries: the pair of files and a folder closed to others,
// whatever the folder is called.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/descriptors.hpp"
#include "scanner/quarantine_entry.hpp"
#include "temp_tree.hpp"

namespace vexatron {
namespace {

using testing::TempTree;

// Each case gets a fresh folder with just its own files, so no half left by an earlier case can
// complete a pair.
TEST(QuarantineEntry, AnEntryIsOneHalfOfAPairInAFolderClosedToOthers) {
  struct Case {
    const char* name;
    std::vector<const char*> files;  // in the folder
    mode_t folder_mode;
    const char* asked;
    bool entry;
  };
  // The halves pair by what precedes the ending: 1-a.com.data needs 1-a.com.record, so
  // 2-b.com.record beside it does not count.
  const std::vector<Case> cases = {
      {"the data", {"1-a.com.data", "1-a.com.record"}, 0700, "1-a.com.data", true},
      {"the record", {"1-a.com.data", "1-a.com.record"}, 0700, "1-a.com.record", true},
      {"data without its record", {"1-a.com.data"}, 0700, "1-a.com.data", false},
      {"a record of another entry",
       {"1-a.com.data", "2-b.com.record"},
       0700,
       "1-a.com.data",
       false},
      {"a folder open to others", {"1-a.com.data", "1-a.com.record"}, 0755, "1-a.com.data", false},
      {"no entry's name", {"a.com", "a.com.record"}, 0700, "a.com", false},
      {"a bare ending", {".data", ".record"}, 0700, ".data", false},
      {"a work in progress",
       {"1-a.com.partial", "1-a.com.record-new"},
       0700,
       "1-a.com.partial",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    for (const char* f : c.files) tree.write(std::string("anything/") + f, "x", 0600);
    // chmod sets the mode exactly, whatever the umask, so the 0755 case is really open to others.
    ASSERT_EQ(::chmod(tree.path("anything").c_str(), c.folder_mode), 0);
    const vexa::UniqueFd folder(::open(tree.path("anything").c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(folder);
    const auto owner = quarantine_entry_owner(folder.get(), c.asked);
    EXPECT_EQ(owner.has_value(), c.entry);
    // EXPECT_EQ does not end the test, so an empty owner can get this far and must not be
    // dereferenced.
    if (owner) {
      // This process made both the folder and the files, so the effective user is expected
      // whichever of them the owner is read from.
      EXPECT_EQ(*owner, ::geteuid());
    }
  }
}

// The other half must be a file: a folder or a link by its name makes no entry.
TEST(QuarantineEntry, TheOtherHalfIsARegularFile) {
  TempTree tree;
  tree.write("q/1-a.com.data", "x", 0600);
  tree.write("q/2-b.com.data", "x", 0600);
  tree.write("elsewhere", "x");
  ASSERT_EQ(::mkdir(tree.path("q/1-a.com.record").c_str(), 0700), 0);
  // The link leads to an existing regular file, so a check that followed it would wrongly find a
  // pair.
  ASSERT_EQ(::symlink(tree.path("elsewhere").c_str(), tree.path("q/2-b.com.record").c_str()), 0);
  // With the folder closed to others, its mode cannot be the reason for the refusals below.
  ASSERT_EQ(::chmod(tree.path("q").c_str(), 0700), 0);
  const vexa::UniqueFd folder(::open(tree.path("q").c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(folder);
  EXPECT_EQ(quarantine_entry_owner(folder.get(), "1-a.com.data"), std::nullopt);
  EXPECT_EQ(quarantine_entry_owner(folder.get(), "2-b.com.data"), std::nullopt);
}

}  // namespace
}  // namespace vexatron
