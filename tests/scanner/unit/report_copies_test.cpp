// The report's copies: opened before the check (never through a link, only a regular file),
// appended to, and handed to the printer at the end.
#include "scanner/report_copies.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "temp_tree.hpp"

namespace vexatron {
namespace {

using testing::TempTree;

// Gathers what finish() reports as errors, in the order written, so a test can compare the whole
// text; an empty string means no error was told.
class StringSink final : public Output {
 public:
  void write(std::string_view bytes) override { text += bytes; }
  std::string text;
};

// PATH set for one test, and put back.
class PathFor {
 public:
  explicit PathFor(const std::string& path) {
    // The value is copied before setenv(), which may invalidate the pointer getenv() gave. With no
    // PATH set, saved_ keeps its default, and the destructor sets that.
    if (const char* now = std::getenv("PATH")) saved_ = now;
    ::setenv("PATH", path.c_str(), 1);
  }
  ~PathFor() { ::setenv("PATH", saved_.c_str(), 1); }
  // A copy would put PATH back a second time, perhaps while another PathFor is in force.
  PathFor(const PathFor&) = delete;
  PathFor& operator=(const PathFor&) = delete;

 private:
  std::string saved_ = "/usr/bin:/bin";
};

Options english() {
  Options options;
  options.language = Language::english;
  return options;
}

TEST(ReportCopies, BothFilesAreAppendedToAndFinishWhole) {
  TempTree tree;
  const std::string report = tree.write("report.txt", "earlier run\n");
  const std::string json = tree.path("report.json");
  Options options = english();
  options.report_copy = {ReportCopy::Kind::file, report};
  options.json = json;
  const Texts texts(options.language);
  auto opened = ReportCopies::open(options, texts);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<ReportCopies>>(opened));
  ReportCopies& copies = *std::get<std::unique_ptr<ReportCopies>>(opened);
  ASSERT_NE(copies.copy(), nullptr);
  ASSERT_NE(copies.json(), nullptr);
  // Opened without waiting, but written to as any file is, waiting for room.
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(fd.path(), error);
    if (error || (target != report && target != json)) continue;
    const int flags = ::fcntl(std::stoi(fd.path().filename().string()), F_GETFL);
    EXPECT_EQ(flags & O_NONBLOCK, 0) << target;
  }
  copies.copy()->write("this run\n");
  copies.json()->summary(Totals{}, 0);
  StringSink errors;
  EXPECT_TRUE(copies.finish(errors));
  EXPECT_EQ(errors.text, "");
  EXPECT_EQ(TempTree::read(report), "earlier run\nthis run\n");
  EXPECT_NE(TempTree::read(json).find("\"summary\""), std::string::npos) << TempTree::read(json);
}

TEST(ReportCopies, WithoutCopiesThereIsNothingToWriteOrFinish) {
  const Options options = english();
  const Texts texts(options.language);
  auto opened = ReportCopies::open(options, texts);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<ReportCopies>>(opened));
  ReportCopies& copies = *std::get<std::unique_ptr<ReportCopies>>(opened);
  // A copy not asked for is a null pointer, so callers test it before writing.
  EXPECT_EQ(copies.copy(), nullptr);
  EXPECT_EQ(copies.json(), nullptr);
  StringSink errors;
  EXPECT_TRUE(copies.finish(errors));
  EXPECT_EQ(errors.text, "");
}

