// Ctrl+C, SIGTERM and SIGHUP in the middle of a large archive: the real vexatron stops at once,
// names the archive it was scanning as not checked (interrupted), prints the summary marked
// interrupted, removes its scratch folder and ends by the signal. Also: the scratch folder is
// private, removed on a normal end, and folders left by scanners that were killed go at the next
// start while a live scanner's stays. And a signal during the engine's load.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "process_files.hpp"
#include "scanner_process.hpp"
#include "temp_tree.hpp"
#include "zip_fixture.hpp"

namespace vexatron {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempTree;
namespace fs = std::filesystem;

// The archive, made once for every test here: 3200 members of 100 KB, 320 MB in all.
class LargeArchive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder = new TempTree();
    archive = folder->path("big/archive.zip");
    fs::create_directories(folder->path("big"));
    ASSERT_TRUE(testing::write_large_zip(archive, 3200, 100 * 1024));
    ASSERT_GE(fs::file_size(archive), 300u << 20);
  }
  static void TearDownTestSuite() {
    delete folder;
    folder = nullptr;
  }

  static TempTree* folder;
  static std::string archive;
};
TempTree* LargeArchive::folder = nullptr;
std::string LargeArchive::archive;

// The scanner as a child whose output goes to files, so that the test can signal it and time
// its end.
struct Child {
  pid_t pid = -1;
  std::string out_path, err_path;

  // `cache`: the XDG_CACHE_HOME for the verdict cache; empty: none (the cache is not used).
  Child(const TempTree& tree, const std::vector<std::string>& arguments, const std::string& tmpdir,
        const std::string& database = VEXATRON_TEST_SIGNATURES, const std::string& cache = {}) {
    out_path = tree.path("out.txt");
    err_path = tree.path("err.txt");
    std::vector<std::string> args = {VEXATRON_BINARY, "--database", database, "--no-wait"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    const std::string tmp = "TMPDIR=" + tmpdir;
    const std::string cache_env = "XDG_CACHE_HOME=" + cache;
    pid = ::fork();
    if (pid == 0) {
      const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::setsid();
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      char path_env[] = "PATH=/usr/bin:/bin";
      char lang_env[] = "LANG=C.UTF-8";
      char* envp[] = {path_env, lang_env, const_cast<char*>(tmp.c_str()),
                      cache.empty() ? nullptr : const_cast<char*>(cache_env.c_str()), nullptr};
      ::execve(argv[0], argv.data(), envp);
      ::_exit(127);
    }
  }
  // The wait status, or nullopt after `bound`; the child is then killed.
  std::optional<int> wait(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid, &status, WNOHANG) == pid) return status;
      std::this_thread::sleep_for(2ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
  }
  std::string out() const { return TempTree::read(out_path); }
};

// The scanner's scratch folder under `tmpdir`, once libclamav has begun to unpack into it.
bool wait_for_unpacking(const std::string& tmpdir, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ignored;
    for (const auto& scratch : fs::directory_iterator(tmpdir, ignored)) {
      if (!fs::is_empty(scratch.path(), ignored)) return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST_F(LargeArchive, ASignalEndsTheScanAtOnceBySignal) {
  for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(number));
    TempTree tree;
    const std::string tmpdir = tree.path("tmp");
    fs::create_directories(tmpdir);
    // /s: the archive is under the thorough mode's 1 GB file limit.
    Child child(tree, {archive + ":/g/s/l"}, tmpdir);
    ASSERT_TRUE(wait_for_unpacking(tmpdir, 60s)) << child.out();
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(child.pid, number), 0);
    const std::optional<int> status = child.wait(30s);
    const auto took = std::chrono::steady_clock::now() - sent;
    ASSERT_TRUE(status.has_value()) << "still running 30 s after the signal\n" << child.out();
    EXPECT_LT(took, 2s);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == number) << *status;
    const std::string out = child.out();
    EXPECT_THAT(out, HasSubstr(archive + ": not checked (interrupted)\n"));
    EXPECT_THAT(out, HasSubstr(number == SIGINT    ? "Check interrupted by Ctrl+C.\n"
                               : number == SIGTERM ? "Check interrupted by SIGTERM.\n"
                                                   : "Check interrupted by SIGHUP.\n"));
    EXPECT_THAT(out, HasSubstr("Files checked: 0, data: 0 B\n"));
    EXPECT_THAT(out, HasSubstr("not checked: 1\n  interrupted: 1\n"));
    EXPECT_THAT(out, Not(HasSubstr("not every file was examined")));
    EXPECT_TRUE(fs::is_empty(tmpdir)) << "the scratch folder was left behind";
  }
}

