// A whole check, on libclamav with the tree's test signatures, and on a fake engine where a
// verdict has to be forced: what is scanned, what is found, what /f, /x and /q do to it, with the
// report lines the user reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <new>
#include <thread>

#include "fake_engine.hpp"
#include "scanner/clamav/engine.hpp"
#include "scanner/lazy_engine.hpp"
#include "scanner/scan_run.hpp"
#include "temp_tree.hpp"
#include "zip_fixture.hpp"

namespace vexatron {
namespace {

using testing::eicar;
using testing::FakeEngine;
using testing::infection_marker;
using testing::TempTree;

// libclamav with the tree's two test signatures, loaded once for every test here.
ScanEngine& real_engine() {
  // A function-local static is built on the first call and kept until the process ends, so the
  // signatures are read once, and tests that never ask for the real engine do not pay for the
  // load.
  static auto loaded =
      ClamavEngine::load(ClamavSettings{VEXATRON_TEST_SIGNATURES, false, nullptr, {}, {}});
  // If the load gave its other alternative, std::get throws std::bad_variant_access, so the
  // calling test fails there and never gets an engine that was not loaded.
  return *std::get<std::unique_ptr<ClamavEngine>>(loaded);
}

// Collects what a report writes. The lock is needed because worker threads and the progress ticker
// can write at the same time. The tests read the text without it, so they must do so only after
// the check has returned.
struct TextOutput final : Output {
  void write(std::string_view bytes) override {
    std::lock_guard lock(mutex);
    text += bytes;
  }
  std::mutex mutex;
  std::string text;
};

struct ScriptedAsker final : Asker {
  // Nothing guards the list of questions, so this relies on the run putting one question at a
  // time, even with several workers.
  bool confirm(const std::string& question) override {
    questions.push_back(question);
    return answer;
  }
  bool answer = false;
  std::vector<std::string> questions;
};

class ScanRunTest : public ::testing::Test {
 protected:
  // Runs one check the way most tests here need it. The settings come by value, so the caller's
  // copy stays as it was. The quarantine lies beside the scanned folder, not inside it, so a root
  // of "scan" never walks into it. Without an engine in the last argument, the fake one is used.
  Totals check(RunSettings settings, const std::string& root, ScanEngine* on = nullptr) {
    // The files a test writes belong to this user. With another id here, the owner guard would
    // hold back files the tests expect to be moved or deleted.
    settings.user = ::geteuid();
    if (settings.jobs == 0) settings.jobs = 3;
    auto opened = Quarantine::open(tree.path("quarantine"));
    quarantine.emplace(std::move(std::get<Quarantine>(opened)));
    ConsoleReport report(screen, &copy, Language::english, false, 80);
    ScanRun run(on != nullptr ? *on : engine, settings, report, asker, &*quarantine, stop);
    // No value means that the root could be opened. This is an EXPECT because a gtest ASSERT
    // cannot be used in a function that returns a value.
    EXPECT_EQ(run.check(root, WalkRules{}), std::nullopt);
    return run.totals();
  }
  std::vector<std::string> quarantined_entries() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tree.path("quarantine")))
      names.push_back(e.path().filename().string());
    // A directory listing has no promised order. Sorted, the ".data" entry comes before the
    // ".record" entry of the same name, which lets a test address them as 0 and 1.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Declared first, so destroyed last: the quarantine and the other members are gone before the
  // folder they may refer to.
  TempTree tree;
  FakeEngine engine;
  TextOutput screen;
  TextOutput copy;
  ScriptedAsker asker;
  std::optional<Quarantine> quarantine;
  std::atomic<bool> stop{false};
};

