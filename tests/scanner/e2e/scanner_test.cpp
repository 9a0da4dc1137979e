// The real vexatron, libclamav and the tree's test signatures over a generated tree: what is
// found, what /f and /x do to exactly those files, the exit statuses, and the terminal side
// (progress, the wait for a key, Ctrl+C) in a pseudo-terminal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "menu_c_action.hpp"
#include "scanner_process.hpp"
#include "support/menu_screen.hpp"
#include "support/program_texts.hpp"
#include "support/pty_session.hpp"
#include "temp_tree.hpp"

namespace vexatron {
namespace {

using testing::eicar;
using ::testing::HasSubstr;
using testing::infection_marker;
using ::testing::Not;
using testing::Ran;
using testing::run_scanner;
using testing::RunOptions;
using testing::screen_has;
using testing::TempTree;

const std::string control_name = "bad\x1b[31mname\n.com";

// The generated tree: clean files, infected ones in nested folders and inside a zip, a symlink
// loop, a FIFO and a name with control bytes.
class GeneratedTree : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(tree.root().c_str(), 0755);
    root = tree.path("t");
    tree.write("t/clean/readme.txt", "nothing to see");
    tree.write("t/clean/tool.exe", "MZ clean program");
    tree.write("t/clean/script", "#!/bin/sh\necho hi\n");
    eicar_file = tree.write("t/nested/x/y/eicar.com", eicar());
    marker_file = tree.write("t/nested/deep/notes.txt", "text " + infection_marker() + " text");
    zip_file =
        tree.write("t/nested/pack.zip", testing::stored_zip("inner.txt", infection_marker()));
    control_file = tree.write("t/" + control_name, eicar());
    ::symlink(".", tree.path("t/nested/loop").c_str());
    ::symlink(eicar_file.c_str(), tree.path("t/clean/link-to-eicar.com").c_str());
    ::mkfifo(tree.path("t/clean/fifo").c_str(), 0644);
    env["XDG_DATA_HOME"] = tree.path("data");
    env["XDG_CONFIG_HOME"] = tree.path("config");
    env["HOME"] = tree.path("home");
  }

  Ran scan(const std::string& switches, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--database", VEXATRON_TEST_SIGNATURES, "--no-wait"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(root + ":" + switches);
    RunOptions options;
    options.environment = env;
    return run_scanner(args, options);
  }

  std::set<std::string> quarantined() const {
    std::set<std::string> contents;
    std::error_code ignored;
    for (const auto& e :
         std::filesystem::directory_iterator(tree.path("data/vexatron/quarantine"), ignored))
      if (e.path().extension() == ".data") contents.insert(TempTree::read(e.path()));
    return contents;
  }

  TempTree tree;
  std::string root, eicar_file, marker_file, zip_file, control_file;
  std::map<std::string, std::string> env;
};

TEST_F(GeneratedTree, SlashGFindsExactlyTheInfectedFiles) {
  const Ran ran = scan("/g/l");
  ASSERT_FALSE(ran.timed_out) << "the FIFO or the loop hung the scan";
  EXPECT_EQ(ran.exit_code, 1) << ran.err;
  EXPECT_THAT(ran.out, HasSubstr(eicar_file + ": infected with Vexatron.Test.Eicar"));
  EXPECT_THAT(ran.out, HasSubstr(marker_file + ": infected with Vexatron.Test.Marker"));
  EXPECT_THAT(ran.out, HasSubstr(zip_file + ": infected with Vexatron.Test.Marker"));
  EXPECT_THAT(ran.out,
              HasSubstr(root + "/bad\\x1b[31mname\\x0a.com: infected with Vexatron.Test.Eicar"));
  EXPECT_THAT(ran.out, Not(HasSubstr("\x1b[31m")));  // no raw control bytes reach the screen
  EXPECT_THAT(ran.out, Not(HasSubstr("link-to-eicar")));
  EXPECT_THAT(ran.out, HasSubstr("Files checked: 7,"));
  EXPECT_THAT(ran.out, HasSubstr("Infected: 4, quarantined: 0, deleted: 0"));
  EXPECT_THAT(ran.out, HasSubstr("ONLY TEST SIGNATURES are loaded"));
  // Without /f or /x nothing changes.
  for (const auto& f : {eicar_file, marker_file, zip_file, control_file})
    EXPECT_TRUE(std::filesystem::exists(f)) << f;
}

