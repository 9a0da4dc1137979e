// The client and the pool against the real clamd, started in the foreground by each test with
// its configuration, signatures and sockets in a temporary folder: findings over a descriptor
// and over a stream, two daemons sharing a tree while one is killed, the stream limit, and a
// session the daemon closes while idle. Skipped, saying so, when clamd is not installed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "clamd/process.hpp"
#include "scanner/clamd/client.hpp"
#include "scanner/clamd/engine.hpp"

namespace vexatron {
namespace {

using namespace std::chrono_literals;
using test::ClamdProcess;
using test::ClamdSettings;
using test::eicar_signature;
using test::eicar_text;
using test::marker_signature;
using test::marker_text;
using test::TempDir;
using V = Verdict::Kind;

#define SKIP_WITHOUT_CLAMD()                                                    \
  if (ClamdProcess::binary().empty()) GTEST_SKIP() << "clamd is not installed"; \
  static_assert(true)

ClamdTimeouts test_timeouts() {
  ClamdTimeouts t;
  t.connect = 2000ms;
  t.send = 5000ms;
  t.reply = 20'000ms;
  t.ping = 5000ms;
  t.loading = 30'000ms;
  return t;
}

std::unique_ptr<ClamdEngine> started_engine(std::vector<ClamdAddress> daemons,
                                            ClamdEngine::FallbackLoader fallback = {}) {
  auto engine = std::make_unique<ClamdEngine>(std::move(daemons),
                                              std::make_unique<SocketConnector>(test_timeouts()),
                                              test_timeouts(), std::move(fallback));
  EXPECT_EQ(engine->start({}), std::nullopt);
  return engine;
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

Verdict scan_file(EngineSession& session, const std::filesystem::path& path, off_t at = 0) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  if (at) ::lseek(fd, at, SEEK_SET);
  Verdict v = session.scan(fd, path.string());
  ::close(fd);
  return v;
}

std::string verdict_text(const Verdict& v) {
  switch (v.kind) {
    case V::clean:
      return "clean";
    case V::infected:
      return "infected " + v.signature;
    case V::not_checked:
      return "not checked: " + v.reason;
  }
  return "?";
}

TEST(ClamdDaemon, FindsTheSameOverADescriptorAndOverAStream) {
  SKIP_WITHOUT_CLAMD();
  ClamdSettings settings;
  settings.tcp = true;
  ClamdProcess clamd(settings);
  ASSERT_EQ(clamd.start(), std::nullopt);

  TempDir tree;
  const std::string marked = random_bytes(150'000, 1) + std::string(marker_text) +
                             random_bytes(70'000, 2);  // across stream chunks
  struct Case {
    std::string name;
    std::string content;
    off_t opened_at;
    std::string expected;
  };
  const Case cases[] = {
      {"clean.txt", "nothing to see here\n", 0, "clean"},
      {"empty", "", 0, "clean"},
      {"eicar.com", std::string(eicar_text), 0, "infected " + std::string(eicar_signature)},
      {"deep/a/b/c/marked.bin", marked, 0, "infected " + std::string(marker_signature)},
      // The marker at the very start, before where an earlier reader left the file.
      {"read-before.bin", std::string(marker_text) + random_bytes(10'000, 4), 4096,
       "infected " + std::string(marker_signature)},
      {"random.bin", random_bytes(300'000, 3), 0, "clean"},
  };
  for (const auto& c : cases) tree.write(c.name, c.content);

  for (const auto& address : {clamd.local_address(), *clamd.tcp_address()}) {
    SCOPED_TRACE(address.text());
    auto engine = started_engine({address});
    // The tree's signature set has no database version, so the daemon gives its own alone.
    auto connected = ClamdClient::connect(address, test_timeouts());
    const auto* client = std::get_if<std::unique_ptr<ClamdClient>>(&connected);
    ASSERT_NE(client, nullptr) << std::get<std::string>(connected);
    const auto version = parse_clamd_version((*client)->version().text);
    ASSERT_TRUE(version);
    EXPECT_EQ(version->database, "");
    EXPECT_EQ(engine->description(), "clamd " + version->program + " at " + address.text());
    auto session = engine->open_session();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(verdict_text(scan_file(*session, tree.path() / c.name, c.opened_at)), c.expected);
    }
  }
}

TEST(ClamdDaemon, TwoDaemonsShareATreeAndOneIsKilledMidway) {
  SKIP_WITHOUT_CLAMD();
  ClamdProcess first;
  ClamdProcess second;
  ASSERT_EQ(first.start(), std::nullopt);
  ASSERT_EQ(second.start(), std::nullopt);

  constexpr int files = 300;
  constexpr int workers = 6;
  TempDir tree;
  std::map<int, std::string> expected;
  std::vector<std::filesystem::path> paths;
  for (int i = 0; i < files; ++i) {
    std::string content = "file " + std::to_string(i) + "\n" + random_bytes(2000, i);
    if (i % 15 == 0) {
      content = std::string(eicar_text);
      expected[i] = eicar_signature;
    } else if (i % 15 == 7) {
      content += marker_text;
      expected[i] = marker_signature;
    }
    paths.push_back(tree.write("d" + std::to_string(i % 7) + "/f" + std::to_string(i), content));
  }

  auto engine = started_engine({first.local_address(), second.local_address()});
  std::atomic<int> next{0};
  std::mutex m;
  std::vector<int> answers(files, 0);
  std::map<int, std::string> found;
  std::vector<std::string> problems;
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      auto session = engine->open_session();
      for (int i; (i = next++) < files;) {
        if (i == files / 3) {
          // With sessions and scans on it, once it has answered: on a small machine one worker
          // may otherwise take every file before another one opens a session on the first daemon.
          const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
          while (engine->answered_per_daemon()[0] == 0 &&
                 std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          first.kill();
        }
        const Verdict v = scan_file(*session, paths[i]);
        std::lock_guard lock(m);
        ++answers[i];
        if (v.kind == V::infected) found[i] = v.signature;
        if (v.kind == V::not_checked) problems.push_back(paths[i].string() + ": " + v.reason);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Whichever daemon each worker held, two fresh sessions take the next two turns of the round:
  // one of them tries the killed daemon, finds it out and goes on to the other.
  for (int k = 0; k < 2; ++k) {
    const Verdict v = scan_file(*engine->open_session(), paths[1]);
    EXPECT_EQ(v.kind, V::clean) << v.reason;
  }

  EXPECT_EQ(problems, std::vector<std::string>{});
  EXPECT_EQ(found, expected);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), 1), files);
  const auto per_daemon = engine->answered_per_daemon();
  EXPECT_GT(per_daemon[0], 0u);
  EXPECT_GT(per_daemon[1], 0u);
  EXPECT_EQ(per_daemon[0] + per_daemon[1], std::uint64_t{files} + 2);
  EXPECT_EQ(engine->lost(), std::nullopt);
  EXPECT_NE(engine->description().find(first.local_address().text() + " (out)"), std::string::npos)
      << engine->description();
}

class CountingEngine final : public ScanEngine {
 public:
  class Session final : public EngineSession {
   public:
    explicit Session(CountingEngine& e) : e_(e) {}
    Verdict scan(int, std::string_view) override {
      ++e_.scans;
      return {};
    }

   private:
    CountingEngine& e_;
  };
  std::unique_ptr<EngineSession> open_session() override {
    return std::make_unique<Session>(*this);
  }
  std::string description() const override { return "in-process engine"; }
  std::atomic<int> scans{0};
};

TEST(ClamdDaemon, FileOverTheStreamLimitIsNotCheckedOrGoesToTheFallback) {
  SKIP_WITHOUT_CLAMD();
  ClamdSettings settings;
  settings.tcp = true;
  settings.stream_max = "16K";
  ClamdProcess clamd(settings);
  ASSERT_EQ(clamd.start(), std::nullopt);
  TempDir tree;
  const auto small = tree.write("small.com", eicar_text);
  const auto big = tree.write("big.bin", random_bytes(200'000, 5) + std::string(marker_text));
  const auto tcp = *clamd.tcp_address();

  auto engine = started_engine({tcp});
  auto session = engine->open_session();
  EXPECT_EQ(verdict_text(scan_file(*session, big)),
            "not checked: larger than the stream limit of clamd at " + tcp.text() +
                " (its StreamMaxLength)");
  EXPECT_EQ(verdict_text(scan_file(*session, small)), "infected " + std::string(eicar_signature));
  EXPECT_EQ(verdict_text(scan_file(*session, big)).substr(0, 12), "not checked:");

  auto fallback = std::make_shared<CountingEngine>();
  auto with_fallback = started_engine({tcp}, [&] { return fallback; });
  auto s = with_fallback->open_session();
  EXPECT_EQ(verdict_text(scan_file(*s, big)), "clean");  // the fallback's answer
  EXPECT_EQ(verdict_text(scan_file(*s, small)), "infected " + std::string(eicar_signature));
  EXPECT_EQ(fallback->scans, 1);

  // The limit is the stream's: the same daemon takes the file by descriptor.
  auto local = started_engine({clamd.local_address()});
  EXPECT_EQ(verdict_text(scan_file(*local->open_session(), big)),
            "infected " + std::string(marker_signature));
}

class CountingConnector final : public ClamdConnector {
 public:
  explicit CountingConnector(std::atomic<int>& count) : count_(count) {}
  std::variant<std::unique_ptr<ClamdLink>, std::string> connect(
      const ClamdAddress& address) override {
    ++count_;
    return real_.connect(address);
  }

 private:
  std::atomic<int>& count_;
  SocketConnector real_{test_timeouts()};
};

// Opens a session, has one PING answered, and waits until the daemon closes the session for
// being idle; false when it is still open after `limit`.
bool idle_session_ends(const ClamdAddress& address, std::chrono::seconds limit) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, address.path.data(),
              std::min(address.path.size(), sizeof a.sun_path - 1));
  constexpr std::string_view hello("zIDSESSION\0zPING\0", 18);
  bool ended = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(hello.size())) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string got;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[64];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
      // Ended after its answer (and its "COMMAND READ TIMED OUT"), not refused before it.
      ended = n <= 0 && got.starts_with(std::string_view("1: PONG\0", 8));
      if (n <= 0) break;
    }
  }
  ::close(fd);
  return ended;
}

// The daemon ends an idle session with "COMMAND READ TIMED OUT" and a close. Over TCP the
// client's next command still goes out; that message must not be taken for its answer.
TEST(ClamdDaemon, SessionClosedByTheDaemonWhileIdleIsReopened) {
  SKIP_WITHOUT_CLAMD();
  ClamdSettings settings;
  settings.read_timeout_s = 1;
  settings.tcp = true;
  ClamdProcess clamd(settings);
  ASSERT_EQ(clamd.start(), std::nullopt);
  TempDir tree;
  const auto file = tree.write("eicar.com", eicar_text);
  for (const auto& address : {clamd.local_address(), *clamd.tcp_address()}) {
    SCOPED_TRACE(address.text());
    std::atomic<int> connects{0};
    ClamdEngine engine({address}, std::make_unique<CountingConnector>(connects), test_timeouts());
    ASSERT_EQ(engine.start({}), std::nullopt);
    auto session = engine.open_session();
    EXPECT_EQ(verdict_text(scan_file(*session, file)), "infected " + std::string(eicar_signature));
    EXPECT_EQ(verdict_text(scan_file(*session, file)), "infected " + std::string(eicar_signature));
    EXPECT_EQ(connects, 2);  // the start's and the session's
    // Idle, as while /q waits for the user, until the daemon has ended a session that went idle
    // after the worker's did: then it has ended the worker's too.
    ASSERT_TRUE(idle_session_ends(clamd.local_address(), 60s));
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(verdict_text(scan_file(*session, file)),
                "infected " + std::string(eicar_signature));
    }
    EXPECT_EQ(connects, 3);
    EXPECT_EQ(engine.lost(), std::nullopt);
  }
}

}  // namespace
}  // namespace vexatron
