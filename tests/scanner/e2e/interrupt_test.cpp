// Ctrl+C, SIGTERM and SIGHUP in the middle of a large archive: the real vexatron stops at once,
// names the archive it was scanning as not checked (interrupted), prints the summary marked
// interrupted, removes its scratch folder and ends by the signal. Also: the scratch folder is
// private, removed on a normal end and after a stop among workers deep in archives, and folders
// left by scanners that were killed go at the next start while a live scanner's stays. A signal
// during the engine's load, while a /q question waits, while findings are being moved, at the
// wait for a key, and while the scanner still keeps to one thread.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "process_files.hpp"
#include "scanner_process.hpp"
#include "support/pty_session.hpp"
#include "temp_tree.hpp"
#include "zip_fixture.hpp"

namespace vexatron {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempTree;
namespace fs = std::filesystem;
using Json = nlohmann::json;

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
  // `environment`: further NAME=value entries.
  Child(const TempTree& tree, const std::vector<std::string>& arguments, const std::string& tmpdir,
        const std::string& database = VEXATRON_TEST_SIGNATURES, const std::string& cache = {},
        std::vector<std::string> environment = {}) {
    out_path = tree.path("out.txt");
    err_path = tree.path("err.txt");
    std::vector<std::string> args = {VEXATRON_BINARY, "--database", database, "--no-wait"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    environment.insert(environment.begin(),
                       {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "TMPDIR=" + tmpdir});
    if (!cache.empty()) environment.push_back("XDG_CACHE_HOME=" + cache);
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
      std::vector<char*> envp;
      for (auto& e : environment) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(argv[0], argv.data(), envp.data());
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
    // The summary, marked interrupted, either way.
    EXPECT_THAT(out, HasSubstr("Check interrupted by Ctrl+C.\n"));
    if (cache) {
      // The check had begun: the file that was loading the engine is named.
      EXPECT_THAT(out, HasSubstr(": not checked (interrupted)\n"));
    } else {
      EXPECT_THAT(out, HasSubstr("Files checked: 0, data: 0 B\n"));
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

// The moments of the loops below are drawn at random; the seed is printed, so that a failure can
// be run again as it was.
std::mt19937& random_moments() {
  static std::mt19937 generator = [] {
    const unsigned seed = std::random_device{}();
    std::printf("random moments from seed %u\n", seed);
    return std::mt19937(seed);
  }();
  return generator;
}

std::string names_in(const std::string& folder) {
  std::string names;
  std::error_code ignored;
  for (const auto& e : fs::recursive_directory_iterator(folder, ignored))
    names += " " + e.path().lexically_relative(folder).string();
  return names;
}

// 40 archives of 9,999 small members each, every member of every archive different, so that
// libclamav's cache of clean data skips none: five workers unpack them for seconds.
class ManyArchives : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder = new TempTree();
    for (int archive = 0; archive < 40; ++archive) {
      std::vector<testing::ZipMember> members;
      for (int member = 0; member < 9'999; ++member)
        members.push_back({"m" + std::to_string(member), "archive " + std::to_string(archive) +
                                                             " member " + std::to_string(member)});
      folder->write("zips/a" + std::to_string(archive) + ".zip", testing::zip_archive(members));
    }
  }
  static void TearDownTestSuite() {
    delete folder;
    folder = nullptr;
  }
  static TempTree* folder;
};
TempTree* ManyArchives::folder = nullptr;

// Workers still inside libclamav write into the scratch folder while the ending removes it: in
// every run the folder is gone once the scanner has ended.
TEST_F(ManyArchives, CtrlCAmongWorkersInsideArchivesLeavesNoScratchFolder) {
  constexpr int runs = 12;
  int left_behind = 0;
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    TempTree tree;
    const std::string tmpdir = tree.path("tmp");
    fs::create_directories(tmpdir);
    Child child(tree, {"--no-cache", "-j", "5", folder->path("zips") + ":/g/l"}, tmpdir);
    ASSERT_TRUE(wait_for_unpacking(tmpdir, 60s)) << child.out();
    // Somewhere among the first archives, with every worker unpacking.
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<>(0, 600)(random_moments())));
    ASSERT_EQ(::kill(child.pid, SIGINT), 0);
    const std::optional<int> status = child.wait(30s);
    ASSERT_TRUE(status.has_value()) << "still running 30 s after the signal\n" << child.out();
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << *status;
    EXPECT_THAT(child.out(), HasSubstr("Check interrupted by Ctrl+C.\n"));
    if (!fs::is_empty(tmpdir)) {
      ++left_behind;
      ADD_FAILURE() << "left behind in TMPDIR:" << names_in(tmpdir).substr(0, 300);
    }
  }
  EXPECT_EQ(left_behind, 0) << "of " << runs << " runs";
}

