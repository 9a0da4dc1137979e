// The quarantine through the real vexatron: files quarantined by a check, then listed, restored
// and deleted with --quarantine-list, --quarantine-restore and --quarantine-delete, and what
// each of them refuses.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "menu_c_action.hpp"
#include "scanner_process.hpp"
#include "support/pty_session.hpp"
#include "temp_tree.hpp"

namespace vexatron {
namespace {

using ::testing::HasSubstr;
using testing::infection_marker;
using testing::Ran;
using testing::run_scanner;
using testing::RunOptions;
using testing::screen_has;
using testing::TempTree;

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
  return parts;
}

class QuarantineCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    env["XDG_DATA_HOME"] = tree.path("data");
    env["HOME"] = tree.path("home");
    first = tree.write("t/first.exe", "first " + infection_marker());
    second = tree.write("t/sub/second.exe", "second " + infection_marker(), 04755);
  }

  Ran vexatron(const std::vector<std::string>& arguments) {
    RunOptions options;
    options.environment = env;
    return run_scanner(arguments, options);
  }

  // The check that quarantines both files, then the list: ID by original path.
  std::map<std::string, std::string> quarantine_both() {
    const Ran scanned = vexatron({"--database", VEXATRON_TEST_SIGNATURES, "--no-wait", "--english",
                                  "--quarantine", tree.path("t")});
    EXPECT_EQ(scanned.exit_code, 1) << scanned.out << scanned.err;
    EXPECT_THAT(scanned.out, HasSubstr("quarantined: 2"));
    const Ran listed = vexatron({"--quarantine-list"});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    std::map<std::string, std::string> ids;
    for (const std::string& line : split(listed.out, '\n')) {
      const auto fields = split(line, '\t');
      EXPECT_EQ(fields.size(), 4u) << line;
      if (fields.size() != 4) continue;
      EXPECT_THAT(fields[1], ::testing::MatchesRegex("20[0-9][0-9]-[01][0-9]-[0-3][0-9]T[0-2][0-9]:"
                                                     "[0-5][0-9]:[0-6][0-9]Z"));
      EXPECT_EQ(fields[3], "Vexatron.Test.Marker.UNOFFICIAL");
      ids[fields[2]] = fields[0];
    }
    return ids;
  }

  TempTree tree;
  std::map<std::string, std::string> env;
  std::string first, second;
};