// A link is refused, whatever it points at, and what it points at is not touched; so is
// anything but a regular file. The message names the file as the report's, not as a target.
TEST(ReportCopies, ALinkOrAFolderIsRefusedAndLeftAsItWas) {
  TempTree tree;
  const std::string target = tree.write("mine.txt", "keep me\n");
  ASSERT_EQ(::symlink(target.c_str(), tree.path("link").c_str()), 0);
  ASSERT_EQ(::mkdir(tree.path("folder").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo(tree.path("fifo").c_str(), 0644), 0);
  struct Case {
    const char* name;
    std::string path;
    bool json;
    Language language;
    std::string says;
  };
  const std::string link = tree.path("link");
  const std::string folder = tree.path("folder");
  const std::string fifo = tree.path("fifo");
  const std::string missing = tree.path("none/r.txt");
  const std::vector<Case> cases = {
      {"/p to a link", link, false, Language::english,
       "the report file " + link + " cannot be written: Too many levels of symbolic links"},
      {"--json to a link", link, true, Language::english,
       "the report file " + link + " cannot be written: Too many levels of symbolic links"},
      {"/p to a folder", folder, false, Language::english,
       "the report file " + folder + " cannot be written: Is a directory"},
      {"/p into a folder that is not there", missing, false, Language::english,
       "the report file " + missing + " cannot be written: No such file or directory"},
      {"--json to a FIFO, in Russian", fifo, true, Language::russian,
       "файл отчёта " + fifo + " записать нельзя: не обычный файл"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    options.language = c.language;
    if (c.json) {
      options.json = c.path;
    } else {
      options.report_copy = {ReportCopy::Kind::file, c.path};
    }
    const Texts texts(options.language);
    auto opened = ReportCopies::open(options, texts);
    ASSERT_TRUE(std::holds_alternative<std::string>(opened));
    EXPECT_EQ(std::get<std::string>(opened), c.says);
    EXPECT_EQ(TempTree::read(target), "keep me\n");
  }
}

// Whether thread `tid` of this process sleeps in an open() now.
bool asleep_in_open(pid_t tid) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  std::ifstream stat(task + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto name_end = line.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= line.size() || line[name_end + 2] != 'S')
    return false;
  std::ifstream syscall(task + "/syscall");
  long number = -1;
  syscall >> number;
#ifdef SYS_open
  if (number == SYS_open) return true;
#endif
  return number == SYS_openat;
}

// ReportCopies::open on a thread of its own, watched until it returns or is seen asleep in an
// open(), which only a reader of the FIFO `fifo` ends: then one is opened, and the result says so.
std::string open_watched(const Options& options, const std::string& fifo) {
  const Texts texts(options.language);
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  std::string result;
  std::thread opener([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    auto opened = ReportCopies::open(options, texts);
    result = std::holds_alternative<std::string>(opened) ? std::get<std::string>(opened)
                                                         : std::string("opened");
    done = true;
  });
  vexa::UniqueFd reader;
  while (!done) {
    if (tid != 0 && asleep_in_open(tid)) {
      reader = vexa::UniqueFd(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      opener.join();
      return "hung in open() until the FIFO had a reader; then: " + result;
    }
    std::this_thread::yield();
  }
  opener.join();
  return result;
}

// A FIFO (or anything else that is not a regular file) is refused at once: opening it waits for
// no reader, with a reader or without.
TEST(ReportCopies, AFifoIsRefusedWithoutWaitingForAReader) {
  TempTree tree;
  const std::string fifo = tree.path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  for (const bool json : {false, true}) {
    for (const bool with_reader : {false, true}) {
      SCOPED_TRACE(std::string(json ? "--json" : "/p") + (with_reader ? ", a reader there" : ""));
      vexa::UniqueFd reader;
      if (with_reader) reader = vexa::UniqueFd(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
      Options options = english();
      if (json) {
        options.json = fifo;
      } else {
        options.report_copy = {ReportCopy::Kind::file, fifo};
      }
      EXPECT_EQ(open_watched(options, fifo),
                "the report file " + fifo + " cannot be written: not a regular file");
    }
  }
}

// /p to the printer: the whole copy goes to lp at the end, found on PATH; no lp, no check.
TEST(ReportCopies, ThePrinterGetsTheWholeCopyThroughLp) {
  TempTree tree;
  const std::string printed = tree.path("printed");
  tree.write("bin/lp", "#!/bin/sh\nexec /bin/cat > '" + printed + "'\n", 0755);
  // This one reads all its input before it exits with 1, so the failure shows in the exit status
  // and not as a broken pipe.
  tree.write("failing/lp", "#!/bin/sh\n/bin/cat > /dev/null\nexit 1\n", 0755);
  Options options = english();
  options.report_copy = {ReportCopy::Kind::printer, {}};
  const Texts texts(options.language);
  {
    // With no lp on PATH it is open() that fails, before any text is written; the block's end puts
    // PATH back before the loop.
    PathFor path(tree.path("nowhere"));
    auto opened = ReportCopies::open(options, texts);
    ASSERT_TRUE(std::holds_alternative<std::string>(opened));
    EXPECT_EQ(std::get<std::string>(opened), texts.no_printer());
  }
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "lp fails" : "lp prints");
    // Clears what an earlier pass printed, or the check below that nothing is printed yet could
    // fail; a file that is not there is no error.
    std::filesystem::remove(printed);
    // Declared before opened, so PATH stays changed until the copies are destroyed.
    PathFor path(tree.path(fails ? "failing" : "bin"));
    auto opened = ReportCopies::open(options, texts);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<ReportCopies>>(opened));
    ReportCopies& copies = *std::get<std::unique_ptr<ReportCopies>>(opened);
    ASSERT_NE(copies.copy(), nullptr);
    copies.copy()->write("first\n");
    copies.copy()->write("second\n");
    // The shell creates this file as soon as lp starts, even before any input comes, so its
    // absence speaks for an lp not yet started.
    EXPECT_FALSE(std::filesystem::exists(printed)) << "printed before the end";
    StringSink errors;
    // finish() has to wait for lp to end: its result follows the exit status, and the printed file
    // is read right after.
    EXPECT_EQ(copies.finish(errors), !fails);
    if (fails) {
      EXPECT_EQ(errors.text, "vexatron: lp could not print the report\n");
    } else {
      EXPECT_EQ(errors.text, "");
      EXPECT_EQ(TempTree::read(printed), "first\nsecond\n");
    }
  }
}

}  // namespace
}  // namespace vexatron