// What a report tells of findings: for people (the screen or the /p copy, in English) or in the
// JSON: the findings named, the entries named as moved to the quarantine, and the summary's counts.
struct Told {
  std::size_t findings = 0;
  std::multiset<std::string> moved;
  std::optional<std::uint64_t> infected, quarantined;
};

Told told_for_people(const std::string& text) {
  Told told;
  std::istringstream in(text);
  const std::string moved = "  moved to the quarantine as ";
  // The recap a terminal gets after the summary repeats findings already named.
  for (std::string line; std::getline(in, line) && !line.starts_with("Found or not checked:");) {
    if (line.find(": infected with ") != std::string::npos) ++told.findings;
    if (line.starts_with(moved)) told.moved.insert(line.substr(moved.size()));
    unsigned long long infected = 0, quarantined = 0;
    if (std::sscanf(line.c_str(), "Infected: %llu, quarantined: %llu", &infected, &quarantined) ==
        2) {
      told.infected = infected;
      told.quarantined = quarantined;
    }
  }
  return told;
}

Told told_in_json(const std::string& text) {
  Told told;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const Json event = Json::parse(line, nullptr, false);
    if (event.is_discarded()) {
      ADD_FAILURE() << "not JSON: " << line;
      continue;
    }
    if (event["event"] == "found") {
      ++told.findings;
      if (event["action"] == "quarantined") told.moved.insert(event["entry"].get<std::string>());
    } else if (event["event"] == "summary") {
      told.infected = event["found"].get<std::uint64_t>();
      told.quarantined = event["quarantined"].get<std::uint64_t>();
    }
  }
  return told;
}

// Every count the report gives is of files it names, and every entry the quarantine holds is
// named as moved.
void expect_whole(const Told& told, const std::multiset<std::string>& entries, const char* where) {
  SCOPED_TRACE(where);
  ASSERT_TRUE(told.infected.has_value()) << "no summary";
  EXPECT_EQ(told.findings, *told.infected) << "findings named, and counted";
  EXPECT_EQ(told.quarantined, entries.size()) << "moves counted, and entries";
  std::vector<std::string> unnamed, not_there;
  std::set_difference(entries.begin(), entries.end(), told.moved.begin(), told.moved.end(),
                      std::back_inserter(unnamed));
  std::set_difference(told.moved.begin(), told.moved.end(), entries.begin(), entries.end(),
                      std::back_inserter(not_there));
  EXPECT_TRUE(unnamed.empty()) << unnamed.size() << " entries never named as moved, such as "
                               << unnamed.front();
  EXPECT_TRUE(not_there.empty()) << not_there.size()
                                 << " named as moved but not in the quarantine, such as "
                                 << not_there.front();
}

// The quarantine's entries by the names of their data files, each with its record beside it.
std::multiset<std::string> quarantine_entries(const std::string& folder) {
  std::multiset<std::string> entries;
  std::error_code ignored;
  for (const auto& e : fs::directory_iterator(folder, ignored)) {
    const std::string name = e.path().filename().string();
    if (!name.ends_with(".data")) continue;
    entries.insert(name);
    EXPECT_TRUE(fs::exists(folder + "/" + name.substr(0, name.size() - 5) + ".record")) << name;
  }
  return entries;
}

