// The real vexatron checking through real daemons, each started in the foreground by its test
// with a temporary configuration and socket and the tree's own signature set: the same findings
// as the in-process engine, two daemons sharing a tree while one is killed, a daemon that never
// answers, a file over the stream limit, and the menu's C action through a daemon. Skipped, saying
// so, when clamd is not installed (the cases with a fake daemon run anyway).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "clamd/process.hpp"
#include "menu_c_action.hpp"
#include "scanner_process.hpp"
#include "support/menu_screen.hpp"
#include "temp_tree.hpp"

namespace vexatron {
namespace {

using namespace std::chrono_literals;
using test::ClamdProcess;
using test::ClamdSettings;
using test::FakePeer;
using test::PeerConnection;
using testing::eicar;
using ::testing::HasSubstr;
using testing::infection_marker;
using ::testing::Not;
using testing::Ran;
using testing::run_scanner;
using testing::RunOptions;
using testing::screen_has;
using testing::TempTree;

#define SKIP_WITHOUT_CLAMD()                                                    \
  if (ClamdProcess::binary().empty()) GTEST_SKIP() << "clamd is not installed"; \
  static_assert(true)

// The finding lines of an English report, each with how often it came.
std::multiset<std::string> findings(const std::string& out) {
  std::multiset<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.find(": infected with ") != std::string::npos) lines.insert(line);
  }
  return lines;
}

std::string line_starting(const std::string& out, const std::string& start) {
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(start)) return line;
  }
  return {};
}

// The last "Engine: " line: the one under the summary.
std::string summary_engine(const std::string& out) {
  const auto at = out.rfind("\nEngine: ");
  if (at == std::string::npos) return {};
  return out.substr(at + 1, out.find('\n', at + 1) - at - 1);
}

class ThroughClamd : public ::testing::Test {
 protected:
  void SetUp() override {
    env["XDG_DATA_HOME"] = tree.path("data");
    env["XDG_CONFIG_HOME"] = tree.path("config");
    env["HOME"] = tree.path("home");
  }
  Ran scan(std::vector<std::string> arguments, const std::string& what,
           std::chrono::seconds timeout = 120s) {
    arguments.insert(arguments.begin(), "--no-wait");
    arguments.push_back(what);
    RunOptions options;
    options.environment = env;
    options.timeout = timeout;
    return run_scanner(arguments, options);
  }
  Ran in_process(const std::string& what) {
    return scan({"--no-clamd", "--database", VEXATRON_TEST_SIGNATURES}, what);
  }

  TempTree tree;
  std::map<std::string, std::string> env;
};