TEST_F(GeneratedTree, WithoutSlashGOnlyProgramsAreChecked) {
  const Ran ran = scan("/l");
  EXPECT_EQ(ran.exit_code, 1);
  EXPECT_THAT(ran.out, HasSubstr(eicar_file + ": infected"));
  EXPECT_THAT(ran.out, Not(HasSubstr("notes.txt")));
  EXPECT_THAT(ran.out, Not(HasSubstr("pack.zip")));
  EXPECT_THAT(ran.out, HasSubstr("Files checked: 4,"));  // tool.exe, script, eicar.com, the .com
}

TEST_F(GeneratedTree, SlashFQuarantinesExactlyTheInfectedFilesButNotTheArchive) {
  const Ran ran = scan("/f/g/l");
  EXPECT_EQ(ran.exit_code, 1) << ran.err;
  EXPECT_FALSE(std::filesystem::exists(eicar_file));
  EXPECT_FALSE(std::filesystem::exists(marker_file));
  EXPECT_FALSE(std::filesystem::exists(control_file));
  EXPECT_TRUE(std::filesystem::exists(zip_file));
  EXPECT_THAT(ran.out, HasSubstr("left in place: an archive"));
  EXPECT_EQ(quarantined(),
            (std::set<std::string>{eicar(), "text " + infection_marker() + " text"}));
  for (const char* f : {"t/clean/readme.txt", "t/clean/tool.exe", "t/clean/script"})
    EXPECT_TRUE(std::filesystem::exists(tree.path(f))) << f;
  EXPECT_TRUE(std::filesystem::is_symlink(tree.path("t/clean/link-to-eicar.com")));
  EXPECT_THAT(ran.out, HasSubstr("Infected: 4, quarantined: 3, deleted: 0"));
  struct stat status {};
  ASSERT_EQ(::stat(tree.path("data/vexatron/quarantine").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST_F(GeneratedTree, SlashXDeletesExactlyTheInfectedFiles) {
  const Ran ran = scan("/x/g/l");
  EXPECT_EQ(ran.exit_code, 1) << ran.err;
  EXPECT_FALSE(std::filesystem::exists(eicar_file));
  EXPECT_FALSE(std::filesystem::exists(marker_file));
  EXPECT_FALSE(std::filesystem::exists(control_file));
  EXPECT_TRUE(std::filesystem::exists(zip_file));
  for (const char* f : {"t/clean/readme.txt", "t/clean/tool.exe", "t/clean/script"})
    EXPECT_TRUE(std::filesystem::exists(tree.path(f))) << f;
  EXPECT_THAT(ran.out, HasSubstr("Infected: 4, quarantined: 0, deleted: 3"));
  EXPECT_TRUE(quarantined().empty());
}

// Small files are read into memory and scanned there, large ones by descriptor: a finding at
// the end of each kind, and an empty file, which neither may take for infected.
TEST_F(GeneratedTree, FilesOfEverySizeAreScannedToTheEnd) {
  struct Case {
    const char* name;
    std::size_t filler;
    bool infected;
  };
  for (const Case& c : std::vector<Case>{{"small.bin", 4000, true},
                                         {"just-over-4mb.bin", 4 * 1024 * 1024 + 1, true},
                                         {"large.bin", 9 * 1024 * 1024, true},
                                         {"empty.bin", 0, false}}) {
    SCOPED_TRACE(c.name);
    const std::string file =
        tree.write(std::string("sizes/") + c.name,
                   std::string(c.filler, 'a') + (c.infected ? infection_marker() : ""));
    RunOptions options;
    options.environment = env;
    const Ran ran =
        run_scanner({"--database", VEXATRON_TEST_SIGNATURES, "--no-wait", file + ":/l"}, options);
    EXPECT_EQ(ran.exit_code, c.infected ? 1 : 0) << ran.out << ran.err;
    EXPECT_THAT(ran.out, HasSubstr("Files checked: 1,"));
  }
}

TEST_F(GeneratedTree, ReportCopyGetsTheFindings) {
  const std::string report = tree.path("report.txt");
  tree.write("report.txt", "earlier line\n");
  const Ran ran = scan("/g/l/p" + report);
  EXPECT_EQ(ran.exit_code, 1);
  const std::string copy = TempTree::read(report);
  EXPECT_TRUE(copy.starts_with("earlier line\n")) << copy;  // appended, never truncated
  EXPECT_THAT(copy, HasSubstr(eicar_file + ": infected with Vexatron.Test.Eicar"));
  EXPECT_THAT(copy, HasSubstr("Infected: 4"));
  EXPECT_THAT(copy, Not(HasSubstr("Engine:")));
}

TEST_F(GeneratedTree, ExitStatuses) {
  tree.write("clean-only/a.exe", "MZ nothing");
  std::filesystem::create_directories(tree.path("empty-db"));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* says;  // in standard output or error
  };
  const std::string db = VEXATRON_TEST_SIGNATURES;
  const std::vector<Case> cases = {
      {"clean", {"--database", db, tree.path("clean-only") + ":/g/l"}, 0, "Infected: 0"},
      {"found", {"--database", db, eicar_file + ":/l"}, 1, "infected with"},
      {"missing path", {"--database", db, tree.path("nothing") + ":/l"}, 2, "cannot be checked"},
      {"unknown switch", {"c:/k"}, 2, "unknown switch /k"},
      {"malformed drive", {"ab:/f"}, 2, "malformed drive"},
      {"no signatures", {"--database", tree.path("empty-db"), root + ":/l"}, 2, "run freshclam"},
      {"not ready", {"--database", db, "q:/l"}, 2, "drive Q: not ready"},
      {"help", {"--help"}, 0, "Exit status: 0 nothing found"},
      {"version", {"--version"}, 0, "vexatron "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.environment = env;
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "--no-wait");
    const Ran ran = run_scanner(args, options);
    EXPECT_EQ(ran.exit_code, c.status) << ran.out << ran.err;
    EXPECT_THAT(ran.out + ran.err, HasSubstr(c.says));
  }
}

// --help and the man page end with the same examples, each with the words that say what it is
// for: a folder, a check from cron that quarantines, the quarantine's list and restore, and the
// history of past checks.
TEST(Help, TheHelpAndTheManPageShowTheSameExamples) {
  const Ran help = run_scanner({"--help"});
  ASSERT_EQ(help.exit_code, 0) << help.err;
  const std::size_t help_at = help.out.find("\nExamples:\n");
  ASSERT_NE(help_at, std::string::npos) << help.out;
  const std::string help_examples = help.out.substr(help_at);

  std::string man = TempTree::read(std::string(VEXAMENU_SOURCE_DIR) + "/doc/vexatron.1");
  const std::size_t man_at = man.find("\n.SH EXAMPLES\n");
  ASSERT_NE(man_at, std::string::npos);
  const std::size_t man_end = man.find("\n.SH ", man_at + 1);
  std::string man_examples = man.substr(man_at, man_end - man_at);
  for (std::size_t at = 0; (at = man_examples.find("\\-", at)) != std::string::npos;)
    man_examples.replace(at, 2, "-");

  const struct {
    const char* command;
    const char* purpose;  // in --help's words
  } examples[] = {
      {"vexatron --all-files ~/Downloads", "check a folder"},
      {"30 2 * * * vexatron --report \"$HOME/vexatron.log\" \"$HOME:/f\"", "cron"},
      {"vexatron --quarantine-list", "the quarantine"},
      {"vexatron --quarantine-restore ID --to ~/restored.exe", "put one entry's file back"},
      {"vexatron --history", "past checks"},
      {"vexatron --history-show ID", "one check's report"},
  };
  for (const auto& example : examples) {
    SCOPED_TRACE(example.command);
    EXPECT_THAT(help_examples, HasSubstr("  " + std::string(example.command) + "\n"));
    EXPECT_THAT(help_examples, HasSubstr(example.purpose));
    EXPECT_THAT(man_examples, HasSubstr(example.command));
  }
}

// Plain paths, long options and --list-drives through the real program: what each line
// prints and the status it ends with.
TEST_F(GeneratedTree, PlainPathsLongOptionsAndTheDriveList) {
  const std::string clean = tree.write("clean-only/a.exe", "MZ nothing");
  const std::string clean_dir = tree.path("clean-only");
  const std::string colon_file = tree.write("odd:name/e.com", eicar());
  tree.write("config/vexatron/drives", "D: " + root + "\nE: " + tree.path("gone") + "\n");
  const std::string link = tree.path("link.json");
  ASSERT_EQ(::symlink(clean.c_str(), link.c_str()), 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> says;  // in standard output or error
    std::vector<std::string> never;
  };
  const std::string db = VEXATRON_TEST_SIGNATURES;
  const std::vector<Case> cases = {
      {"two plain paths, one summary",
       {"--english", clean_dir, eicar_file},
       1,
       {"Checking " + clean_dir + "\n", "Checking " + eicar_file + "\n",
        eicar_file + ": infected with", "Files checked: 2,"},
       {}},
      {"long options as the switches",
       {"--all-files", "--english", root},
       1,
       {marker_file + ": infected with", "Infected: 4"},
       {}},
      {"long options with the DOS form", {"--english", root + ":", "/g"}, 1, {"Infected: 4"}, {}},
      {"a missing plain path stops it all",
       {"--english", clean_dir, tree.path("nothing")},
       2,
       {tree.path("nothing") + ": cannot be checked: No such file or directory"},
       {"Checking", "Files checked"}},
      {"a switch taken for a path",
       {"--english", clean_dir, "/g"},
       2,
       {"/g: cannot be checked", "vexatron C:/g", "with plain paths write --all-files"},
       {"Files checked"}},
      {"a colon after --", {"--english", "--", colon_file}, 1, {colon_file + ": infected"}, {}},
      {"--json to a link is the report file's fault, not a target's",
       {"--english", "--json", link, clean_dir},
       2,
       {"vexatron: the report file " + link +
        " cannot be written: Too many levels of symbolic links\n"},
       {"cannot be checked", "Checking", "Files checked"}},
      {"--report to a link, in Russian",
       {"--report", link, clean_dir},
       2,
       {"vexatron: файл отчёта " + link + " записать нельзя: "},
       {"cannot be checked", "проверить нельзя", "Проверено файлов"}},
      {"neither form", {"--english", "tree:"}, 2, {"malformed drive", "vexatron C:/g"}, {}},
      {"no prefix of an option", {"--databasefoo", root}, 2, {"unrecognized option"}, {}},
      {"the drive list",
       {"--list-drives"},
       0,
       {"C:\t", "\tmount table\n", "D:\t" + root + "\t", "\tdrives file\n",
        "E:\t" + tree.path("gone") + "\tmissing\tdrives file\n"},
       {"Engine", "Checking"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.environment = env;
    std::vector<std::string> args = {"--no-wait", "--database", db};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Ran ran = run_scanner(args, options);
    EXPECT_EQ(ran.exit_code, c.status) << ran.out << ran.err;
    for (const std::string& text : c.says) EXPECT_THAT(ran.out + ran.err, HasSubstr(text));
    for (const std::string& text : c.never) EXPECT_THAT(ran.out + ran.err, Not(HasSubstr(text)));
  }
  EXPECT_TRUE(std::filesystem::exists(clean));

  tree.write("config/vexatron/drives", "D: nowhere\n");
  RunOptions options;
  options.environment = env;
  const Ran bad = run_scanner({"--list-drives"}, options);
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_THAT(bad.err, HasSubstr("line 1: the drive needs an absolute path"));
}

// Without a terminal /q reads a line from standard input: its first letter answers, another
// line is asked for while it answers neither, and the end of input is no.
TEST_F(GeneratedTree, WithoutATerminalAnswersAreLines) {
  struct Case {
    const char* input;
    bool yes;
    std::size_t asked;
  };
  const std::vector<Case> cases = {
      {"y\n", true, 1},  {"  n\n", false, 1}, {"x\n\nyes\n", true, 3}, {"", false, 1},
      {"да\n", true, 1}, {"Нет\n", false, 1}, {"maybe\n", false, 2},  // then the end of input
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    TempTree local;
    const std::string infected = local.write("virus.com", eicar());
    RunOptions options;
    options.environment = env;
    options.input = c.input;
    const Ran ran = run_scanner({"--database", VEXATRON_TEST_SIGNATURES, "--no-wait", "--ask",
                                 "--delete", "--english", local.root()},
                                options);
    EXPECT_EQ(ran.exit_code, 1) << ran.out << ran.err;
    std::size_t asked = 0;
    for (std::size_t at = ran.out.find("(y/n)"); at != std::string::npos;
         at = ran.out.find("(y/n)", at + 1))
      ++asked;
    EXPECT_EQ(asked, c.asked) << ran.out;
    EXPECT_EQ(std::filesystem::exists(infected), !c.yes);
  }
}

// What is said of the signature folder names it as it is, and a fault in it names the file.
TEST_F(GeneratedTree, SignatureFolderLinesNameTheFolderAndTheFile) {
  tree.write("bad-db/x.ndb", "Bad.Sig:0:*:zz\n");
  std::filesystem::create_directories(tree.path("tools"));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> says;
    std::vector<std::string> never;
  };
  const std::string db = VEXATRON_TEST_SIGNATURES;
  const std::string detour = tree.path("tools") + "/../../" +
                             std::filesystem::path(tree.root()).filename().string() + "/bad-db";
  const std::vector<Case> cases = {
      {"a folder that is not there",
       {"--database", tree.path("nothere")},
       2,
       {"cannot load the signatures in " + tree.path("nothere") + ": Can't get file status",
        "No such file or directory: " + tree.path("nothere")},
       {}},
      {"a malformed signature file",
       {"--database", tree.path("bad-db")},
       2,
       {"cannot load the signatures in " + tree.path("bad-db") + ": Malformed database", "line 1",
        tree.path("bad-db") + "/x.ndb"},
       {}},
      {"a path with '..' in it", {"--database", detour}, 2, {tree.path("bad-db") + ": "}, {"/../"}},
      {"the test set through a detour",
       {"--database", db + "/../signatures"},
       0,
       {"ONLY TEST SIGNATURES are loaded (" + db + ")"},
       {"/../"}},
  };
  const std::string clean_dir = tree.path("clean-only");
  tree.write("clean-only/a.exe", "MZ nothing");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.environment = env;
    std::vector<std::string> args = {"--no-wait", "--no-clamd", "--english"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(clean_dir);
    const Ran ran = run_scanner(args, options);
    EXPECT_EQ(ran.exit_code, c.status) << ran.out << ran.err;
    for (const std::string& text : c.says) EXPECT_THAT(ran.out + ran.err, HasSubstr(text));
    for (const std::string& text : c.never) EXPECT_THAT(ran.out + ran.err, Not(HasSubstr(text)));
  }
}

TEST_F(GeneratedTree, DriveFileGivesALetterAPath) {
  tree.write("config/vexatron/drives", "C: " + root + "\n");
  RunOptions options;
  options.environment = env;
  const Ran ran =
      run_scanner({"--database", VEXATRON_TEST_SIGNATURES, "--no-wait", "c:/g/l"}, options);
  EXPECT_EQ(ran.exit_code, 1) << ran.err;
  EXPECT_THAT(ran.out, HasSubstr(eicar_file + ": infected"));

  tree.write("config/vexatron/drives", "C: nowhere\n");
  const Ran bad =
      run_scanner({"--database", VEXATRON_TEST_SIGNATURES, "--no-wait", "c:/g/l"}, options);
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_THAT(bad.err, HasSubstr("line 1: the drive needs an absolute path"));
}

TEST_F(GeneratedTree, UnreadableFilesAreCountedAndListed) {
  const std::string closed = tree.write("t/clean/closed.exe", "MZ secret", 0);
  RunOptions options;
  options.environment = env;
  std::string database = VEXATRON_TEST_SIGNATURES;
  if (::geteuid() == 0) {
    // Root reads everything, so the check is made as nobody, who may not be able to enter the
    // build tree (a checkout under root's home or a mkdtemp folder is 0700): the scanner and the
    // signatures are copied into the test's own tree, which anybody may enter.
    options.as_nobody = true;
    options.program = tree.path("nobody/vexatron");
    database = tree.path("nobody/signatures");
    std::filesystem::create_directories(database);
    std::filesystem::copy_file(VEXATRON_BINARY, options.program);
    std::filesystem::copy(VEXATRON_TEST_SIGNATURES, database);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tree.path("nobody")))
      ::chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
    ::chmod(tree.path("nobody").c_str(), 0755);
    ::chmod(options.program.c_str(), 0755);
    if (!testing::nobody_may_run(options.program))
      GTEST_SKIP() << "nobody may not run " << options.program << " (a folder above " << tree.root()
                   << " is closed to others, or it is mounted noexec)";
  }
  const Ran ran = run_scanner({"--database", database, "--no-wait", root + ":/g/l"}, options);
  EXPECT_EQ(ran.exit_code, 1) << ran.err;
  EXPECT_THAT(ran.out, HasSubstr(closed + ": cannot be read (Permission denied)"));
  EXPECT_THAT(ran.out, HasSubstr("Unreadable: 1,"));
  EXPECT_THAT(ran.out, HasSubstr(eicar_file + ": infected"));
}

// Nothing found is not "clean" when a chosen file could not be read: status 3, the file named in
// the report and its copy, and the summary says why.
TEST_F(GeneratedTree, NothingFoundButAFileUnreadableEndsWithThree) {
  tree.write("quiet/a.exe", "MZ nothing");
  const std::string closed = tree.write("quiet/closed.exe", "MZ secret", 0);
  const std::string copy = tree.path("copy.txt");
  ::chmod(tree.path("quiet").c_str(), 0755);
  tree.write("copy.txt", "");
  ::chmod(copy.c_str(), 0666);
  RunOptions options;
  options.environment = env;
  options.as_nobody = true;
  const Ran ran = run_scanner(
      {"--database", VEXATRON_TEST_SIGNATURES, "--no-wait", tree.path("quiet") + ":/g/l/p" + copy},
      options);
  EXPECT_EQ(ran.exit_code, 3) << ran.out << ran.err;
  EXPECT_THAT(ran.out, HasSubstr("Files checked: 1,"));
  EXPECT_THAT(ran.out, HasSubstr("Unreadable: 1, not checked: 0"));
  EXPECT_THAT(ran.out, HasSubstr("not every file was examined"));
  EXPECT_THAT(ran.out, HasSubstr("Run the check as root"));
  EXPECT_THAT(TempTree::read(copy), HasSubstr(closed + ": cannot be read (Permission denied)"));
}

TEST_F(GeneratedTree, OtherUsersFilesAreOnlyReported) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  ASSERT_EQ(::chown(eicar_file.c_str(), 65534, 65534), 0);
  const Ran ran = scan("/f/g/l");
  EXPECT_TRUE(std::filesystem::exists(eicar_file));
  EXPECT_FALSE(std::filesystem::exists(marker_file));
  EXPECT_THAT(ran.out, HasSubstr("left in place: another user's file"));
}

