// The quarantine through the real vexatron: files quarantined by a check, then listed, restored
// and deleted with --quarantine-list, --quarantine-restore and --quarantine-delete, and what
// each of them refuses.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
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
using ::testing::Not;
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

// Starts `words` with only `environment`, its standard streams on /dev/null; its pid, or -1.
pid_t start_silently(std::vector<std::string> words, std::vector<std::string> environment) {
  std::vector<char*> argv, envp;
  for (auto& w : words) argv.push_back(w.data());
  for (auto& e : environment) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return child;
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

// Without a terminal to ask on, only --yes deletes every entry: a "y" on standard input is not
// the user's answer.
TEST_F(QuarantineCommands, WithoutATerminalOnlyYesDeletesEveryEntry) {
  ASSERT_EQ(quarantine_both().size(), 2u);
  for (const char* input : {"", "y\n"}) {
    SCOPED_TRACE(std::string("standard input: '") + input + "'");
    RunOptions options;
    options.environment = env;
    options.input = input;
    const Ran unasked = run_scanner({"--quarantine-delete", "all"}, options);
    EXPECT_EQ(unasked.exit_code, 2);
    EXPECT_THAT(unasked.err, HasSubstr("nothing deleted"));
    EXPECT_THAT(unasked.out, Not(HasSubstr("(y/n)")));
    EXPECT_EQ(split(vexatron({"--quarantine-list"}).out, '\n').size(), 2u);
  }
  const Ran deleted = vexatron({"--quarantine-delete", "all", "--yes"});
  EXPECT_EQ(deleted.exit_code, 0) << deleted.err;
  EXPECT_EQ(vexatron({"--quarantine-list"}).out, "");
  EXPECT_TRUE(std::filesystem::is_empty(tree.path("data/vexatron/quarantine")));
}

// On a terminal the question is asked there and the terminal's key answers it, whatever standard
// input holds: no keeps every entry, yes deletes them all.
TEST_F(QuarantineCommands, DeletingEveryEntryOnATerminalTakesTheAnswer) {
  ASSERT_EQ(quarantine_both().size(), 2u);
  struct Case {
    bool yes;
    bool y_on_standard_input;
  };
  for (const Case c : {Case{false, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(std::string(c.yes ? "y" : "n") + " on the terminal" +
                 (c.y_on_standard_input ? ", y on standard input" : ""));
    vexa::e2e::SessionOptions o;
    if (c.y_on_standard_input) {
      o.program = "/bin/sh";
      o.arguments = {"-c", "echo y | exec \"$0\" --quarantine-delete all", VEXATRON_BINARY};
    } else {
      o.program = VEXATRON_BINARY;
      o.arguments = {"--quarantine-delete", "all"};
    }
    for (const auto& [k, v] : env) o.environment_changes.emplace_back(k, v);
    vexa::e2e::PtySession session(o);
    session.start();
    ASSERT_TRUE(session.wait_until([&] {
      return screen_has(session, "Delete all 2 entries of the quarantine for good? (y/n)");
    })) << session.dump();
    session.send(c.yes ? "y\r" : "n\r");
    EXPECT_EQ(session.wait_for_exit(), vexa::e2e::ExitStatus::exited_with(c.yes ? 0 : 2));
    EXPECT_EQ(split(vexatron({"--quarantine-list"}).out, '\n').size(), c.yes ? 0u : 2u);
  }
}

// The ID the list prints is the one the commands take, also for a file whose own name ends in
// .data or .record; deleting every entry then leaves none behind.
TEST_F(QuarantineCommands, IdsEndingInDataAreTakenAsListed) {
  const std::string level = tree.write("named/level.data", "level " + infection_marker());
  tree.write("named/notes.record", "notes " + infection_marker());
  tree.write("named/tool.com", "tool " + infection_marker());
  const Ran scanned = vexatron({"--database", VEXATRON_TEST_SIGNATURES, "--no-wait", "--english",
                                "--all-files", "--quarantine", tree.path("named")});
  EXPECT_THAT(scanned.out, HasSubstr("quarantined: 3"));
  std::map<std::string, std::string> ids;
  for (const std::string& line : split(vexatron({"--quarantine-list"}).out, '\n')) {
    const auto fields = split(line, '\t');
    if (fields.size() == 4) ids[fields[2]] = fields[0];
  }
  ASSERT_EQ(ids.size(), 3u);
  const Ran restored = vexatron({"--quarantine-restore", ids[level]});
  EXPECT_EQ(restored.exit_code, 0) << restored.err;
  EXPECT_EQ(TempTree::read(level), "level " + infection_marker());
  const Ran deleted = vexatron({"--quarantine-delete", "all", "--yes"});
  EXPECT_EQ(deleted.exit_code, 0) << deleted.err;
  EXPECT_EQ(deleted.err, "");
  EXPECT_TRUE(std::filesystem::is_empty(tree.path("data/vexatron/quarantine")));
}

// A restore killed while it writes leaves no file cut short at the target: the entry stays whole,
// and the next restore puts the whole file there and leaves nothing else in its folder. The kill
// comes as the first file appears in the target's folder; should the restore be done by then,
// the file there must be whole instead.
TEST_F(QuarantineCommands, ARestoreKilledPartWayLeavesNoCutFileAtTheTarget) {
  const std::string content = infection_marker() + std::string(64 << 20, 'x');
  const std::string big = tree.write("big/big.exe", content);
  const Ran scanned = vexatron({"--database", VEXATRON_TEST_SIGNATURES, "--no-wait", "--english",
                                "--quarantine", tree.path("big")});
  ASSERT_THAT(scanned.out, HasSubstr("quarantined: 1"));
  const auto fields = split(vexatron({"--quarantine-list"}).out, '\t');
  ASSERT_EQ(fields.size(), 4u);
  const std::string id = fields[0];

  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, tree.path("big").c_str(), IN_CREATE), 0);
  std::vector<std::string> words = {VEXATRON_BINARY, "--quarantine-restore", id};
  std::vector<std::string> environment = {
      "PATH=/usr/bin:/bin", "XDG_DATA_HOME=" + env["XDG_DATA_HOME"], "HOME=" + env["HOME"]};
  const pid_t restorer = start_silently(words, environment);
  ASSERT_GT(restorer, 0);
  bool seen = false;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !seen && std::chrono::steady_clock::now() < until;) {
    pollfd ready{watch, POLLIN, 0};
    if (::poll(&ready, 1, 100) > 0) seen = true;
  }
  ::kill(restorer, SIGKILL);
  int status = 0;
  ::waitpid(restorer, &status, 0);
  ::close(watch);
  ASSERT_TRUE(seen) << "the restore never began";

  if (split(vexatron({"--quarantine-list"}).out, '\n').size() == 1) {
    EXPECT_FALSE(std::filesystem::exists(big)) << "a cut file is left at the target";
    const Ran again = vexatron({"--quarantine-restore", id});
    EXPECT_EQ(again.exit_code, 0) << again.err;
  }
  EXPECT_TRUE(TempTree::read(big) == content);
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(tree.path("big")))
    names.insert(e.path().filename().string());
  EXPECT_EQ(names, std::set<std::string>{"big.exe"});
  EXPECT_EQ(vexatron({"--quarantine-list"}).out, "");
}

