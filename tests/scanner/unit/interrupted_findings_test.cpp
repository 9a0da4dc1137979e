// A check interrupted while a /q question waits for its answer and other findings wait their
// turn behind it: every finding the interrupted summary counts is named, with what became of
// it, on the screen, in the copy and as an event, before the summary; nothing is moved or
// deleted after the stop; and the question's answer, whenever it comes, changes none of that.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "fake_engine.hpp"
#include "scanner/scan_run.hpp"
#include "temp_tree.hpp"

namespace vexatron {
namespace {

using namespace std::chrono_literals;
using testing::FakeEngine;
using testing::TempTree;

struct TextOutput final : Output {
  void write(std::string_view bytes) override {
    std::lock_guard lock(mutex);
    text += bytes;
  }
  std::string read() {
    std::lock_guard lock(mutex);
    return text;
  }
  std::mutex mutex;
  std::string text;
};

struct Events final : EventSink {
  struct Found {
    std::string path;
    Treated::Action action;
    std::string reason;
  };
  void found(std::string_view path, std::string_view, const Treated& outcome,
             std::string_view reason) override {
    std::lock_guard lock(mutex);
    finds.push_back({std::string(path), outcome.action, std::string(reason)});
    order.push_back("found");
  }
  void not_checked(std::string_view, std::string_view, std::string_view) override {
    std::lock_guard lock(mutex);
    order.push_back("not_checked");
  }
  void summary(const Totals& totals, int) override {
    std::lock_guard lock(mutex);
    summary_found = totals.infected;
    order.push_back("summary");
  }
  std::size_t found_count() {
    std::lock_guard lock(mutex);
    return finds.size();
  }
  std::mutex mutex;
  std::vector<Found> finds;
  std::vector<std::string> order;
  std::uint64_t summary_found = 0;
};

// Holds the first question until released, then answers as told; later questions are answered
// at once the same way.
class HeldAsker final : public Asker {
 public:
  bool confirm(const std::string&) override {
    std::unique_lock lock(mutex_);
    ++asked_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    return answer_;
  }
  bool wait_until_asked(std::chrono::seconds bound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return asked_ > 0; });
  }
  void release(bool answer) {
    std::lock_guard lock(mutex_);
    answer_ = answer;
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int asked_ = 0;
  bool released_ = false;
  bool answer_ = false;
};

// Waits for `done` (a state of the check that other threads bring about), never beyond `bound`.
template <typename Done>
bool eventually(Done done, std::chrono::seconds bound = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

TEST(InterruptedFindings, EveryFindingCountedIsNamedBeforeTheSummary) {
  struct Case {
    const char* name;
    Treatment treatment;
    bool answer;                // the held question's answer
    bool answered_before_stop;  // given (with the stop already set) before the interruption
  };
  const std::vector<Case> cases = {
      {"/f/q, yes after the interruption", Treatment::quarantine, true, false},
      {"/x/q, yes after the interruption", Treatment::erase, true, false},
      {"/f/q, no after the interruption", Treatment::quarantine, false, false},
      {"/f/q, cut off by the stop before the interruption", Treatment::quarantine, false, true},
  };
  constexpr int findings = 6;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    std::vector<std::string> files;
    for (int i = 0; i < findings; ++i)
      files.push_back(tree.write("scan/f" + std::to_string(i), "INFECTED:Sig;"));
    auto opened = Quarantine::open(tree.path("quarantine"));
    ASSERT_TRUE(std::holds_alternative<Quarantine>(opened));
    Quarantine quarantine = std::move(std::get<Quarantine>(opened));
    FakeEngine engine;
    TextOutput screen, copy;
    Events events;
    ConsoleReport report(screen, &copy, Language::english, false, 80);
    report.set_events(&events);
    HeldAsker asker;
    std::atomic<bool> stop{false};
    RunSettings settings;
    settings.all_files = true;
    settings.treatment = c.treatment;
    settings.ask = true;
    settings.jobs = findings;  // every file scanned at once: one asked about, five waiting
    settings.user = ::geteuid();
    ScanRun run(engine, settings, report, asker, &quarantine, stop);
    std::thread checking(
        [&] { EXPECT_EQ(run.check(tree.path("scan"), WalkRules{}), std::nullopt); });

    ASSERT_TRUE(asker.wait_until_asked(20s));
    ASSERT_TRUE(eventually([&] { return run.totals().infected == findings; }));
    // As the signal does: the stop first, then the ending's interruption and summary.
    stop = true;
    if (c.answered_before_stop) {
      asker.release(c.answer);
      // The asked file is dealt with by its worker before the interruption.
      ASSERT_TRUE(eventually([&] { return events.found_count() >= 1; }));
    }
    const Totals cut = run.interrupt();
    report.summary(cut, 0s, SIGINT);
    if (!c.answered_before_stop) asker.release(c.answer);
    checking.join();

    EXPECT_EQ(cut.infected, static_cast<std::uint64_t>(findings));
    EXPECT_EQ(cut.quarantined + cut.deleted, 0u);
    const std::string shown = screen.read();
    EXPECT_EQ(count(shown, ": infected with Sig\n"), cut.infected) << shown;
    EXPECT_EQ(count(copy.read(), ": infected with Sig\n"), cut.infected);
    EXPECT_EQ(count(shown, "  left in place: "), cut.infected) << shown;
    EXPECT_EQ(count(shown, "you said no"), 0u) << shown;
    EXPECT_TRUE(shown.ends_with("Time: 0:00\n")) << "something followed the summary:\n" << shown;
    ASSERT_EQ(events.finds.size(), cut.infected);
    for (const auto& found : events.finds) {
      EXPECT_EQ(found.action, Treated::Action::left) << found.path;
      EXPECT_EQ(found.reason, "the check was stopped") << found.path;
    }
    EXPECT_EQ(events.order.back(), "summary");
    EXPECT_EQ(events.summary_found, cut.infected);
    for (const std::string& f : files) EXPECT_TRUE(std::filesystem::exists(f)) << f;
  }
}

}  // namespace
}  // namespace vexatron