TEST_F(ThroughClamd, FindsWhatTheInProcessEngineFinds) {
  SKIP_WITHOUT_CLAMD();
  ClamdSettings settings;
  settings.tcp = true;
  ClamdProcess clamd(settings);
  ASSERT_EQ(clamd.start(), std::nullopt);

  const std::string root = tree.path("t");
  for (int i = 0; i < 40; ++i) {
    tree.write("t/clean/f" + std::to_string(i) + ".txt", "plain text " + std::to_string(i));
  }
  tree.write("t/clean/tool.exe", "MZ clean program");
  tree.write("t/nested/x/y/eicar.com", eicar());
  tree.write("t/nested/deep/notes.txt", "text " + infection_marker() + " text");
  tree.write("t/nested/pack.zip", testing::stored_zip("inner.txt", infection_marker()));
  tree.write("t/bad\x1b[31mname\n.com", eicar());
  tree.write("t/big/large.bin", std::string(3'000'000, 'x') + infection_marker());
  ::symlink(".", tree.path("t/nested/loop").c_str());
  ::mkfifo(tree.path("t/clean/fifo").c_str(), 0644);

  const Ran reference = in_process(root + ":/g/l");
  ASSERT_EQ(reference.exit_code, 1) << reference.out << reference.err;
  ASSERT_EQ(findings(reference.out).size(), 5u) << reference.out;

  struct Way {
    const char* name;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
    std::string engine;
  };
  const std::string local = clamd.local_address().text();
  const std::string tcp = clamd.tcp_address()->text();
  const Way ways[] = {
      {"by descriptor", {"--clamd", local}, {}, " at " + local},
      {"by stream", {"--clamd=" + tcp}, {}, " at " + tcp},
      {"named by VEXATRON_CLAMD", {}, {{"VEXATRON_CLAMD", local}}, " at " + local},
      {"the same daemon twice", {"--clamd", local + "," + tcp, "-j", "3"}, {}, tcp},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    for (const auto& [k, v] : way.environment) env[k] = v;
    const Ran ran = scan(way.arguments, root + ":/g/l");
    for (const auto& [k, v] : way.environment) env.erase(k);
    EXPECT_EQ(ran.exit_code, 1) << ran.out << ran.err;
    EXPECT_EQ(findings(ran.out), findings(reference.out)) << ran.out;
    EXPECT_EQ(line_starting(ran.out, "Files checked: "),
              line_starting(reference.out, "Files checked: "));
    EXPECT_THAT(ran.out, Not(HasSubstr("not checked (")));
    EXPECT_THAT(summary_engine(ran.out), HasSubstr("Engine: clamd "));
    EXPECT_THAT(summary_engine(ran.out), HasSubstr(way.engine));
  }
}

TEST_F(ThroughClamd, DeletesExactlyWhatItFinds) {
  SKIP_WITHOUT_CLAMD();
  ClamdProcess clamd;
  ASSERT_EQ(clamd.start(), std::nullopt);
  const std::string clean = tree.write("t/a/clean.com", "MZ nothing");
  const std::string infected = tree.write("t/a/b/eicar.com", eicar());
  const std::string marked = tree.write("t/c/marked.exe", "MZ" + infection_marker());
  const Ran ran = scan({"--clamd", clamd.local_address().text()}, tree.path("t") + ":/x/g/l");
  EXPECT_EQ(ran.exit_code, 1) << ran.out << ran.err;
  EXPECT_TRUE(std::filesystem::exists(clean));
  EXPECT_FALSE(std::filesystem::exists(infected));
  EXPECT_FALSE(std::filesystem::exists(marked));
  EXPECT_THAT(ran.out, HasSubstr("Infected: 2, quarantined: 0, deleted: 2"));
}