// On a terminal: the progress line, the findings, the summary and the wait for a key.
class TerminalRun : public GeneratedTree {
 protected:
  vexa::e2e::SessionOptions session_options(std::vector<std::string> arguments) {
    vexa::e2e::SessionOptions o;
    o.program = VEXATRON_BINARY;
    o.rows = 50;  // wide and tall enough that no line of the run wraps or scrolls away
    o.columns = 200;
    o.arguments = std::move(arguments);
    for (const auto& [k, v] : env) o.environment_changes.emplace_back(k, v);
    o.environment_changes.emplace_back("VEXATRON_DATABASE", VEXATRON_TEST_SIGNATURES);
    // As the menu starts it, so that the end waits for a key.
    o.environment_changes.emplace_back("VEXAMENU", "1");
    return o;
  }
  static int rows_with(const vexa::e2e::PtySession& s, const std::string& text) {
    int n = 0;
    for (int row = 1; row <= s.rows(); ++row)
      if (s.row_text(row).find(text) != std::string::npos) ++n;
    return n;
  }
  // The lowest row that holds `text`, the latest question when `text` is "(y/n)".
  static std::string last_row_with(const vexa::e2e::PtySession& s, const std::string& text) {
    for (int row = s.rows(); row >= 1; --row)
      if (s.row_text(row).find(text) != std::string::npos) return s.row_text(row);
    return {};
  }
};

