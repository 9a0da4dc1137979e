// A whole check with the verdict cache, on a fake engine that counts its scans: what a second
// check of an unchanged tree scans (nothing) and loads (no engine), what it reports and does
// with a finding from the cache, and what is never kept.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "fake_engine.hpp"
#include "mapped_writer.hpp"
#include "scanner/cached_verdicts.hpp"
#include "scanner/lazy_engine.hpp"
#include "scanner/scan_run.hpp"
#include "temp_tree.hpp"

namespace vexatron {
namespace {

using testing::FakeEngine;
using testing::TempTree;

struct TextOutput final : Output {
  void write(std::string_view bytes) override {
    std::lock_guard lock(mutex);
    text += bytes;
  }
  std::mutex mutex;
  std::string text;
};

struct NoAsker final : Asker {
  bool confirm(const std::string&) override { return false; }
};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An engine that appends to each file named "growing" while it scans it, as a program still
// writing it would.
class WritingEngine final : public ScanEngine {
 public:
  explicit WritingEngine(FakeEngine& inner) : inner_(inner) {}
  class Session final : public EngineSession {
   public:
    explicit Session(std::unique_ptr<EngineSession> inner) : inner_(std::move(inner)) {}
    Verdict scan(int fd, std::string_view path) override {
      if (path.ends_with("/growing")) {
        const int out = ::open(std::string(path).c_str(), O_WRONLY | O_APPEND);
        if (out >= 0) {
          [[maybe_unused]] const auto n = ::write(out, "more", 4);
          ::close(out);
        }
      }
      return inner_->scan(fd, path);
    }

   private:
    std::unique_ptr<EngineSession> inner_;
  };
  std::unique_ptr<EngineSession> open_session() override {
    return std::make_unique<Session>(inner_.open_session());
  }
  std::string description() const override { return "writing"; }

 private:
  FakeEngine& inner_;
};

// The threads of this process now, as the kernel lists them.
std::size_t threads_now() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

class CachedCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct statfs info {};
    ASSERT_EQ(::statfs(tree.root().c_str(), &info), 0);
    if (!keys_are_proof(static_cast<std::uint64_t>(info.f_type)))
      GTEST_SKIP() << "the temporary folder is on a file system the cache does not trust";
  }

