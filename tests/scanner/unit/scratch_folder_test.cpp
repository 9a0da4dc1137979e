// The scratch folder against another scanner that starts at the same moment and clears stale
// folders: whatever it does in the instant between this one's mkdtemp and its lock, this scanner
// ends with a folder of its own, locked, that no later clearing removes.
#include "scanner/scratch_folder.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "temp_tree.hpp"

namespace vexatron {
namespace {

using testing::TempTree;

TEST(ScratchFolder, AFolderClearedAsStaleBeforeItIsLockedIsMadeAgain) {
  TempTree tree;
  int clearings = 0;
  int removed_before_lock = 0;
  ScratchFolder folder(tree.root().c_str(), [&] {
    // The other scanner's start: it finds the folder just made, unlocked, and takes it.
    if (clearings++ == 0)
      removed_before_lock = ScratchFolder::remove_stale(tree.root(), ::getuid());
  });
  EXPECT_EQ(removed_before_lock, 1);
  ASSERT_FALSE(folder.path().empty()) << folder.error();
  EXPECT_TRUE(std::filesystem::is_directory(folder.path()));
  EXPECT_EQ(ScratchFolder::remove_stale(tree.root(), ::getuid()), 0) << "a live folder was taken";
  EXPECT_TRUE(std::filesystem::is_directory(folder.path()));
  folder.remove();
  EXPECT_TRUE(std::filesystem::is_empty(tree.root()));
}

}  // namespace
}  // namespace vexatron