TEST_F(TerminalRun, WaitsForAKeyAfterTheSummary) {
  vexa::e2e::PtySession session(session_options({root + ":/g/l"}));
  session.start();
  ASSERT_TRUE(session.wait_until([&] { return screen_has(session, "Press any key"); }))
      << session.dump();
  EXPECT_TRUE(screen_has(session, "eicar.com: infected with Vexatron.Test.Eicar"));
  EXPECT_TRUE(screen_has(session, "Infected: 4"));
  session.pump_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(session.ended());
  session.send("x");
  EXPECT_EQ(session.wait_for_exit(), vexa::e2e::ExitStatus::exited_with(1));
}

TEST_F(TerminalRun, CtrlCEndsTheScanBySigintWithTheSummary) {
  // /q stops at the first finding to ask; Ctrl+C there stands for one in the middle of a scan.
  vexa::e2e::PtySession session(session_options({root + ":/f/g/q/l"}));
  session.start();
  ASSERT_TRUE(session.wait_until([&] { return screen_has(session, "(y/n)"); })) << session.dump();
  session.send("\x03");
  ASSERT_TRUE(session.wait_until([&] { return screen_has(session, "Press any key"); }))
      << session.dump();
  EXPECT_TRUE(screen_has(session, "Check interrupted by Ctrl+C."));
  session.send(" ");
  EXPECT_EQ(session.wait_for_exit(), vexa::e2e::ExitStatus::killed_by(SIGINT));
  // The file it asked about is still there, and so is every other.
  for (const auto& f : {eicar_file, marker_file, control_file})
    EXPECT_TRUE(std::filesystem::exists(f));
}

