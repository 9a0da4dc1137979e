// The client's side of the protocol against a stand-in daemon: what goes over the wire for
// each command, the descriptor passed with FILDES, the chunks of INSTREAM, and every way a
// reply can fail to come (silence, a closed connection, nonsense), each within its timeout.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "clamd/fake_peer.hpp"
#include "scanner/clamd/client.hpp"
#include "scanner/clamd/engine.hpp"

namespace vexatron {
namespace {

using namespace std::chrono_literals;
using test::FakePeer;
using test::PeerConnection;
using test::TempDir;
using K = ClamdReply::Kind;

// Runs ClamdClient, and at the end ClamdEngine above it, against scripted daemons over real local
// and TCP sockets. A script is a lambda that FakePeer runs for a connection: it takes the client's
// commands in order, answers by number, then either holds the connection open or returns, which
// closes it. The test's own thread makes the calls and compares the reply's kind and text. Waits
// for a reply are cut to 400 ms so that silence is quick to test, while the checks on elapsed time
// allow far more, for slow machines.
ClamdTimeouts short_timeouts() {
  ClamdTimeouts t;
  t.connect = 1000ms;
  t.send = 1000ms;
  t.reply = 400ms;
  t.ping = 400ms;
  t.loading = 400ms;
  t.loading_notice = 100ms;
  return t;
}

// A session with the daemon at `address`; null, and the test failed, when there is none.
std::unique_ptr<ClamdClient> connect(const ClamdAddress& address, ClamdTimeouts t,
                                     const ClamdResolver& resolver = {}) {
  auto connected = ClamdClient::connect(address, t, resolver);
  if (const auto* error = std::get_if<std::string>(&connected)) {
    // ADD_FAILURE records the failure but does not leave the test, so a caller has to check the
    // pointer before using it.
    ADD_FAILURE() << *error;
    return nullptr;
  }
  return std::move(std::get<std::unique_ptr<ClamdClient>>(connected));
}

std::unique_ptr<ClamdClient> connect(const FakePeer& peer, ClamdTimeouts t = short_timeouts()) {
  return connect(peer.address(), t);
}

// Why a connect failed; "(connected)" when it did not.
std::string connect_error(const ClamdAddress& address, ClamdTimeouts t,
                          const ClamdResolver& resolver = {}) {
  const auto connected = ClamdClient::connect(address, t, resolver);
  const auto* error = std::get_if<std::string>(&connected);
  // The result is a string of its own, so it outlives `connected`, which `error` points into. A
  // client that did connect is destroyed on return.
  return error != nullptr ? *error : "(connected)";
}

// Keeps a read-only descriptor open for a scope, so that one descriptor can be given to several
// scans and is closed once.
struct OpenFile {
  explicit OpenFile(const std::filesystem::path& path) : fd(::open(path.c_str(), O_RDONLY)) {}
  ~OpenFile() { ::close(fd); }
  int fd;
};

// Reads by explicit offset, the number of bytes gathered so far, so it starts at byte 0 wherever
// the file position stands and does not move it. That matters for a descriptor received over a
// socket, which shares its position with the sender's. End of file and a read error both end the
// loop.
std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

TEST(ClamdClient, OpensASessionAndNumbersItsCommands) {
  // What the script uses by reference is declared before the peer, so that it is destroyed after
  // it.
  std::mutex m;
  std::condition_variable changed;
  std::vector<std::string> seen;
  FakePeer peer(FakePeer::Transport::local, [&](PeerConnection& c) {
    while (auto command = c.command()) {
      std::lock_guard lock(m);
      seen.push_back(*command);
      changed.notify_all();
      // zIDSESSION takes no number, so PING is request 1 and VERSION request 2. A reply with
      // another number would be refused.
      if (*command == "zPING") c.reply("1: PONG");
      if (*command == "zVERSION") c.reply("2: ClamAV 1.4.6/27480/Mon Dec 21 08:25:02 2026");
    }
  });
  {
    // The inner scope destroys the client before the wait below; its going is what sends zEND.
    auto client = connect(peer);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->ping(400ms, {}).kind, K::pong);
    const auto version = client->version();
    EXPECT_EQ(version.kind, K::version);
    // The client has taken off the "2: " in front.
    EXPECT_EQ(version.text, "ClamAV 1.4.6/27480/Mon Dec 21 08:25:02 2026");
  }
  // The daemon's thread records zEND after the client is gone; wait for it, not for a time.
  std::unique_lock lock(m);
  // The predicate also covers a zEND recorded before the wait began. After 10 s without it the
  // comparison below fails and prints what did arrive; the lock is still held for that read.
  changed.wait_for(lock, 10s, [&] { return seen.size() >= 4; });
  EXPECT_EQ(seen, (std::vector<std::string>{"zIDSESSION", "zPING", "zVERSION", "zEND"}));
}

TEST(ClamdClient, LocalSocketPassesTheDescriptorItself) {
  TempDir dir;
  const auto path = dir.write("sample.bin", "some bytes of a file");
  std::string received;
  FakePeer peer(FakePeer::Transport::local, [&](PeerConnection& c) {
    if (c.command() != "zIDSESSION" || c.command() != "zFILDES") return;
    const int fd = c.receive_descriptor();
    if (fd < 0) return;
    received = read_all(fd);
    ::close(fd);
    c.reply("1: fd[9]: Vexa.Sample FOUND");
    c.hold();
  });
  auto client = connect(peer);
  ASSERT_TRUE(client);
  OpenFile file(path);
  const auto reply = client->scan(file.fd, ClamdTransfer::descriptor);
  EXPECT_EQ(reply.kind, K::found);
  EXPECT_EQ(reply.text, "Vexa.Sample");
  EXPECT_EQ(received, "some bytes of a file");
  EXPECT_TRUE(client->usable());
}

TEST(ClamdClient, TcpStreamsTheWholeFileInChunksFromItsStart) {
  TempDir dir;
  std::string content;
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
  ASSERT_EQ(::lseek(file.fd, 1000, SEEK_SET), 1000);  // a reader before us left it here
  // Over TCP a file is streamed even when a descriptor is asked for.
  const auto reply = client->scan(file.fd, ClamdTransfer::descriptor);
  EXPECT_EQ(reply.kind, K::clean);
  EXPECT_EQ(reply.streamed_bytes, content.size());
  ASSERT_TRUE(received);
  EXPECT_EQ(received->size(), content.size());
  EXPECT_TRUE(*received == content);
}

// A stream is read here, so what the reads meet is known: the bytes sent, or the error that
// ended them, which ends the connection too since a stream cannot stop cleanly halfway.
TEST(ClamdClient, LocalStreamCountsWhatItReadAndStopsAtAReadError) {
  TempDir dir;
  const std::string content(ClamdClient::stream_chunk_bytes + 77, 's');
  const auto path = dir.write("file.bin", content);
  std::optional<std::string> received;
  FakePeer peer(FakePeer::Transport::local, [&](PeerConnection& c) {
    if (c.command() != "zIDSESSION" || c.command() != "zINSTREAM") return;
    received = c.stream();
    c.reply("1: stream: OK");
    c.hold();
  });
  auto client = connect(peer);
  ASSERT_TRUE(client);
  OpenFile file(path);
  const auto reply = client->scan(file.fd, ClamdTransfer::stream);
  EXPECT_EQ(reply.kind, K::clean);
  EXPECT_EQ(reply.streamed_bytes, content.size());
  ASSERT_TRUE(received);
  EXPECT_TRUE(*received == content);

  // A folder's descriptor cannot be read: the first read fails.
  FakePeer reader(FakePeer::Transport::local, [&](PeerConnection& c) {
    if (c.command() != "zIDSESSION" || c.command() != "zINSTREAM") return;
    c.hold();
  });
  auto second = connect(reader);
  ASSERT_TRUE(second);
  OpenFile folder(dir.path().string());
  const auto failed = second->scan(folder.fd, ClamdTransfer::stream);
  EXPECT_EQ(failed.kind, K::unreadable);
  EXPECT_EQ(failed.text, std::strerror(EISDIR));
  EXPECT_EQ(failed.streamed_bytes, 0u);
  EXPECT_FALSE(second->usable());
}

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
  EXPECT_EQ(client->scan(file.fd, ClamdTransfer::stream).kind, K::over_limit);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_FALSE(client->usable());
}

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
      {"silent", [](PeerConnection& c) { c.hold(); }, K::timed_out, "no answer within 400 ms"},
      {"closes", [](PeerConnection&) {}, K::broken, "closed the connection"},
      {"closes in the middle of a reply", [](PeerConnection& c) { c.send_raw("1: fd[3]: O"); },
       K::cut_short, "1: fd[3]: O"},
      {"no terminator, then silent",
       [](PeerConnection& c) {
         c.send_raw("1: fd[3]: OK");
         c.hold();
       },
       K::timed_out, "no answer within 400 ms"},
      {"no number", [](PeerConnection& c) { c.reply("fd[3]: OK"); }, K::unexpected, "fd[3]: OK"},
      {"nonsense", [](PeerConnection& c) { c.reply("1: fd[3]: PERHAPS"); }, K::unexpected,
       "1: fd[3]: PERHAPS"},
      {"another request's number", [](PeerConnection& c) { c.reply("2: fd[3]: OK"); },
       K::unexpected, "2: fd[3]: OK"},
      {"endless reply",
       [](PeerConnection& c) {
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
    const auto reply = client->scan(file.fd, ClamdTransfer::descriptor);
    EXPECT_EQ(reply.kind, c.kind);
    EXPECT_EQ(reply.text, c.text);
    EXPECT_FALSE(client->usable());
    // nothing more goes over it
    EXPECT_EQ(client->scan(file.fd, ClamdTransfer::descriptor).kind, K::broken);
  }
}