TEST_F(ScanRunTest, WithoutSlashGOnlyProgramsAreChecked) {
  // The marker is in this file too, so its absence from the report shows that it was passed over,
  // not that it was found clean.
  tree.write("scan/notes.txt", infection_marker());
  tree.write("scan/tool", "#!/bin/sh\n# " + infection_marker(), 0755);
  tree.write("scan/game.exe", "plain");
  // The literal is split because a hex escape takes in every hex digit after it: in "\x7fELF" the
  // E would become part of the escape, and the file would not begin with the ELF magic.
  tree.write("scan/elf",
             "\x7f"
             "ELF " +
                 infection_marker());
  RunSettings programs;
  const Totals t = check(programs, tree.path("scan"), &real_engine());
  // The three are tool, game.exe and elf. game.exe is examined but holds nothing to find, so only
  // two are infected.
  EXPECT_EQ(t.files, 3u);
  EXPECT_EQ(t.infected, 2u);
  EXPECT_EQ(screen.text.find("notes.txt"), std::string::npos);
  EXPECT_NE(screen.text.find(tree.path("scan/tool") + ": infected with Vexatron.Test.Marker"),
            std::string::npos)
      << screen.text;
  EXPECT_NE(screen.text.find(tree.path("scan/elf") + ": infected with Vexatron.Test.Marker"),
            std::string::npos);
  EXPECT_EQ(ScanRun::status(t), 1);
}

TEST_F(ScanRunTest, ARootThatCannotBeOpenedIsNamedAndTheRootsAfterItAreStillChecked) {
  tree.write("scan/tool", "#!/bin/sh\n# " + infection_marker(), 0755);
  tree.write("also/tool", "#!/bin/sh\n# " + infection_marker(), 0755);
  RunSettings settings;
  settings.user = ::geteuid();
  settings.jobs = 2;
  ConsoleReport report(screen, &copy, Language::english, false, 80);
  // Without a treatment nothing is moved, so the run can be given a null quarantine.
  ScanRun run(real_engine(), settings, report, asker, nullptr, stop);
  // Missing and good roots alternate, so that a run ending at its first failure would miss both
  // infected files, and one keeping the last failure would name "missing" instead of "gone".
  const auto failed = run.check({{tree.path("gone"), {}},
                                 {tree.path("scan"), {}},
                                 {tree.path("missing"), {}},
                                 {tree.path("also"), {}}});
  // The first root that failed, with its errno; the others were checked all the same.
  EXPECT_EQ(failed, (ScanRun::RootFailure{tree.path("gone"), ENOENT}));
  EXPECT_EQ(run.totals().infected, 2u);
}

TEST_F(ScanRunTest, SlashGChecksEveryFileAndCountsWhatCouldNotBeChecked) {
  // The fake engine takes its verdict from the file's own text: here a finding named Text.Sig,
  // further down a failure for BROKEN.
  tree.write("scan/notes.txt", "INFECTED:Text.Sig;");
  tree.write("scan/a/b/c/deep.dat", "INFECTED:Deep.Sig;");
  tree.write("scan/odd", "BROKEN");
  tree.write("scan/clean", "0123456789");
  RunSettings all;
  all.all_files = true;
  const Totals t = check(all, tree.path("scan"));
  EXPECT_EQ(t.files, 3u);  // only what was examined: not the broken one, nor its bytes
  // Each INFECTED text is 9 + 8 + 1 = 18 bytes long and the clean file 10, which makes 46. The 6
  // bytes of the broken file are left out.
  EXPECT_EQ(t.bytes, 18u + 18u + 10u);
  EXPECT_EQ(t.infected, 2u);
  EXPECT_EQ(t.not_checked, 1u);
  EXPECT_EQ(t.quarantined + t.deleted, 0u);
  EXPECT_NE(screen.text.find(tree.path("scan/odd") + ": not checked (broken)"), std::string::npos);
  // Report only: every file is still there.
  EXPECT_TRUE(std::filesystem::exists(tree.path("scan/notes.txt")));
  EXPECT_TRUE(std::filesystem::exists(tree.path("scan/a/b/c/deep.dat")));
  // The /p copy names the findings and, once each, the files that were not checked.
  EXPECT_NE(copy.text.find("Deep.Sig"), std::string::npos);
  const std::string unchecked_line = tree.path("scan/odd") + ": not checked (broken)\n";
  ASSERT_NE(copy.text.find(unchecked_line), std::string::npos) << copy.text;
  // The first and the last match are at the same place, so the line is there exactly once.
  EXPECT_EQ(copy.text.find(unchecked_line), copy.text.rfind(unchecked_line));
  // One file could not be checked here, yet the status is 1: a finding outranks an unchecked file,
  // which alone gives 3, as in the next test.
  EXPECT_EQ(ScanRun::status(t), 1);
}