// The question reads one key with echo and line editing off; Ctrl+C while it waits gives the
// terminal its modes back, whether the key is waited for after the summary or not.
TEST_F(TerminalRun, CtrlCAtAQuestionGivesTheTerminalBack) {
  for (const bool wait : {true, false}) {
    SCOPED_TRACE(wait ? "waits for a key" : "--no-wait");
    std::vector<std::string> arguments = {root + ":/f/g/q/l"};
    if (!wait) arguments.insert(arguments.begin(), "--no-wait");
    vexa::e2e::PtySession session(session_options(arguments));
    session.start();
    ASSERT_TRUE(session.wait_until([&] { return screen_has(session, "(y/n)"); })) << session.dump();
    EXPECT_FALSE(vexa::e2e::same_modes(session.modes_now(), session.modes_before_start()));
    session.send("\x03");
    if (wait) {
      ASSERT_TRUE(session.wait_until([&] { return screen_has(session, "Press any key"); }))
          << session.dump();
      session.send(" ");
    }
    EXPECT_EQ(session.wait_for_exit(), vexa::e2e::ExitStatus::killed_by(SIGINT));
    EXPECT_TRUE(vexa::e2e::same_modes(session.modes_now(), session.modes_before_start()))
        << vexa::e2e::describe_modes(session.modes_now());
  }
}

