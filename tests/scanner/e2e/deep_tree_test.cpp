// The real vexatron over a tree 5000 folders deep, run with a limit of 64 open descriptors that
// it cannot raise: the file at the bottom is found, and nothing is reported unreadable.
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

TEST(DeepTree, IsWalkedToTheBottomUnderALowDescriptorLimit) {
  TempTree tree;
  ASSERT_TRUE(testing::make_deep_tree(tree.path(""), 5000, "bottom.com", testing::eicar()));
  const std::string out_path = tree.path("../") + "deep-out-" + std::to_string(::getpid());
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(out, 2);
    const rlimit low{64, 64};  // soft and hard: the scanner cannot raise it
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(126);
    const std::string target = tree.root() + ":/g/l";
    ::execl(VEXATRON_BINARY, VEXATRON_BINARY, "--database", VEXATRON_TEST_SIGNATURES, "--no-wait",
            "-j", "2", target.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const std::string out = TempTree::read(out_path);
  ::unlink(out_path.c_str());
  testing::remove_deep_tree(tree.path(""));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << out.substr(0, 2000);
  EXPECT_THAT(out, HasSubstr("/d/d/bottom.com: infected with Vexatron.Test.Eicar"));
  EXPECT_THAT(out, HasSubstr("Files checked: 1,"));
  EXPECT_THAT(out, HasSubstr("Unreadable: 0, not checked: 0"));
  EXPECT_THAT(out, Not(HasSubstr("cannot be read")));
}

}  // namespace
}  // namespace vexatron