TEST_F(QuarantineCommands, ListRestoreAndDeleteRoundTrip) {
  auto ids = quarantine_both();
  ASSERT_EQ(ids.size(), 2u);
  ASSERT_FALSE(std::filesystem::exists(first));

  // Back where it was, without the setuid bit.
  const Ran restored = vexatron({"--quarantine-restore", ids[second]});
  EXPECT_EQ(restored.exit_code, 0) << restored.err;
  EXPECT_EQ(TempTree::read(second), "second " + infection_marker());
  struct stat status {};
  ASSERT_EQ(::stat(second.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0755u);

  // Over a file that has taken its place: refused, both kept.
  tree.write("t/first.exe", "the user's new file");
  const Ran refused = vexatron({"--quarantine-restore", ids[first]});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_THAT(refused.err, HasSubstr("exists: nothing is overwritten"));
  EXPECT_EQ(TempTree::read(first), "the user's new file");

  // Through a link on the way: refused, nothing written behind it.
  std::filesystem::create_directories(tree.path("elsewhere"));
  ASSERT_EQ(::symlink(tree.path("elsewhere").c_str(), tree.path("link").c_str()), 0);
  const Ran linked = vexatron({"--quarantine-restore", ids[first], "--to", tree.path("link/f")});
  EXPECT_EQ(linked.exit_code, 2);
  EXPECT_THAT(linked.err, HasSubstr("is a link"));
  EXPECT_TRUE(std::filesystem::is_empty(tree.path("elsewhere")));

  // Unknown entries and a --to without a restore are refused.
  EXPECT_EQ(vexatron({"--quarantine-restore", "no-such-entry"}).exit_code, 2);
  EXPECT_EQ(vexatron({"--quarantine-delete", "no-such-entry"}).exit_code, 2);
  EXPECT_EQ(vexatron({"--quarantine-list", "--to", "/tmp/x"}).exit_code, 2);

  const Ran listed = vexatron({"--quarantine-list"});
  EXPECT_EQ(split(listed.out, '\n').size(), 1u) << listed.out;
  EXPECT_EQ(vexatron({"--quarantine-delete", ids[first]}).exit_code, 0);
  EXPECT_EQ(vexatron({"--quarantine-list"}).out, "");
  EXPECT_TRUE(std::filesystem::is_empty(tree.path("data/vexatron/quarantine")));
}

TEST_F(QuarantineCommands, DeletingEveryEntryAsksFirst) {
  ASSERT_EQ(quarantine_both().size(), 2u);
  // No terminal to ask on: nothing is deleted.
  const Ran unasked = vexatron({"--quarantine-delete", "all"});
  EXPECT_EQ(unasked.exit_code, 2);
  EXPECT_THAT(unasked.err, HasSubstr("nothing deleted"));
  EXPECT_EQ(split(vexatron({"--quarantine-list"}).out, '\n').size(), 2u);
  const Ran deleted = vexatron({"--quarantine-delete", "all", "--yes"});
  EXPECT_EQ(deleted.exit_code, 0) << deleted.err;
  EXPECT_EQ(vexatron({"--quarantine-list"}).out, "");
  EXPECT_TRUE(std::filesystem::is_empty(tree.path("data/vexatron/quarantine")));
}

// On a terminal the question is asked; no keeps every entry, yes deletes them all.
TEST_F(QuarantineCommands, DeletingEveryEntryOnATerminalTakesTheAnswer) {
  ASSERT_EQ(quarantine_both().size(), 2u);
  for (const bool yes : {false, true}) {
    SCOPED_TRACE(yes);
    vexa::e2e::SessionOptions o;
    o.program = VEXATRON_BINARY;
    o.arguments = {"--quarantine-delete", "all"};
    for (const auto& [k, v] : env) o.environment_changes.emplace_back(k, v);
    vexa::e2e::PtySession session(o);
    session.start();
    ASSERT_TRUE(session.wait_until([&] {
      return screen_has(session, "Delete all 2 entries of the quarantine for good? (y/n)");
    })) << session.dump();
    session.send(yes ? "y\r" : "n\r");
    EXPECT_EQ(session.wait_for_exit(), vexa::e2e::ExitStatus::exited_with(yes ? 0 : 2));
    EXPECT_EQ(split(vexatron({"--quarantine-list"}).out, '\n').size(), yes ? 0u : 2u);
  }
}

// A check killed in the middle of a copy across file systems leaves the copy and its staged
// record under names of their own; the next run that opens the quarantine removes them and
// keeps every whole entry.
TEST_F(QuarantineCommands, WhatAKilledCopyLeftIsGoneAtTheNextStart) {
  ASSERT_EQ(quarantine_both().size(), 2u);
  const std::string folder = tree.path("data/vexatron/quarantine/");
  tree.write("data/vexatron/quarantine/20261225-101010-4242-0-big.exe.partial", "half", 0600);
  tree.write("data/vexatron/quarantine/20261225-101010-4242-0-big.exe.record-new", "r", 0600);
  const Ran listed = vexatron({"--quarantine-list"});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(split(listed.out, '\n').size(), 2u) << listed.out;
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    names.insert(e.path().extension().string());
  EXPECT_EQ(names, (std::set<std::string>{".data", ".record"}));
}

// A check killed while it copies a file into a quarantine on another file system: the original
// stays whole, and once the quarantine is next opened no part of the copy is left. The kill comes
// as the copy's file appears; should the copy be done by then, the entry must be whole instead.
TEST_F(QuarantineCommands, AKillDuringACopyAcrossFileSystemsLosesNothing) {
  struct stat here {
  }, shm{};
  if (::stat(tree.root().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 ||
      here.st_dev == shm.st_dev || ::access("/dev/shm", W_OK) != 0)
    GTEST_SKIP() << "needs /dev/shm on another file system than the temporary folder";
  char pattern[] = "/dev/shm/vexatron-quarantine-test-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string data_home = pattern;
  const std::string folder = data_home + "/vexatron/quarantine";
  std::filesystem::create_directories(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  env["XDG_DATA_HOME"] = data_home;
  const std::string content = infection_marker() + std::string(8 << 20, 'x');
  const std::string big = tree.write("big/big.exe", content);

  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_CREATE), 0);
  std::vector<std::string> words = {VEXATRON_BINARY, "--database",   VEXATRON_TEST_SIGNATURES,
                                    "--no-wait",     "--quarantine", tree.path("big")};
  std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "XDG_DATA_HOME=" + data_home,
                                          "HOME=" + tree.path("home")};
  std::vector<char*> argv, envp;
  for (auto& w : words) argv.push_back(w.data());
  for (auto& e : environment) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  const pid_t scanner = ::fork();
  if (scanner == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ASSERT_GT(scanner, 0);
  bool seen = false;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !seen && std::chrono::steady_clock::now() < until;) {
    pollfd ready{watch, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    alignas(inotify_event) char buffer[4096];
    const ssize_t n = ::read(watch, buffer, sizeof buffer);
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len > 0 && std::string_view(event->name).ends_with(".partial")) seen = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::kill(scanner, SIGKILL);
  int status = 0;
  ::waitpid(scanner, &status, 0);
  ::close(watch);
  EXPECT_TRUE(seen) << "the copy never began";

  const Ran listed = vexatron({"--quarantine-list"});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  std::set<std::string> kinds;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    kinds.insert(e.path().extension().string());
  if (kinds.empty()) {
    EXPECT_EQ(listed.out, "");
    EXPECT_EQ(TempTree::read(big), content);
  } else {
    EXPECT_EQ(kinds, (std::set<std::string>{".data", ".record"}));
    EXPECT_EQ(split(listed.out, '\n').size(), 1u) << listed.out;
  }
  std::filesystem::remove_all(data_home);
}

}  // namespace
}  // namespace vexatron
