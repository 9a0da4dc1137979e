// The "-" operand: standard input as a regular file, whatever it is (a pipe read to its end, a
// regular file scanned where it is), and the check of it: named stdin, checked without /g,
// never cached, and never moved or deleted, since no folder holds it.
#include "scanner/standard_input.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "fake_engine.hpp"
#include "scanner/drive_map.hpp"
#include "scanner/scan_run.hpp"
#include "temp_tree.hpp"

namespace vexatron {
namespace {

using testing::FakeEngine;
using testing::TempTree;

std::string content_of(int fd) {
  std::string content;
  char buffer[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n <= 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  return content;
}

// A pipe whose other end a thread writes `bytes` into and then closes: larger than a pipe holds.
struct FedPipe {
  explicit FedPipe(std::string bytes) : bytes_(std::move(bytes)) {
    ::signal(SIGPIPE, SIG_IGN);  // a reader that stops early ends the writer's writes, not the test
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    read_end = UniqueFd(ends[0]);
    writer_ = std::thread([this, write_end = ends[1]] {
      std::string_view left = bytes_;
      while (!left.empty()) {
        const ssize_t n = ::write(write_end, left.data(), left.size());
        if (n <= 0) break;
        left.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(write_end);
    });
  }
  ~FedPipe() {
    read_end.reset();  // a reader that stopped early lets the writer's next write fail
    if (writer_.joinable()) writer_.join();
  }
  UniqueFd read_end;

 private:
  std::string bytes_;
  std::thread writer_;
};

TEST(StandardInput, EveryKindBecomesARegularFileOfWhatItHolds) {
  TempTree tree;
  const std::string large(1 << 20, 'x');
  for (const std::string& bytes : {std::string(), std::string("short"), large + "end"}) {
    SCOPED_TRACE(bytes.size());
    FedPipe pipe(bytes);
    auto made = standard_input_file(pipe.read_end.get(), tree.root(), nullptr);
    ASSERT_TRUE(std::holds_alternative<UniqueFd>(made)) << std::get<int>(made);
    const UniqueFd& fd = std::get<UniqueFd>(made);
    struct stat status {};
    ASSERT_EQ(::fstat(fd.get(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(static_cast<std::size_t>(status.st_size), bytes.size());
    EXPECT_EQ(content_of(fd.get()), bytes);
  }
  // The copy has no name in the scratch folder, and leaves nothing there.
  EXPECT_TRUE(std::filesystem::is_empty(tree.root()));

  // A regular file is the file itself, read from its start whatever was read of it before.
  const std::string path = tree.write("in.txt", "redirected");
  UniqueFd in(::open(path.c_str(), O_RDONLY));
  char first = 0;
  ASSERT_EQ(::read(in.get(), &first, 1), 1);
  auto made = standard_input_file(in.get(), tree.path("no-such-folder"), nullptr);
  ASSERT_TRUE(std::holds_alternative<UniqueFd>(made));
  struct stat given {
  }, got{};
  ::fstat(in.get(), &given);
  ::fstat(std::get<UniqueFd>(made).get(), &got);
  EXPECT_EQ(got.st_ino, given.st_ino);
  EXPECT_EQ(content_of(std::get<UniqueFd>(made).get()), "redirected");

  // What cannot be read says why.
  UniqueFd folder(::open(tree.root().c_str(), O_RDONLY | O_DIRECTORY));
  auto refused = standard_input_file(folder.get(), tree.root(), nullptr);
  ASSERT_TRUE(std::holds_alternative<int>(refused));
  EXPECT_EQ(std::get<int>(refused), EISDIR);
  FedPipe fed("x");
  auto nowhere = standard_input_file(fed.read_end.get(), tree.path("no-such-folder"), nullptr);
  ASSERT_TRUE(std::holds_alternative<int>(nowhere));
  EXPECT_EQ(std::get<int>(nowhere), ENOENT);
}

struct TextOutput final : Output {
  void write(std::string_view bytes) override {
    std::lock_guard lock(mutex);
    text += bytes;
  }
  std::mutex mutex;
  std::string text;
};

struct NoAsker final : Asker {
  bool confirm(const std::string&) override {
    ++asked;
    return true;
  }
  int asked = 0;
};

// "-" among the paths is a target of its own, named stdin, beside the others.
TEST(StandardInput, TheDashIsATargetOfItsOwn) {
  TempTree tree;
  Options options;
  options.paths = {tree.root(), "-"};
  auto resolved = resolve_targets(options);
  ASSERT_TRUE(std::holds_alternative<std::vector<Target>>(resolved));
  const auto& targets = std::get<std::vector<Target>>(resolved);
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_FALSE(targets[0].standard_input);
  EXPECT_TRUE(targets[1].standard_input);
  EXPECT_EQ(targets[1].path, "stdin");
}

TEST(StandardInput, ItIsCheckedAsStdinWhateverItHoldsAndNeverMoved) {
  struct Case {
    const char* what;
    std::string bytes;
    Treatment treatment;
    std::string says;
    std::uint64_t infected;
  };
  const std::vector<Case> cases = {
      {"a finding", "INFECTED:Sig;", Treatment::report_only, "stdin: infected with Sig\n", 1},
      {"no program, no /g, still checked", "plain text", Treatment::report_only, "", 0},
      {"/x leaves it", "INFECTED:Sig;", Treatment::erase,
       "stdin: infected with Sig\n  left in place: standard input is no file in a folder\n", 1},
      {"--move leaves it", "INFECTED:Sig;", Treatment::move, "standard input is no file", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree tree;
    FakeEngine engine;
    TextOutput screen;
    NoAsker asker;
    std::atomic<bool> stop{false};
    FedPipe pipe(c.bytes);
    RunSettings settings;
    settings.treatment = c.treatment;
    settings.ask = true;  // no yes moves standard input
    settings.user = ::geteuid();
    settings.standard_input = pipe.read_end.get();
    settings.scratch_folder = tree.root();
    ConsoleReport report(screen, nullptr, Language::english, false, 80);
    ScanRun run(engine, settings, report, asker, nullptr, stop);
    EXPECT_EQ(run.check({{"stdin", WalkRules{}, true}}), std::nullopt);
    const Totals totals = run.totals();
    EXPECT_EQ(totals.files, 1u);
    EXPECT_EQ(totals.bytes, c.bytes.size());
    EXPECT_EQ(totals.infected, c.infected);
    EXPECT_EQ(totals.deleted + totals.moved + totals.quarantined, 0u);
    EXPECT_EQ(asker.asked, 0);
    EXPECT_NE(screen.text.find(c.says), std::string::npos) << screen.text;
  }
}

}  // namespace
}  // namespace vexatron