TEST_F(TerminalRun, AskedQuestionsDecideFileByFile) {
  vexa::e2e::PtySession session(session_options({root + ":/x/g/q/l"}));
  session.start();
  for (int asked = 0; asked < 4; ++asked) {
    ASSERT_TRUE(session.wait_until([&] { return rows_with(session, "(y/n)") == asked + 1; }))
        << session.dump();
    // Yes to the archive, no to everything else.
    const bool archive =
        last_row_with(session, "(y/n)").find("pack.zip: delete it?") != std::string::npos;
    session.send(archive ? "y" : "n");  // one key, no Enter
    ASSERT_TRUE(session.wait_until([&] {
      return rows_with(session, "you said no") + rows_with(session, "  deleted") == asked + 1;
    })) << session.dump();
  }
  ASSERT_TRUE(session.wait_until([&] { return screen_has(session, "Press any key"); }))
      << session.dump();
  session.send(" ");
  EXPECT_EQ(session.wait_for_exit(), vexa::e2e::ExitStatus::exited_with(1));
  EXPECT_EQ(rows_with(session, "  deleted"), 1);
  EXPECT_FALSE(std::filesystem::exists(zip_file));
  for (const auto& f : {eicar_file, marker_file, control_file})
    EXPECT_TRUE(std::filesystem::exists(f));
}

