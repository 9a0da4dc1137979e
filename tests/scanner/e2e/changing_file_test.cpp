// A file rewritten in place while the real vexatron reads it: a writer keeps moving the marker the
// test signatures find between two places in a 6 MiB file, so that the file holds it at every
// moment, while a check reads the file through many hard links. A scan that read one place
// before the marker came and the other after it went saw no marker; the check must never call
// such a file clean.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "scanner_process.hpp"
#include "temp_tree.hpp"

namespace vexatron {
namespace {

using ::testing::HasSubstr;
using testing::infection_marker;
using testing::Ran;
using testing::run_scanner;
using testing::TempTree;

constexpr off_t file_bytes = 6 << 20;
constexpr off_t first_place = 1 << 20;
constexpr off_t second_place = 5 << 20;
constexpr int links = 300;

// Moves the marker from one place to the other and back until `stop`: it is written at the new
// place before it is wiped from the old one.
void keep_moving(int fd, const std::atomic<bool>& stop) {
  const std::string marker = infection_marker();
  const std::string blank(marker.size(), '\0');
  const auto put = [&](const std::string& bytes, off_t at) {
    if (::pwrite(fd, bytes.data(), bytes.size(), at) != static_cast<ssize_t>(bytes.size()))
      std::perror("pwrite");
  };
  while (!stop.load(std::memory_order_relaxed)) {
    put(marker, second_place);
    put(blank, first_place);
    put(marker, first_place);
    put(blank, second_place);
  }
}

TEST(ChangingFile, AFileRewrittenWhileItIsReadIsNeverCalledClean) {
  TempTree tree;
  const std::string original = tree.write("original", "");
  ASSERT_EQ(::truncate(original.c_str(), file_bytes), 0);
  const int fd = ::open(original.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string marker = infection_marker();
  ASSERT_EQ(::pwrite(fd, marker.data(), marker.size(), first_place),
            static_cast<ssize_t>(marker.size()));
  std::vector<std::string> names;
  std::filesystem::create_directory(tree.path("t"));
  for (int i = 0; i < links; ++i) {
    names.push_back(tree.path("t/link-" + std::to_string(i)));
    ASSERT_EQ(::link(original.c_str(), names.back().c_str()), 0);
  }

  std::atomic<bool> stop{false};
  std::thread writer(keep_moving, fd, std::cref(stop));
  const Ran ran = run_scanner({"--database", VEXATRON_TEST_SIGNATURES, "--no-cache", "--no-wait",
                               "--all-files", "--english", tree.path("t")});
  stop = true;
  writer.join();
  ::close(fd);

  ASSERT_FALSE(ran.timed_out);
  ASSERT_EQ(ran.signal, 0) << ran.err;
  int found = 0, changed = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const bool infected =
        ran.out.find(name + ": infected with Vexatron.Test.Marker") != std::string::npos;
    const bool unexamined =
        ran.out.find(name + ": not checked (changed while being checked)\n") != std::string::npos;
    EXPECT_TRUE(infected != unexamined) << "called clean, or both";
    found += infected ? 1 : 0;
    changed += unexamined ? 1 : 0;
  }
  // Only the findings count as files checked: none was examined and found clean.
  const std::string summary =
      ran.out.substr(std::min(ran.out.find("Files checked: "), ran.out.size()));
  EXPECT_THAT(summary, HasSubstr("Files checked: " + std::to_string(found) + ", "));
  EXPECT_THAT(summary, HasSubstr("Infected: " + std::to_string(found) + ","));
  EXPECT_EQ(ran.exit_code, found > 0 ? 1 : 3) << summary << ran.err;
  std::printf("of %d scans while the file was rewritten, %d were told it changed\n", links,
              changed);
  RecordProperty("changed_while_checked", changed);
}

}  // namespace
}  // namespace vexatron
