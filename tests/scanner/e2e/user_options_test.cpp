// The options a ClamAV user types, through the real vexatron, libclamav and the tree's test
// signatures: each is taken with ClamAV's meaning, what it leaves out of the screen or the
// check is left out, and a limit the user chose leaves a file not checked rather than clean.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "scanner_process.hpp"
#include "temp_tree.hpp"
#include "zip_fixture.hpp"

namespace vexatron {
namespace {

using testing::eicar;
using ::testing::HasSubstr;
using testing::infection_marker;
using ::testing::Not;
using testing::Ran;
using testing::run_scanner;
using testing::RunOptions;
using testing::TempTree;
using testing::zip_archive;

class UserOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    clean = tree.path("clean");
    tree.write("clean/tool.exe", "MZ clean program");
    tree.write("clean/readme.txt", "nothing to see");
    infected = tree.path("infected");
    eicar_file = tree.write("infected/eicar.com", eicar());
    tree.write("infected/tool.exe", "MZ clean program");
    marker_file = tree.write("infected/sub/notes.txt", "text " + infection_marker() + " text");
    env["VEXATRON_DATABASE"] = VEXATRON_TEST_SIGNATURES;
    env["XDG_DATA_HOME"] = tree.path("data");
    env["XDG_CONFIG_HOME"] = tree.path("config");
    env["HOME"] = tree.path("home");
  }

  Ran scan(std::vector<std::string> args, const std::string& input = {}) {
    args.insert(args.begin(), {"--no-wait", "--english"});
    RunOptions options;
    options.environment = env;
    options.input = input;
    return run_scanner(args, options);
  }

  TempTree tree;
  std::string clean, infected, eicar_file, marker_file;
  std::map<std::string, std::string> env;
};

std::string shown(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& w : words) text += "[" + w + "]";
  return text;
}

// What each option prints, and the status the check ends with; the screen's texts are on
// standard output, errors on standard error.
TEST_F(UserOptions, EachOptionIsTakenWithItsMeaning) {
  struct Case {
    std::vector<std::string> args;
    std::string input;  // standard input
    int status;
    std::vector<std::string> says;   // on standard output
    std::vector<std::string> never;  // on standard output
    bool silent = false;             // nothing at all on standard output
  };
  const std::string log = tree.path("scan.log");
  const std::vector<Case> cases = {
      {{"-r", clean}, "", 0, {"Checking " + clean, "Files checked: 1,"}, {}},
      {{"--recursive", "--stdout", clean}, "", 0, {"Files checked: 1,"}, {}},
      {{"-d", VEXATRON_TEST_SIGNATURES, infected},
       "",
       1,
       {eicar_file + ": infected with Vexatron.Test.Eicar"},
       {}},
      {{"-i", infected},
       "",
       1,
       {eicar_file + ": infected with", "Files checked: 2,", "Infected: 1"},
       {"Engine:", "Checking", "ONLY TEST SIGNATURES"}},
      {{"--infected", "--all-files", infected},
       "",
       1,
       {marker_file + ": infected with", "Infected: 2"},
       {"Engine:"}},
      {{"--quiet", infected}, "", 1, {}, {}, true},
      {{"--quiet", "-i", clean}, "", 0, {}, {}, true},
      {{"--no-summary", infected},
       "",
       1,
       {eicar_file + ": infected with", "Checking"},
       {"Files checked", "Infected:"}},
      {{"-i", "--no-summary", infected},
       "",
       1,
       {eicar_file + ": infected with"},
       {"Files checked", "Engine:"}},
      {{"--bell", infected}, "", 1, {"\a", eicar_file + ": infected with"}, {}},
      {{"--exclude", "eicar\\.com$", infected}, "", 0, {"Files checked: 1,"}, {"eicar.com"}},
      {{"--all-files", "--exclude-dir", "/sub$", infected},
       "",
       1,
       {eicar_file + ": infected"},
       {"notes.txt"}},
      {{"--all-files", "--include", "notes", infected},
       "",
       1,
       {marker_file + ": infected", "Files checked: 1,"},
       {"eicar.com"}},
      // --include chooses among the programs without /g: notes.txt is none
      {{"--include", "notes", infected}, "", 0, {"Files checked: 0,"}, {"notes.txt"}},
      {{"--all-files", "--include-dir", "infected$", infected},
       "",
       1,
       {eicar_file + ": infected", "Files checked: 2,"},
       {"notes.txt"}},
      {{"-"}, eicar(), 1, {"stdin: infected with Vexatron.Test.Eicar", "Files checked: 1,"}, {}},
      {{"-"}, "nothing to see", 0, {"Files checked: 1,"}, {"infected with"}},
      {{clean, "-"}, eicar(), 1, {"stdin: infected with", "Files checked: 2,"}, {}},
      {{"-l", log, infected}, "", 1, {eicar_file + ": infected with"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shown(c.args));
    const Ran ran = scan(c.args, c.input);
    EXPECT_EQ(ran.exit_code, c.status) << ran.out << ran.err;
    for (const std::string& text : c.says) EXPECT_THAT(ran.out, HasSubstr(text)) << ran.err;
    for (const std::string& text : c.never) EXPECT_THAT(ran.out, Not(HasSubstr(text)));
    if (c.silent) {
      EXPECT_EQ(ran.out, "");
    }
  }
  EXPECT_TRUE(std::filesystem::exists(eicar_file));  // none of these changes a file
}

// -l and --log are --report: appended, the findings and the summary whatever the screen shows.
TEST_F(UserOptions, TheLogIsTheReportCopy) {
  const std::string log = tree.write("scan.log", "earlier line\n");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-l", log, infected},
                                               {"--quiet", "--log", log, infected},
                                               {"--log=" + log, "-i", "--no-summary", infected}}) {
    SCOPED_TRACE(shown(args));
    const Ran ran = scan(args);
    EXPECT_EQ(ran.exit_code, 1) << ran.err;
    const std::string copy = TempTree::read(log);
    EXPECT_TRUE(copy.starts_with("earlier line\n")) << copy;
    EXPECT_THAT(copy, HasSubstr(eicar_file + ": infected with"));
    EXPECT_THAT(copy, HasSubstr("Infected: 1"));
  }
}