  // One check of `root` with the cache as it was left by the checks before, through an engine
  // loaded on first use; `start_ns` is the check's start for the ctime rule (by default late
  // enough that every file written by the test counts as settled).
  Totals check(const std::string& root, RunSettings settings = {},
               std::optional<std::int64_t> start_ns = std::nullopt, ScanEngine* inner = nullptr) {
    VerdictCache cache("identity", 20'000);
    cache.load(file);
    CachedVerdicts cached(cache, start_ns.value_or(now_ns() + 60'000'000'000), checking_user,
                          write_back);
    loads = 0;
    LazyEngine lazy(
        "identity", "waiting",
        [&]() -> std::variant<std::unique_ptr<ScanEngine>, std::string> {
          ++loads;
          threads_at_load = threads_now();
          struct Borrowed final : ScanEngine {
            explicit Borrowed(ScanEngine& e) : e(e) {}
            std::unique_ptr<EngineSession> open_session() override { return e.open_session(); }
            std::string description() const override { return e.description(); }
            ScanEngine& e;
          };
          return std::unique_ptr<ScanEngine>(
              std::make_unique<Borrowed>(inner != nullptr ? *inner : engine));
        },
        nullptr);
    settings.user = ::geteuid();
    settings.jobs = 3;
    settings.cache = &cached;
    screen.text.clear();
    auto opened = Quarantine::open(tree.path("quarantine"));
    Quarantine quarantine = std::move(std::get<Quarantine>(opened));
    ConsoleReport report(screen, nullptr, Language::english, false, 80);
    NoAsker asker;
    ScanRun run(lazy, settings, report, asker, &quarantine, stop);
    loads_before_threads.clear();
    run.before_threads([&] { loads_before_threads.push_back(loads); });
    EXPECT_EQ(run.check(root, WalkRules{}), std::nullopt);
    file = cache.merged(file);
    return run.totals();
  }

  TempTree tree;
  FakeEngine engine;
  TextOutput screen;
  std::atomic<bool> stop{false};
  std::string file;  // the cache file between checks
  uid_t checking_user = ::geteuid();
  CachedVerdicts::WriteBack write_back = vexatron::write_back;
  int loads = 0;
  std::size_t threads_at_load = 0;
  std::vector<int> loads_before_threads;  // the loads done each time the check started threads
};

TEST_F(CachedCheckTest, ASecondCheckOfAnUnchangedTreeScansNothingAndLoadsNoEngine) {
  for (int i = 0; i < 20; ++i)
    tree.write("scan/d" + std::to_string(i % 4) + "/p" + std::to_string(i) + ".exe",
               "MZ clean " + std::to_string(i));
  tree.write("scan/bad.exe", "MZ INFECTED:Test.Bad;");
  tree.write("scan/notes.txt", "not a program");
  const Totals first = check(tree.path("scan"));
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(engine.scans.load(), 21);
  EXPECT_EQ(first.files, 21u);
  EXPECT_EQ(first.infected, 1u);
  EXPECT_EQ(first.from_cache, 0u);

  const Totals second = check(tree.path("scan"));
  EXPECT_EQ(loads, 0) << "the engine was loaded for a tree the cache covers";
  EXPECT_EQ(engine.scans.load(), 21);
  EXPECT_EQ(second.files, 21u);
  EXPECT_EQ(second.from_cache, 21u);
  EXPECT_EQ(second.bytes, first.bytes);
  EXPECT_EQ(second.infected, 1u);
  EXPECT_NE(screen.text.find(tree.path("scan/bad.exe") + ": infected with Test.Bad"),
            std::string::npos)
      << screen.text;
}

// libclamav loads its text signature files twice as slowly once the process has a second
// thread (glibc then locks the stream on every character), so the check keeps to one thread until
// the engine is loaded, and then hands the rest of the walk to its workers.
TEST_F(CachedCheckTest, TheEngineLoadsWhileTheCheckHasOneThreadAndWorkersTakeOverAfter) {
  for (int i = 0; i < 30; ++i)
    tree.write("scan/d" + std::to_string(i % 3) + "/p" + std::to_string(i) + ".exe",
               "MZ clean " + std::to_string(i));
  // The test's own threads: one, or two under the thread sanitizer, whose runtime has its own.
  const std::size_t before = threads_now();
  const Totals first = check(tree.path("scan"));
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(threads_at_load, before) << "the engine loaded beside the check's other threads";
  EXPECT_EQ(loads_before_threads, std::vector<int>{1}) << "threads started before the load";
  EXPECT_EQ(first.files, 30u);
  EXPECT_EQ(engine.scans.load(), 30);

  // A re-check that finds every file in the cache never starts the workers at all.
  const Totals second = check(tree.path("scan"));
  EXPECT_EQ(second.from_cache, 30u);
  EXPECT_TRUE(loads_before_threads.empty());
}

TEST_F(CachedCheckTest, AFindingFromTheCacheIsQuarantinedAsAFreshOne) {
  const std::string bad = tree.write("scan/bad.exe", "MZ INFECTED:Test.Bad;");
  check(tree.path("scan"));
  ASSERT_EQ(engine.scans.load(), 1);
  RunSettings quarantine;
  quarantine.treatment = Treatment::quarantine;
  const Totals t = check(tree.path("scan"), quarantine);
  EXPECT_EQ(engine.scans.load(), 1) << "scanned again";
  EXPECT_EQ(t.infected, 1u);
  EXPECT_EQ(t.quarantined, 1u);
  EXPECT_FALSE(std::filesystem::exists(bad));
  EXPECT_NE(screen.text.find("moved to the quarantine"), std::string::npos) << screen.text;
}

TEST_F(CachedCheckTest, WhatMustBeExaminedAgainIs) {
  tree.write("scan/settled.exe", "MZ clean");
  tree.write("scan/broken.exe", "MZ BROKEN");  // not checked: never kept
  tree.write("scan/growing", "MZ written while scanned");
  WritingEngine writing(engine);
  check(tree.path("scan"), {}, std::nullopt, &writing);
  ASSERT_EQ(engine.scans.load(), 3);
  const Totals t = check(tree.path("scan"));
  EXPECT_EQ(engine.scans.load(), 5) << "only settled.exe may come from the cache";
  EXPECT_EQ(t.from_cache, 1u);
  EXPECT_EQ(t.not_checked, 1u);
}

// Nor is it written back to the disk before its scan, as one still being written would be forced
// there for nothing; a settled file is.
TEST_F(CachedCheckTest, AFileChangedLessThanTwoSecondsBeforeTheStartIsNotKept) {
  tree.write("scan/fresh.exe", "MZ clean");
  std::atomic<int> write_backs{0};  // the workers may write back at once
  write_back = [&write_backs](int fd) {
    ++write_backs;
    return vexatron::write_back(fd);
  };
  check(tree.path("scan"), {}, now_ns() + 1'000'000'000);  // ctime 1 s before the start
  EXPECT_EQ(write_backs.load(), 0);
  check(tree.path("scan"));
  EXPECT_GT(write_backs.load(), 0);
  check(tree.path("scan"));
  EXPECT_EQ(engine.scans.load(), 2);
}

// A page that its owner dirtied through a shared writable mapping takes further stores through
// that mapping with no fault, so with nothing that could move the file's times. A verdict kept
// while such a mapping is held must not stand for what the owner stores through it afterwards:
// here a child process holds the mapping across the checks, on the temporary folder's file system
// (ext4 on the machines we test on) and on tmpfs.
TEST_F(CachedCheckTest, AStoreThroughAMappingHeldAcrossChecksIsFoundByTheNextCheck) {
  TempTree shm("/dev/shm");
  struct Place {
    std::string what;
    std::string folder;
    bool cached;  // whether the cache keeps verdicts there at all
  };
  std::vector<Place> places = {{"the temporary folder", tree.path("mapped"), true}};
  struct statfs info {};
  if (!shm.root().empty() && ::statfs(shm.root().c_str(), &info) == 0 &&
      (static_cast<std::uint64_t>(info.f_type) & 0xFFFFFFFFu) == 0x01021994u)
    places.push_back({"tmpfs (/dev/shm)", shm.path("mapped"), false});
  else
    ADD_FAILURE() << "no tmpfs at /dev/shm to test on";
  const std::string marker = "INFECTED:Test.Mapped;";
  for (const Place& place : places) {
    SCOPED_TRACE(place.what);
    std::filesystem::create_directories(place.folder);
    const std::string file = place.folder + "/prog.exe";
    std::ofstream(file, std::ios::binary) << "MZ " << std::string(marker.size(), 'a') << " end";
    testing::MappedWriter writer(file, 3, "b", marker);
    ASSERT_TRUE(writer.ready());
    const Totals first = check(place.folder);
    EXPECT_EQ(first.files, 1u);
    EXPECT_EQ(first.infected, 0u);
    ASSERT_TRUE(writer.store_second());
    ASSERT_NE(TempTree::read(file).find(marker), std::string::npos) << "the store did not land";
    const Totals second = check(place.folder);
    EXPECT_EQ(second.infected, 1u) << "called clean after a store through the mapping";
    EXPECT_EQ(second.from_cache, 0u);
    // The finding is kept where the cache is used: the check did not just stop keeping.
    const Totals third = check(place.folder);
    EXPECT_EQ(third.infected, 1u);
    EXPECT_EQ(third.from_cache, place.cached ? 1u : 0u);
    std::filesystem::remove_all(place.folder);
  }
}

// Where the write-back fails, a mapping may still hold a dirty page: only a file that no one but
// the checking user could have mapped for writing is kept. Another user's file counts as such
// whatever its mode says now, as the mapping outlives a chmod.
TEST_F(CachedCheckTest, WhereTheWriteBackFailsOnlyTheUsersOwnFilesAreKept) {
  const uid_t me = ::geteuid();
  const CachedVerdicts::WriteBack fails = [](int) { return EIO; };
  struct Case {
    const char* what;
    CachedVerdicts::WriteBack write_back;
    uid_t checking_user;
    mode_t mode;
    bool kept;
  };
  const Case cases[] = {
      {"written back, another user's file", vexatron::write_back, me + 1, 0644, true},
      {"not written back, the user's own file", fails, me, 0644, true},
      {"not written back, another user's file", fails, me + 1, 0644, false},
      {"not written back, another user's file made read-only", fails, me + 1, 0444, false},
      {"not written back, the user's own file writable by its group", fails, me, 0664, false},
      {"not written back, the user's own file writable by others", fails, me, 0646, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string folder = "case" + std::to_string(i);
    tree.write(folder + "/prog.exe", "MZ clean", c.mode);
    write_back = c.write_back;
    checking_user = c.checking_user;
    const int scans = engine.scans.load();
    check(tree.path(folder));
    const Totals again = check(tree.path(folder));
    EXPECT_EQ(again.from_cache, c.kept ? 1u : 0u);
    EXPECT_EQ(engine.scans.load() - scans, c.kept ? 1 : 2);
  }
}

TEST_F(CachedCheckTest, TheProgramFilterAppliesToFilesFromTheCache) {
  tree.write("scan/notes.txt", "plain text");
  tree.write("scan/script", "#!/bin/sh\n");
  tree.write("scan/tool.com", "plain");
  RunSettings all;
  all.all_files = true;
  EXPECT_EQ(check(tree.path("scan"), all).files, 3u);
  const Totals programs = check(tree.path("scan"));
  EXPECT_EQ(programs.files, 2u) << "notes.txt is no program, cached or not";
  EXPECT_EQ(programs.from_cache, 2u);
  EXPECT_EQ(check(tree.path("scan"), all).from_cache, 3u);
  EXPECT_EQ(engine.scans.load(), 3);
}

TEST(LazyEngine, AFailedLoadIsReportedOnceAndEveryFileIsNotChecked) {
  int loads = 0, failures = 0;
  LazyEngine lazy(
      "id", "waiting",
      [&]() -> std::variant<std::unique_ptr<ScanEngine>, std::string> {
        ++loads;
        return std::string("no signatures");
      },
      [&](const std::string& why) {
        ++failures;
        EXPECT_EQ(why, "no signatures");
      });
  auto a = lazy.open_session();
  auto b = lazy.open_session();
  EXPECT_EQ(loads, 0) << "opening sessions loads nothing";
  EXPECT_EQ(lazy.description(), "waiting");
  EXPECT_EQ(a->scan(-1, "x").kind, Verdict::Kind::not_checked);
  EXPECT_EQ(b->scan(-1, "y").kind, Verdict::Kind::not_checked);
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(lazy.failure(), "no signatures");
  EXPECT_EQ(lazy.check_identity(), "id");
}

}  // namespace
}  // namespace vexatron
