// The report's copies: opened before the check (never through a link, only a regular file),
// appended to, and handed to the printer at the end.
#include "scanner/report_copies.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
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
  // The earlier line shows appending apart from truncating; report.json does not exist yet, so
  // open() has to create it.
  const std::string report = tree.write("report.txt", "earlier run\n");
  const std::string json = tree.path("report.json");
  Options options = english();
  options.report_copy = {ReportCopy::Kind::file, report};
  options.json = json;
  const Texts texts(options.language);
  auto opened = ReportCopies::open(options, texts);
  // open() gives either the copies or an error text. The kind is asserted first because std::get
  // throws on the wrong one, and the reference taken next lives only as long as opened does.
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<ReportCopies>>(opened));
  ReportCopies& copies = *std::get<std::unique_ptr<ReportCopies>>(opened);
  ASSERT_NE(copies.copy(), nullptr);
  ASSERT_NE(copies.json(), nullptr);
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
// anything but a regular file.
TEST(ReportCopies, ALinkOrAFolderIsRefusedAndLeftAsItWas) {
  TempTree tree;
  const std::string target = tree.write("mine.txt", "keep me\n");
  ASSERT_EQ(::symlink(target.c_str(), tree.path("link").c_str()), 0);
  ASSERT_EQ(::mkdir(tree.path("folder").c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::string path;
    bool json;
    std::string why;
  };
  // The reasons are the system's English texts for ELOOP, EISDIR and ENOENT. The link's target is
  // an ordinary file, so only the link itself can be the cause of the refusal.
  const std::vector<Case> cases = {
      {"/p to a link", tree.path("link"), false, "Too many levels of symbolic links"},
      {"--json to a link", tree.path("link"), true, "Too many levels of symbolic links"},
      {"/p to a folder", tree.path("folder"), false, "Is a directory"},
      {"/p into a folder that is not there", tree.path("none/r.txt"), false,
       "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh options for each case, so that only the one path under test is set.
    Options options = english();
    if (c.json) {
      options.json = c.path;
    } else {
      options.report_copy = {ReportCopy::Kind::file, c.path};
    }
    const Texts texts(options.language);
    auto opened = ReportCopies::open(options, texts);
    ASSERT_TRUE(std::holds_alternative<std::string>(opened));
    EXPECT_EQ(std::get<std::string>(opened), c.path + ": cannot be checked: " + c.why);
    EXPECT_EQ(TempTree::read(target), "keep me\n");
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
