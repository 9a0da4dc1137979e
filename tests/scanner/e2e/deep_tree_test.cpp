// The real vexatron over a tree 10,000 folders deep, run under limits of open descriptors that
// it cannot raise, from 16 up: the file at the bottom is found, and nothing is reported
// unreadable, whatever the limit.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "deep_tree.hpp"
#include "temp_tree.hpp"

namespace vexatron {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempTree;

TEST(DeepTree, IsWalkedToTheBottomWhateverTheDescriptorLimit) {
  constexpr int depth = 10'000;
  TempTree tree;
  ASSERT_TRUE(testing::make_deep_tree(tree.path(""), depth, "bottom.com", testing::eicar()));
  const std::string out_path = tree.path("../") + "deep-out-" + std::to_string(::getpid());
  for (const rlim_t limit : {16, 24, 32, 44, 64}) {
    SCOPED_TRACE("ulimit -n " + std::to_string(limit));
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ::dup2(out, 1);
      ::dup2(out, 2);
      // Nothing else of the test's stays open to take a low number.
      ::close_range(3, ~0u, 0);
      const rlimit low{limit, limit};  // soft and hard: the scanner cannot raise it
      if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(126);
      // No record in the history either: the test's home is the real one.
      const std::string target = tree.root() + ":/g/l";
      ::execl(VEXATRON_BINARY, VEXATRON_BINARY, "--database", VEXATRON_TEST_SIGNATURES, "--no-wait",
              "--no-cache", "--no-history", "-j", "2", target.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const std::string out = TempTree::read(out_path);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << out.substr(0, 2000);
    EXPECT_THAT(out, HasSubstr("/d/d/bottom.com: infected with Vexatron.Test.Eicar"));
    EXPECT_THAT(out, HasSubstr("Files checked: 1,"));
    EXPECT_THAT(out, HasSubstr("Unreadable: 0, not checked: 0"));
    EXPECT_THAT(out, Not(HasSubstr("cannot be read")));
  }
  ::unlink(out_path.c_str());
  testing::remove_deep_tree(tree.path(""));
}

}  // namespace
}  // namespace vexatron
