// The real vexatron under tight limits of the system: few processes for its user (ulimit -u), so
// that some or all of its threads cannot be started, and little address space (ulimit -v), so
// that its libraries, the signatures, the threads' stacks or a scan cannot get the memory they
// ask for. Whatever the limit, the check ends in one of its own ways: a summary with its status,
// or a message and status 2; never an abort, and never with its scratch folder left behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "scanner_process.hpp"
#include "signature_database.hpp"
#include "temp_tree.hpp"
#include "zip_fixture.hpp"

namespace vexatron {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Ran;
using testing::run_scanner;
using testing::RunOptions;
using testing::TempTree;

constexpr int tree_files = 7;

// A tree of a few files, one of them EICAR and one a zip, readable to nobody, with a TMPDIR that
// nobody may write to and that the scratch folder must leave empty.
class LimitedCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(tree.root().c_str(), 0755);
    tree.write("t/readme.txt", "nothing to see");
    tree.write("t/tool.exe", "MZ clean program");
    tree.write("t/script", "#!/bin/sh\necho hi\n");
    tree.write("t/data.bin", std::string(300'000, 'x'));
    tree.write("t/pack.zip", testing::stored_zip("inner.txt", "clean inside"));
    tree.write("t/more/notes.txt", "more notes");
    eicar = tree.write("t/more/eicar.com", testing::eicar());
    ::chmod(tree.path("t").c_str(), 0755);
    ::chmod(tree.path("t/more").c_str(), 0755);
    std::filesystem::create_directory(scratch_parent());
    ::chmod(scratch_parent().c_str(), 0777);
  }

  std::string scratch_parent() const { return tree.path("tmp"); }

  Ran check(const std::string& database, unsigned jobs, RunOptions options) {
    options.environment["TMPDIR"] = scratch_parent();
    return run_scanner({"--database", database, "--no-cache", "--no-wait", "--all-files",
                        "--english", "-j", std::to_string(jobs), tree.path("t")},
                       options);
  }

  // The ways a limited check may end: a summary that accounts for every file, the one infected
  // file found or named as not checked, never called clean; or status 2 with the message that
  // says why. `messages`: what such a message may begin with.
  void expect_own_ending(const Ran& ran, const std::vector<std::string>& messages) {
    ASSERT_FALSE(ran.timed_out);
    ASSERT_EQ(ran.signal, 0) << ran.out << ran.err;
    EXPECT_THAT(ran.err, Not(HasSubstr("terminate called")));
    if (ran.exit_code == 2) {
      bool said = false;
      for (const std::string& message : messages)
        said = said || ran.err.find("vexatron: " + message) != std::string::npos;
      EXPECT_TRUE(said) << ran.err;
    } else {
      ASSERT_TRUE(ran.exit_code == 1 || ran.exit_code == 3) << ran.out << ran.err;
      const bool found = ran.out.find(eicar + ": infected with") != std::string::npos;
      EXPECT_TRUE(found || ran.out.find(eicar + ": not checked (") != std::string::npos) << ran.out;
      EXPECT_EQ(ran.exit_code, found ? 1 : 3);
      EXPECT_EQ(count_after(ran.out, "Files checked: ") + count_after(ran.out, ", not checked: "),
                tree_files)
          << ran.out;
    }
    std::error_code ignored;
    EXPECT_TRUE(std::filesystem::is_empty(scratch_parent(), ignored)) << "scratch folder left";
  }

  // The number after `label` in the summary; -1 without one.
  static int count_after(const std::string& out, const std::string& label) {
    const std::size_t at = out.find(label);
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + label.size());
  }

  TempTree tree;
  std::string eicar;
};

// Root is not held to the limit on processes, so the check runs as nobody. How many of the
// scanner's threads start depends on how many processes nobody has elsewhere at the time, and
// each of the ways to end is right for some count.
TEST_F(LimitedCheck, WithFewProcessesStartsFewerWorkersOrSaysItCannotStartAny) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer's own thread counts against the limit";
#endif
  if (!testing::nobody_may_run(VEXATRON_BINARY)) GTEST_SKIP() << "needs root, to become nobody";
  for (const rlim_t processes : {1, 2, 3, 4, 6, 8}) {
    for (const unsigned jobs : {1u, 4u}) {
      SCOPED_TRACE("ulimit -u " + std::to_string(processes) + ", -j " + std::to_string(jobs));
      RunOptions options;
      options.as_nobody = true;
      options.limits = {{RLIMIT_NPROC, processes}};
#if defined(__SANITIZE_ADDRESS__)
      // The leak checker needs a thread of its own at the end, which the limit refuses.
      options.environment["ASAN_OPTIONS"] = "detect_leaks=0";
#endif
      const Ran ran = check(VEXATRON_TEST_SIGNATURES, jobs, options);
      expect_own_ending(ran, {"cannot start a thread to scan with: "});
      if (ran.exit_code == 2) {
        EXPECT_THAT(ran.out, Not(HasSubstr("Files checked")));
      }
    }
  }
}

// The limits fall where, with this tree's libraries, the signatures cannot be loaded, where no
// worker's stack can be mapped, and where the check goes through. Between the last two libclamav
// itself fails in ways no caller can turn into an ending of its own: its parts written in Rust
// end the process when an allocation fails ("memory allocation of N bytes failed"), and a hash
// it cannot allocate makes it answer CL_CLEAN for a file it did not match. The limits stay clear
// of that band; memory that runs out in the check's own work is forced in scan_run_test.
TEST_F(LimitedCheck, WithLittleAddressSpaceEndsWithItsSummaryOrSaysWhy) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer maps far more address space than any limit here leaves";
#endif
  struct Case {
    const char* signatures;
    rlim_t megabytes;
    unsigned jobs;
  };
  TempTree generated;
  const std::string large = generated.path("signatures");
  vexa::bench::write_database(large, vexa::bench::realistic_shape, VEXATRON_TEST_SIGNATURES);
  const std::vector<Case> cases = {
      {VEXATRON_TEST_SIGNATURES, 64, 1},
      {VEXATRON_TEST_SIGNATURES, 76, 1},
      {VEXATRON_TEST_SIGNATURES, 76, 4},
      {VEXATRON_TEST_SIGNATURES, 120, 1},
      {VEXATRON_TEST_SIGNATURES, 200, 4},
      {large.c_str(), 300, 1},
      {large.c_str(), 700, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.signatures) + ", ulimit -v " + std::to_string(c.megabytes) +
                 " MB, -j " + std::to_string(c.jobs));
    RunOptions options;
    options.limits = {{RLIMIT_AS, c.megabytes << 20}};
    const Ran ran = check(c.signatures, c.jobs, options);
    expect_own_ending(
        ran, {"libclamav cannot load the signatures", "cannot start a thread", "out of memory"});
    if (ran.exit_code == 2 && ran.err.find("vexatron: out of memory") != std::string::npos) {
      EXPECT_THAT(ran.out, HasSubstr("Files checked: "));
    }
  }
}

}  // namespace
}  // namespace vexatron