// /q takes one key: any key but y and n (or the Russian д and н, in the locale's character set)
// asks again, and the key that answers is shown after the question.
TEST_F(TerminalRun, OneKeyAnswersTheQuestion) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> locale;  // environment changes
    std::vector<std::string> ignored;                         // keys that must ask again
    std::string key;
    bool yes;
    std::string shown;  // what stays after the question, as the screen's code page 866 bytes
  };
  // Where the system has no KOI8-R locale, one is built for the test beside its tree.
  const std::string locales = tree.path("locales");
  std::filesystem::create_directories(locales);
  const bool koi8 =
      std::system(("localedef -i ru_RU -f KOI8-R '" + locales + "/ru_RU.KOI8-R' >/dev/null 2>&1")
                      .c_str()) == 0;
  std::vector<Case> cases = {
      {"y", {}, {"x", "\x1b[A", "\r", "ж"}, "y", true, "(y/n) y"},
      {"n", {}, {"!", "q"}, "n", false, "(y/n) n"},
      {"Russian yes", {}, {}, "д", true, "(y/n) \xa4"},
      {"Russian no in capitals", {}, {"Ж"}, "Н", false, "(y/n) \x8d"},
  };
  if (koi8) {
    // д and н in KOI8-R; the same bytes are other letters in UTF-8's eyes.
    cases.push_back({"KOI8-R yes",
                     {{"LOCPATH", locales}, {"LC_ALL", "ru_RU.KOI8-R"}},
                     {"\xc1"},  // а
                     "\xc4",
                     true,
                     "(y/n) "});
    cases.push_back({"KOI8-R no",
                     {{"LOCPATH", locales}, {"LC_ALL", "ru_RU.KOI8-R"}},
                     {},
                     "\xce",
                     false,
                     "(y/n) "});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree local;
    const std::string infected = local.write("virus.com", eicar());
    auto o = session_options({local.root() + ":/x/q/l"});
    for (const auto& change : c.locale) o.environment_changes.push_back(change);
    vexa::e2e::PtySession session(o);
    session.start();
    int asked = 1;
    ASSERT_TRUE(session.wait_until([&] { return rows_with(session, "(y/n)") == asked; }))
        << session.dump();
    for (const std::string& key : c.ignored) {
      session.send(key);
      ++asked;
      ASSERT_TRUE(session.wait_until([&] { return rows_with(session, "(y/n)") == asked; }))
          << session.dump();
    }
    session.pump_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(session.ended());  // no key of those answered
    EXPECT_TRUE(std::filesystem::exists(infected));
    session.send(c.key);
    ASSERT_TRUE(session.wait_until([&] { return screen_has(session, "Press any key"); }))
        << session.dump();
    EXPECT_EQ(rows_with(session, "(y/n)"), asked);
    EXPECT_THAT(last_row_with(session, "(y/n)"), HasSubstr(c.shown));
    EXPECT_EQ(std::filesystem::exists(infected), !c.yes);
    EXPECT_TRUE(screen_has(session, c.yes ? "  deleted" : "you said no")) << session.dump();
    session.send(" ");
    EXPECT_EQ(session.wait_for_exit(), vexa::e2e::ExitStatus::exited_with(1));
  }
  if (!koi8) GTEST_SKIP() << "localedef could not build a KOI8-R locale (Debian's locales)";
}

