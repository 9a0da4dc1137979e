// The descriptor owners: each closes exactly what it holds, and a listing of a copy starts at the
// folder's first entry wherever the folder's own descriptor stands.
#include "base/descriptors.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace vexa {
namespace {

bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

class FolderFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/descriptors-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    for (const char* name : {"a", "b", "c"}) std::ofstream(folder_ / name) << name;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::set<std::string> names_of(FolderListing& listing) {
    std::set<std::string> names;
    while (const char* name = listing.next()) names.insert(name);
    EXPECT_EQ(errno, 0) << "the listing ended on a failure";
    return names;
  }

  std::filesystem::path folder_;
};

TEST_F(FolderFixture, EveryListingOfACopyStartsAtTheFirstEntry) {
  const UniqueFd folder(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  const std::set<std::string> all = {".", "..", "a", "b", "c"};
  // The copies share the folder's place in it: the first leaves it at the end.
  for (int round = 0; round < 2; ++round) {
    FolderListing listing = FolderListing::of_copy(folder.get());
    ASSERT_TRUE(listing);
    EXPECT_NE(listing.fd(), folder.get());
    EXPECT_EQ(names_of(listing), all) << "round " << round;
  }
  EXPECT_TRUE(is_open(folder.get())) << "the caller's descriptor is its own";
}

TEST_F(FolderFixture, AListingTakesItsDescriptorOverAndClosesItOnceWhateverHappens) {
  const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    FolderListing listing{UniqueFd(fd)};
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing.fd(), fd);
    FolderListing moved = std::move(listing);
    EXPECT_FALSE(listing);  // NOLINT(bugprone-use-after-move): a moved-from listing is empty
    EXPECT_EQ(names_of(moved).size(), 5u);
    EXPECT_TRUE(is_open(fd));
  }
  EXPECT_FALSE(is_open(fd));

  // A file is no folder: the listing is empty, says why, and the descriptor is not left open.
  const int file = ::open((folder_ / "a").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  FolderListing refused{UniqueFd(file)};
  EXPECT_FALSE(refused);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(refused.next(), nullptr);
  EXPECT_FALSE(is_open(file));
}

TEST(UniqueFdTest, ClosesWhatItHeldWhenGivenAnotherAndKeepsErrnoWhenItCloses) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  UniqueFd read_end(pipe_ends[0]);
  UniqueFd write_end(pipe_ends[1]);
  read_end = std::move(write_end);
  EXPECT_FALSE(is_open(pipe_ends[0]));
  EXPECT_EQ(read_end.get(), pipe_ends[1]);
  EXPECT_FALSE(write_end);  // NOLINT(bugprone-use-after-move)

  errno = ENOSPC;  // a failure being reported while the descriptor is given up
  read_end.reset();
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_FALSE(read_end);
  EXPECT_FALSE(is_open(pipe_ends[1]));

  UniqueFd kept(::dup(STDERR_FILENO));
  const int handed = kept.release();
  EXPECT_FALSE(kept);
  EXPECT_TRUE(is_open(handed)) << "a released descriptor is the caller's to close";
  ::close(handed);
}

}  // namespace
}  // namespace vexa