// Runs vexatron as root with `home` mounted over root's own home in a mount namespace of its
// own, so that what it keeps there can be looked at without touching the machine's; nullopt when
// no such namespace can be made here.
std::optional<Ran> as_root_with_home_at(const TempTree& tree, const std::string& home,
                                        const std::vector<std::string>& arguments,
                                        const std::map<std::string, std::string>& environment) {
  const passwd* root = ::getpwuid(0);
  if (::geteuid() != 0 || root == nullptr || root->pw_dir[0] != '/') return std::nullopt;
  const std::string root_home = root->pw_dir;
  std::vector<std::string> words = {VEXATRON_BINARY};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<std::string> strings = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  for (const auto& [k, v] : environment) strings.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (auto& w : words) argv.push_back(w.data());
  for (auto& e : strings) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  const std::string out = tree.path("out.txt"), err = tree.path("err.txt");
  const pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(home.c_str(), root_home.c_str(), nullptr, MS_BIND, nullptr) != 0)
      ::_exit(125);
    const int null = ::open("/dev/null", O_RDONLY);
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(null, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::setsid();
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) == 125)
    return std::nullopt;
  Ran ran;
  ran.exit_code = WEXITSTATUS(status);
  ran.out = TempTree::read(out);
  ran.err = TempTree::read(err);
  return ran;
}