// The menu's user who types -l for /l: the drive is taken as the log's name, and the message
// says how /l is written, with nothing to check and with a log that cannot be opened alike.
TEST_F(UserOptions, ADriveGivenToMinusLIsToldApart) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-l", "C:/f"}, {"-l", "C:/f", clean}}) {
    SCOPED_TRACE(shown(args));
    const Ran ran = scan(args);
    EXPECT_EQ(ran.exit_code, 2);
    EXPECT_THAT(ran.err, HasSubstr("\"C:/f\" was taken as the log file of -l"));
    EXPECT_THAT(ran.err, HasSubstr("vexatron C:/f/l"));
    EXPECT_THAT(ran.out, Not(HasSubstr("Files checked")));
  }
  EXPECT_FALSE(std::filesystem::exists("C:/f"));
}

// -d takes one signature file as well as a folder.
TEST_F(UserOptions, MinusDTakesASignatureFile) {
  const Ran ran =
      scan({"-d", std::string(VEXATRON_TEST_SIGNATURES) + "/vexatron-test.ndb", infected});
  EXPECT_EQ(ran.exit_code, 1) << ran.err;
  EXPECT_THAT(ran.out, HasSubstr("signature file "));
  EXPECT_THAT(ran.out, HasSubstr(eicar_file + ": infected with Vexatron.Test.Eicar"));
}

