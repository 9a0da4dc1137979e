// What `make install` and the Debian package put on a machine: the `vexamenu` command is a
// launcher that gives the program a COMSPEC when the login shell has none, and otherwise hands
// everything over unchanged. Tested on a real install into a temporary prefix.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "menu_c_action.hpp"
#include "scanner_process.hpp"
#include "support/menu_screen.hpp"
#include "support/pty_session.hpp"
#include "temp_tree.hpp"

namespace vexatron {
namespace {

using testing::eicar;
using testing::screen_has;
using testing::TempTree;

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command line; its standard output, and whether it exited 0.
struct Shell {
  bool ok;
  std::string out;
};
Shell shell(const std::string& command, const TempTree& scratch) {
  const std::string out_file = scratch.path("shell.out");
  const int status = std::system((command + " >" + quoted(out_file) + " 2>&1").c_str());
  return {status == 0, TempTree::read(out_file)};
}

// The launcher alone, in front of a stand-in program that prints what it got.
class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tree.path("prefix/bin"));
    std::filesystem::copy_file(VEXAMENU_LAUNCHER, tree.path("prefix/bin/vexamenu"));
    tree.write("prefix/lib/vexamenu/vexamenu",
               "#!/bin/sh\n"
               "echo \"COMSPEC=${COMSPEC-unset}\"\n"
               "for a in \"$@\"; do echo \"arg=$a\"; done\n",
               0755);
  }
  Shell run(const std::string& environment, const std::string& args) {
    return shell("env -u COMSPEC " + environment + " " + quoted(tree.path("prefix/bin/vexamenu")) +
                     " " + args,
                 tree);
  }
  TempTree tree;
};

TEST_F(Launcher, SetsCOMSPECOnlyWhenUnsetAndPassesArgumentsUnchanged) {
  struct Case {
    const char* environment;
    const char* args;
    const char* expected;
  };
  const Case cases[] = {
      {"", "", "COMSPEC=/bin/sh\n"},
      {"COMSPEC=", "", "COMSPEC=\n"},  // empty: the program's own error, not ours to mend
      {"COMSPEC=/bin/dash", "", "COMSPEC=/bin/dash\n"},
      {"", "--help", "COMSPEC=/bin/sh\narg=--help\n"},
      {"", "--version 'two words' ''", "COMSPEC=/bin/sh\narg=--version\narg=two words\narg=\n"},
  };
  for (const auto& c : cases) {
    const auto result = run(c.environment, c.args);
    EXPECT_TRUE(result.ok) << c.environment << " " << c.args;
    EXPECT_EQ(result.out, c.expected) << c.environment << " " << c.args;
  }
}

TEST_F(Launcher, FindsTheProgramThroughASymlinkToIt) {
  std::filesystem::create_directories(tree.path("elsewhere"));
  std::filesystem::create_symlink(tree.path("prefix/bin/vexamenu"), tree.path("elsewhere/vm"));
  const auto result = shell("env -u COMSPEC " + quoted(tree.path("elsewhere/vm")) + " -V", tree);
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.out, "COMSPEC=/bin/sh\narg=-V\n");
}

// The whole install in a temporary prefix, run as a login shell would: no COMSPEC, the prefix's
// bin first on PATH. The menu's C action runs the installed scanner, which finds the test file.
TEST(Installed, MenuRunsAScanWithoutCOMSPEC) {
  TempTree tree;
  ::chmod(tree.root().c_str(), 0755);
  const std::string prefix = tree.path("prefix");
  const auto installed = shell(std::string(CMAKE_COMMAND) + " --install " +
                                   quoted(VEXAMENU_BUILD_DIR) + " --prefix " + quoted(prefix),
                               tree);
  ASSERT_TRUE(installed.ok) << installed.out;
  for (const char* file : {"bin/vexamenu", "bin/vexatron", "lib/vexamenu/vexamenu",
                           "share/doc/vexamenu/copyright", "share/doc/vexamenu/changelog.gz"})
    EXPECT_TRUE(std::filesystem::exists(prefix + "/" + file)) << file;

  const auto version =
      shell("env -u COMSPEC " + quoted(prefix + "/bin/vexamenu") + " --version", tree);
  EXPECT_TRUE(version.ok);
  EXPECT_NE(version.out.find("vexamenu"), std::string::npos) << version.out;

  const std::string infected = tree.write("c/eicar.com", eicar());
  tree.write("config/vexatron/drives", "C: " + tree.path("c") + "\n");
  vexa::e2e::SessionOptions options;
  options.program = prefix + "/bin/vexamenu";
  vexa::e2e::PtySession session(options);
  session.change_environment("COMSPEC", std::nullopt);
  session.change_environment("PATH", prefix + "/bin:/usr/bin:/bin");
  session.change_environment("XDG_CONFIG_HOME", tree.path("config"));
  session.change_environment("XDG_DATA_HOME", tree.path("data"));
  session.change_environment("VEXATRON_DATABASE", VEXATRON_TEST_SIGNATURES);
  vexa::e2e::write_file(session.settings_path(), "/g/l\r\n");
  ASSERT_TRUE(vexa::e2e::start_menu(session)) << session.dump();
  session.send("c");
  ASSERT_TRUE(session.wait_until([&] { return screen_has(session, vexa::e2e::when_ready_prompt); }))
      << session.dump();
  session.send("\r");
  ASSERT_TRUE(session.wait_until([&] { return screen_has(session, "Press any key"); }))
      << session.dump();
  EXPECT_TRUE(screen_has(session, "Infected: 1")) << session.dump();
  EXPECT_FALSE(screen_has(session, "Error 5")) << session.dump();
  EXPECT_TRUE(session.scan_log().empty());  // the stand-in scanner was not the one that ran
}

}  // namespace
}  // namespace vexatron