TEST(ClamdClient, ConnectFailuresSayWhy) {
  TempDir dir;
  ClamdAddress missing;
  // The folder exists and the socket in it was never created, which gives exactly this error.
  missing.path = (dir.path() / "none.sock").string();
  EXPECT_EQ(connect_error(missing, short_timeouts()), "cannot connect: No such file or directory");

  // A TCP port nobody listens on: held, bound but not listening, for the whole test, so no
  // other process can take it meanwhile.
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  // The port in `a` is still 0, so the system picks a free one, and getsockname reads back which.
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&a), &length), 0);
  ClamdAddress closed_port = *parse_clamd_address("127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  EXPECT_EQ(connect_error(closed_port, short_timeouts()), "cannot connect: Connection refused");
  ::close(held);
}

// The resolver is injected: no test looks a name up through the machine's own resolver.
ResolvedAddress loopback(std::uint16_t port) {
  ResolvedAddress r;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  r.family = AF_INET;
  r.socktype = SOCK_STREAM;
  // Copied as bytes into the general address field; `length` says how many of them count.
  std::memcpy(&r.address, &a, sizeof a);
  r.length = sizeof a;
  return r;
}

TEST(ClamdClient, AHostNameIsLookedUpWithinTheConnectDeadline) {
  FakePeer peer(FakePeer::Transport::tcp, [](PeerConnection& c) {
    if (c.command() != "zIDSESSION" || c.command() != "zPING") return;
    c.reply("1: PONG");
    c.hold();
  });
  const std::uint16_t port = peer.address().port;
  ClamdAddress named = *parse_clamd_address("clamd.test:" + std::to_string(port));

  // A resolver that never answers until the test lets it: the connect gives up at its deadline,
  // and the abandoned lookup finishes later on its own, touching nothing of the caller's.
  struct Gate {
    std::mutex m;
    std::condition_variable changed;
    bool open = false;
    int finished = 0;
  };
  // Shared with the resolver's lambda, so the gate stays alive for an abandoned lookup even if the
  // test has already left.
  auto gate = std::make_shared<Gate>();
  const ClamdResolver blocking = [gate, port](const std::string&, std::uint16_t) {
    std::unique_lock lock(gate->m);
    gate->changed.wait(lock, [&] { return gate->open; });
    ++gate->finished;
    gate->changed.notify_all();
    return std::vector<ResolvedAddress>{loopback(port)};
  };
  ClamdTimeouts t = short_timeouts();
  t.connect = 300ms;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(connect_error(named, t, blocking),
            "cannot connect: no answer from the name lookup within 300 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  {
    std::unique_lock lock(gate->m);
    gate->open = true;
    gate->changed.notify_all();
    // Waiting releases the mutex, which the lookup needs to wake up and count itself finished.
    EXPECT_TRUE(gate->changed.wait_for(lock, 10s, [&] { return gate->finished == 1; }));
  }

  // One that answers: the name's address is used; one that fails: its reason is given.
  auto lookups = std::make_shared<std::atomic<int>>(0);
  const ClamdResolver answering = [lookups, port](const std::string& host, std::uint16_t asked)
      -> std::variant<std::vector<ResolvedAddress>, std::string> {
    ++*lookups;
    // Answers only for the host and port written in the address, so this also checks that both
    // reach the resolver unchanged.
    if (host != "clamd.test" || asked != port) return std::string("Name or service not known");
    return std::vector<ResolvedAddress>{loopback(port)};
  };
  auto client = connect(named, short_timeouts(), answering);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->ping(400ms, {}).kind, K::pong);
  EXPECT_EQ(connect_error(*parse_clamd_address("elsewhere.test:1"), short_timeouts(), answering),
            "cannot connect: Name or service not known");
  // One for clamd.test and one for elsewhere.test; the blocking resolver does not count here.
  EXPECT_EQ(*lookups, 2);
  // A numeric address is never looked up.
  EXPECT_TRUE(connect(peer.address(), short_timeouts(), answering));
  EXPECT_EQ(*lookups, 2);
}

