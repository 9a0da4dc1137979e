// The folder of --move: findings go in under their own names and never over a file, within a
// file system by one rename and across file systems copied first; the folder is reached without
// a link; a file that changed since its scan stays where it is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>

#include "found_file.hpp"
#include "scanner/quarantine.hpp"
#include "temp_tree.hpp"

namespace vexatron {
namespace {

using testing::found;
using testing::names_in;
using testing::TempTree;

// A folder on /dev/shm when that is another file system than the temporary folder's; empty
// otherwise.
std::string other_file_system_folder(const TempTree& tree) {
  struct stat here {
  }, shm{};
  if (::stat(tree.root().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 ||
      here.st_dev == shm.st_dev || ::access("/dev/shm", W_OK) != 0)
    return {};
  char pattern[] = "/dev/shm/vexatron-move-XXXXXX";
  return ::mkdtemp(pattern) != nullptr ? pattern : "";
}

TEST(MoveFolder, FindingsGoInUnderTheirNamesNeverOverAFile) {
  TempTree tree;
  for (const bool across : {false, true}) {
    SCOPED_TRACE(across ? "across file systems" : "within the file system");
    const std::string into = across ? other_file_system_folder(tree) : tree.path("into");
    if (into.empty()) {
      std::cout << "skipped across file systems: /dev/shm is not another file system here\n";
      continue;
    }
    std::filesystem::create_directories(into);
    { std::ofstream(into + "/v.exe") << "was there first"; }
    auto opened = MoveFolder::open(into + "/");  // a slash after it names the same folder
    ASSERT_TRUE(std::holds_alternative<MoveFolder>(opened)) << std::get<std::string>(opened);
    MoveFolder& folder = std::get<MoveFolder>(opened);
    std::vector<std::string> moved_to;
    for (const std::string& content : {std::string("first finding"), std::string(300000, 'v')}) {
      tree.write("src/v.exe", content, 0755);
      FoundFile f = found(tree.path("src"), "v.exe");
      const Outcome outcome = folder.take(f, "Sig", 0);
      ASSERT_TRUE(outcome.done) << outcome.text;
      moved_to.push_back(outcome.text);
      EXPECT_FALSE(std::filesystem::exists(tree.path("src/v.exe")));
      EXPECT_EQ(TempTree::read(outcome.text), content);
      struct stat status {};
      ASSERT_EQ(::stat(outcome.text.c_str(), &status), 0);
      EXPECT_EQ(status.st_mode & 07777, 0600u);  // runs for no one, read by its owner alone
    }
    EXPECT_EQ(moved_to, (std::vector<std::string>{into + "/v.exe.1", into + "/v.exe.2"}));
    EXPECT_EQ(TempTree::read(into + "/v.exe"), "was there first");
    EXPECT_EQ(names_in(into), (std::set<std::string>{"v.exe", "v.exe.1", "v.exe.2"}));
    if (across) std::filesystem::remove_all(into);
  }
}

TEST(MoveFolder, OnlyAFolderReachedWithoutALinkIsTaken) {
  TempTree tree;
  std::filesystem::create_directories(tree.path("real/inner"));
  ::symlink(tree.path("real").c_str(), tree.path("link").c_str());
  tree.write("plain", "a file");
  const std::pair<std::string, std::string> refused[] = {
      {tree.path("missing"), "No such file or directory"},
      {tree.path("link"), "is a link"},
      {tree.path("link/inner"), "is a link"},
      {tree.path("plain"), "Not a directory"},
      {"", "an empty path"},
  };
  for (const auto& [path, says] : refused) {
    SCOPED_TRACE(path);
    auto opened = MoveFolder::open(path);
    ASSERT_TRUE(std::holds_alternative<std::string>(opened));
    EXPECT_NE(std::get<std::string>(opened).find("cannot move findings into"), std::string::npos);
    EXPECT_NE(std::get<std::string>(opened).find(says), std::string::npos)
        << std::get<std::string>(opened);
  }
  for (const std::string& path : {tree.path("real/inner"), tree.path("real/../real/./inner")}) {
    auto opened = MoveFolder::open(path);
    EXPECT_TRUE(std::holds_alternative<MoveFolder>(opened)) << path;
  }
}

// Another file took the scanned one's name since the scan: nothing moves, both stay.
TEST(MoveFolder, AFileReplacedSinceTheScanStays) {
  TempTree tree;
  std::filesystem::create_directories(tree.path("into"));
  tree.write("src/v.exe", "scanned");
  FoundFile f = found(tree.path("src"), "v.exe");
  tree.write("src/other", "came later");
  ASSERT_EQ(::rename(tree.path("src/other").c_str(), tree.path("src/v.exe").c_str()), 0);
  MoveFolder folder = std::get<MoveFolder>(MoveFolder::open(tree.path("into")));
  const Outcome outcome = folder.take(f, "Sig", 0);
  EXPECT_FALSE(outcome.done);
  EXPECT_EQ(outcome.text, "the file changed while it was checked");
  EXPECT_EQ(TempTree::read(tree.path("src/v.exe")), "came later");
  EXPECT_TRUE(names_in(tree.path("into")).empty());
}

}  // namespace
}  // namespace vexatron
