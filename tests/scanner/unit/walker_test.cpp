// The walker's refusals: links, special files, other file systems, the kernel's trees.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "deep_tree.hpp"
#include "scanner/walker.hpp"
#include "temp_tree.hpp"

namespace vexatron {
namespace {

using testing::TempTree;

// Keeps what the walk reports, for comparison afterwards. The containers sort by path, so the
// expected values do not depend on the order in which a file system lists its entries.
struct Recorder final : WalkSink {
  bool file(FoundFile found) override {
    struct stat status {};
    // The handed-on descriptor and folder name the same entry.
    EXPECT_EQ(::fstatat(found.folder->get(), found.name.c_str(), &status, AT_SYMLINK_NOFOLLOW), 0);
    // The name is looked up in the folder without following a link, so an equal inode shows that
    // the pair leads to the very file whose status was handed on.
    EXPECT_EQ(status.st_ino, found.status.st_ino);
    files.insert(found.path);
    // False ends the walk. The size is taken after the insert, so a limit of 3 stops at the third
    // file with that file included.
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
  // Points back to the root of the tree, so a walk that followed it would go round in circles.
  ASSERT_EQ(::symlink("..", tree.path("sub/loop").c_str()), 0);
  ASSERT_EQ(::symlink("/etc/passwd", tree.path("sub/passwd").c_str()), 0);
  // Opening a pipe to read normally waits until someone writes, so a walk that opened this one
  // could hang the test.
  ASSERT_EQ(::mkfifo(tree.path("sub/fifo").c_str(), 0644), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = tree.path("sock");
  // The path field has a fixed size, and a longer path would be written past its end. Strictly
  // less leaves room for the closing zero, which copy does not add but the zeroed address already
  // holds.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  Recorder recorder;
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
  rules.excluded = {tree.path("proc")};
  Recorder recorder;
  walk(tree.root(), rules, recorder);
  EXPECT_EQ(recorder.files, (std::set<std::string>{tree.path("keep/y")}));
  // An excluded folder is not passed over in silence: it is reported under its own path as a
  // system tree. If it were missing, at would throw and the test would fail.
  EXPECT_EQ(recorder.refusals.at(tree.path("proc")), Refusal::system_tree);
}

TEST(Walker, TheRootIsFollowedAndMayBeOneFile) {
  TempTree tree;
  tree.write("real/f.txt", "f");
  // The target is relative, so it is looked up in the folder the link is in, not in the working
  // directory of the test.
  ASSERT_EQ(::symlink("real", tree.path("link").c_str()), 0);
  Recorder through_link;
  EXPECT_EQ(walk(tree.path("link"), WalkRules{}, through_link), 0);
  // Paths begin with the root as it was given, not with what the link leads to, so the user sees
  // the name they typed.
  EXPECT_EQ(through_link.files, (std::set<std::string>{tree.path("link/f.txt")}));

  Recorder one_file;
  EXPECT_EQ(walk(tree.path("real/f.txt"), WalkRules{}, one_file), 0);
  EXPECT_EQ(one_file.files, (std::set<std::string>{tree.path("real/f.txt")}));

  Recorder missing;
  // A root that cannot be opened is the walk's return value, an errno. Trouble further down goes
  // to the sink while the walk still returns 0.
  EXPECT_EQ(walk(tree.path("nothing"), WalkRules{}, missing), ENOENT);
}

// What `body` returns, as the user who runs the test or, for root (who reads every folder), in a
// child that has become nobody (uid and gid 65534). nullopt when nobody cannot do so.
std::optional<std::string> unprivileged(const std::function<std::string()>& body) {
  if (::geteuid() != 0) return body();
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    // The order matters: once setuid has given up root, the groups could no longer be changed.
    // _exit ends the child without running destructors, so its copy of the caller's temporary tree
    // is not cleaned up under the parent.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const std::string said = body();
    const bool whole =
        ::write(pipe_fds[1], said.data(), said.size()) == static_cast<ssize_t>(said.size());
    ::_exit(whole ? 0 : 3);
  }
  ::close(pipe_fds[1]);
  std::string said;
  char buffer[4096];
  // Reads to the end before waiting for the child. The other way round, a child with more text
  // than the pipe holds would block in write while the parent waited for it. The end is only seen
  // because the parent has closed its own writing side.
  for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    said.append(buffer, static_cast<std::size_t>(got));
  ::close(pipe_fds[0]);
  int status = 0;
  // A failed fork is caught only here: with child at -1 there is no writer left, so the loop above
  // ended at once with nothing read.
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0)
    return std::nullopt;
  return said;
}

TEST(Walker, UnreadableFoldersAreListedNotFatal) {
  TempTree tree;
  tree.write("closed/secret", "s");
  tree.write("open/f", "f");
  ::chmod(tree.root().c_str(), 0755);
  ::chmod(tree.path("closed").c_str(), 0);
  const std::optional<std::string> walked = unprivileged([&] {
    // The tree may lie below a folder that nobody cannot enter. That says nothing about the
    // walker, so it is told apart by a fixed text and the test is skipped.
    if (::access(tree.root().c_str(), R_OK | X_OK) != 0) return std::string("no way in");
    Recorder recorder;
    walk(tree.root(), WalkRules{}, recorder);
    std::string said;
    for (const std::string& f : recorder.files) said += "file " + f + "\n";
    for (const std::string& u : recorder.unreadable_paths) said += "unreadable " + u + "\n";
    return said;
  });
  ASSERT_TRUE(walked.has_value()) << "the walk as nobody did not finish";
  if (*walked == "no way in")
    GTEST_SKIP() << "nobody cannot enter " << tree.root() << ": a folder above it is closed";
  // The closed folder is named once as a folder. The file inside it is not named, since its name
  // could not be read.
  EXPECT_EQ(*walked, "file " + tree.path("open/f") + "\nunreadable " + tree.path("closed") + "\n");
}

TEST(Walker, SinkCanEndTheWalkAndSoCanTheStopFlag) {
  TempTree tree;
  for (int i = 0; i < 20; ++i) tree.write("f" + std::to_string(i), "x");
  Recorder recorder;
  recorder.limit = 3;
  walk(tree.root(), WalkRules{}, recorder);
  EXPECT_EQ(recorder.files.size(), 3u);

  // Already set when the walk begins, so not even the first file may be handed on.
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
  for (int i = 0; i < 200; ++i) deep += "d/";
  tree.write(deep + "bottom", "b");
  Recorder recorder;
  walk(tree.root(), WalkRules{}, recorder);
  EXPECT_EQ(recorder.files, (std::set<std::string>{tree.path(deep + "bottom")}));
}

// The walk's depth never meets the limit on open descriptors: deep folders let go of theirs
// while a subfolder is walked, and are opened again, checked, on the way back.
class DeepWalk : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0); }
  // Runs after a failed ASSERT too. The limit belongs to the whole process, so later tests would
  // otherwise be short of descriptors.
  void TearDown() override { ::setrlimit(RLIMIT_NOFILE, &saved); }
  // Lowers the soft limit to a few more descriptors than are open now.
  void few_descriptors() {
    // The count includes the descriptor that the listing itself holds open, so the room left is
    // one more than the number added below.
    int open_now = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      (void)e;
      ++open_now;
    }
    // Copied so that only the soft limit changes. With the hard limit untouched, an ordinary user
    // may raise the soft one again afterwards.
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(open_now + 48);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  }
  rlimit saved{};
};