TEST(ClamdClient, SlowFirstPingIsAnnouncedOnceAndStillAnswered) {
  FakePeer peer(FakePeer::Transport::local, [](PeerConnection& c) {
    if (c.command() != "zIDSESSION" || c.command() != "zPING") return;
    // Longer than the 100 ms before the notice and well inside the 2000 ms the ping is given. A
    // notice repeated every 100 ms would come more than once in that time.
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
  // Not even zIDSESSION is read; the client's sends still succeed, so only the missing answer can
  // tell it something is wrong.
  FakePeer peer(FakePeer::Transport::local, [](PeerConnection& c) { c.hold(); });
  ClamdEngine engine({peer.address()}, std::make_unique<SocketConnector>(short_timeouts()),
                     short_timeouts());
  std::vector<std::string> notices;
  const auto started = std::chrono::steady_clock::now();
  const auto error = engine.start([&](std::string_view n) { notices.emplace_back(n); });
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(notices, std::vector<std::string>{"clamd is loading"});
  // The reason is built in layers: the engine's summary, the daemon's address, then the client's
  // own words.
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
    // The counter gives 0 for the start's connection, which goes on to be answered, and 1 or more
    // for later ones, which are held in silence.
    if (connections++ > 0) return c.hold();
    if (c.command() == "zPING") c.reply("1: PONG");
    if (c.command() == "zVERSION") c.reply("2: ClamAV 1.4.6");
    c.hold();
  });
  ClamdEngine engine({peer.address()}, std::make_unique<SocketConnector>(short_timeouts()),
                     short_timeouts());
  ASSERT_EQ(engine.start({}), std::nullopt);
  auto session = engine.open_session();
  OpenFile file(path);
  const auto started = std::chrono::steady_clock::now();
  const auto verdict = session->scan(file.fd, "f");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(verdict.kind, Verdict::Kind::not_checked);
  const std::string expected =
      "clamd does not answer: clamd at " + peer.address().text() + ": no answer within 400 ms";
  EXPECT_EQ(verdict.reason, expected);
  EXPECT_EQ(engine.lost(), expected);
  // With its only daemon out, the engine has nowhere else to send the file and repeats the reason
  // it keeps in lost().
  EXPECT_EQ(session->scan(file.fd, "f").reason, expected);  // and so for every further file
}

TEST(ClamdClient, DaemonHangingOnOneFileHasItReportedNotChecked) {
  TempDir dir;
  const auto path = dir.write("f", "x");
  // Answers every PING, never a scan.
  FakePeer peer(FakePeer::Transport::local, [](PeerConnection& c) {
    unsigned id = 0;
    while (auto command = c.command()) {
      if (*command == "zIDSESSION") continue;
      ++id;
      if (*command == "zPING") c.reply(std::to_string(id) + ": PONG");
      if (*command == "zFILDES" || *command == "zINSTREAM") return c.hold();
    }
  });
  ClamdEngine engine({peer.address()}, std::make_unique<SocketConnector>(short_timeouts()),
                     short_timeouts());
  ASSERT_EQ(engine.start({}), std::nullopt);
  auto session = engine.open_session();
  OpenFile file(path);
  const auto verdict = session->scan(file.fd, "f");
  EXPECT_EQ(verdict.kind, Verdict::Kind::not_checked);
  EXPECT_EQ(verdict.reason, "clamd at " + peer.address().text() +
                                ": no answer within 400 ms while scanning this file");
  EXPECT_EQ(engine.lost(), std::nullopt);  // the daemon still answers PING: it stays in
}

}  // namespace
}  // namespace vexatron
