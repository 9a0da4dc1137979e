// The walker's refusals: links, special files, other file systems, the kernel's trees.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>
#include <set>

#include "scanner/walker.hpp"
#include "temp_tree.hpp"

namespace vexatron {
namespace {

using testing::TempTree;

// Collects what the walk reports. Sets and a map make the comparisons independent of the order in
// which a directory lists its entries.
struct Recorder final : WalkSink {
  bool file(FoundFile found) override {
    struct stat status {};
    // The handed-on descriptor and folder name the same entry.
    EXPECT_EQ(::fstatat(found.folder->get(), found.name.c_str(), &status, AT_SYMLINK_NOFOLLOW), 0);
    // Looks the name up afresh through the folder descriptor and compares inode numbers, so each
    // file a test visits is also checked for a matching folder, name and status.
    EXPECT_EQ(status.st_ino, found.status.st_ino);
    files.insert(found.path);
    // The path is stored before the limit is tested: with a limit of 3 the third call returns
    // false, and the set holds exactly three paths.
    return files.size() < limit;
  }
  void unreadable(const std::string& path, int) override { unreadable_paths.insert(path); }
  void refused(const std::string& path, Refusal why) override { refusals[path] = why; }
  std::set<std::string> files;
  std::set<std::string> unreadable_paths;
  std::map<std::string, Refusal> refusals;
  std::size_t limit = 1000000;
};

TEST(Walker, FollowsNoLinkAndOpensNoSpecialFile) {
  TempTree tree;
  tree.write("a.txt", "a");
  tree.write("sub/deeper/b.txt", "b");
  // This link points back to the root of the tree, so a walk that followed it would meet the same
  // folders again and again.
  ASSERT_EQ(::symlink("..", tree.path("sub/loop").c_str()), 0);
  ASSERT_EQ(::symlink("/etc/passwd", tree.path("sub/passwd").c_str()), 0);
  // Opening a fifo for reading normally blocks until a writer comes, so a walk that opened it
  // could hang the test.
  ASSERT_EQ(::mkfifo(tree.path("sub/fifo").c_str(), 0644), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = tree.path("sock");
  // Strictly less, because the zeroed address must keep at least one zero byte after the copied
  // path to end it.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  // Binding is what creates the socket's entry in the folder; nothing needs to listen on it.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  Recorder recorder;
  // Refused entries are no error: the walk still returns 0 and reports them through the sink.
  EXPECT_EQ(walk(tree.root(), WalkRules{}, recorder), 0);
  ::close(sock);
  EXPECT_EQ(recorder.files,
            (std::set<std::string>{tree.path("a.txt"), tree.path("sub/deeper/b.txt")}));
  EXPECT_EQ(recorder.refusals,
            (std::map<std::string, Refusal>{{tree.path("sub/loop"), Refusal::symbolic_link},
                                            {tree.path("sub/passwd"), Refusal::symbolic_link},
                                            {tree.path("sub/fifo"), Refusal::special_file},
                                            {tree.path("sock"), Refusal::special_file}}));
}

TEST(Walker, ExcludedFoldersAreNotEntered) {
  TempTree tree;
  tree.write("proc/x", "x");
  tree.write("keep/y", "y");
  WalkRules rules;
  // The exclusion is given as the full path under the temporary root. The folder itself is
  // reported once as refused, and the file inside it is not reported at all.
  rules.excluded = {tree.path("proc")};
  Recorder recorder;
  walk(tree.root(), rules, recorder);
  EXPECT_EQ(recorder.files, (std::set<std::string>{tree.path("keep/y")}));
  EXPECT_EQ(recorder.refusals.at(tree.path("proc")), Refusal::system_tree);
}

TEST(Walker, TheRootIsFollowedAndMayBeOneFile) {
  TempTree tree;
  tree.write("real/f.txt", "f");
  ASSERT_EQ(::symlink("real", tree.path("link").c_str()), 0);
  Recorder through_link;
  EXPECT_EQ(walk(tree.path("link"), WalkRules{}, through_link), 0);
  // Files are reported under the path the caller gave, link/f.txt, and not under the link's
  // target. Only the starting point is followed; links met further down are refused.
  EXPECT_EQ(through_link.files, (std::set<std::string>{tree.path("link/f.txt")}));

  Recorder one_file;
  EXPECT_EQ(walk(tree.path("real/f.txt"), WalkRules{}, one_file), 0);
  EXPECT_EQ(one_file.files, (std::set<std::string>{tree.path("real/f.txt")}));

  Recorder missing;
  // A root that cannot be found is told by the return value, an errno code, and not through the
  // sink.
  EXPECT_EQ(walk(tree.path("nothing"), WalkRules{}, missing), ENOENT);
}

TEST(Walker, UnreadableFoldersAreListedNotFatal) {
  if (::geteuid() == 0)
    GTEST_SKIP() << "root reads every folder; the end-to-end test runs this as nobody";
  TempTree tree;
  tree.write("closed/secret", "s");
  tree.write("open/f", "f");
  ::chmod(tree.path("closed").c_str(), 0);
  Recorder recorder;
  walk(tree.root(), WalkRules{}, recorder);
  EXPECT_EQ(recorder.files, (std::set<std::string>{tree.path("open/f")}));
  // The closed folder is listed by its own path; the file inside it cannot be seen, so it appears
  // nowhere.
  EXPECT_EQ(recorder.unreadable_paths, (std::set<std::string>{tree.path("closed")}));
}

TEST(Walker, SinkCanEndTheWalkAndSoCanTheStopFlag) {
  TempTree tree;
  for (int i = 0; i < 20; ++i) tree.write("f" + std::to_string(i), "x");
  Recorder recorder;
  recorder.limit = 3;
  walk(tree.root(), WalkRules{}, recorder);
  // Which three of the twenty files come first depends on the directory's order, so only their
  // number is checked.
  EXPECT_EQ(recorder.files.size(), 3u);

  // The flag is already set before the walk starts, so not even one file may be handed on. The
  // rules hold only a pointer to it, so it must outlive the walk.
  std::atomic<bool> stop{true};
  WalkRules rules;
  rules.stop = &stop;
  Recorder stopped;
  walk(tree.root(), rules, stopped);
  EXPECT_TRUE(stopped.files.empty());
}

TEST(Walker, DeepTreesAreWalkedToTheBottom) {
  TempTree tree;
  std::string deep;
  // 200 levels of two characters add 400 to the path, well below the 4096 that Linux allows, so
  // the file can still be created by its full path.
  for (int i = 0; i < 200; ++i) deep += "d/";
  tree.write(deep + "bottom", "b");
  Recorder recorder;
  walk(tree.root(), WalkRules{}, recorder);
  EXPECT_EQ(recorder.files, (std::set<std::string>{tree.path(deep + "bottom")}));
}

}  // namespace
}  // namespace vexatron