// A /f check of 3,000 files, 1,500 of them infected, stopped by SIGINT or SIGTERM once a number
// of files drawn at random has gone into the quarantine: each entry the quarantine holds then is
// named on the screen, in the /p copy and in the JSON, and each count is of the files named.
TEST(StopWhileMoving, EveryMoveAndFindingIsNamedWhateverTheMoment) {
  constexpr int runs = 10;
  constexpr int files = 3'000;
  int ended_first = 0;
  for (int run = 0; run < runs; ++run) {
    const int number = run % 2 == 0 ? SIGINT : SIGTERM;
    const int moves_before = std::uniform_int_distribution<>(1, files / 2 - 100)(random_moments());
    SCOPED_TRACE("run " + std::to_string(run) + ", " + strsignal(number) + " after " +
                 std::to_string(moves_before) + " moves");
    TempTree tree;
    const std::string tmpdir = tree.path("tmp");
    const std::string quarantine = tree.path("data/vexatron/quarantine");
    fs::create_directories(tmpdir);
    fs::create_directories(quarantine);
    ASSERT_EQ(::chmod(quarantine.c_str(), 0700), 0);
    for (int i = 0; i < files; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "t/f%04d.com", i);
      tree.write(name, i % 2 == 0 ? testing::eicar() : "clean " + std::to_string(i));
    }
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, quarantine.c_str(), IN_MOVED_TO), 0);
    const std::string json = tree.path("report.json"), copy = tree.path("report.txt");
    Child child(tree, {"--no-cache", "--json", json, tree.path("t") + ":/f/g/l/p" + copy}, tmpdir,
                VEXATRON_TEST_SIGNATURES, {},
                {"XDG_DATA_HOME=" + tree.path("data"), "HOME=" + tree.path("home")});
    // The moment: when that many records have been put in place, or the check has ended.
    int moves = 0;
    std::optional<int> status;
    for (const auto until = std::chrono::steady_clock::now() + 120s;
         moves < moves_before && !status && std::chrono::steady_clock::now() < until;) {
      pollfd ready{watch, POLLIN, 0};
      if (::poll(&ready, 1, 50) > 0) {
        alignas(inotify_event) char buffer[8192];
        const ssize_t n = ::read(watch, buffer, sizeof buffer);
        for (ssize_t at = 0; at < n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
          if (event->len > 0 && std::string_view(event->name).ends_with(".record")) ++moves;
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
      }
      if (int s = 0; ::waitpid(child.pid, &s, WNOHANG) == child.pid) status = s;
    }
    ::close(watch);
    if (!status) {
      ASSERT_EQ(::kill(child.pid, number), 0);
      status = child.wait(30s);
      ASSERT_TRUE(status.has_value()) << "still running 30 s after the signal";
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == number) << *status;
    } else {
      ++ended_first;
    }
    const std::multiset<std::string> entries = quarantine_entries(quarantine);
    expect_whole(told_for_people(child.out()), entries, "the screen");
    expect_whole(told_for_people(TempTree::read(copy)), entries, "the /p copy");
    expect_whole(told_in_json(TempTree::read(json)), entries, "the JSON");
    // Nothing is lost: each infected file is where it was or in the quarantine.
    std::size_t infected_in_place = 0;
    for (int i = 0; i < files; i += 2) {
      char name[32];
      std::snprintf(name, sizeof name, "t/f%04d.com", i);
      if (fs::exists(tree.path(name))) ++infected_in_place;
    }
    EXPECT_EQ(infected_in_place + entries.size(), static_cast<std::size_t>(files / 2));
  }
  // Most runs must have been stopped, or the loop shows nothing.
  EXPECT_LT(ended_first, runs / 2);
}

// A session of the real vexatron in a pseudo-terminal, with the tree's test signatures.
vexa::e2e::SessionOptions scanner_session(const TempTree& tree,
                                          std::vector<std::string> arguments) {
  vexa::e2e::SessionOptions o;
  o.program = VEXATRON_BINARY;
  o.rows = 60;  // tall and wide enough that no line of the run wraps or scrolls away
  o.columns = 200;
  o.arguments = {"--database", VEXATRON_TEST_SIGNATURES, "--no-cache"};
  o.arguments.insert(o.arguments.end(), arguments.begin(), arguments.end());
  // Marked as the menu marks the checks it starts, which wait for a key at their end.
  o.environment_changes = {{"XDG_DATA_HOME", tree.path("data")},
                           {"HOME", tree.path("home")},
                           {"TMPDIR", tree.path("tmp")},
                           {"VEXAMENU", "1"}};
  fs::create_directories(tree.path("tmp"));
  return o;
}

bool screen_has(const vexa::e2e::PtySession& s, const std::string& text) {
  for (int row = 1; row <= s.rows(); ++row)
    if (s.row_text(row).find(text) != std::string::npos) return true;
  return false;
}

std::string screen_text(const vexa::e2e::PtySession& s) {
  std::string text;
  for (int row = 1; row <= s.rows(); ++row) text += s.row_text(row) + "\n";
  return text;
}

// Six findings, the first waiting for its /q answer and the others behind it, when Ctrl+C comes:
// every finding the summary counts is named, with what became of it, on the screen, in the /p
// copy and in the JSON, and every file stays where it was.
TEST(QuestionAtCtrlC, EveryFindingCountedIsNamed) {
  TempTree tree;
  std::vector<std::string> infected;
  for (int i = 0; i < 6; ++i)
    infected.push_back(tree.write("t/f" + std::to_string(i) + ".com", testing::eicar()));
  const std::string json = tree.path("report.json"), copy = tree.path("report.txt");
  vexa::e2e::PtySession session(
      scanner_session(tree, {"-j", "6", "--json", json, tree.path("t") + ":/f/q/g/l/p" + copy}));
  session.start();
  ASSERT_TRUE(session.wait_until([&] { return screen_has(session, "(y/n)"); })) << session.dump();
  session.send("\x03");
  ASSERT_TRUE(session.wait_until([&] { return screen_has(session, "Press any key"); }))
      << session.dump();
  session.send(" ");
  EXPECT_EQ(session.wait_for_exit(), vexa::e2e::ExitStatus::killed_by(SIGINT));
  const std::multiset<std::string> none;
  const Told on_screen = told_for_people(screen_text(session));
  expect_whole(on_screen, none, "the screen");
  EXPECT_GE(on_screen.infected.value_or(0), 1u);
  EXPECT_THAT(screen_text(session), Not(HasSubstr("you said no")));
  expect_whole(told_for_people(TempTree::read(copy)), none, "the /p copy");
  expect_whole(told_in_json(TempTree::read(json)), none, "the JSON");
  for (const std::string& f : infected) EXPECT_TRUE(fs::exists(f)) << f;
}