TEST_F(UserOptions, RemoveDeletesAndMoveMovesTheFindings) {
  const std::string into = tree.path("moved");
  std::filesystem::create_directories(into);
  tree.write("moved/eicar.com", "an earlier file of that name");
  {
    const Ran ran = scan({"--move", into, infected});
    EXPECT_EQ(ran.exit_code, 1) << ran.out << ran.err;
    EXPECT_FALSE(std::filesystem::exists(eicar_file));
    EXPECT_EQ(TempTree::read(into + "/eicar.com"), "an earlier file of that name");
    EXPECT_EQ(TempTree::read(into + "/eicar.com.1"), eicar());
    EXPECT_THAT(ran.out, HasSubstr("  moved to " + into + "/eicar.com.1"));
    EXPECT_THAT(ran.out, HasSubstr("moved: 1"));
    struct stat status {};
    ASSERT_EQ(::stat((into + "/eicar.com.1").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);  // no execute bit, no one else's
  }
  {
    tree.write("infected/again.com", eicar());
    const Ran ran = scan({"--remove", infected});
    EXPECT_EQ(ran.exit_code, 1) << ran.out << ran.err;
    EXPECT_FALSE(std::filesystem::exists(tree.path("infected/again.com")));
    EXPECT_THAT(ran.out, HasSubstr("deleted: 1"));
  }
  EXPECT_TRUE(std::filesystem::exists(tree.path("infected/tool.exe")));
}

// A folder of --move inside the checked tree is not walked, so that what was moved there is
// not found again; the checked folder itself cannot be it.
TEST_F(UserOptions, TheFolderOfMoveIsNotWalked) {
  const std::string into = tree.path("infected/found");
  tree.write("infected/found/old.com", eicar());
  const Ran ran = scan({"--move", into, infected});
  EXPECT_EQ(ran.exit_code, 1) << ran.out << ran.err;
  EXPECT_THAT(ran.out, HasSubstr("Infected: 1,"));
  EXPECT_THAT(ran.out, Not(HasSubstr("old.com")));
  EXPECT_EQ(TempTree::read(into + "/eicar.com"), eicar());
  EXPECT_EQ(TempTree::read(into + "/old.com"), eicar());

  const Ran itself = scan({"--move", into, into});
  EXPECT_EQ(itself.exit_code, 2);
  EXPECT_THAT(itself.err, HasSubstr("cannot be moved into a folder that is checked itself"));
  EXPECT_TRUE(std::filesystem::exists(into + "/old.com"));
}

// A limit the user chose leaves a file out of the engine's examination, which the check says:
// not checked, status 3, and no hint that /s would raise a limit the user set.
TEST_F(UserOptions, LimitsTheUserChoseLeaveFilesNotChecked) {
  tree.write("limits/big.exe", "MZ" + std::string(3000, 'x'));  // 3002 bytes
  tree.write("limits/two.zip", zip_archive({{"a.txt", "first member"}, {"b.txt", "second"}}));
  tree.write("limits/nested.zip", testing::nested_zip("inner.txt", "plain text", 3));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> says;
  };
  const std::string limits = tree.path("limits");
  const std::vector<Case> cases = {
      {{"--max-filesize", "1K", limits + "/big.exe"},
       3,
       {"big.exe: not checked (too large for the limit of 1 KB)", "over a size limit: 1"}},
      {{"--max-filesize=3001", limits + "/big.exe"}, 3, {"limit of 3001 bytes"}},
      {{"--max-filesize=3002", limits + "/big.exe"}, 0, {"Files checked: 1,"}},
      {{"--max-filesize", "1m", limits + "/big.exe"}, 0, {"Files checked: 1,"}},
      {{"--max-scansize", "1k", limits + "/big.exe"}, 3, {"not checked (too large"}},
      {{"--all-files", "--max-files", "1", limits + "/two.zip"},
       3,
       {"two.zip: not checked (too many files in the archive)"}},
      {{"--all-files", "--max-recursion", "1", limits + "/nested.zip"},
       3,
       {"nested.zip: not checked (archives nested too deep)"}},
      {{"--all-files", "--max-files", "10", "--max-recursion", "10", limits},
       0,
       {"Files checked: 3,"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shown(c.args));
    const Ran ran = scan(c.args);
    EXPECT_EQ(ran.exit_code, c.status) << ran.out << ran.err;
    for (const std::string& text : c.says) EXPECT_THAT(ran.out, HasSubstr(text));
    EXPECT_THAT(ran.out, Not(HasSubstr("/s raises")));
  }
}

TEST_F(UserOptions, ConflictsAndBadValuesAreUsageErrors) {
  const std::string into = tree.path("moved");
  std::filesystem::create_directories(into);
  const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
      {{"--move", into, "--quarantine", infected}, {"--move", "--quarantine"}},
      {{"--move", into, infected + ":/x"}, {"--move", "/x"}},
      {{"--remove", "--move", into, infected}, {"--move", "--remove"}},
      {{"--max-filesize", "1K", "--clamd", "/nowhere.sock", infected},
       {"--max-filesize", "--clamd"}},
      {{"--max-filesize", "10Q", infected}, {"--max-filesize needs a size"}},
      {{"--exclude", "(", infected}, {"--exclude", "regular expression"}},
      {{"-d", VEXATRON_TEST_SIGNATURES, "--database", "/elsewhere", infected},
       {"one signature folder"}},
      {{"--move", tree.path("no-such-folder"), infected}, {"no-such-folder"}},
  };
  for (const auto& [args, texts] : cases) {
    SCOPED_TRACE(shown(args));
    const Ran ran = scan(args);
    EXPECT_EQ(ran.exit_code, 2) << ran.out << ran.err;
    for (const std::string& text : texts) EXPECT_THAT(ran.err, HasSubstr(text));
    EXPECT_THAT(ran.out, Not(HasSubstr("Files checked")));
  }
  EXPECT_TRUE(std::filesystem::exists(eicar_file));
}

}  // namespace
}  // namespace vexatron