TEST_F(DeepWalk, FiveThousandLevelsUnderALowLimit) {
  TempTree tree;
  // Built before the limit is lowered, so that only the walk has to manage with few descriptors.
  ASSERT_TRUE(testing::make_deep_tree(tree.root(), 5000, "bottom.txt", "found"));
  Recorder recorder;
  few_descriptors();
  EXPECT_EQ(walk(tree.root(), WalkRules{}, recorder), 0);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  testing::remove_deep_tree(tree.root());
  // An ASSERT, because the lines below take the first element, which an empty set does not have.
  ASSERT_EQ(recorder.files.size(), 1u);
  EXPECT_TRUE(recorder.files.begin()->ends_with("/d/d/bottom.txt"));
  // Each level adds the two characters "/d", and "/bottom.txt" adds 11. That makes a path over
  // 10,000 characters, beyond the 4096 that Linux takes in one call, so the walk cannot reach the
  // bottom by opening a full path.
  EXPECT_EQ(recorder.files.begin()->size(), tree.root().size() + 5000 * 2 + 11);
  EXPECT_TRUE(recorder.unreadable_paths.empty());
}

TEST_F(DeepWalk, EveryEntryOfADeepFolderIsWalkedAfterItsSubfolders) {
  TempTree tree;
  std::set<std::string> expected;
  std::string at;
  for (int level = 0; level < 40; ++level) {
    at += "d/";
    // Each level has two files and a subfolder x beside the next d. Whatever order they are listed
    // in, the walk must come back from the subfolders and finish the level: 3 files at each of 40
    // levels, 120 in all.
    for (const char* f : {"a.txt", "x/in.txt", "z.txt"}) expected.insert(tree.write(at + f, "."));
  }
  Recorder recorder;
  few_descriptors();
  EXPECT_EQ(walk(tree.root(), WalkRules{}, recorder), 0);
  EXPECT_EQ(recorder.files, expected);
  EXPECT_TRUE(recorder.unreadable_paths.empty());
}

