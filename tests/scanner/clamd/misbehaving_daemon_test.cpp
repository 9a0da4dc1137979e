// The pool over the real client against stand-in daemons that answer PING and VERSION as clamd
// does and then misbehave on every file, one table row per way: garbage, no request number,
// another request's number, a close in the middle of a reply, a reply without its terminator,
// silence. Each costs at most one deadline per file, leaves the file not checked with the
// reason, and takes the daemon out on its second file; a second, sound daemon takes the files
// over. A daemon that is only slow on some files stays in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "clamd/fake_peer.hpp"
#include "scanner/clamd/client.hpp"
#include "scanner/clamd/engine.hpp"

namespace vexatron {
namespace {

using namespace std::chrono_literals;
using test::FakePeer;
using test::PeerConnection;
using test::TempDir;
using V = Verdict::Kind;

ClamdTimeouts short_timeouts() {
  ClamdTimeouts t;
  t.connect = 2000ms;
  t.send = 2000ms;
  t.reply = 300ms;
  t.ping = 2000ms;
  t.loading = 2000ms;
  return t;
}

std::string content_of(int fd) {
  std::string text;
  char buffer[256];
  ssize_t n;
  while ((n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// What the daemon does after it has taken a file (a FILDES and its descriptor, or an INSTREAM and
// its chunks), given the request's number, the file's content and how its answers name the file
// ("fd[5]" or "stream"); false ends the connection.
using Misbehaviour = std::function<bool(PeerConnection&, unsigned id, const std::string& content,
                                        std::string_view file)>;

// A daemon that speaks the protocol correctly except in its answers to files.
FakePeer::Script daemon_that(Misbehaviour on_file) {
  return [on_file](PeerConnection& c) {
    unsigned id = 0;
    while (auto command = c.command()) {
      if (*command == "zIDSESSION") continue;
      ++id;
      if (*command == "zPING") c.reply(std::to_string(id) + ": PONG");
      if (*command == "zVERSION") c.reply(std::to_string(id) + ": ClamAV 1.4.6");
      if (*command == "zFILDES") {
        const int fd = c.receive_descriptor();
        const std::string content = fd >= 0 ? content_of(fd) : std::string();
        if (fd >= 0) ::close(fd);
        if (!on_file(c, id, content, "fd[5]")) return;
      }
      if (*command == "zINSTREAM") {
        const auto content = c.stream();
        if (!content || !on_file(c, id, *content, "stream")) return;
      }
    }
  };
}

bool sound(PeerConnection& c, unsigned id, const std::string& content, std::string_view file) {
  const std::string prefix = std::to_string(id) + ": " + std::string(file) + ": ";
  c.reply(prefix + (content.starts_with("INFECTED") ? "Fake.Sig FOUND" : "OK"));
  return true;
}

struct Row {
  const char* name;
  Misbehaviour on_file;
  std::string failure;  // as the reason gives it
};

const Row rows[] = {
    {"garbage",
     [](PeerConnection& c, unsigned, const std::string&, std::string_view) {
       c.reply("\x0b\xff garbage");
       return true;
     },
     "unexpected reply: \x0b\xff garbage"},
    {"no request number",
     [](PeerConnection& c, unsigned, const std::string&, std::string_view) {
       c.reply("fd[5]: OK");
       return true;
     },
     "unexpected reply: fd[5]: OK"},
    {"another request's number",
     [](PeerConnection& c, unsigned id, const std::string&, std::string_view) {
       c.reply(std::to_string(id + 1) + ": fd[5]: OK");
       return true;
     },
     "unexpected reply: {next}: fd[5]: OK"},
    {"a close in the middle of a reply",
     [](PeerConnection& c, unsigned id, const std::string&, std::string_view) {
       c.send_raw(std::to_string(id) + ": fd[5]: O");
       return false;
     },
     "closed the connection in the middle of a reply: {id}: fd[5]: O"},
    {"no terminator",
     [](PeerConnection& c, unsigned id, const std::string&, std::string_view) {
       c.send_raw(std::to_string(id) + ": fd[5]: OK");
       c.hold();
       return false;
     },
     "no answer within 300 ms"},
    {"silence",
     [](PeerConnection& c, unsigned, const std::string&, std::string_view) {
       c.hold();
       return false;
     },
     "no answer within 300 ms"},
};

// A row's failure text with the file request's number ({id}) and the one after it ({next}).
std::string with_numbers(std::string text, unsigned id) {
  for (const auto& [mark, value] : {std::pair{"{id}", id}, std::pair{"{next}", id + 1}}) {
    if (const auto at = text.find(mark); at != std::string::npos) {
      text.replace(at, std::string_view(mark).size(), std::to_string(value));
    }
  }
  return text;
}

struct Files {
  Files() {
    for (const char* name : {"a", "b", "c"}) paths.push_back(dir.write(name, "INFECTED?"));
  }
  Verdict scan(EngineSession& session, std::size_t i) const {
    const int fd = ::open(paths[i].c_str(), O_RDONLY | O_CLOEXEC);
    Verdict v = session.scan(fd, paths[i].string());
    ::close(fd);
    return v;
  }
  TempDir dir;
  std::vector<std::filesystem::path> paths;
};

TEST(MisbehavingDaemon, EachWayCostsOneDeadlinePerFileAndTakesTheDaemonOutOnItsSecondFile) {
  const Files files;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakePeer peer(FakePeer::Transport::local, daemon_that(row.on_file));
    const std::string name = "clamd at " + peer.address().text();
    ClamdEngine engine({peer.address()}, std::make_unique<SocketConnector>(short_timeouts()),
                       short_timeouts());
    ASSERT_EQ(engine.start({}), std::nullopt);
    auto session = engine.open_session();
    const auto started = std::chrono::steady_clock::now();

    // The session's connection: its PING is request 1, the file request 2. On the only
    // daemon the file cannot move on.
    const auto first = files.scan(*session, 0);
    EXPECT_EQ(first.kind, V::not_checked);
    EXPECT_EQ(first.reason,
              name + ": " + with_numbers(row.failure, 2) + " while scanning this file");
    EXPECT_EQ(engine.lost(), std::nullopt);

    // A fresh connection again: PING 1, file 2. The second failure in a row takes it out,
    // although it still answers PING, and the check stops.
    const std::string lost = "clamd does not answer: " + name + ": " +
                             with_numbers(row.failure, 2) + ", for 2 files in a row";
    const auto second = files.scan(*session, 1);
    EXPECT_EQ(second.kind, V::not_checked);
    EXPECT_EQ(second.reason, lost);
    EXPECT_EQ(engine.lost(), lost);
    const int connections = peer.connections();
    EXPECT_EQ(files.scan(*session, 2).reason, lost);
    EXPECT_EQ(peer.connections(), connections);  // nothing more is tried
    // At most one deadline for each file, not one per try: a generous bound on two of them.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
}

TEST(MisbehavingDaemon, ASoundSecondDaemonChecksTheFilesAndTheBadOneGoesOut) {
  const Files files;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakePeer bad(FakePeer::Transport::local, daemon_that(row.on_file));
    FakePeer good(FakePeer::Transport::local, daemon_that(sound));
    ClamdEngine engine({bad.address(), good.address()},
                       std::make_unique<SocketConnector>(short_timeouts()), short_timeouts());
    ASSERT_EQ(engine.start({}), std::nullopt);
    // A new session for each file, so that the round robin brings each one to the bad daemon
    // first while it is in.
    for (std::size_t i = 0; i < 3; ++i) {
      const auto v = files.scan(*engine.open_session(), i);
      EXPECT_EQ(v.kind, V::infected) << v.reason;
      EXPECT_EQ(v.signature, "Fake.Sig");
    }
    EXPECT_EQ(engine.answered_per_daemon(), (std::vector<std::uint64_t>{0, 3}));
    EXPECT_EQ(engine.lost(), std::nullopt);
    EXPECT_EQ(engine.description().find("clamd at " + bad.address().text() + " (out), "), 0u)
        << engine.description();
  }
}

TEST(MisbehavingDaemon, ADaemonSlowOnSomeFilesOnlyStaysIn) {
  TempDir dir;
  const auto slow = dir.write("slow", "SLOW");
  const auto quick = dir.write("quick", "INFECTED");
  FakePeer peer(FakePeer::Transport::local,
                daemon_that([](PeerConnection& c, unsigned id, const std::string& content,
                               std::string_view file) {
                  if (!content.starts_with("SLOW")) return sound(c, id, content, file);
                  c.hold();  // past the deadline: the client gives up and closes
                  return false;
                }));
  ClamdEngine engine({peer.address()}, std::make_unique<SocketConnector>(short_timeouts()),
                     short_timeouts());
  ASSERT_EQ(engine.start({}), std::nullopt);
  auto session = engine.open_session();
  auto scan = [&](const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const Verdict v = session->scan(fd, path.string());
    ::close(fd);
    return v.kind;
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(scan(slow), V::not_checked);
    EXPECT_EQ(scan(quick), V::infected);
  }
  EXPECT_EQ(engine.lost(), std::nullopt);
  EXPECT_EQ(engine.answered_per_daemon(), std::vector<std::uint64_t>{3});
}

}  // namespace
}  // namespace vexatron