// libclamav loads its signatures while the scanner has one thread (it loads twice as fast so),
// with no thread there yet to act on a signal: the load's own callbacks see it. Through the
// verdict cache the engine is loaded by the first file that misses it, while the check is under
// way; without the cache before the check starts.
TEST(EngineLoad, ASignalDuringTheLoadEndsTheScannerBySignal) {
  TempTree shared;
  // Enough MD5 signatures for the load to last long enough to be caught at it.
  std::string lines;
  for (int i = 0; i < 600'000; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "%032x:%d:Bulk.%d\n", i * 2654435761u, 1000 + i % 5000, i);
    lines += line;
  }
  const std::string bulk = shared.write("db/bulk.hdb", lines);
  for (const auto& e : fs::directory_iterator(VEXATRON_TEST_SIGNATURES))
    fs::copy(e.path(), shared.path("db") + "/" + e.path().filename().string());
  for (const bool cache : {true, false}) {
    SCOPED_TRACE(cache ? "loaded by the first file, through the cache" : "loaded before the check");
    TempTree tree;
    const std::string tmpdir = tree.path("tmp");
    fs::create_directories(tmpdir);
    fs::create_directories(tree.path("cache"));
    tree.write("scan/a.exe", "MZ first");
    tree.write("scan/b.exe", "MZ second");
    std::vector<std::string> arguments = {tree.path("scan") + ":/g/l"};
    if (!cache) arguments.insert(arguments.begin(), "--no-cache");
    Child child(tree, arguments, tmpdir, shared.path("db"), cache ? tree.path("cache") : "");
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    bool seen = false;
    while (!(seen = testing::reads_past(child.pid, bulk, 512)) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(seen) << "the load was never seen\n" << child.out();
    ASSERT_EQ(::kill(child.pid, SIGINT), 0);
    const std::optional<int> status = child.wait(30s);
    ASSERT_TRUE(status.has_value()) << "still running 30 s after the signal\n" << child.out();
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << *status;
    const std::string out = child.out();
    EXPECT_THAT(out, Not(HasSubstr("Files checked: 2")));
    if (cache) {
      // The check had begun: its summary, marked interrupted, with the file that was loading
      // the engine named.
      EXPECT_THAT(out, HasSubstr("Check interrupted by Ctrl+C.\n"));
      EXPECT_THAT(out, HasSubstr(": not checked (interrupted)\n"));
    }
    EXPECT_TRUE(fs::is_empty(tmpdir)) << "the scratch folder was left behind";
  }
}

TEST(ScratchFolder, IsPrivateRemovedAtTheEndAndStaleOnesGo) {
  TempTree tree;
  const std::string tmpdir = tree.path("tmp");
  // A folder left by a scanner that was killed, and one that a live scanner holds locked.
  tree.write("tmp/vexatron-scratch-gone01/clamav-left/file", "left over");
  tree.write("tmp/vexatron-scratch-alive1/file", "in use");
  tree.write("tmp/vexatron-other/file", "not ours to touch");
  const int held = ::open(tree.path("tmp/vexatron-scratch-alive1").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  tree.write("scan/a.zip", testing::zip_archive({{"inner.txt", "nothing"}}));

  Child child(tree, {tree.path("scan") + ":/g/l"}, tmpdir);
  const std::optional<int> status = child.wait(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << child.out();
  EXPECT_FALSE(fs::exists(tree.path("tmp/vexatron-scratch-gone01")));
  EXPECT_TRUE(fs::exists(tree.path("tmp/vexatron-scratch-alive1/file")));
  EXPECT_TRUE(fs::exists(tree.path("tmp/vexatron-other/file")));
  // Its own folder is gone: nothing but the three others' remains was ever there.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(tmpdir)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"vexatron-other", "vexatron-scratch-alive1"}));
  ::close(held);
}

}  // namespace
}  // namespace vexatron
