// The verdict cache with the real vexatron, libclamav and the tree's test signatures: a second
// check of an unchanged tree examines no file and reports the same findings, and every change
// in the table below makes the next check examine the file again. Each case has a tree and a
// cache folder of its own; the numbers come from the summary's "Files checked" and "unchanged
// since the last check" lines.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "crafted_cache.hpp"
#include "fixture_helpers.hpp"
#include "mapped_writer.hpp"
#include "scanner_process.hpp"
#include "temp_tree.hpp"

namespace vexatron {
namespace {

using ::testing::HasSubstr;
using testing::infection_marker;
using ::testing::Not;
using testing::Ran;
using testing::run_scanner;
using testing::RunOptions;
using testing::TempTree;

namespace fs = std::filesystem;

// Reads the digits after the first occurrence of the label. A missing label gives 0, which suits a
// summary that has no "unchanged" line because nothing came from the cache.
std::uint64_t number_after(const std::string& text, const std::string& label) {
  const auto at = text.find(label);
  if (at == std::string::npos) return 0;
  return std::strtoull(text.c_str() + at + label.size(), nullptr, 10);
}

struct Counts {
  std::uint64_t checked = 0;    // "Files checked"
  std::uint64_t unchanged = 0;  // of them, from the cache
  // Unsigned, so it relies on `unchanged` being a part of `checked`: 33 checked and 33 unchanged
  // leave 0 examined.
  std::uint64_t examined() const { return checked - unchanged; }
};

Counts counts(const Ran& ran) {
  return {number_after(ran.out, "Files checked: "),
          number_after(ran.out, "unchanged since the last check: ")};
}

// A program whose content is clean, and the same size infected: the marker in place of padding.
const std::string clean_program =
    "#!/bin/sh\n# " + std::string(infection_marker().size(), 'a') + " end\n";
// The equal length matters: written over the clean program in place, it leaves no old bytes behind
// and the file size gives nothing away.
const std::string infected_program = "#!/bin/sh\n# " + infection_marker() + " end\n";

// Waits until every file written so far has a ctime at least the cache's 2 s older than now.
void wait_until_settled() {
  // The 100 ms on top of the 2 s are a margin. The wall clock is used because file times come from
  // it too.
  const auto settled = std::chrono::system_clock::now() + std::chrono::milliseconds(2100);
  while (std::chrono::system_clock::now() < settled)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Sets back the modification time to the nanosecond and leaves the access time alone. The kernel
// sets ctime to the present on this very call, so a file treated this way still shows that it was
// touched.
void set_mtime(const std::string& path, const struct stat& like) {
  const timespec times[2] = {{0, UTIME_OMIT}, like.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// EXPECT, since a function with a result cannot use ASSERT; after a failure the caller gets a
// status of zeros.
struct stat status_of(const std::string& path) {
  struct stat s {};
  EXPECT_EQ(::stat(path.c_str(), &s), 0) << path;
  return s;
}

// One case: a tree `t` with one clean program, its own cache and quarantine.
struct Case {
  explicit Case(const TempTree& tree, const std::string& name)
      : root(tree.path(name + "/t")), home(tree.path(name)) {
    file = tree.write(name + "/t/prog.exe", clean_program);
    fs::create_directories(home + "/cache");
    fs::create_directories(home + "/db");
    for (const auto& e : fs::directory_iterator(VEXATRON_TEST_SIGNATURES))
      fs::copy_file(e.path(), home + "/db/" + e.path().filename().string());
  }
  Ran scan(const std::string& switches = "/l", const std::vector<std::string>& extra = {}) const {
    RunOptions options;
    options.environment = {
        {"XDG_CACHE_HOME", home + "/cache"}, {"XDG_DATA_HOME", home + "/data"}, {"HOME", home}};
    std::vector<std::string> args = {"--database", home + "/db", "--no-wait"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(root + ":" + switches);
    return run_scanner(args, options);
  }
  std::string cache_file() const { return home + "/cache/vexatron/verdicts"; }
  std::uintmax_t cache_size() const { return fs::file_size(cache_file()); }
  void cut_cache(std::uintmax_t keep) const {
    ASSERT_LT(keep, cache_size());
    fs::resize_file(cache_file(), keep);
  }
  // As a check replaces it: a private file of its own renamed over the old one.
  void replace_cache(const std::string& bytes) const {
    const std::string next = cache_file() + ".crafted";
    std::ofstream(next, std::ios::binary) << bytes;
    ASSERT_EQ(::chmod(next.c_str(), 0600), 0);
    fs::rename(next, cache_file());
  }
  std::string root, home, file;
};

// For runs that bring their own arguments: they share the case's cache but not its HOME or data
// folder.
RunOptions only_cache(const std::string& home) {
  RunOptions options;
  options.environment = {{"XDG_CACHE_HOME", home + "/cache"}};
  return options;
}

bool cache_is_trusted_here(const std::string& folder) {
  struct statfs info {};
  if (::statfs(folder.c_str(), &info) != 0) return false;
  for (std::uint64_t t : {0xEF53ull, 0x58465342ull, 0x9123683Eull, 0xF2F52010ull})
    if ((static_cast<std::uint64_t>(info.f_type) & 0xFFFFFFFFu) == t) return true;
  return false;
}

// The 33 files are the 30 written in the loop, the two infected ones and the prog.exe that Case
// adds; readme.txt is not counted.
TEST(VerdictCacheEndToEnd, ASecondCheckOfAnUnchangedTreeExaminesNoFileAndFindsTheSame) {
  TempTree tree;
  if (!cache_is_trusted_here(tree.root())) GTEST_SKIP() << "temporary folder not cacheable";
  for (int i = 0; i < 30; ++i)
    tree.write("c/t/d" + std::to_string(i % 3) + "/p" + std::to_string(i) + ".exe",
               "MZ clean " + std::to_string(i));
  tree.write("c/t/bad/one.com", infected_program);
  tree.write("c/t/bad/two.exe", "MZ and " + infection_marker());
  tree.write("c/t/readme.txt", infection_marker());  // no program: left out without /g
  Case c(tree, "c");
  wait_until_settled();
  // Collected as a set, so that the two runs may report their findings in a different order.
  const auto findings = [](const std::string& out) {
    std::set<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
      if (line.find(": infected with ") != std::string::npos) lines.insert(line);
    return lines;
  };
  const Ran first = c.scan();
  ASSERT_EQ(first.exit_code, 1) << first.out << first.err;
  EXPECT_EQ(counts(first).checked, 33u);
  EXPECT_EQ(counts(first).unchanged, 0u);
  // The exit code has to stay 1: a finding taken from the cache counts as much as a fresh one.
  const Ran second = c.scan("/l", {"--json", c.home + "/report.json"});
  EXPECT_EQ(second.exit_code, 1) << second.out << second.err;
  EXPECT_EQ(counts(second).checked, 33u);
  const std::string json = TempTree::read(c.home + "/report.json");
  EXPECT_THAT(json, HasSubstr("\"event\":\"summary\",\"files\":33,\"bytes\":"));
  EXPECT_THAT(json, HasSubstr(",\"unchanged\":33,")) << json;
  EXPECT_EQ(counts(second).examined(), 0u) << second.out;
  EXPECT_EQ(findings(second.out), findings(first.out));
  EXPECT_EQ(findings(second.out).size(), 2u);
  // With all 33 verdicts in the cache, the second run has no file for which it would need the
  // signatures.
  EXPECT_THAT(second.out, HasSubstr("loaded only for a file that is not in the verdict cache"));
  // --no-cache examines everything and leaves the cache as it was.
  const Ran without =
      run_scanner({"--no-cache", "--database", c.home + "/db", "--no-wait", c.root + ":/l"},
                  only_cache(c.home));
  EXPECT_EQ(counts(without).examined(), 33u) << without.out;
  // --cache-clear empties it.
  const Ran cleared = run_scanner({"--cache-clear", "--english"}, only_cache(c.home));
  EXPECT_EQ(cleared.exit_code, 0) << cleared.err;
  EXPECT_THAT(cleared.out, HasSubstr("verdict cache emptied"));
  // Goes back to the usual run with the cache on, so all 33 files examined again shows that the
  // clearing took effect.
  EXPECT_EQ(counts(c.scan()).examined(), 33u);
}

TEST(VerdictCacheEndToEnd, EveryChangeAfterACleanCheckMakesTheNextOneExamineTheFile) {
  TempTree tree;
  if (!cache_is_trusted_here(tree.root())) GTEST_SKIP() << "temporary folder not cacheable";
  struct Change {
    const char* what;
    // Changes the case after its first, clean check.
    void (*apply)(const TempTree& tree, const Case& c);
    std::string switches = "/l";  // of the second check
    bool finds = true;            // the second check finds the marker (the change infected it)
    const char* says = nullptr;   // a line the second check prints
  };
  const std::vector<Change> changes = {
      {"content changed at the same size, mtime set back",
       [](const TempTree&, const Case& c) {
         const struct stat before = status_of(c.file);
         std::ofstream(c.file, std::ios::binary | std::ios::in | std::ios::out) << infected_program;
         set_mtime(c.file, before);
       }},
      {"truncated and rewritten",
       [](const TempTree&, const Case& c) {
         const struct stat before = status_of(c.file);
         std::ofstream(c.file, std::ios::binary | std::ios::trunc) << infected_program;
         set_mtime(c.file, before);
       }},
      {"renamed over by another file",
       [](const TempTree&, const Case& c) {
         const struct stat before = status_of(c.file);
         std::ofstream(c.file + ".new", std::ios::binary) << infected_program;
         set_mtime(c.file + ".new", before);
         fs::rename(c.file + ".new", c.file);
       }},
      {"a hard link written through",
       [](const TempTree&, const Case& c) {
         fs::create_hard_link(c.file, c.home + "/elsewhere");
         const struct stat before = status_of(c.file);
         std::ofstream(c.home + "/elsewhere", std::ios::binary | std::ios::in | std::ios::out)
             << infected_program;
         set_mtime(c.file, before);
       }},
      {"the database changed: a signature added for the clean file",
       [](const TempTree&, const Case& c) {
         std::string hex;
         for (unsigned char ch : std::string(20, 'a')) {
           char two[3];
           std::snprintf(two, sizeof two, "%02x", ch);
           hex += two;
         }
         std::ofstream(c.home + "/db/added.ndb") << "Vexatron.Test.Added:0:*:" << hex << "\n";
       },
       "/l", true, "Vexatron.Test.Added"},
      {"/s toggled", [](const TempTree&, const Case&) {}, "/l/s", false},
      {"a file changed just before the check (still being written)",
       [](const TempTree&, const Case& c) {
         // Its first check must not keep it, so it runs right after the write.
         std::ofstream(c.file, std::ios::binary | std::ios::app) << " ";
         EXPECT_EQ(counts(c.scan()).examined(), 1u);
       },
       "/l", false},
      {"the cache folder made group-writable",
       [](const TempTree&, const Case& c) { ::chmod((c.home + "/cache/vexatron").c_str(), 0770); },
       "/l", false, "verdict cache not used"},
      {"the cache folder a symbolic link",
       [](const TempTree&, const Case& c) {
         fs::rename(c.home + "/cache/vexatron", c.home + "/cache/real");
         fs::create_directory_symlink(c.home + "/cache/real", c.home + "/cache/vexatron");
       },
       "/l", false, "verdict cache not used"},
      // The file holds the header, one check, and the one entry before its 8-byte checksum.
      {"the cache file cut in its header", [](const TempTree&, const Case& c) { c.cut_cache(12); },
       "/l", false, "the verdict cache was damaged"},
      {"the cache file cut in its entry",
       [](const TempTree&, const Case& c) { c.cut_cache(c.cache_size() - 8 - 32); }, "/l", false,
       "the verdict cache was damaged"},
      {"the cache file without its last byte",
       [](const TempTree&, const Case& c) { c.cut_cache(c.cache_size() - 1); }, "/l", false,
       "the verdict cache was damaged"},
      {"the cache file replaced by one whose entry count wraps, its checksum whole",
       [](const TempTree&, const Case& c) {
         // 2^58 + 1 entries of 64 bytes wrap to the one entry there.
         c.replace_cache(
             testing::sealed_cache(testing::cache_header(1, 0, (std::uint64_t{1} << 58) + 1) +
                                       testing::cache_check("check", 0),
                                   testing::cache_record(1, 2, 3, 0, 0, 4, 5, 6, 0)));
       },
       "/l", false, "the verdict cache was damaged"},
  };
  std::vector<Case> cases;
  for (std::size_t i = 0; i < changes.size(); ++i)
    cases.emplace_back(tree, "case" + std::to_string(i));
  wait_until_settled();
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const Ran first = cases[i].scan();
    ASSERT_EQ(first.exit_code, 0) << changes[i].what << first.out << first.err;
    ASSERT_EQ(counts(first).examined(), 1u) << changes[i].what << first.out;
    // The check before the change would take the verdict from the cache.
    ASSERT_EQ(counts(cases[i].scan()).unchanged, 1u) << changes[i].what;
  }
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const Change& change = changes[i];
    change.apply(tree, cases[i]);
    if (i == 6) wait_until_settled();  // the file written just before its first check
    const Ran second = cases[i].scan(change.switches);
    EXPECT_EQ(counts(second).examined(), 1u) << change.what << "\n" << second.out << second.err;
    EXPECT_EQ(second.exit_code, change.finds ? 1 : 0) << change.what << "\n" << second.out;
    if (change.says != nullptr) {
      EXPECT_THAT(second.out + second.err, HasSubstr(change.says)) << change.what;
    }
  }
}

TEST(VerdictCacheEndToEnd, AFindingFromTheCacheIsQuarantinedWithSlashF) {
  TempTree tree;
  if (!cache_is_trusted_here(tree.root())) GTEST_SKIP() << "temporary folder not cacheable";
  Case c(tree, "q");
  // Replaces the clean program before the first check, so the verdict that goes into the cache is
  // a finding.
  std::ofstream(c.file, std::ios::binary | std::ios::trunc) << infected_program;
  wait_until_settled();
  const Ran first = c.scan();
  ASSERT_EQ(first.exit_code, 1) << first.out;
  const Ran second = c.scan("/l/f");
  EXPECT_EQ(second.exit_code, 1) << second.out << second.err;
  // The file is moved although its verdict came from the cache: the count shows that this run did
  // not examine it again.
  EXPECT_EQ(counts(second).unchanged, 1u) << second.out;
  EXPECT_THAT(second.out, HasSubstr(c.file + ": infected with Vexatron.Test.Marker"));
  EXPECT_THAT(second.out, HasSubstr("moved to the quarantine"));
  EXPECT_FALSE(fs::exists(c.file));
  // The only program is gone, so there is nothing left to check; its cached verdict must not bring
  // it back into the count.
  EXPECT_EQ(counts(c.scan()).checked, 0u);
}

// A file's owner holds it mapped MAP_SHARED and has written once through the mapping, so its page
// is dirty and writable; a check then finds it clean, and the owner stores the marker through the
// mapping, which takes no fault and makes no system call. The next check must find the marker, as
// --no-cache does: on the temporary folder's file system (ext4 here) and on tmpfs.
TEST(VerdictCacheEndToEnd, AStoreThroughAMappingHeldAcrossChecksIsFoundByTheNextCheck) {
  TempTree tree;
  if (!cache_is_trusted_here(tree.root())) GTEST_SKIP() << "temporary folder not cacheable";
  TempTree shm("/dev/shm");
  struct statfs info {};
  ASSERT_TRUE(!shm.root().empty() && ::statfs(shm.root().c_str(), &info) == 0 &&
              (static_cast<std::uint64_t>(info.f_type) & 0xFFFFFFFFu) == 0x01021994u)
      << "no tmpfs at /dev/shm to test on";
  struct Place {
    const char* what;
    Case c;
    std::unique_ptr<testing::MappedWriter> writer;
  };
  std::vector<Place> places;
  places.push_back({"the temporary folder", Case(tree, "disk"), nullptr});
  places.push_back({"tmpfs (/dev/shm)", Case(tree, "shm"), nullptr});
  places[1].c.root = shm.path("t");
  places[1].c.file = shm.write("t/prog.exe", clean_program);
  const std::size_t padding = clean_program.find('a');
  for (Place& place : places) {
    place.writer =
        std::make_unique<testing::MappedWriter>(place.c.file, padding, "b", infection_marker());
    ASSERT_TRUE(place.writer->ready()) << place.what;
  }
  wait_until_settled();  // the first store's ctime, for the cache's 2 s rule
  for (Place& place : places) {
    SCOPED_TRACE(place.what);
    const Ran first = place.c.scan();
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    ASSERT_EQ(counts(first).examined(), 1u) << first.out;
    ASSERT_TRUE(place.writer->store_second());
    const Ran second = place.c.scan();
    EXPECT_EQ(second.exit_code, 1) << "called clean after a store through the mapping\n"
                                   << second.out << second.err;
    EXPECT_EQ(counts(second).unchanged, 0u) << second.out;
    const Ran without = run_scanner(
        {"--no-cache", "--database", place.c.home + "/db", "--no-wait", place.c.root + ":/l"},
        only_cache(place.c.home));
    EXPECT_EQ(without.exit_code, 1) << without.out << without.err;
  }
}

// A FAT image through FUSE (Debian's fusefat): outside the allowlist, checked afresh each time.
TEST(VerdictCacheEndToEnd, AFileOnAFuseMountIsExaminedEveryTime) {
  // Needs the FUSE device and both tools; /usr/sbin is added for mkfs.fat, which is often missing
  // from a user's PATH. Without them the test is skipped, not failed.
  if (::access("/dev/fuse", R_OK | W_OK) != 0 ||
      std::system("command -v fusefat >/dev/null && PATH=$PATH:/usr/sbin command -v mkfs.fat "
                  ">/dev/null") != 0)
    GTEST_SKIP() << "no /dev/fuse to use, or no fusefat and mkfs.fat (tools/setup test installs "
                    "them)";
  TempTree tree;
  Case c(tree, "f");
  const std::string image = tree.path("fat.img");
  const std::string mount = c.root + "/fat";
  // From here on the case scans only the mounted image, so the prog.exe that Case wrote on the
  // ordinary file system does not count.
  c.root = mount;
  fs::create_directories(mount);
  // Declared after the tree and therefore destroyed before it, while the folder that holds the
  // mount point still exists.
  const testing::FatMount fat(image, mount);
  ASSERT_TRUE(fat.made()) << "mkfs.fat could not make " << image;
  if (!fat.mounted())
    GTEST_SKIP() << "fusefat could not mount here (no permission to mount FUSE file systems?)";
  std::ofstream(mount + "/PROG.EXE", std::ios::binary) << clean_program;
  // Once the file has settled, its age can no longer be the reason why the second check examines
  // it again; only the file system remains.
  wait_until_settled();
  const Ran first = c.scan();
  ASSERT_EQ(counts(first).checked, 1u) << first.out << first.err;
  const Ran second = c.scan();
  EXPECT_EQ(counts(second).checked, 1u) << second.out;
  EXPECT_EQ(counts(second).unchanged, 0u) << second.out;
}

}  // namespace
}  // namespace vexatron
