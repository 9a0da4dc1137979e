// The walker's refusals: links, special files, other file systems, the kernel's trees; files
// replaced under it; its descriptors and depth.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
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

struct Recorder final : WalkSink {
  bool file(FoundFile found) override {
    struct stat status {};
    // The handed-on descriptor and folder name the same entry.
    EXPECT_EQ(::fstatat(found.folder->get(), found.name.c_str(), &status, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(status.st_ino, found.status.st_ino);
    char head[64];
    const ssize_t got = ::pread(found.fd.get(), head, sizeof head, 0);
    first_bytes.assign(head, got > 0 ? static_cast<std::size_t>(got) : 0);
    files.insert(found.path);
    if (found.named) named.insert(found.path);
    return files.size() < limit;
  }
  void unreadable(const std::string& path, int) override { unreadable_paths.insert(path); }
  void refused(const std::string& path, Refusal why) override { refusals[path] = why; }
  void not_checked(const std::string& path, Unchecked why) override { unchecked[path] = why; }
  std::set<std::string> files;
  std::set<std::string> named;  // handed on as the root the walk was given
  std::set<std::string> unreadable_paths;
  std::map<std::string, Refusal> refusals;
  std::map<std::string, Unchecked> unchecked;
  std::size_t limit = 1000000;
  std::string first_bytes;  // of the last file handed on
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

// The user's own folders are known by what they are: a folder of another name or path that is
// one of them is left out, one that only bears the same name is walked, and a root that is one
// is walked as the user named it.
TEST(Walker, FoldersLeftOutAreKnownByDeviceAndInode) {
  TempTree tree;
  tree.write("home/keep/a.txt", "a");
  tree.write("home/data/quarantine/1-x.data", "x");
  tree.write("home/cache/verdicts", "v");
  tree.write("home/other/quarantine/y.data", "y");
  ASSERT_EQ(::symlink(tree.path("home/data").c_str(), tree.path("data-link").c_str()), 0);
  WalkRules rules;
  rules.left_out = folder_ids({tree.path("data-link/quarantine"), tree.path("home/cache"),
                               tree.path("missing"), tree.path("home/keep/a.txt")});
  ASSERT_EQ(rules.left_out.size(), 2u) << "the missing folder and the file are passed over";

  Recorder recorder;
  EXPECT_EQ(walk(tree.path("home"), rules, recorder), 0);
  EXPECT_EQ(recorder.files, (std::set<std::string>{tree.path("home/keep/a.txt"),
                                                   tree.path("home/other/quarantine/y.data")}));
  EXPECT_EQ(recorder.refusals, (std::map<std::string, Refusal>{
                                   {tree.path("home/data/quarantine"), Refusal::own_folder},
                                   {tree.path("home/cache"), Refusal::own_folder}}));

  Recorder inside;
  EXPECT_EQ(walk(tree.path("home/data/quarantine"), rules, inside), 0);
  EXPECT_EQ(inside.files, (std::set<std::string>{tree.path("home/data/quarantine/1-x.data")}));
}

// Only a file given as the root is the user's own choice; the files of a folder are the walk's.
TEST(Walker, OnlyAFileGivenAsTheRootIsNamed) {
  TempTree tree;
  const std::string file = tree.write("f/note.txt", "n");
  tree.write("f/other.txt", "o");
  struct Case {
    std::string root;
    std::set<std::string> named;
  };
  const std::vector<Case> cases = {
      {file, {file}},
      {tree.path("f"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    Recorder recorder;
    EXPECT_EQ(walk(c.root, WalkRules{}, recorder), 0);
    EXPECT_FALSE(recorder.files.empty());
    EXPECT_EQ(recorder.named, c.named);
  }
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

// What `body` returns, run in a child process once `prepare` has set it up; nullopt when the
// child could not be set up or did not finish.
std::optional<std::string> in_child(const std::function<bool()>& prepare,
                                    const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    if (!prepare()) ::_exit(2);
    const std::string said = body();
    const bool whole =
        ::write(pipe_fds[1], said.data(), said.size()) == static_cast<ssize_t>(said.size());
    ::_exit(whole ? 0 : 3);
  }
  ::close(pipe_fds[1]);
  std::string said;
  char buffer[4096];
  for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    said.append(buffer, static_cast<std::size_t>(got));
  ::close(pipe_fds[0]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0)
    return std::nullopt;
  return said;
}

// What `body` returns, as the user who runs the test or, for root (who reads every folder), in a
// child that has become nobody (uid and gid 65534). nullopt when nobody cannot do so.
std::optional<std::string> unprivileged(const std::function<std::string()>& body) {
  if (::geteuid() != 0) return body();
  return in_child(
      [] { return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0; },
      body);
}

// Another entry takes the name of a file between the walk's look at it and its open. The walk
// looks and opens once more, and hands on what it opens then if that is what it saw; a name that
// changed again is named not checked, never left out in silence. The same holds for a file in a
// folder and for one named as the root.
TEST(Walker, AFileReplacedBeforeItsOpenIsOpenedAgainOrNamed) {
  enum class Takes { fresh_copy, fifo, link, nothing };
  enum class Ends { handed_on, not_checked, unreadable };
  struct Case {
    const char* name;
    Takes takes;       // what takes the file's place
    int replacements;  // before how many of the opens, from the first
    Ends ends;
    int opens;  // a second open only when the second look finds a file again
  };
  const std::vector<Case> cases = {
      {"a fresh copy before the first open", Takes::fresh_copy, 1, Ends::handed_on, 2},
      {"a fresh copy before every open", Takes::fresh_copy, 1000, Ends::not_checked, 2},
      {"a FIFO, for good", Takes::fifo, 1, Ends::not_checked, 1},
      {"a link to a file, for good", Takes::link, 1, Ends::not_checked, 1},
      {"nothing: the file is removed", Takes::nothing, 1, Ends::unreadable, 1},
  };
  for (const Case& c : cases) {
    for (const bool as_root : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (as_root ? ", named as the root" : ", in a folder"));
      TempTree tree;
      const std::string path = tree.write("walked/file.com", "first");
      const std::string bait = tree.write("aside/bait", "bait");
      int opens = 0;
      WalkRules rules;
      rules.before_open = [&](const std::string& opened) {
        EXPECT_EQ(opened, path);
        if (++opens > c.replacements) return;
        switch (c.takes) {
          case Takes::fresh_copy: {
            const std::string copy = tree.write("aside/copy", "fresh " + std::to_string(opens));
            EXPECT_EQ(::rename(copy.c_str(), path.c_str()), 0);
            break;
          }
          case Takes::fifo:
            EXPECT_EQ(::unlink(path.c_str()), 0);
            EXPECT_EQ(::mkfifo(path.c_str(), 0644), 0);
            break;
          case Takes::link:
            EXPECT_EQ(::unlink(path.c_str()), 0);
            EXPECT_EQ(::symlink(bait.c_str(), path.c_str()), 0);
            break;
          case Takes::nothing:
            EXPECT_EQ(::unlink(path.c_str()), 0);
            break;
        }
      };
      Recorder recorder;
      EXPECT_EQ(walk(as_root ? path : tree.path("walked"), rules, recorder), 0);
      switch (c.ends) {
        case Ends::handed_on:
          EXPECT_EQ(recorder.files, std::set<std::string>{path});
          EXPECT_EQ(recorder.first_bytes, "fresh 1");
          EXPECT_TRUE(recorder.unchecked.empty());
          break;
        case Ends::not_checked:
          EXPECT_TRUE(recorder.files.empty());
          EXPECT_EQ(recorder.unchecked,
                    (std::map<std::string, Unchecked>{{path, Unchecked::replaced}}));
          break;
        case Ends::unreadable:
          EXPECT_TRUE(recorder.files.empty());
          EXPECT_EQ(recorder.unreadable_paths, std::set<std::string>{path});
          break;
      }
      EXPECT_TRUE(recorder.refusals.empty());
      EXPECT_EQ(opens, c.opens);
    }
  }
}

// Wherever the kernel's own file systems are mounted in the tree, the walk leaves them out by
// their type; a file system of the user's, mounted the same way, is walked. Each is mounted in a
// mount namespace of a child's own, which takes root.
TEST(Walker, PseudoFileSystemsAreLeftOutWhereverTheyAreMounted) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "mounting file systems in a namespace of its own needs root";
  struct Mount {
    const char* type;
    bool pseudo;
  };
  const std::vector<Mount> mounts = {
      {"proc", true},     {"sysfs", true},    {"devpts", true},  {"cgroup2", true},
      {"mqueue", true},   {"debugfs", true},  {"tracefs", true}, {"securityfs", true},
      {"bpf", true},      {"pstore", true},   {"fusectl", true}, {"hugetlbfs", true},
      {"configfs", true}, {"efivarfs", true}, {"tmpfs", false},
  };
  TempTree tree;
  const std::string plain = tree.write("plain.txt", "p");
  const std::string bound = tree.write("bound.txt", "the tree's own");
  for (const Mount& m : mounts) ::mkdir(tree.path(m.type).c_str(), 0755);
  const std::optional<std::string> said = in_child(
      [] {
        return ::unshare(CLONE_NEWNS) == 0 &&
               ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
      },
      [&] {
        std::string out;
        for (const Mount& m : mounts) {
          if (::mount(m.type, tree.path(m.type).c_str(), m.type, 0, nullptr) != 0)
            out += std::string("unmountable ") + m.type + "\n";
        }
        std::ofstream(tree.path("tmpfs/inside.txt")) << "t";
        // A file of the kernel's bound over one of the tree's.
        if (::mount("/proc/self/status", bound.c_str(), nullptr, MS_BIND, nullptr) != 0)
          out += "unbindable\n";
        WalkRules rules;
        rules.one_file_system = false;  // as for a drive of the drives file
        rules.excluded.clear();
        Recorder recorder;
        walk(tree.root(), rules, recorder);
        for (const std::string& f : recorder.files) out += "file " + f + "\n";
        for (const auto& [path, why] : recorder.refusals)
          out += "refused " + path + " " + std::to_string(static_cast<int>(why)) + "\n";
        return out;
      });
  ASSERT_TRUE(said.has_value()) << "no mount namespace of its own for the child";
  std::set<std::string> lines;
  for (std::size_t at = 0, end; (end = said->find('\n', at)) != std::string::npos; at = end + 1)
    lines.insert(said->substr(at, end - at));
  std::set<std::string> expected = {
      "file " + plain, "file " + tree.path("tmpfs/inside.txt"),
      "refused " + bound + " " + std::to_string(static_cast<int>(Refusal::pseudo_file_system))};
  for (const Mount& m : mounts) {
    const std::string unmountable = std::string("unmountable ") + m.type;
    if (lines.contains(unmountable)) {
      // Not on this machine: an empty folder of the tree.
      expected.insert(unmountable);
      continue;
    }
    if (m.pseudo)
      expected.insert("refused " + tree.path(m.type) + " " +
                      std::to_string(static_cast<int>(Refusal::pseudo_file_system)));
  }
  for (const char* needed : {"proc", "sysfs", "tmpfs"})
    ASSERT_FALSE(lines.contains(std::string("unmountable ") + needed)) << *said;
  EXPECT_EQ(lines, expected);
}

// A folder on such a file system given as the root is left out as well; a file on one, named as
// the root, is read as any other.
TEST(Walker, ARootOnAPseudoFileSystemIsCheckedOnlyWhenItIsAFile) {
  struct Case {
    const char* root;
    bool is_file;
    const char* starts;  // the file's first bytes
  };
  const std::vector<Case> cases = {
      {"/proc/self", false, ""},
      {"/sys/kernel", false, ""},
      {"/proc/self/status", true, "Name:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    WalkRules rules;
    rules.one_file_system = false;
    Recorder recorder;
    EXPECT_EQ(walk(c.root, rules, recorder), 0);
    if (c.is_file) {
      EXPECT_EQ(recorder.files, std::set<std::string>{c.root});
      EXPECT_TRUE(recorder.first_bytes.starts_with(c.starts)) << recorder.first_bytes;
      EXPECT_TRUE(recorder.refusals.empty());
    } else {
      EXPECT_TRUE(recorder.files.empty()) << recorder.files.size() << " files";
      EXPECT_EQ(recorder.refusals,
                (std::map<std::string, Refusal>{{c.root, Refusal::pseudo_file_system}}));
    }
  }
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

// The walk's depth never meets the limit on open descriptors: it holds no more than
// walk_descriptors whatever the depth, since deep folders let go of theirs while a subfolder is
// walked and are opened again, checked, on the way back.
class DeepWalk : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0); }
  void TearDown() override { ::setrlimit(RLIMIT_NOFILE, &saved); }
  // Lowers the soft limit so that no more than `spare` descriptors can be opened beyond those
  // open now (a descriptor's number must be below the limit).
  void few_descriptors(int spare) {
    int limit = 0;
    for (int free_numbers = 0; free_numbers < spare; ++limit)
      if (::fcntl(limit, F_GETFD) == -1) ++free_numbers;
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(limit);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  }
  rlimit saved{};
};

TEST_F(DeepWalk, DeepTreesAreWalkedWithTheWalksOwnDescriptorsAlone) {
  struct Case {
    int depth;
    std::string name;  // of every folder on the way down
  };
  for (const Case& c : {Case{5000, "d"}, Case{2000, std::string(255, 'n')}}) {
    SCOPED_TRACE(std::to_string(c.depth) + " levels of " + std::to_string(c.name.size()));
    TempTree tree;
    ASSERT_TRUE(
        testing::make_deep_tree(tree.root(), c.depth, "bottom.txt", "found", c.name.c_str()));
    Recorder recorder;
    few_descriptors(walk_descriptors);
    EXPECT_EQ(walk(tree.root(), WalkRules{}, recorder), 0);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    testing::remove_deep_tree(tree.root(), c.name.c_str());
    ASSERT_EQ(recorder.files.size(), 1u);
    EXPECT_TRUE(recorder.files.begin()->ends_with(c.name + "/" + c.name + "/bottom.txt"));
    EXPECT_EQ(recorder.files.begin()->size(),
              tree.root().size() + static_cast<std::size_t>(c.depth) * (c.name.size() + 1) + 11);
    EXPECT_EQ(recorder.first_bytes, "found");
    EXPECT_TRUE(recorder.unreadable_paths.empty());
  }
}

TEST_F(DeepWalk, EveryEntryOfADeepFolderIsWalkedAfterItsSubfolders) {
  TempTree tree;
  std::set<std::string> expected;
  std::string at;
  for (int level = 0; level < 40; ++level) {
    at += "d/";
    for (const char* f : {"a.txt", "x/in.txt", "z.txt"}) expected.insert(tree.write(at + f, "."));
  }
  Recorder recorder;
  few_descriptors(walk_descriptors);
  EXPECT_EQ(walk(tree.root(), WalkRules{}, recorder), 0);
  ::setrlimit(RLIMIT_NOFILE, &saved);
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
    for (int i = 0; i < 20; ++i) rest.insert(tree.write(deep + "f" + std::to_string(i), "."));

    struct Swapper final : WalkSink {
      bool file(FoundFile found) override {
        if (found.path.ends_with("/sub/first.txt") && !swapped) {
          swapped = true;
          EXPECT_EQ(::rename(sub.c_str(), (outside + "/sub").c_str()), 0);
          if (replace) {
            EXPECT_EQ(::rename(parent.c_str(), (outside + "/old").c_str()), 0);
            EXPECT_EQ(::mkdir(parent.c_str(), 0755), 0);
            std::ofstream(parent + "/bait2.txt") << "never walked";
          }
        }
        files.insert(found.path);
        return true;
      }
      void unreadable(const std::string& path, int error) override { errors[path] = error; }
      void refused(const std::string&, Refusal) override {}
      void not_checked(const std::string& path, Unchecked) override { errors[path] = -1; }
      std::string sub, parent, outside;
      bool replace = false, swapped = false;
      std::set<std::string> files;
      std::map<std::string, int> errors;
    } swapper;
    swapper.sub = tree.path(deep + "sub");
    swapper.parent = tree.path(deep.substr(0, deep.size() - 1));
    swapper.outside = tree.path("outside");
    swapper.replace = c.replace_parent;
    WalkRules rules;
    rules.excluded = {tree.path("outside")};
    EXPECT_EQ(walk(tree.root(), rules, swapper), 0);
    ASSERT_TRUE(swapper.swapped);
    for (const std::string& f : swapper.files) EXPECT_EQ(f.find("bait"), std::string::npos) << f;
    if (c.replace_parent) {
      // Neither way back leads to the folder recorded: what was left in it is reported, not
      // walked through the new one.
      EXPECT_EQ(swapper.errors, (std::map<std::string, int>{{swapper.parent, ESTALE}}));
    } else {
      // Its own name still leads to it: the walk goes on there, and nothing is left out.
      EXPECT_TRUE(swapper.errors.empty());
      for (const std::string& f : rest) EXPECT_EQ(swapper.files.count(f), 1u) << f;
    }
  }
}

}  // namespace
}  // namespace vexatron