// A deep folder swapped while one of its subfolders is walked is never walked through: the way
// back is checked against the folder recorded on the way down.
TEST_F(DeepWalk, ASwappedFolderIsNeverFollowed) {
  struct Case {
    const char* name;
    bool replace_parent;  // put a new folder at the deep folder's place as well
  };
  for (const Case& c : {Case{"the subfolder moved away", false}, Case{"both swapped", true}}) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    std::string deep;
    for (int level = 0; level < 25; ++level) deep += "d/";
    tree.write(deep + "sub/first.txt", ".");
    tree.write("outside/bait.txt", "never walked");
    std::set<std::string> rest;
    // Files beside the subfolder. The listing order is not fixed, so there are twenty of them, to
    // make it likely that some still wait when the walk is down in sub.
    for (int i = 0; i < 20; ++i) rest.insert(tree.write(deep + "f" + std::to_string(i), "."));

    struct Swapper final : WalkSink {
      bool file(FoundFile found) override {
        // The swap is made inside the callback, while the walker is in sub and has yet to come
        // back up. The flag makes sure that it happens once.
        if (found.path.ends_with("/sub/first.txt") && !swapped) {
          swapped = true;
          // From now on ".." in sub leads to the outside folder, so a way back that trusted it
          // would walk the bait there.
          EXPECT_EQ(::rename(sub.c_str(), (outside + "/sub").c_str()), 0);
          if (replace) {
            // The old parent moves away and a new folder takes its path, so going back by name
            // leads to the wrong folder as well.
            EXPECT_EQ(::rename(parent.c_str(), (outside + "/old").c_str()), 0);
            EXPECT_EQ(::mkdir(parent.c_str(), 0755), 0);
            std::ofstream(parent + "/bait2.txt") << "never walked";
          }
        }
        files.insert(found.path);
        return true;
      }
      // Keeps the errno, which Recorder drops, because the test has to tell a changed folder from
      // any other failure.
      void unreadable(const std::string& path, int error) override { errors[path] = error; }
      void refused(const std::string&, Refusal) override {}
      std::string sub, parent, outside;
      bool replace = false, swapped = false;
      std::set<std::string> files;
      std::map<std::string, int> errors;
    } swapper;
    swapper.sub = tree.path(deep + "sub");
    // Cuts off the last slash, which gives the deepest d, the folder that holds sub, spelled as
    // the walk reports it.
    swapper.parent = tree.path(deep.substr(0, deep.size() - 1));
    swapper.outside = tree.path("outside");
    swapper.replace = c.replace_parent;
    WalkRules rules;
    // The outside folder is part of the tree, so without this the walk would reach bait.txt by the
    // ordinary way and the test could not tell that from a wrong way back.
    rules.excluded = {tree.path("outside")};
    EXPECT_EQ(walk(tree.root(), rules, swapper), 0);
    // If the swap had never happened, the checks below would pass without having tested anything.
    ASSERT_TRUE(swapper.swapped);
    for (const std::string& f : swapper.files) EXPECT_EQ(f.find("bait"), std::string::npos) << f;
    if (c.replace_parent) {
      // Neither way back leads to the folder recorded: what was left in it is reported, not
      // walked through the new one.
      EXPECT_EQ(swapper.errors, (std::map<std::string, int>{{swapper.parent, ESTALE}}));
    } else {
      // Its own name still leads to it: the walk goes on there, and nothing is left out.
      EXPECT_TRUE(swapper.errors.empty());
      // All twenty must be there, whether they were listed before or after sub.
      for (const std::string& f : rest) EXPECT_EQ(swapper.files.count(f), 1u) << f;
    }
  }
}

}  // namespace
}  // namespace vexatron
