// The walk through the real vexatron and libclamav: operands that are no file to check, a file
// replaced over and over while the walk opens it, and the kernel's file systems mounted inside a
// drive.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "scanner_process.hpp"
#include "temp_tree.hpp"

namespace vexatron {
namespace {

using testing::eicar;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Ran;
using testing::run_scanner;
using testing::RunOptions;
using testing::TempTree;

std::vector<std::string> check(std::vector<std::string> operands) {
  std::vector<std::string> args = {"--database",  VEXATRON_TEST_SIGNATURES,
                                   "--no-cache",  "--no-wait",
                                   "--all-files", "--english"};
  args.insert(args.end(), operands.begin(), operands.end());
  return args;
}

// A FIFO, a socket or a device named as what to check is said to be no regular file, and the
// check ends with status 2 before anything is scanned, as for a path that is not there.
TEST(Walk, AnOperandThatIsNoFileToCheckStopsTheCheck) {
  TempTree tree;
  const std::string fifo = tree.path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string socket_path = tree.path("sock");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string infected = tree.write("virus.com", eicar());
  struct Case {
    const char* name;
    std::vector<std::string> operands;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"a FIFO", {fifo}, fifo + ": cannot be checked: not a regular file (a FIFO)"},
      {"a socket",
       {socket_path},
       socket_path + ": cannot be checked: not a regular file (a socket)"},
      {"a device",
       {"/dev/null"},
       "/dev/null: cannot be checked: not a regular file (a character device)"},
      {"a FIFO beside a file",
       {infected, fifo},
       fifo + ": cannot be checked: not a regular file (a FIFO)"},
      {"in the DOS form",
       {fifo + ":/g"},
       fifo + ": cannot be checked: not a regular file (a FIFO)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.environment = {{"HOME", tree.path("home")}};
    const Ran ran = run_scanner(check(c.operands), options);
    EXPECT_EQ(ran.exit_code, 2) << ran.out << ran.err;
    EXPECT_THAT(ran.err, HasSubstr("vexatron: " + c.says + "\n"));
    EXPECT_THAT(ran.out + ran.err, Not(HasSubstr("Files checked")));
  }
  ::close(sock);
}

// Names renamed over, without pause, by fresh copies that all hold EICAR: whichever copy a check
// opens is found, and a name whose copy changes again before the walk gets hold of the one it
// looked at is named not checked. No name may be left out in silence.
TEST(Walk, FilesReplacedWithoutPauseAreNeverLeftOutInSilence) {
  constexpr int names = 40;
  constexpr int runs = 125;
  TempTree tree;
  const std::string walked = tree.path("walked");
  std::vector<std::string> targets;
  for (int i = 0; i < names; ++i)
    targets.push_back(tree.write("walked/virus" + std::to_string(i) + ".com", eicar()));
  tree.write("aside/.keep", "");
  // Several replacers, each over names of its own, so that every name is replaced often.
  constexpr int replacers = 8;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int r = 0; r < replacers; ++r) {
    threads.emplace_back([&, r] {
      const std::string copy = tree.path("aside/copy" + std::to_string(r));
      for (std::size_t i = r; !done.load();
           i = i + replacers < targets.size() ? i + replacers : r) {
        std::FILE* out = std::fopen(copy.c_str(), "wb");
        if (out == nullptr) continue;
        std::fputs(eicar().c_str(), out);
        std::fclose(out);
        std::rename(copy.c_str(), targets[i].c_str());
      }
    });
  }
  int found = 0;
  int named = 0;
  for (int run = 0; run < runs; ++run) {
    const Ran ran = run_scanner(check({walked}));
    int named_now = 0;
    for (const std::string& target : targets) {
      const bool infected =
          ran.out.find(target + ": infected with Vexatron.Test.Eicar") != std::string::npos;
      const bool changed =
          ran.out.find(target + ": not checked (changed while being opened)") != std::string::npos;
      EXPECT_TRUE(infected != changed) << target << "\n" << ran.out << ran.err;
      found += infected ? 1 : 0;
      named_now += changed ? 1 : 0;
    }
    named += named_now;
    EXPECT_EQ(ran.exit_code, 1) << ran.out << ran.err;
    EXPECT_THAT(ran.out, HasSubstr("Files checked: " + std::to_string(names - named_now) + ","));
  }
  done = true;
  for (std::thread& t : threads) t.join();
  std::printf("of %d files checked while replaced: %d found, %d named changed while being opened\n",
              names * runs, found, named);
}

// A drive of the drives file may cross into other mounts; the kernel's own file systems mounted
// inside it (here in a mount namespace of the scanner's own) are still never walked.
TEST(Walk, TheKernelsFileSystemsInsideADriveAreNotWalked) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "mounting file systems in a namespace of its own needs root";
  if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/unshare";
  TempTree tree;
  const std::string drive = tree.path("drive");
  const std::string infected = tree.write("drive/virus.com", eicar());
  tree.write("drive/readme.txt", "clean");
  for (const char* folder : {"proc", "sys", "pts", "cgroup"})
    ::mkdir((drive + "/" + folder).c_str(), 0755);
  tree.write("config/vexatron/drives", "E: " + drive + "\n");
  std::string script = "mount -t proc proc " + drive + "/proc && mount -t sysfs sysfs " + drive +
                       "/sys && mount -t devpts devpts " + drive + "/pts && mount -t cgroup2 " +
                       "cgroup2 " + drive + "/cgroup && exec \"$0\" \"$@\"";
  RunOptions options;
  options.program = "/usr/bin/unshare";
  options.environment = {{"XDG_CONFIG_HOME", tree.path("config")}, {"HOME", tree.path("home")}};
  std::vector<std::string> args = {"--mount", "--propagation", "private",      "/bin/sh",
                                   "-c",      script,          VEXATRON_BINARY};
  for (const std::string& a : check({"E:/g"})) args.push_back(a);
  const Ran ran = run_scanner(args, options);
  EXPECT_EQ(ran.exit_code, 1) << ran.out << ran.err;
  EXPECT_THAT(ran.out, HasSubstr(infected + ": infected with Vexatron.Test.Eicar"));
  EXPECT_THAT(ran.out, HasSubstr("Files checked: 2,"));
  EXPECT_THAT(ran.out, HasSubstr("Unreadable: 0, not checked: 0"));
}

}  // namespace
}  // namespace vexatron
