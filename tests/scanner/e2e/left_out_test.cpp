// What a check leaves out and what it never leaves out, through the real vexatron: a file named
// on the command line is checked whatever the program filter says, the files the filter leaves
// out of a folder are counted in the summary, and the user's own quarantine and verdict cache are
// never walked, while another user's quarantine is checked but never treated.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "scanner_process.hpp"
#include "temp_tree.hpp"

namespace vexatron {
namespace {

using testing::eicar;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Ran;
using testing::run_scanner;
using testing::RunOptions;
using testing::TempTree;

Ran vexatron(std::vector<std::string> arguments, const std::map<std::string, std::string>& env) {
  arguments.insert(arguments.begin(),
                   {"--database", VEXATRON_TEST_SIGNATURES, "--no-wait", "--english"});
  RunOptions options;
  options.environment = env;
  return run_scanner(arguments, options);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(NamedFiles, AFileNamedOnTheCommandLineIsCheckedWhateverItsName) {
  struct Case {
    const char* name;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"note.txt", eicar()},
      {"a.zip", testing::stored_zip("inner.txt", eicar())},
      {"a.pdf", eicar()},
      {"no-ending", eicar()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    const std::string file = tree.write(c.name, c.content);
    const Ran ran = vexatron({file}, {{"HOME", tree.path("home")}});
    EXPECT_EQ(ran.exit_code, 1) << ran.out << ran.err;
    EXPECT_THAT(ran.out, HasSubstr(file + ": infected with Vexatron.Test.Eicar"));
    EXPECT_THAT(ran.out, HasSubstr("Files checked: 1,"));
    EXPECT_THAT(ran.out, Not(HasSubstr("left out")));
  }
}

TEST(NamedFiles, AFolderIsWalkedUnderTheFilterAndWhatItLeavesOutIsCounted) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> files;
    std::vector<std::string> switches;
    int status;
    const char* checked;
    const char* infected;
    const char* left_out;  // the summary's line, or null for none
  };
  const std::vector<Case> cases = {
      {"programs only",
       {{"a.com", eicar()},
        {"a.txt", eicar()},
        {"a.zip", testing::stored_zip("inner.txt", eicar())},
        {"sub/b.exe", eicar()}},
       {},
       1,
       "Files checked: 2,",
       "Infected: 2,",
       "  not programs, left out: 2 (/g checks every file)"},
      {"every file",
       {{"a.com", eicar()},
        {"a.txt", eicar()},
        {"a.zip", testing::stored_zip("inner.txt", eicar())},
        {"sub/b.exe", eicar()}},
       {"--all-files"},
       1,
       "Files checked: 4,",
       "Infected: 4,",
       nullptr},
      // What is left out on purpose is no file left unexamined: the status stays 0.
      {"nothing but text",
       {{"a.txt", "plain"}, {"b.txt", "plain"}},
       {},
       0,
       "Files checked: 0,",
       "Infected: 0,",
       "  not programs, left out: 2 (/g checks every file)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    for (const auto& [name, content] : c.files) tree.write(std::string("demo/") + name, content);
    std::vector<std::string> arguments = c.switches;
    arguments.push_back(tree.path("demo"));
    const Ran ran = vexatron(arguments, {{"HOME", tree.path("home")}});
    EXPECT_EQ(ran.exit_code, c.status) << ran.out << ran.err;
    EXPECT_THAT(ran.out, HasSubstr(c.checked));
    EXPECT_THAT(ran.out, HasSubstr(c.infected));
    const std::vector<std::string> lines = lines_of(ran.out);
    if (c.left_out != nullptr) {
      EXPECT_THAT(lines, ::testing::Contains(std::string(c.left_out))) << ran.out;
      EXPECT_THAT(ran.out, Not(HasSubstr("a.txt")));  // a file left out is not named
    } else {
      EXPECT_THAT(ran.out, Not(HasSubstr("left out")));
    }
  }
}

// Whether /dev/shm is a file system of its own beside the temporary folder's.
bool shm_is_another_file_system(const TempTree& tree) {
  struct stat shm {
  }, tmp{};
  return ::stat("/dev/shm", &shm) == 0 && ::stat(tree.root().c_str(), &tmp) == 0 &&
         shm.st_dev != tmp.st_dev && ::access("/dev/shm", W_OK) == 0;
}

// The entries of the quarantine as --quarantine-list gives them: the original path of each.
std::vector<std::string> listed_paths(const std::map<std::string, std::string>& env) {
  RunOptions options;
  options.environment = env;
  const Ran listed = run_scanner({"--quarantine-list"}, options);
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  std::vector<std::string> paths;
  for (const std::string& line : lines_of(listed.out)) {
    std::vector<std::string> fields;
    std::stringstream in(line);
    for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
    EXPECT_EQ(fields.size(), 4u) << line;
    if (fields.size() == 4) paths.push_back(fields[2]);
  }
  return paths;
}

// A folder that holds the quarantine, checked with /f and every file, moves nothing of the
// quarantine's own into it: the quarantine and the verdict cache are left out and counted, by
// what they are and not by their names.
TEST(OwnQuarantine, ACheckOfTheFolderThatHoldsItLeavesItOut) {
  struct Case {
    const char* name;
    bool home_on_shm;        // the quarantine on another file system than the file it took in
    const char* data_home;   // XDG_DATA_HOME under the home, or null for the default
    const char* cache_home;  // XDG_CACHE_HOME under the home
  };
  const std::vector<Case> cases = {
      {"the default folders", false, nullptr, ".cache"},
      {"on another file system", true, nullptr, ".cache"},
      {"reached through a link", false, "data-link", "cache-link"},
  };
  bool shm_missing = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    std::string home = tree.path("home");
    std::string shm;
    if (c.home_on_shm) {
      if (!shm_is_another_file_system(tree)) {
        shm_missing = true;
        continue;
      }
      char pattern[] = "/dev/shm/vexatron-home-XXXXXX";
      ASSERT_NE(::mkdtemp(pattern), nullptr);
      shm = home = pattern;
    }
    std::filesystem::create_directories(home);
    std::map<std::string, std::string> env = {{"HOME", home}};
    if (c.data_home != nullptr) {
      std::filesystem::create_directories(home + "/real-data");
      ::symlink((home + "/real-data").c_str(), (home + "/" + c.data_home).c_str());
      env["XDG_DATA_HOME"] = home + "/" + c.data_home;
    }
    if (std::string(c.cache_home) == "cache-link") {
      std::filesystem::create_directories(home + "/real-cache");
      ::symlink((home + "/real-cache").c_str(), (home + "/cache-link").c_str());
    }
    env["XDG_CACHE_HOME"] = home + "/" + c.cache_home;
    const std::string downloads = c.home_on_shm ? tree.path("dl") : home + "/dl";
    std::filesystem::create_directories(downloads);
    const std::string infected = downloads + "/q2.com";
    std::ofstream(infected) << eicar();

    const Ran first = vexatron({"--quarantine", downloads}, env);
    EXPECT_EQ(first.exit_code, 1) << first.out << first.err;
    EXPECT_THAT(first.out, HasSubstr("quarantined: 1"));

    const Ran second = vexatron({"--all-files", "--quarantine", home}, env);
    EXPECT_EQ(second.exit_code, 0) << second.out << second.err;
    EXPECT_THAT(second.out, Not(HasSubstr("infected")));
    EXPECT_THAT(second.out, HasSubstr("Infected: 0, quarantined: 0"));
    EXPECT_THAT(lines_of(second.out),
                ::testing::Contains(std::string("  the quarantine, left out: 2")))
        << second.out;

    EXPECT_EQ(listed_paths(env), std::vector<std::string>{infected});
    if (!shm.empty()) std::filesystem::remove_all(shm);
  }
  if (shm_missing)
    GTEST_SKIP() << "the row on another file system needs /dev/shm apart from the temporary folder";
}

// A folder named like a quarantine that is not the user's own is walked as any other.
TEST(OwnQuarantine, AFolderNamedLikeItIsCheckedAsAnyOther) {
  TempTree tree;
  const std::string hidden = tree.write("t/elsewhere/vexatron/quarantine/x.com", eicar());
  const std::map<std::string, std::string> env = {{"HOME", tree.path("home")}};
  const Ran ran = vexatron({"--quarantine", tree.path("t")}, env);
  EXPECT_EQ(ran.exit_code, 1) << ran.out << ran.err;
  EXPECT_THAT(ran.out, HasSubstr(hidden + ": infected"));
  EXPECT_THAT(ran.out, HasSubstr("quarantined: 1"));
  EXPECT_THAT(ran.out, Not(HasSubstr("left out")));
}

// Root checks another user's quarantine and reports what is in it, but leaves it as it is, even
// when asked to move or delete what it finds: a user cannot hide a file from root's checks there,
// nor have root take another user's quarantine apart.
TEST(OthersQuarantine, AFindingThereIsReportedAndNeverTreated) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a quarantine to another user";
  struct Case {
    const char* name;
    std::vector<std::string> switches;
  };
  const std::vector<Case> cases = {
      {"/f", {"--all-files", "--quarantine"}},
      {"/x", {"--all-files", "--delete"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    const std::string folder = tree.path("other/.local/share/vexatron/quarantine");
    const std::string data =
        tree.write("other/.local/share/vexatron/quarantine/1-x.com.data", eicar(), 0600);
    const std::string record =
        tree.write("other/.local/share/vexatron/quarantine/1-x.com.record", "version: 2\n", 0600);
    for (const std::string& p : {folder, data, record})
      ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    ::chmod(folder.c_str(), 0700);
    std::vector<std::string> arguments = c.switches;
    arguments.push_back(tree.path("other"));
    const Ran ran = vexatron(arguments, {{"HOME", tree.path("root-home")}});
    EXPECT_EQ(ran.exit_code, 1) << ran.out << ran.err;
    EXPECT_THAT(ran.out, HasSubstr(data + ": infected with Vexatron.Test.Eicar"));
    EXPECT_THAT(ran.out, HasSubstr("left in place: in the quarantine of user nobody"));
    EXPECT_THAT(ran.out, HasSubstr("Infected: 1, quarantined: 0, deleted: 0"));
    EXPECT_EQ(TempTree::read(data), eicar());
  }
}

// A quarantine entry named on the command line is checked, and never taken in again.
TEST(OwnQuarantine, AnEntryNamedIsCheckedAndNeverTakenInAgain) {
  TempTree tree;
  const std::map<std::string, std::string> env = {{"HOME", tree.path("home")}};
  const std::string infected = tree.write("dl/q2.com", eicar());
  ASSERT_EQ(vexatron({"--quarantine", tree.path("dl")}, env).exit_code, 1);
  const std::string folder = tree.path("home/.local/share/vexatron/quarantine");
  std::string entry;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().extension() == ".data") entry = e.path().string();
  ASSERT_FALSE(entry.empty());
  const Ran ran = vexatron({"--quarantine", entry}, env);
  EXPECT_EQ(ran.exit_code, 1) << ran.out << ran.err;
  EXPECT_THAT(ran.out, HasSubstr(entry + ": infected"));
  EXPECT_THAT(ran.out, HasSubstr("left in place: already in the quarantine"));
  EXPECT_EQ(listed_paths(env), std::vector<std::string>{infected});
}

}  // namespace
}  // namespace vexatron