// The menu's C action with this scanner first on PATH (as `make run` sets it up) and C: mapped
// to the generated tree: the menu runs it with its option string, the scan quarantines what it
// finds, waits for a key, and the menu comes back.
TEST_F(TerminalRun, MenuCActionRunsTheScannerAndComesBack) {
  tree.write("config/vexatron/drives", "C: " + root + "\n");
  vexa::e2e::PtySession session;
  std::map<std::string, std::string> environment = env;
  environment["VEXATRON_DATABASE"] = VEXATRON_TEST_SIGNATURES;
  ASSERT_TRUE(testing::scan_c_from_menu(session, environment));
  EXPECT_TRUE(screen_has(session, "Infected: 4, quarantined: 3")) << session.dump();
  EXPECT_FALSE(std::filesystem::exists(eicar_file));
  EXPECT_TRUE(std::filesystem::exists(zip_file));
  EXPECT_EQ(quarantined(),
            (std::set<std::string>{eicar(), "text " + infection_marker() + " text"}));
  session.send(" ");
  ASSERT_TRUE(session.wait_until([&] { return vexa::e2e::start_screen_shown(session); }))
      << session.dump();
  EXPECT_TRUE(session.scan_log().empty());  // the stand-in was not the one that ran
}

}  // namespace
}  // namespace vexatron