// Whatever an engine says of it, a file that was shorter at the end of its scan than at its start
// was not examined to its end.
TEST_F(ScanRunTest, AFileThatShrinksWhileScannedIsAReadError) {
  // The text is 16 bytes long, the first of the two sizes in the line expected below.
  const std::string file = tree.write("scan/shrinking", "SHRINKS and more");
  RunSettings all;
  all.all_files = true;
  const Totals t = check(all, tree.path("scan"));
  EXPECT_EQ(t.files, 0u);
  // The counts are kept by reason in an array, and a scoped enum does not convert to an index by
  // itself, hence the cast.
  EXPECT_EQ(t.not_checked_by[static_cast<std::size_t>(Unchecked::read_error)], 1u);
  EXPECT_NE(copy.text.find(
                file + ": not checked (read error: shrank from 16 to 3 bytes while it was read)"),
            std::string::npos)
      << copy.text;
  EXPECT_EQ(ScanRun::status(t), 3);
}

TEST_F(ScanRunTest, TreatmentsActOnExactlyTheInfectedFiles) {
  struct Case {
    const char* name;
    Treatment treatment;
    bool ask;
    bool answer;
    bool infected_stays;
    bool archive_stays;
    std::uint64_t quarantined, deleted;
    std::size_t questions;
  };
  // Each case has two infected files: virus.exe, which no guard holds back, and pack.zip, which
  // the archive guard does. Without /q only the first is treated, so the count is 1. With /q both
  // are asked about, guarded or not: two questions, and the answer decides for both, giving 0 or
  // 2.
  const std::vector<Case> cases = {
      {"report only", Treatment::report_only, false, false, true, true, 0, 0, 0},
      {"/f", Treatment::quarantine, false, false, false, true, 1, 0, 0},
      {"/x", Treatment::erase, false, false, false, true, 0, 1, 0},
      {"/f/q no", Treatment::quarantine, true, false, true, true, 0, 0, 2},
      {"/f/q yes", Treatment::quarantine, true, true, false, false, 2, 0, 2},
      {"/x/q yes", Treatment::erase, true, true, false, false, 0, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each case, since a treatment takes away the files that the next case needs.
    TempTree local;
    const std::string infected = local.write("virus.exe", eicar());
    const std::string archive =
        local.write("pack.zip", testing::zip_archive({{"inner.txt", infection_marker()}}));
    const std::string clean = local.write("clean.exe", "nothing");
    TextOutput out;
    ScriptedAsker asker;
    asker.answer = c.answer;
    auto opened = Quarantine::open(local.path("q"));
    ASSERT_TRUE(std::holds_alternative<Quarantine>(opened));
    Quarantine q = std::move(std::get<Quarantine>(opened));
    ConsoleReport report(out, nullptr, Language::english, false, 80);
    RunSettings settings;
    settings.all_files = true;
    settings.treatment = c.treatment;
    settings.ask = c.ask;
    settings.jobs = 2;
    settings.user = ::geteuid();
    ScanRun run(real_engine(), settings, report, asker, &q, stop);
    WalkRules rules;
    // The root here is the whole tree, with the quarantine inside it. If the walk went in, a file
    // just moved there could be found a second time, and the infected count would no longer be 2.
    rules.excluded = {local.path("q")};
    ASSERT_EQ(run.check(local.root(), rules), std::nullopt);
    const Totals t = run.totals();
    EXPECT_EQ(t.infected, 2u);
    EXPECT_EQ(t.quarantined, c.quarantined);
    EXPECT_EQ(t.deleted, c.deleted);
    EXPECT_EQ(std::filesystem::exists(infected), c.infected_stays);
    EXPECT_EQ(std::filesystem::exists(archive), c.archive_stays);
    EXPECT_TRUE(std::filesystem::exists(clean));
    EXPECT_EQ(asker.questions.size(), c.questions);
    // Only a treatment without /q leaves the archive for the guard's reason. With report only
    // nothing is treated, and with /q the user's answer takes the guard's place.
    if (c.treatment != Treatment::report_only && !c.ask) {
      EXPECT_NE(out.text.find("left in place: an archive"), std::string::npos) << out.text;
    }
  }
}

TEST_F(ScanRunTest, QuarantineKeepsTheFileAndItsRecord) {
  const std::string virus = tree.write("scan/virus.exe", eicar() + " payload", 0751);
  RunSettings settings;
  settings.treatment = Treatment::quarantine;
  const Totals t = check(settings, tree.path("scan"), &real_engine());
  EXPECT_EQ(t.quarantined, 1u);
  EXPECT_FALSE(std::filesystem::exists(virus));
  const auto entries = quarantined_entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries[0].ends_with("-virus.exe.data"));
  EXPECT_TRUE(entries[1].ends_with("-virus.exe.record"));
  const std::string data = tree.path("quarantine/" + entries[0]);
  EXPECT_EQ(TempTree::read(data), eicar() + " payload");
  struct stat status {};
  ASSERT_EQ(::stat(data.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  const std::string record = TempTree::read(tree.path("quarantine/" + entries[1]));
  EXPECT_NE(record.find("original-path: " + virus + "\n"), std::string::npos) << record;
  EXPECT_NE(record.find("size: " + std::to_string(eicar().size() + 8) + "\n"), std::string::npos);
  EXPECT_NE(record.find("mode: 0751\n"), std::string::npos);
  EXPECT_NE(record.find("signature: Vexatron.Test.Eicar"), std::string::npos);
  // The SHA-256 of the EICAR string and " payload", as sha256sum gives it.
  EXPECT_NE(record.find("\nsha256: "
                        "c10263bf488045e523a438ccfb37c7f8b6cbff3b3d88c43c30e24b0884188def\n"),
            std::string::npos)
      << record;
  EXPECT_NE(screen.text.find("  moved to the quarantine as " + entries[0]), std::string::npos);
}

TEST_F(ScanRunTest, AStopEndsTheRunWithoutCheckingFurther) {
  for (int i = 0; i < 50; ++i) tree.write("scan/f" + std::to_string(i), "INFECTED:X;");
  // Raised before the run starts, so the result does not depend on how far the workers get. All 50
  // files would be findings, so a single one checked would show in the counts.
  stop = true;
  RunSettings settings;
  settings.all_files = true;
  const Totals t = check(settings, tree.path("scan"));
  EXPECT_EQ(t.files, 0u);
  EXPECT_EQ(engine.scans.load(), 0);
}

TEST_F(ScanRunTest, EachWorkerHasItsOwnSession) {
  for (int i = 0; i < 40; ++i) tree.write("scan/f" + std::to_string(i), "clean");
  RunSettings settings;
  settings.all_files = true;
  settings.jobs = 4;
  const Totals t = check(settings, tree.path("scan"));
  EXPECT_EQ(t.files, 40u);
  // Four sessions for four workers, however the 40 files are shared out. A session for each file
  // would give 40 here, a shared one 1.
  EXPECT_EQ(engine.sessions.load(), 4);
  EXPECT_EQ(engine.scans.load(), 40);
}

// An engine that does something to the file it scans, once it has read it, as another program
// writing to the file meanwhile would; its verdict is the fake engine's on what it read.
class MeddlingEngine final : public ScanEngine {
 public:
  using Meddle = std::function<void(const std::string& path)>;
  explicit MeddlingEngine(Meddle meddle) : meddle_(std::move(meddle)) {}
  class Session final : public EngineSession {
   public:
    Session(std::unique_ptr<EngineSession> inner, const Meddle& meddle)
        : inner_(std::move(inner)), meddle_(meddle) {}
    Verdict scan(int fd, std::string_view path) override {
      Verdict verdict = inner_->scan(fd, path);
      meddle_(std::string(path));
      return verdict;
    }

   private:
    std::unique_ptr<EngineSession> inner_;
    const Meddle& meddle_;
  };
  std::unique_ptr<EngineSession> open_session() override {
    return std::make_unique<Session>(inner_.open_session(), meddle_);
  }
  std::string description() const override { return "meddling"; }

 private:
  FakeEngine inner_;
  Meddle meddle_;
};

// Waits until the clock that stamps file times has moved past `path`'s ctime, so that a change
// made from here on gets another timestamp even where the kernel stamps by its coarse tick.
void wait_past_ctime(const std::string& path) {
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  timespec now{};
  do {
    ::sched_yield();
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  } while (now.tv_sec < status.st_ctim.tv_sec ||
           (now.tv_sec == status.st_ctim.tv_sec && now.tv_nsec <= status.st_ctim.tv_nsec));
}

void write_at(const std::string& path, std::string_view bytes, off_t at, int flags = 0) {
  const int fd = ::open(path.c_str(), O_WRONLY | flags);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// A file that another program changes while it is scanned was not examined as it is: whatever
// the engine made of the bytes it read, the file is not called clean. A finding in what was
// read is still a finding.
TEST_F(ScanRunTest, AFileChangedWhileScannedIsNeverCalledClean) {
  struct Case {
    const char* name;
    const char* content;
    MeddlingEngine::Meddle meddle;
    Verdict::Kind verdict;
  };
  const auto set_times_back = [](const std::string& path) {
    // The content changes, then its size and mtime are put back as they were: only the ctime,
    // which no one can set, tells.
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    write_at(path, "X", 0);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  const std::vector<Case> cases = {
      {"rewritten in place, same size", "MZ clean content",
       [](const std::string& path) { write_at(path, "X", 3); }, Verdict::Kind::not_checked},
      {"grown", "MZ clean content",
       [](const std::string& path) { write_at(path, "more", 0, O_APPEND); },
       Verdict::Kind::not_checked},
      {"mode changed", "MZ clean content",
       [](const std::string& path) { ::chmod(path.c_str(), 0600); }, Verdict::Kind::not_checked},
      {"rewritten with its mtime set back", "MZ clean content", set_times_back,
       Verdict::Kind::not_checked},
      {"infected, then rewritten", "MZ INFECTED:Test.Sig;",
       [](const std::string& path) { write_at(path, "X", 3); }, Verdict::Kind::infected},
      {"left alone", "MZ clean content", [](const std::string&) {}, Verdict::Kind::clean},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree local;
    const std::string file = local.write("scan/file.exe", c.content);
    wait_past_ctime(file);
    MeddlingEngine meddling(c.meddle);
    screen.text.clear();
    copy.text.clear();
    RunSettings settings;
    settings.all_files = true;
    const Totals t = check(settings, local.path("scan"), &meddling);
    const std::size_t changed = t.not_checked_by[static_cast<std::size_t>(Unchecked::changed)];
    const bool said_changed =
        copy.text.find(file + ": not checked (changed while being checked)\n") != std::string::npos;
    switch (c.verdict) {
      case Verdict::Kind::not_checked:
        EXPECT_EQ(t.files, 0u);
        EXPECT_EQ(changed, 1u);
        EXPECT_TRUE(said_changed) << copy.text;
        EXPECT_EQ(ScanRun::status(t), 3);
        break;
      case Verdict::Kind::infected:
        EXPECT_EQ(t.infected, 1u);
        EXPECT_EQ(changed, 0u);
        EXPECT_EQ(ScanRun::status(t), 1);
        break;
      case Verdict::Kind::clean:
        EXPECT_EQ(t.files, 1u);
        EXPECT_EQ(t.not_checked, 0u);
        EXPECT_FALSE(said_changed);
        EXPECT_EQ(ScanRun::status(t), 0);
        break;
    }
  }
}

// Each part of the status that a change moves is compared on its own, to the nanosecond: here
// one part moves at a time, which no real write does.
TEST(ChangedWhileScanned, AnyMoveOfTheSizeOrEitherTimeIsAChange) {
  struct stat before {};
  before.st_size = 4096;
  before.st_mtim = {1'700'000'000, 500};
  before.st_ctim = {1'700'000'000, 900};
  struct Case {
    const char* name;
    std::function<void(struct stat&)> move;
    std::optional<Unchecked> verdict;  // none: still clean
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"nothing", [](struct stat&) {}, std::nullopt, ""},
      {"the access time only", [](struct stat& s) { s.st_atim.tv_sec += 60; }, std::nullopt, ""},
      {"mtime, by a nanosecond", [](struct stat& s) { ++s.st_mtim.tv_nsec; }, Unchecked::changed,
       ""},
      {"mtime, by a second", [](struct stat& s) { ++s.st_mtim.tv_sec; }, Unchecked::changed, ""},
      {"ctime, by a nanosecond", [](struct stat& s) { ++s.st_ctim.tv_nsec; }, Unchecked::changed,
       ""},
      {"ctime, by a second", [](struct stat& s) { ++s.st_ctim.tv_sec; }, Unchecked::changed, ""},
      {"grown", [](struct stat& s) { s.st_size += 1; }, Unchecked::changed, ""},
      {"shrunk", [](struct stat& s) { s.st_size = 100; }, Unchecked::read_error,
       "shrank from 4096 to 100 bytes while it was read"},
  };
  const Texts texts(Language::english);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat after = before;
    c.move(after);
    const std::optional<Verdict> verdict = ScanRun::changed_while_scanned(before, after, texts);
    ASSERT_EQ(verdict.has_value(), c.verdict.has_value());
    if (!verdict) continue;
    EXPECT_EQ(verdict->kind, Verdict::Kind::not_checked);
    EXPECT_EQ(verdict->why, *c.verdict);
    EXPECT_EQ(verdict->reason, c.reason);
  }
}

// An engine whose scan runs out of memory: the file is not checked for want of memory, and the
// check goes on with the next.
class ExhaustedEngine final : public ScanEngine {
 public:
  class Session final : public EngineSession {
   public:
    explicit Session(std::unique_ptr<EngineSession> inner) : inner_(std::move(inner)) {}
    Verdict scan(int fd, std::string_view path) override {
      if (path.ends_with("/huge.dat")) throw std::bad_alloc();
      return inner_->scan(fd, path);
    }

   private:
    std::unique_ptr<EngineSession> inner_;
  };
  std::unique_ptr<EngineSession> open_session() override {
    return std::make_unique<Session>(inner_.open_session());
  }
  std::string description() const override { return "exhausted"; }

 private:
  FakeEngine inner_;
};

TEST_F(ScanRunTest, AScanThatRunsOutOfMemoryLeavesThatFileNotChecked) {
  const std::string huge = tree.write("scan/huge.dat", "clean");
  tree.write("scan/a.dat", "clean");
  tree.write("scan/b.dat", "INFECTED:Test.Sig;");
  ExhaustedEngine exhausted;
  RunSettings settings;
  settings.all_files = true;
  const Totals t = check(settings, tree.path("scan"), &exhausted);
  EXPECT_EQ(t.files, 2u);
  EXPECT_EQ(t.infected, 1u);
  EXPECT_EQ(t.not_checked_by[static_cast<std::size_t>(Unchecked::out_of_memory)], 1u);
  EXPECT_NE(copy.text.find(huge + ": not checked (out of memory)\n"), std::string::npos)
      << copy.text;
}

// Where memory runs out in the check's own work rather than in a scan, the check ends there,
// with every thread it started joined, and says why; what was done stays in its totals.
TEST_F(ScanRunTest, MemoryThatRunsOutInTheCheckItselfEndsTheCheckAndSaysSo) {
  // The report's lines for people are the check's own work, on whichever thread writes them.
  struct FailingOutput final : Output {
    void write(std::string_view bytes) override {
      if (!fails_on.empty() && bytes.find(fails_on) != std::string_view::npos)
        throw std::bad_alloc();
    }
    std::string fails_on;
  };
  // An engine loaded by the checking thread itself, before any other thread starts.
  struct FailingLoad final : ScanEngine {
    std::unique_ptr<EngineSession> open_session() override { return inner.open_session(); }
    std::string description() const override { return "failing load"; }
    bool ready() const override { return false; }
    void prepare() override { throw std::bad_alloc(); }
    FakeEngine inner;
  };
  struct Case {
    const char* name;
    std::string fails_on;  // in the report line that cannot be made; empty: none
    bool loads_first;
  };
  const std::vector<Case> cases = {
      {"in a worker, reporting a finding", "infected with", false},
      {"on the checking thread, loading the engine", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree local;
    for (int i = 0; i < 200; ++i) local.write("scan/f" + std::to_string(i), "clean");
    local.write("scan/virus", "INFECTED:Test.Sig;");
    FailingOutput out;
    out.fails_on = c.fails_on;
    ConsoleReport report(out, nullptr, Language::english, false, 80);
    FakeEngine fake;
    FailingLoad failing_load;
    RunSettings settings;
    settings.all_files = true;
    settings.jobs = 3;
    settings.queue_capacity = 2;
    settings.user = ::geteuid();
    ScanEngine& on = c.loads_first ? static_cast<ScanEngine&>(failing_load) : fake;
    ScanRun run(on, settings, report, asker, nullptr, stop);
    EXPECT_EQ(run.check(local.path("scan"), WalkRules{}), std::nullopt);
    const std::optional<ScanRun::Failure> failure = run.failure();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->kind, ScanRun::Failure::Kind::out_of_memory);
    EXPECT_EQ(failure->message, "out of memory");
    EXPECT_LT(run.totals().files, 201u);
  }
}

// An engine loaded on first use that cannot be loaded for want of memory fails as any load
// does: once, with words for the user, and every scan after it is not checked.
TEST(LazyEngineLoad, ThatRunsOutOfMemoryIsAFailedLoad) {
  int loads = 0;
  std::vector<std::string> told;
  LazyEngine lazy(
      "identity", "waiting",
      [&]() -> std::variant<std::unique_ptr<ScanEngine>, std::string> {
        ++loads;
        throw std::bad_alloc();
      },
      [&](const std::string& why) { told.push_back(why); });
  std::unique_ptr<EngineSession> session = lazy.open_session();
  lazy.prepare();
  EXPECT_TRUE(lazy.ready());
  EXPECT_FALSE(lazy.loaded());
  EXPECT_EQ(lazy.failure(), "out of memory");
  EXPECT_EQ(told, std::vector<std::string>{"out of memory"});
  TempTree tree;
  const UniqueFd fd(::open(tree.write("file", "clean").c_str(), O_RDONLY | O_CLOEXEC));
  const Verdict verdict = session->scan(fd.get(), "file");
  EXPECT_EQ(verdict.kind, Verdict::Kind::not_checked);
  EXPECT_EQ(verdict.reason, "out of memory");
  EXPECT_EQ(loads, 1);
}

// The question of /q is written on the terminal the progress line is drawn on; no tick may draw
// over it while it waits. The ticker runs flat out here (period 0), so that a tick caught
// between deciding to draw and drawing meets a question being put as often as it can.
TEST_F(ScanRunTest, NoProgressLineIsDrawnOverAQuestion) {
  // Writes its question to the same output as the report, so that questions, progress lines and
  // results end up in one text, in the order in which they were written.
  struct ScreenAsker final : Asker {
    explicit ScreenAsker(Output& screen) : screen(screen) {}
    bool confirm(const std::string& question) override {
      screen.write(question);
      // Holds the question open for a while, which gives the ticker on its own thread time to draw
      // over it if nothing keeps it back.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      return false;
    }
    Output& screen;
  };
  for (int i = 0; i < 300; ++i)
    tree.write("scan/v" + std::to_string(i) + ".exe", "INFECTED:Test.Virus;");
  TextOutput out;
  ScreenAsker asker(out);
  auto opened = Quarantine::open(tree.path("q"));
  ASSERT_TRUE(std::holds_alternative<Quarantine>(opened));
  Quarantine q = std::move(std::get<Quarantine>(opened));
  ConsoleReport report(out, nullptr, Language::english, true, 80);
  RunSettings settings;
  settings.all_files = true;
  settings.treatment = Treatment::erase;
  settings.ask = true;
  settings.jobs = 2;
  settings.progress_period = std::chrono::milliseconds(0);
  settings.user = ::geteuid();
  ScanRun run(engine, settings, report, asker, &q, stop);
  ASSERT_EQ(run.check(tree.path("scan"), WalkRules{}), std::nullopt);
  ASSERT_EQ(run.totals().infected, 300u);
  // Each question is followed at once by what became of the file.
  std::size_t questions = 0;
  // The search text is 6 characters long, so at + 6 is the first character after the question. The
  // 16 characters compared are exactly "  left in place:", and anything drawn in between would
  // push them away.
  for (std::size_t at = out.text.find("(y/n) "); at != std::string::npos;
       at = out.text.find("(y/n) ", at + 1)) {
    ++questions;
    EXPECT_EQ(out.text.compare(at + 6, 16, "  left in place:"), 0) << out.text.substr(at, 120);
  }
  // Without this count the loop would also pass if no question had been written at all.
  EXPECT_EQ(questions, 300u);
}

}  // namespace
}  // namespace vexatron