TEST_F(ThroughClamd, TwoDaemonsShareATreeWhileOneIsKilled) {
  SKIP_WITHOUT_CLAMD();
  ClamdSettings settings;
  settings.log_clean = true;  // its log tells how far the check has come
  ClamdProcess first(settings);
  ClamdProcess second(settings);
  ASSERT_EQ(first.start(), std::nullopt);
  ASSERT_EQ(second.start(), std::nullopt);

  constexpr int files = 3000;
  std::multiset<std::string> expected;
  for (int i = 0; i < files; ++i) {
    const std::string name = "t/d" + std::to_string(i % 13) + "/f" + std::to_string(i);
    std::string content = "file " + std::to_string(i) + "\n" + std::string(2000, 'a' + i % 26);
    if (i % 50 == 0) {
      content = eicar();
      expected.insert(tree.path(name) + ": infected with Vexatron.Test.Eicar.UNOFFICIAL");
    } else if (i % 50 == 25) {
      content += infection_marker();
      expected.insert(tree.path(name) + ": infected with Vexatron.Test.Marker.UNOFFICIAL");
    }
    tree.write(name, content);
  }

  std::atomic<bool> done{false};
  std::atomic<int> logged_at_kill{-1};
  std::thread killer([&] {
    while (!done.load()) {
      if (first.files_logged() >= 100) {
        logged_at_kill = first.files_logged();
        first.kill();
        return;
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  const std::string list = first.local_address().text() + "," + second.local_address().text();
  const Ran ran = scan({"--clamd", list, "-j", "4"}, tree.path("t") + ":/g/l");
  done = true;
  killer.join();

  ASSERT_GE(logged_at_kill.load(), 100) << "the first daemon was not killed during the check";
  EXPECT_EQ(ran.exit_code, 1) << ran.out << ran.err;
  EXPECT_THAT(ran.out, Not(HasSubstr("not checked (")));
  EXPECT_EQ(findings(ran.out), expected);  // nothing missed, nothing twice
  EXPECT_THAT(ran.out, HasSubstr("Files checked: " + std::to_string(files) + ","));
  // Taken out, which only a failed fresh connect after the kill does: the check went on.
  EXPECT_THAT(summary_engine(ran.out), HasSubstr(first.local_address().text() + " (out)"));
  EXPECT_GT(second.files_logged(), 0);
}

TEST_F(ThroughClamd, LosingTheOnlyDaemonStopsTheCheckWithAClearMessage) {
  SKIP_WITHOUT_CLAMD();
  ClamdSettings settings;
  settings.log_clean = true;
  ClamdProcess clamd(settings);
  ASSERT_EQ(clamd.start(), std::nullopt);
  constexpr int files = 3000;
  for (int i = 0; i < files; ++i) {
    tree.write("t/d" + std::to_string(i % 13) + "/f" + std::to_string(i), std::string(2000, 'q'));
  }
  std::atomic<bool> done{false};
  std::thread killer([&] {
    while (!done.load() && clamd.files_logged() < 100) std::this_thread::sleep_for(2ms);
    clamd.kill();
  });
  const std::string address = clamd.local_address().text();
  const Ran ran = scan({"--clamd", address, "-j", "4"}, tree.path("t") + ":/g/l");
  done = true;
  killer.join();
  EXPECT_EQ(ran.exit_code, 2) << ran.out << ran.err;
  // The reason is the fresh connection's: refused, or closed while the daemon died.
  EXPECT_THAT(ran.err, HasSubstr("vexatron: check stopped: clamd does not answer: clamd at " +
                                 address + ": "));
  // It stopped at once: the files after the loss are not listed one by one as not checked.
  EXPECT_THAT(ran.out, Not(HasSubstr("not checked (")));
  EXPECT_THAT(ran.out, HasSubstr("Files checked: "));
  EXPECT_THAT(ran.out, Not(HasSubstr("Files checked: " + std::to_string(files) + ",")));
}

TEST_F(ThroughClamd, ADaemonThatNeverAnswersEndsTheCheckWithAClearMessage) {
  tree.write("t/a.com", "MZ nothing");
  // It takes the connection and then says nothing at all, as a daemon stuck while loading.
  FakePeer silent(FakePeer::Transport::local, [](PeerConnection& c) { c.hold(); });
  const std::string address = silent.address().text();
  const auto started = std::chrono::steady_clock::now();
  const Ran ran = scan({"--clamd", address, "--clamd-timeout", "2"}, tree.path("t") + ":/l", 30s);
  EXPECT_FALSE(ran.timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  EXPECT_EQ(ran.exit_code, 2) << ran.out << ran.err;
  EXPECT_THAT(ran.out, HasSubstr("clamd is loading its signatures (" + address + ")"));
  EXPECT_THAT(ran.err, HasSubstr("vexatron: clamd does not answer: clamd at " + address +
                                 ": no answer within 2 s"));
  EXPECT_THAT(ran.out, Not(HasSubstr("Files checked")));
}

// A stand-in daemon that answers PING and VERSION and then, to every file, what `on_file`
// sends (nothing at all when it is empty).
FakePeer::Script answers_files_with(std::string on_file) {
  return [on_file](PeerConnection& c) {
    unsigned id = 0;
    while (auto command = c.command()) {
      if (*command == "zIDSESSION") continue;
      ++id;
      if (*command == "zPING") c.reply(std::to_string(id) + ": PONG");
      if (*command == "zVERSION") c.reply(std::to_string(id) + ": ClamAV 1.4.6");
      if (*command == "zFILDES" || *command == "zINSTREAM") {
        if (*command == "zFILDES") ::close(c.receive_descriptor());
        if (on_file.empty()) return c.hold();
        if (*command == "zINSTREAM" && !c.stream()) return;
        c.reply(std::to_string(id) + ": " + on_file);
      }
    }
  };
}

TEST_F(ThroughClamd, ADaemonThatNeverAnswersAboutAFileLeavesItNotChecked) {
  const std::string file = tree.write("t/a.com", "MZ nothing");
  // PING and VERSION are answered; a file never is.
  FakePeer stuck(FakePeer::Transport::local, answers_files_with(""));
  const std::string address = stuck.address().text();
  const Ran ran = scan({"--clamd", address, "--clamd-timeout", "1"}, tree.path("t") + ":/l", 30s);
  EXPECT_FALSE(ran.timed_out);
  EXPECT_EQ(ran.exit_code, 3) << ran.out << ran.err;  // nothing found, but not all examined
  // Given up for this file only: it failed on a fresh connection, and there is no other daemon.
  EXPECT_THAT(ran.out, HasSubstr(file + ": not checked (clamd at " + address +
                                 ": no answer within 1 s while scanning this file)"));
  EXPECT_THAT(ran.out, HasSubstr("Unreadable: 0, not checked: 1"));
  EXPECT_EQ(stuck.connections(), 2);  // the start's and the session's; a fresh one is not retried
}

TEST_F(ThroughClamd, ADaemonSilentAboutEveryFileIsTakenOutAndTheCheckStops) {
  for (int i = 0; i < 6; ++i) tree.write("t/f" + std::to_string(i) + ".com", "MZ nothing");
  FakePeer silent(FakePeer::Transport::local, answers_files_with(""));
  const std::string address = silent.address().text();
  const auto started = std::chrono::steady_clock::now();
  // One worker, the slowest way: the first file costs one deadline, the second another.
  const Ran ran =
      scan({"--clamd", address, "--clamd-timeout", "3", "-j", "1"}, tree.path("t") + ":/l", 60s);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(ran.timed_out);
  EXPECT_EQ(ran.exit_code, 2) << ran.out << ran.err;
  EXPECT_LT(took, 15s);  // 6 s of deadlines; every file on its own would take 18 s
  EXPECT_THAT(ran.err, HasSubstr("vexatron: check stopped: clamd does not answer: clamd at " +
                                 address + ": no answer within 3 s, for 2 files in a row"));
  EXPECT_THAT(ran.out, HasSubstr(": not checked (clamd at " + address +
                                 ": no answer within 3 s while scanning this file)"));
}

TEST_F(ThroughClamd, AGarbledReplyIsShownEscapedOnce) {
  const std::string file = tree.write("t/a.com", "MZ nothing");
  FakePeer garbling(FakePeer::Transport::local, answers_files_with("fd[5]: \x0bOK\x1b[2J"));
  const std::string address = garbling.address().text();
  const Ran ran = scan({"--clamd", address, "--clamd-timeout", "5"}, tree.path("t") + ":/l", 60s);
  EXPECT_FALSE(ran.timed_out);
  EXPECT_EQ(ran.exit_code, 3) << ran.out << ran.err;
  EXPECT_THAT(ran.out, HasSubstr(file + ": not checked (clamd at " + address +
                                 ": unexpected reply: 2: fd[5]: \\x0bOK\\x1b[2J while scanning "
                                 "this file)"));
  EXPECT_THAT(ran.out, Not(HasSubstr("\\\\x0b")));
  EXPECT_THAT(ran.out, Not(HasSubstr("\x1b[2J")));
}

// Signature files in ClamAV's own database folder, which takes files over the stream limit.
bool clamav_database_has_signatures() {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/var/lib/clamav", ignored)) {
    const std::string ext = entry.path().extension().string();
    if (ext == ".cvd" || ext == ".cld" || ext == ".ndb" || ext == ".hdb" || ext == ".ldb") {
      return true;
    }
  }
  return false;
}

TEST_F(ThroughClamd, FileOverTheStreamLimitIsNeverSkippedSilently) {
  SKIP_WITHOUT_CLAMD();
  ClamdSettings settings;
  settings.tcp = true;
  settings.stream_max = "64K";
  ClamdProcess clamd(settings);
  ASSERT_EQ(clamd.start(), std::nullopt);
  const std::string big = tree.write("t/big.bin", std::string(300'000, 'b') + infection_marker());
  tree.write("t/small.com", eicar());
  const std::string tcp = clamd.tcp_address()->text();

  const Ran ran = scan({"--clamd", tcp}, tree.path("t") + ":/g/l");
  EXPECT_EQ(ran.exit_code, 1) << ran.out << ran.err;
  EXPECT_THAT(ran.out, HasSubstr("small.com: infected with Vexatron.Test.Eicar.UNOFFICIAL"));
  if (clamav_database_has_signatures()) {
    EXPECT_THAT(ran.out, HasSubstr("Files checked: 2,"));
    // ClamAV's own signatures in this process check it; they do not know the tree's marker.
    EXPECT_THAT(ran.out, Not(HasSubstr("not checked (")));
    EXPECT_THAT(summary_engine(ran.out), HasSubstr("; files over the stream limit: libclamav"));
  } else {
    EXPECT_THAT(
        ran.out,
        HasSubstr(
            big +
            ": not checked (refused by the daemon: larger than the stream limit of clamd at " +
            tcp + " (its StreamMaxLength))"));
    EXPECT_THAT(ran.out, HasSubstr("not checked: 1"));
    EXPECT_THAT(ran.out, HasSubstr("Files checked: 1,"));  // the one not checked is not counted
  }

  // By descriptor there is no stream and no limit.
  const Ran local = scan({"--clamd", clamd.local_address().text()}, tree.path("t") + ":/g/l");
  EXPECT_THAT(local.out, HasSubstr(big + ": infected with Vexatron.Test.Marker.UNOFFICIAL"));
  EXPECT_THAT(local.out, HasSubstr("not checked: 0"));
}

// The menu's C action with the daemon named by VEXATRON_CLAMD and C: mapped to a small tree: the
// menu runs the scanner, which checks through the daemon and quarantines what it finds.
TEST_F(ThroughClamd, MenuCActionChecksThroughTheDaemon) {
  SKIP_WITHOUT_CLAMD();
  ClamdProcess clamd;
  ASSERT_EQ(clamd.start(), std::nullopt);
  const std::string root = tree.path("t");
  const std::string infected = tree.write("t/x/eicar.com", eicar());
  tree.write("t/y/readme.txt", "nothing to see");
  tree.write("config/vexatron/drives", "C: " + root + "\n");

  vexa::e2e::PtySession session;
  std::map<std::string, std::string> environment = env;
  environment["VEXATRON_DATABASE"] = "";
  environment["VEXATRON_CLAMD"] = clamd.local_address().text();
  ASSERT_TRUE(testing::scan_c_from_menu(session, environment));
  EXPECT_TRUE(screen_has(session, "Engine: clamd ")) << session.dump();
  EXPECT_TRUE(screen_has(session, "Infected: 1, quarantined: 1")) << session.dump();
  EXPECT_FALSE(std::filesystem::exists(infected));
  session.send(" ");
  ASSERT_TRUE(session.wait_until([&] { return vexa::e2e::start_screen_shown(session); }))
      << session.dump();
}

}  // namespace
}  // namespace vexatron
