// A whole check, on libclamav with the tree's test signatures, and on a fake engine where a
// verdict has to be forced: what is scanned, what is found, what /f, /x and /q do to it, with the
// report lines the user reads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "fake_engine.hpp"
#include "scanner/clamav/engine.hpp"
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
  static auto loaded =
      ClamavEngine::load(ClamavSettings{VEXATRON_TEST_SIGNATURES, false, nullptr, {}, {}});
  return *std::get<std::unique_ptr<ClamavEngine>>(loaded);
}

struct TextOutput final : Output {
  void write(std::string_view bytes) override {
    std::lock_guard lock(mutex);
    text += bytes;
  }
  std::mutex mutex;
  std::string text;
};

struct ScriptedAsker final : Asker {
  bool confirm(const std::string& question) override {
    questions.push_back(question);
    return answer;
  }
  bool answer = false;
  std::vector<std::string> questions;
};

class ScanRunTest : public ::testing::Test {
 protected:
  Totals check(RunSettings settings, const std::string& root, ScanEngine* on = nullptr) {
    settings.user = ::geteuid();
    if (settings.jobs == 0) settings.jobs = 3;
    auto opened = Quarantine::open(tree.path("quarantine"));
    quarantine.emplace(std::move(std::get<Quarantine>(opened)));
    ConsoleReport report(screen, &copy, Language::english, false, 80);
    ScanRun run(on != nullptr ? *on : engine, settings, report, asker, &*quarantine, stop);
    EXPECT_EQ(run.check(root, WalkRules{}), std::nullopt);
    return run.totals();
  }
  std::vector<std::string> quarantined_entries() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tree.path("quarantine")))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempTree tree;
  FakeEngine engine;
  TextOutput screen;
  TextOutput copy;
  ScriptedAsker asker;
  std::optional<Quarantine> quarantine;
  std::atomic<bool> stop{false};
};

TEST_F(ScanRunTest, WithoutSlashGOnlyProgramsAreChecked) {
  tree.write("scan/notes.txt", infection_marker());
  tree.write("scan/tool", "#!/bin/sh\n# " + infection_marker(), 0755);
  tree.write("scan/game.exe", "plain");
  tree.write("scan/elf",
             "\x7f"
             "ELF " +
                 infection_marker());
  RunSettings programs;
  const Totals t = check(programs, tree.path("scan"), &real_engine());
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
  ScanRun run(real_engine(), settings, report, asker, nullptr, stop);
  const auto failed = run.check({{tree.path("gone"), {}},
                                 {tree.path("scan"), {}},
                                 {tree.path("missing"), {}},
                                 {tree.path("also"), {}}});
  // The first root that failed, with its errno; the others were checked all the same.
  EXPECT_EQ(failed, (ScanRun::RootFailure{tree.path("gone"), ENOENT}));
  EXPECT_EQ(run.totals().infected, 2u);
}

TEST_F(ScanRunTest, SlashGChecksEveryFileAndCountsWhatCouldNotBeChecked) {
  tree.write("scan/notes.txt", "INFECTED:Text.Sig;");
  tree.write("scan/a/b/c/deep.dat", "INFECTED:Deep.Sig;");
  tree.write("scan/odd", "BROKEN");
  tree.write("scan/clean", "0123456789");
  RunSettings all;
  all.all_files = true;
  const Totals t = check(all, tree.path("scan"));
  EXPECT_EQ(t.files, 3u);  // only what was examined: not the broken one, nor its bytes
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
  EXPECT_EQ(copy.text.find(unchecked_line), copy.text.rfind(unchecked_line));
  EXPECT_EQ(ScanRun::status(t), 1);
}

// Whatever an engine says of it, a file that was shorter at the end of its scan than at its start
// was not examined to its end.
TEST_F(ScanRunTest, AFileThatShrinksWhileScannedIsAReadError) {
  const std::string file = tree.write("scan/shrinking", "SHRINKS and more");
  RunSettings all;
  all.all_files = true;
  const Totals t = check(all, tree.path("scan"));
  EXPECT_EQ(t.files, 0u);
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
  EXPECT_EQ(engine.sessions.load(), 4);
  EXPECT_EQ(engine.scans.load(), 40);
}

// The question of /q is written on the terminal the progress line is drawn on; no tick may draw
// over it while it waits. The ticker runs flat out here (period 0), so that a tick caught
// between deciding to draw and drawing meets a question being put as often as it can.
TEST_F(ScanRunTest, NoProgressLineIsDrawnOverAQuestion) {
  struct ScreenAsker final : Asker {
    explicit ScreenAsker(Output& screen) : screen(screen) {}
    bool confirm(const std::string& question) override {
      screen.write(question);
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
  for (std::size_t at = out.text.find("(y/n) "); at != std::string::npos;
       at = out.text.find("(y/n) ", at + 1)) {
    ++questions;
    EXPECT_EQ(out.text.compare(at + 6, 16, "  left in place:"), 0) << out.text.substr(at, 120);
  }
  EXPECT_EQ(questions, 300u);
}

}  // namespace
}  // namespace vexatron