std::set<std::string> tree_under(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
    names.insert(e.path().string().substr(folder.size()));
  return names;
}

// Root with another user's HOME (sudo -E) or XDG folders makes nothing inside a folder root does
// not own: its quarantine, cache and history go under root's own home, and it says so once.
TEST(QuarantineAsRoot, AnotherUsersHomeIsLeftAsItWas) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  struct Case {
    const char* what;
    bool home_theirs;
    bool xdg_theirs;
  };
  const Case cases[] = {
      {"HOME theirs", true, false},
      {"XDG_DATA_HOME, XDG_CACHE_HOME and XDG_STATE_HOME theirs", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree tree;
    std::filesystem::create_directories(tree.path("theirs"));
    ASSERT_EQ(::chown(tree.path("theirs").c_str(), 65534, 65534), 0);
    std::filesystem::create_directories(tree.path("root-home"));
    ASSERT_EQ(::chmod(tree.path("root-home").c_str(), 0700), 0);
    tree.write("t/x.com", "x " + infection_marker());
    const passwd* root = ::getpwuid(0);
    ASSERT_NE(root, nullptr);
    std::map<std::string, std::string> env = {
        {"HOME", c.home_theirs ? tree.path("theirs") : std::string(root->pw_dir)}};
    if (c.xdg_theirs) {
      env["XDG_DATA_HOME"] = tree.path("theirs/data");
      env["XDG_CACHE_HOME"] = tree.path("theirs/cache");
      env["XDG_STATE_HOME"] = tree.path("theirs/state");
    }
    const std::optional<Ran> scanned =
        as_root_with_home_at(tree, tree.path("root-home"),
                             {"--database", VEXATRON_TEST_SIGNATURES, "--no-wait", "--english",
                              "--quarantine", tree.path("t")},
                             env);
    if (!scanned) GTEST_SKIP() << "no mount namespace of its own can be made here";
    EXPECT_EQ(scanned->exit_code, 1) << scanned->out << scanned->err;
    EXPECT_THAT(scanned->out, HasSubstr("quarantined: 1"));
    EXPECT_THAT(scanned->err, HasSubstr(tree.path("theirs")));
    EXPECT_THAT(scanned->err, HasSubstr("root's own home"));
    EXPECT_EQ(split(scanned->err, '\n').size(), 1u) << scanned->err;
    EXPECT_EQ(tree_under(tree.path("theirs")), std::set<std::string>{});
    const std::set<std::string> kept = tree_under(tree.path("root-home"));
    EXPECT_TRUE(kept.contains("/.local/share/vexatron/quarantine"))
        << ::testing::PrintToString(kept);
    EXPECT_TRUE(kept.contains("/.cache/vexatron")) << ::testing::PrintToString(kept);
    EXPECT_TRUE(kept.contains("/.local/state/vexatron/history")) << ::testing::PrintToString(kept);

    const std::optional<Ran> listed =
        as_root_with_home_at(tree, tree.path("root-home"), {"--quarantine-list"}, env);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->exit_code, 0) << listed->err;
    EXPECT_THAT(listed->out, HasSubstr(tree.path("t/x.com")));
    EXPECT_EQ(tree_under(tree.path("theirs")), std::set<std::string>{});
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
  const pid_t scanner = start_silently(words, environment);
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
