// The client's side of the protocol against a stand-in daemon: what goes over the wire for
// each command, the descriptor passed with FILDES, the chunks of INSTREAM, and every way a
// reply can fail to come (silence, a closed connection, nonsense), each within its timeout.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "clamd_fake_peer.hpp"
#include "scanner/clamd_client.hpp"
#include "scanner/clamd_engine.hpp"

namespace vexatron {
namespace {

using namespace std::chrono_literals;
using test::FakePeer;
using test::PeerConnection;
using test::TempDir;
using K = ClamdReply::Kind;

// Limits short enough for the failure tests to run into them. The 400 ms for a reply also appears
// in the messages the tests expect, so changing it means changing those texts.
ClamdTimeouts short_timeouts() {
  ClamdTimeouts t;
  t.connect = 1000ms;
  t.send = 1000ms;
  t.reply = 400ms;
  t.ping = 400ms;
  t.loading = 400ms;
  // Has to stay below `loading`: the notice is due at 100 ms, while the wait for the first answer
  // still runs until 400 ms.
  t.loading_notice = 100ms;
  return t;
}

// Uses EXPECT because a gtest ASSERT cannot return from a function with a result. On failure the
// caller gets an empty pointer, which is why each test asserts the client again before using it.
std::unique_ptr<ClamdClient> connect(const FakePeer& peer, ClamdTimeouts t = short_timeouts()) {
  std::string error;
  auto client = ClamdClient::connect(peer.address(), t, error);
  EXPECT_TRUE(client) << error;
  return client;
}

// Holds the descriptor open for the scope of a test. Do not copy one: both copies would close the
// same number.
struct OpenFile {
  explicit OpenFile(const std::filesystem::path& path) : fd(::open(path.c_str(), O_RDONLY)) {}
  ~OpenFile() { ::close(fd); }
  int fd;
};

// Reads with pread from offset 0 upwards, using the length collected so far as the next offset. A
// descriptor passed over a socket shares its file position with the sender's, and this neither
// depends on that position nor moves it. End of file and a read error both end the loop.
std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// zIDSESSION itself takes no number, so the first command after it is 1 and the second 2; the
// scripted replies are accepted only if the client counts the same way.
TEST(ClamdClient, OpensASessionAndNumbersItsCommands) {
  // The mutex guards `seen`, which the peer's thread fills and the test reads. All three are
  // declared before the peer, so they outlive the handler that refers to them.
  std::mutex m;
  std::condition_variable changed;
  std::vector<std::string> seen;
  FakePeer peer(FakePeer::Transport::local, [&](PeerConnection& c) {
    while (auto command = c.command()) {
      std::lock_guard lock(m);
      seen.push_back(*command);
      changed.notify_all();
      if (*command == "zPING") c.reply("1: PONG");
      if (*command == "zVERSION") c.reply("2: ClamAV 1.4.6/27480/Mon Dec 21 08:25:02 2026");
    }
  });
  {
    // The client lives in a block of its own because its destruction is what sends zEND, the
    // fourth command expected below.
    auto client = connect(peer);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->ping(400ms, {}).kind, K::pong);
    const auto version = client->version();
    EXPECT_EQ(version.kind, K::version);
    EXPECT_EQ(version.text, "ClamAV 1.4.6/27480/Mon Dec 21 08:25:02 2026");
  }
  // The daemon's thread records zEND after the client is gone; wait for it, not for a time.
  std::unique_lock lock(m);
  // The predicate also covers a zEND recorded before the wait began. Ten seconds is only the upper
  // limit; if it passes, the comparison below shows which commands did arrive.
  changed.wait_for(lock, 10s, [&] { return seen.size() >= 4; });
  EXPECT_EQ(seen, (std::vector<std::string>{"zIDSESSION", "zPING", "zVERSION", "zEND"}));
}

TEST(ClamdClient, LocalSocketPassesTheDescriptorItself) {
  TempDir dir;
  const auto path = dir.write("sample.bin", "some bytes of a file");
  // Written by the peer's thread before it replies and read here only after scan() has returned
  // that reply.
  std::string received;
  FakePeer peer(FakePeer::Transport::local, [&](PeerConnection& c) {
    // The two calls take two successive commands, left to right. Anything else, or no command at
    // all, ends the handler and so closes the connection, which the client reports as broken.
    if (c.command() != "zIDSESSION" || c.command() != "zFILDES") return;
    const int fd = c.receive_descriptor();
    if (fd < 0) return;
    received = read_all(fd);
    ::close(fd);
    c.reply("1: fd[9]: Vexa.Sample FOUND");
    // Keeps the connection open after the reply; returning would close it, and the test goes on to
    // ask whether the client is still usable.
    c.hold();
  });
  auto client = connect(peer);
  ASSERT_TRUE(client);
  OpenFile file(path);
  const auto reply = client->scan(file.fd);
  EXPECT_EQ(reply.kind, K::found);
  EXPECT_EQ(reply.text, "Vexa.Sample");
  EXPECT_EQ(received, "some bytes of a file");
  EXPECT_TRUE(client->usable());
}

TEST(ClamdClient, TcpStreamsTheWholeFileInChunksFromItsStart) {
  TempDir dir;
  std::string content;
  // Running numbers make each stretch of the content different, so a chunk lost, repeated or out
  // of order cannot go unnoticed. The size passes three chunks by at least 123 bytes, so the end
  // does not fall on the third chunk's boundary.
  for (int i = 0; content.size() < 3 * ClamdClient::stream_chunk_bytes + 123; ++i) {
    content += std::to_string(i) + ",";
  }
  const auto path = dir.write("big.bin", content);
  std::optional<std::string> received;
  FakePeer peer(FakePeer::Transport::tcp, [&](PeerConnection& c) {
    if (c.command() != "zIDSESSION" || c.command() != "zINSTREAM") return;
    received = c.stream();
    c.reply("1: stream: OK");
    c.hold();
  });
  auto client = connect(peer);
  ASSERT_TRUE(client);
  OpenFile file(path);
  // A client that read on from the current position would leave out the first 1000 bytes.
  ASSERT_EQ(::lseek(file.fd, 1000, SEEK_SET), 1000);  // a reader before us left it here
  EXPECT_EQ(client->scan(file.fd).kind, K::clean);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->size(), content.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print both contents in full.
  EXPECT_TRUE(*received == content);
}

// The file has 2,097,152 bytes and the peer stops at 100,000, so the refusal comes while most of
// the file is still unsent. The client has to notice that reply during sending and report
// over_limit, not a failed send.
TEST(ClamdClient, StreamLimitReplyEndsTheStreamAndTheConnection) {
  TempDir dir;
  const auto path = dir.write("huge.bin", std::string(2 * 1024 * 1024, 'h'));
  FakePeer peer(FakePeer::Transport::tcp, [&](PeerConnection& c) {
    if (c.command() != "zIDSESSION" || c.command() != "zINSTREAM") return;
    bool over = false;
    c.stream(100'000, over);
    if (over) c.reply("1: INSTREAM size limit exceeded. ERROR");
    // and closes, as the daemon does
  });
  auto client = connect(peer);
  ASSERT_TRUE(client);
  OpenFile file(path);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(client->scan(file.fd).kind, K::over_limit);
  // One second is also the send timeout: the reply has to end the scan, not a send that ran into
  // its limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_FALSE(client->usable());
}

// Each case gets a peer and a connection of its own and differs only in what happens once the
// descriptor has arrived. Silence and a closed connection are broken, with the reason as text; a
// reply that does not fit is unexpected, with an excerpt of it as text.
TEST(ClamdClient, EveryMissingOrBadReplyEndsTheConnectionWithAReason) {
  TempDir dir;
  const auto path = dir.write("f", "x");
  struct Case {
    const char* name;
    std::function<void(PeerConnection&)> after_fildes;
    K kind;
    std::string text;
  };
  const Case cases[] = {
      {"silent", [](PeerConnection& c) { c.hold(); }, K::broken, "no answer within 400 ms"},
      {"closes", [](PeerConnection&) {}, K::broken, "closed the connection"},
      {"nonsense", [](PeerConnection& c) { c.reply("1: fd[3]: PERHAPS"); }, K::unexpected,
       "1: fd[3]: PERHAPS"},
      {"another request's number", [](PeerConnection& c) { c.reply("2: fd[3]: OK"); },
       K::unexpected, "2: fd[3]: OK"},
      {"endless reply",
       [](PeerConnection& c) {
         // Sent raw and followed by silence, so the client has to give up because of the length.
         // If it waited for the end of the reply, the result would be the timeout of the first
         // case.
         c.send_raw(std::string(ClamdClient::reply_bytes_max + 10, 'A'));
         c.hold();
       },
       K::unexpected, std::string(120, 'A') + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer peer(FakePeer::Transport::local, [&](PeerConnection& conn) {
      if (conn.command() != "zIDSESSION" || conn.command() != "zFILDES") return;
      const int fd = conn.receive_descriptor();
      if (fd >= 0) ::close(fd);
      c.after_fildes(conn);
    });
    auto client = connect(peer);
    ASSERT_TRUE(client);
    OpenFile file(path);
    const auto reply = client->scan(file.fd);
    EXPECT_EQ(reply.kind, c.kind);
    EXPECT_EQ(reply.text, c.text);
    EXPECT_FALSE(client->usable());
    // The second scan must fail at once on the client's side, since a late answer to the first
    // could otherwise be taken for the answer to the second.
    EXPECT_EQ(client->scan(file.fd).kind, K::broken);  // nothing more goes over it
  }
}

TEST(ClamdClient, ConnectFailuresSayWhy) {
  TempDir dir;
  std::string error;
  ClamdAddress missing;
  missing.path = (dir.path() / "none.sock").string();
  EXPECT_FALSE(ClamdClient::connect(missing, short_timeouts(), error));
  EXPECT_EQ(error, "cannot connect: No such file or directory");

  // A TCP port nobody listens on: take a free one from a peer that is then gone.
  ClamdAddress closed_port;
  {
    // The peer picks the port and its address is copied out before the block ends, so the
    // connection below is attempted when the listener no longer exists.
    FakePeer gone(FakePeer::Transport::tcp, [](PeerConnection&) {});
    closed_port = gone.address();
  }
  EXPECT_FALSE(ClamdClient::connect(closed_port, short_timeouts(), error));
  EXPECT_EQ(error, "cannot connect: Connection refused");
}

// The answer comes after 300 ms, past the notice at 100 ms and well within the 2000 ms allowed. A
// notice repeated every 100 ms would be counted more than once.
TEST(ClamdClient, SlowFirstPingIsAnnouncedOnceAndStillAnswered) {
  FakePeer peer(FakePeer::Transport::local, [](PeerConnection& c) {
    if (c.command() != "zIDSESSION" || c.command() != "zPING") return;
    std::this_thread::sleep_for(300ms);  // loading its signatures
    c.reply("1: PONG");
    c.hold();
  });
  auto client = connect(peer);
  ASSERT_TRUE(client);
  int notices = 0;
  EXPECT_EQ(client->ping(2000ms, [&] { ++notices; }).kind, K::pong);
  EXPECT_EQ(notices, 1);
}

// The engine over the real client: a daemon that accepts connections and never answers.
TEST(ClamdClient, SilentDaemonFailsTheStartWithAClearMessage) {
  // Holding without reading a command lets the connection succeed while the first PING stays
  // unanswered, so the start fails on the reply and not on connecting.
  FakePeer peer(FakePeer::Transport::local, [](PeerConnection& c) { c.hold(); });
  ClamdEngine engine({peer.address()}, std::make_unique<SocketConnector>(short_timeouts()),
                     short_timeouts());
  std::vector<std::string> notices;
  std::string error;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(engine.start([&](std::string_view n) { notices.emplace_back(n); }, error));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(notices, std::vector<std::string>{"clamd is loading"});
  EXPECT_EQ(error, "clamd does not answer: clamd at " + peer.address().text() +
                       ": no answer within 400 ms");
}

TEST(ClamdClient, DaemonFallingSilentMidScanIsTakenOutAndTheScanStops) {
  TempDir dir;
  const auto path = dir.write("f", "x");
  // Answers the start's PING and VERSION, then never again: the session's own connection
  // hears nothing, so its PING fails and the daemon is out.
  std::atomic<int> connections{0};
  FakePeer peer(FakePeer::Transport::local, [&](PeerConnection& c) {
    if (c.command() != "zIDSESSION") return;
    // The counter is 0 for the first connection, which goes on to answer, and at least 1 for each
    // later one, which is held in silence.
    if (connections++ > 0) return c.hold();
    if (c.command() == "zPING") c.reply("1: PONG");
    if (c.command() == "zVERSION") c.reply("2: ClamAV 1.4.6");
    c.hold();
  });
  ClamdEngine engine({peer.address()}, std::make_unique<SocketConnector>(short_timeouts()),
                     short_timeouts());
  std::string error;
  ASSERT_TRUE(engine.start({}, error)) << error;
  auto session = engine.open_session();
  OpenFile file(path);
  const auto started = std::chrono::steady_clock::now();
  const auto verdict = session->scan(file.fd, "f");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(verdict.kind, Verdict::Kind::not_checked);
  const std::string expected =
      "clamd does not answer: clamd at " + peer.address().text() + ": no answer within 400 ms";
  EXPECT_EQ(verdict.reason, expected);
  // The engine keeps the reason once the daemon is out, and the next scan returns the same text
  // instead of a new failure of its own.
  EXPECT_EQ(engine.lost(), expected);
  EXPECT_EQ(session->scan(file.fd, "f").reason, expected);  // and so for every further file
}

TEST(ClamdClient, DaemonHangingOnOneFileHasItReportedNotChecked) {
  TempDir dir;
  const auto path = dir.write("f", "x");
  // Answers every PING, never a scan.
  FakePeer peer(FakePeer::Transport::local, [](PeerConnection& c) {
    // Counts per connection, as the client does, leaving out zIDSESSION. The handler can therefore
    // answer a PING on whichever connection it comes, also after a scan has timed out on another.
    unsigned id = 0;
    while (auto command = c.command()) {
      if (*command == "zIDSESSION") continue;
      ++id;
      if (*command == "zPING") c.reply(std::to_string(id) + ": PONG");
      if (*command == "zFILDES") return c.hold();
    }
  });
  ClamdEngine engine({peer.address()}, std::make_unique<SocketConnector>(short_timeouts()),
                     short_timeouts());
  std::string error;
  ASSERT_TRUE(engine.start({}, error)) << error;
  auto session = engine.open_session();
  OpenFile file(path);
  const auto verdict = session->scan(file.fd, "f");
  EXPECT_EQ(verdict.kind, Verdict::Kind::not_checked);
  // The reason ends in "while scanning this file" and lacks "clamd does not answer", which sets a
  // failure of one file apart from the loss of the daemon in the test before.
  EXPECT_EQ(verdict.reason, "clamd at " + peer.address().text() +
                                ": no answer within 400 ms while scanning this file");
  EXPECT_EQ(engine.lost(), std::nullopt);  // the daemon still answers PING: it stays in
}

}  // namespace
}  // namespace vexatron
