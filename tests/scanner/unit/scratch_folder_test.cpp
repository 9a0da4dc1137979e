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
  auto made = ScratchFolder::make(tree.root().c_str(), [&] {
    // The other scanner's start: it finds the folder just made, unlocked, and takes it.
    if (clearings++ == 0)
      removed_before_lock = ScratchFolder::remove_stale(tree.root(), ::getuid());
  });
  EXPECT_EQ(removed_before_lock, 1);
  const auto* made_folder = std::get_if<std::unique_ptr<ScratchFolder>>(&made);
  ASSERT_NE(made_folder, nullptr) << std::get<std::string>(made);
  ScratchFolder& folder = **made_folder;
  ASSERT_FALSE(folder.path().empty());
  EXPECT_TRUE(std::filesystem::is_directory(folder.path()));
  EXPECT_EQ(ScratchFolder::remove_stale(tree.root(), ::getuid()), 0) << "a live folder was taken";
  EXPECT_TRUE(std::filesystem::is_directory(folder.path()));
  folder.remove();
  EXPECT_TRUE(std::filesystem::is_empty(tree.root()));
}

TEST(ScratchFolder, AParentThatIsNotThereIsNamedInTheError) {
  TempTree tree;
  const std::string missing = tree.root() + "/missing";
  const auto made = ScratchFolder::make(missing.c_str());
  const auto* error = std::get_if<std::string>(&made);
  ASSERT_NE(error, nullptr);
  // The name as mkdtemp left it, its last characters filled in.
  EXPECT_TRUE(error->starts_with(missing + "/vexatron-scratch-")) << *error;
  EXPECT_TRUE(error->ends_with(": No such file or directory")) << *error;
  EXPECT_TRUE(std::filesystem::is_empty(tree.root()));
}

}  // namespace
}  // namespace vexatron
