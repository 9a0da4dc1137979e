// The age of a daemon's signatures: a stand-in daemon whose VERSION line names a database built
// long ago or today, and the real vexatron checking through it. The engine line gives the
// database's build date, and only the old one brings the warning that names freshclam.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>

#include "clamd/fake_peer.hpp"
#include "scanner_process.hpp"
#include "temp_tree.hpp"

namespace vexatron {
namespace {

using test::FakePeer;
using test::PeerConnection;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Ran;
using testing::run_scanner;
using testing::RunOptions;
using testing::TempTree;

// The date as clamd writes it in its VERSION line ("Mon Dec 21 08:25:02 2026"), local time.
std::string version_date(std::time_t when) {
  tm parts{};
  ::localtime_r(&when, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%a %b %d %H:%M:%S %Y", &parts);
  return text;
}

std::string utc_date(std::time_t when) {
  tm parts{};
  ::gmtime_r(&when, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
  return text;
}

// Answers PING, VERSION with `version`, and OK to every file.
FakePeer::Script daemon_with(std::string version) {
  return [version](PeerConnection& c) {
    unsigned id = 0;
    while (auto command = c.command()) {
      if (*command == "zIDSESSION") continue;
      ++id;
      if (*command == "zPING") c.reply(std::to_string(id) + ": PONG");
      if (*command == "zVERSION") c.reply(std::to_string(id) + ": " + version);
      if (*command == "zFILDES") {
        const int fd = c.receive_descriptor();
        c.reply(std::to_string(id) + ": fd[" + std::to_string(fd) + "]: OK");
        ::close(fd);
      }
      if (*command == "zINSTREAM" && c.stream()) c.reply(std::to_string(id) + ": stream: OK");
    }
  };
}

TEST(ClamdDatabaseAge, OnlyAnOldDatabaseBringsTheWarning) {
  constexpr std::time_t day_s = 24 * 60 * 60;
  const std::time_t now = std::time(nullptr);
  const struct {
    const char* what;
    std::time_t built;
    bool warns;
    bool english;
  } table[] = {
      {"built an hour ago", now - 3600, false, true},
      {"built 30 days ago", now - 30 * day_s - 3600, true, true},
      {"built an hour ago, in Russian", now - 3600, false, false},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.what);
    TempTree tree;
    tree.write("t/a.com", "MZ nothing");
    FakePeer daemon(FakePeer::Transport::local,
                    daemon_with("ClamAV 1.4.6/27480/" + version_date(c.built)));
    RunOptions options;
    options.environment = {{"HOME", tree.path("home")}};
    const Ran ran = run_scanner({"--no-wait", "--clamd", daemon.address().text(),
                                 tree.path("t") + (c.english ? ":/l" : ":")},
                                options);
    ASSERT_FALSE(ran.timed_out);
    // A stand-in has no configuration to vouch for its "OK": nothing found, but status 3.
    EXPECT_EQ(ran.exit_code, 3) << ran.out << ran.err;
    EXPECT_THAT(
        ran.out,
        HasSubstr((c.english ? "Engine: " : "Движок: ") +
                  std::string("clamd 1.4.6 (database 27480) at ") + daemon.address().text() +
                  (c.english ? "; database of " : "; база от ") + utc_date(c.built) + "\n"));
    if (c.warns) {
      EXPECT_THAT(ran.out, HasSubstr("WARNING: the signatures are 30 days old (the daemon's "
                                     "database was built on " +
                                     utc_date(c.built) + "): run freshclam"));
    } else {
      EXPECT_THAT(ran.out, Not(HasSubstr("freshclam")));
    }
  }
}

}  // namespace
}  // namespace vexatron