// At the wait for a key, after a check that Ctrl+C interrupted or one that ran to its end, a
// further signal ends the scanner at once, by that signal, with the terminal's modes given back.
TEST(WaitForAKey, ASignalDuringItEndsTheScannerByThatSignal) {
  struct Case {
    const char* name;
    bool interrupted_first;
    std::function<void(vexa::e2e::PtySession&)> send;
    int ends_by;
  };
  const std::vector<Case> cases = {
      {"a second Ctrl+C", true, [](auto& s) { s.send("\x03"); }, SIGINT},
      {"SIGTERM", true, [](auto& s) { s.send_signal(SIGTERM); }, SIGTERM},
      {"SIGHUP", true, [](auto& s) { s.send_signal(SIGHUP); }, SIGHUP},
      {"SIGTERM after a whole check", false, [](auto& s) { s.send_signal(SIGTERM); }, SIGTERM},
      {"Ctrl+C after a whole check", false, [](auto& s) { s.send("\x03"); }, SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    tree.write("t/virus.com", testing::eicar());
    vexa::e2e::PtySession session(
        scanner_session(tree, {tree.path("t") + (c.interrupted_first ? ":/f/q/g/l" : ":/g/l")}));
    session.start();
    if (c.interrupted_first) {
      ASSERT_TRUE(session.wait_until([&] { return screen_has(session, "(y/n)"); }))
          << session.dump();
      session.send("\x03");
    }
    ASSERT_TRUE(session.wait_until([&] { return screen_has(session, "Press any key"); }))
        << session.dump();
    c.send(session);
    EXPECT_EQ(session.wait_for_exit(10s), vexa::e2e::ExitStatus::killed_by(c.ends_by))
        << session.dump();
    EXPECT_TRUE(vexa::e2e::same_modes(session.modes_now(), session.modes_before_start()))
        << vexa::e2e::describe_modes(session.modes_now());
    EXPECT_TRUE(fs::is_empty(tree.path("tmp"))) << "the scratch folder was left behind";
  }
}

// Whether process `pid` (of one thread) is blocked opening `path`: the call it waits in, and the
// name it passed, read from its memory.
bool blocked_opening(pid_t pid, const std::string& path) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream call(proc + "/syscall");
  long number = -1;
  std::string folder, name_at;
  if (!(call >> number >> folder >> name_at) || number != SYS_openat) return false;
  const int memory = ::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (memory < 0) return false;
  std::string name(path.size() + 1, '\0');
  const ssize_t n = ::pread(memory, name.data(), name.size(),
                            static_cast<off_t>(std::stoull(name_at, nullptr, 16)));
  ::close(memory);
  return n == static_cast<ssize_t>(name.size()) && name == path + '\0';
}

// A signal while the scanner still keeps to one thread, before its engine is loaded (here while
// it opens a drives file that is a FIFO nobody writes, to find what Q: is), ends it by that
// signal once it comes back, never by an ordinary exit: the open fails on the signal, the check
// ends on the drive that is not there, and only the last look at the signal in main is left to
// act on it.
TEST(OneThread, ASignalBeforeTheLoadEndsTheScannerByThatSignal) {
  for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(number));
    TempTree tree;
    const std::string tmpdir = tree.path("tmp");
    fs::create_directories(tmpdir);
    fs::create_directories(tree.path("config/vexatron"));
    const std::string fifo = tree.path("config/vexatron/drives");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Child child(tree, {"Q:/g/l"}, tmpdir, VEXATRON_TEST_SIGNATURES, {},
                {"XDG_CONFIG_HOME=" + tree.path("config")});
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    bool blocked = false;
    while (!(blocked = blocked_opening(child.pid, fifo)) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(blocked) << "the scanner never opened the FIFO\n" << child.out();
    ASSERT_EQ(::kill(child.pid, number), 0);
    const std::optional<int> status = child.wait(20s);
    ASSERT_TRUE(status.has_value()) << "still running 20 s after the signal";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == number) << *status;
    EXPECT_TRUE(fs::is_empty(tmpdir)) << "a scratch folder was left behind";
  }
}

}  // namespace
}  // namespace vexatron
