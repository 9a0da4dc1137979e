// The user's regular expressions on paths (--exclude, --exclude-dir, --include, --include-dir):
// what each takes, alone and together, and what a walk with them hands on.
#include <gtest/gtest.h>

#include <set>

#include "scanner/path_filter.hpp"
#include "scanner/walker.hpp"
#include "temp_tree.hpp"

namespace vexatron {
namespace {

using testing::TempTree;

PathFilter filter_of(const PathPatterns& patterns) {
  auto made = PathFilter::make(patterns);
  EXPECT_TRUE(std::holds_alternative<PathFilter>(made)) << std::get<std::string>(made);
  return std::move(std::get<PathFilter>(made));
}

TEST(PathFilter, EachPatternTakesItsKindOfPath) {
  struct Case {
    PathPatterns patterns;
    std::string path;
    bool folder;
    bool taken;
  };
  const std::vector<Case> cases = {
      {{}, "/home/me/a.txt", false, true},
      {{}, "/home/me", true, true},
      // --exclude: files whose path matches, anywhere in it; folders are not files
      {{{"\\.txt$"}, {}, {}, {}}, "/home/me/a.txt", false, false},
      {{{"\\.txt$"}, {}, {}, {}}, "/home/me/a.txt.exe", false, true},
      {{{"\\.txt$"}, {}, {}, {}}, "/home/me/notes.txt", true, true},
      {{{"me"}, {}, {}, {}}, "/home/me/a.exe", false, false},
      {{{"^/tmp/", "\\.log$"}, {}, {}, {}}, "/var/x.log", false, false},
      {{{"^/tmp/", "\\.log$"}, {}, {}, {}}, "/tmp/x.exe", false, false},
      {{{"^/tmp/", "\\.log$"}, {}, {}, {}}, "/var/x.exe", false, true},
      // --exclude-dir: folders only
      {{{}, {"/\\.git$"}, {}, {}}, "/src/.git", true, false},
      {{{}, {"/\\.git$"}, {}, {}}, "/src/.git", false, true},
      {{{}, {"/\\.git$"}, {}, {}}, "/src/.github", true, true},
      // --include: only files that one of them matches
      {{{}, {}, {"\\.(exe|com)$"}, {}}, "/a/b.exe", false, true},
      {{{}, {}, {"\\.(exe|com)$"}, {}}, "/a/b.COM", false, false},  // as typed, case and all
      {{{}, {}, {"\\.(exe|com)$"}, {}}, "/a/b.txt", false, false},
      {{{}, {}, {"\\.(exe|com)$"}, {}}, "/a/folder", true, true},
      {{{}, {}, {"x", "y"}, {}}, "/a/y", false, true},
      // --include-dir: only folders that one of them matches
      {{{}, {}, {}, {"^/home"}}, "/home/me", true, true},
      {{{}, {}, {}, {"^/home"}}, "/srv", true, false},
      {{{}, {}, {}, {"^/home"}}, "/srv/a.exe", false, true},
      // an --exclude wins over an --include that matches too
      {{{"secret"}, {}, {"\\.exe$"}, {}}, "/a/secret.exe", false, false},
      {{{}, {"tmp"}, {}, {"^/"}}, "/var/tmp", true, false},
      // the bytes as they are, whatever they encode
      {{{"\xd1\x84"}, {}, {}, {}}, "/a/\xd1\x84.exe", false, false},
      {{{"a.b"}, {}, {}, {}}, "/x/a\xffz/b", false, true},
      {{{"a.b"}, {}, {}, {}},
       "/x/a\xff"
       "b",
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.folder ? " (folder)" : " (file)"));
    EXPECT_EQ(filter_of(c.patterns).takes(c.path, c.folder), c.taken);
  }
}

TEST(PathFilter, APatternThatIsNoRegularExpressionIsNamed) {
  const std::pair<PathPatterns, std::string> cases[] = {
      {{{"("}, {}, {}, {}}, "--exclude: \"(\" is no regular expression: "},
      {{{}, {"a{2"}, {}, {}}, "--exclude-dir: \"a{2\" is no regular expression: "},
      {{{}, {}, {"ok", "[z-a]"}, {}}, "--include: \"[z-a]\" is no regular expression: "},
      {{{}, {}, {}, {"*"}}, "--include-dir: \"*\" is no regular expression: "},
  };
  for (const auto& [patterns, says] : cases) {
    SCOPED_TRACE(says);
    auto made = PathFilter::make(patterns);
    ASSERT_TRUE(std::holds_alternative<std::string>(made));
    EXPECT_TRUE(std::get<std::string>(made).starts_with(says)) << std::get<std::string>(made);
  }
  EXPECT_NE(regex_problem("("), "");
  EXPECT_EQ(regex_problem("^(a|b)+$"), "");
}

struct Recorder final : WalkSink {
  bool file(FoundFile found) override {
    files.insert(found.path);
    return true;
  }
  void unreadable(const std::string& path, int) override { unreadable_paths.insert(path); }
  void refused(const std::string& path, Refusal) override { refusals.insert(path); }
  void not_checked(const std::string& path, Unchecked) override { unreadable_paths.insert(path); }
  std::set<std::string> files, unreadable_paths, refusals;
};

// The walk asks the filter of every entry and of the root: a folder left out is not entered,
// and what is left out is neither handed on, nor unreadable, nor refused.
TEST(PathFilter, TheWalkTakesOnlyWhatTheFilterTakes) {
  TempTree tree;
  tree.write("t/a.exe", "a");
  tree.write("t/b.txt", "b");
  tree.write("t/keep/c.exe", "c");
  tree.write("t/skip/d.exe", "d");
  tree.write("t/skip/keep/e.exe", "e");
  std::filesystem::create_directories(tree.path("t/skip/locked"));
  ::chmod(tree.path("t/skip/locked").c_str(), 0);
  const std::string t = tree.path("t");
  using S = std::set<std::string>;
  struct Case {
    const char* what;
    std::string root;
    PathPatterns patterns;
    S files;
  };
  const std::vector<Case> cases = {
      {"nothing left out",
       t,
       {{}, {"locked"}, {}, {}},
       {t + "/a.exe", t + "/b.txt", t + "/keep/c.exe", t + "/skip/d.exe", t + "/skip/keep/e.exe"}},
      {"a folder left out is not entered",
       t,
       {{}, {"/skip$"}, {}, {}},
       {t + "/a.exe", t + "/b.txt", t + "/keep/c.exe"}},
      {"files left out",
       t,
       {{"\\.txt$", "/d\\.exe$"}, {"locked"}, {}, {}},
       {t + "/a.exe", t + "/keep/c.exe", t + "/skip/keep/e.exe"}},
      {"only the files taken",
       t,
       {{}, {"locked"}, {"/keep/"}, {}},
       {t + "/keep/c.exe", t + "/skip/keep/e.exe"}},
      {"only folders taken, the root as well",
       t,
       {{}, {}, {}, {"/t$", "/keep$"}},
       {t + "/a.exe", t + "/b.txt", t + "/keep/c.exe"}},
      {"the root left out", t, {{}, {"/t$"}, {}, {}}, {}},
      {"a file given as the root left out", t + "/a.exe", {{"a\\.exe"}, {}, {}, {}}, {}},
      {"a file given as the root taken",
       t + "/a.exe",
       {{}, {}, {}, {"nothing matches this"}},
       {t + "/a.exe"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PathFilter filter = filter_of(c.patterns);
    WalkRules rules;
    rules.filter = &filter;
    Recorder recorder;
    EXPECT_EQ(walk(c.root, rules, recorder), 0);
    EXPECT_EQ(recorder.files, c.files);
    if (::geteuid() != 0) {
      // The locked folder is left out by every pattern set but those that leave out its parent.
      EXPECT_TRUE(recorder.unreadable_paths.empty()) << *recorder.unreadable_paths.begin();
    }
    EXPECT_TRUE(recorder.refusals.empty());
  }
  ::chmod(tree.path("t/skip/locked").c_str(), 0700);
}

}  // namespace
}  // namespace vexatron
