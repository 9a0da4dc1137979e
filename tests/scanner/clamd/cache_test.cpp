// The verdict cache through a real local daemon, started by the test with the tree's signatures
// and the two Alert settings on, so that it vouches. A socket in front of the daemon (a thread of
// this test that accepts where the daemon's configuration says it listens, copies both ways to
// the daemon's own socket, passes on the descriptors of FILDES and records every command word)
// shows what the scanner asks: an unchanged tree's second check asks nothing but PING and VERSION.
// Each change that can alter the daemon's verdicts makes the next check examine every file
// again; a restart that changes nothing does not; a daemon whose configuration cannot be read
// gets no cache and one line, and the check runs. Skipped, saying so, when clamd is not installed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "clamd/process.hpp"
#include "scanner_process.hpp"
#include "temp_tree.hpp"

namespace vexatron {
namespace {

using namespace std::chrono_literals;
using test::ClamdProcess;
using test::ClamdSettings;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Ran;
using testing::run_scanner;
using testing::RunOptions;
using testing::TempTree;

#define SKIP_WITHOUT_CLAMD()                                                    \
  if (ClamdProcess::binary().empty()) GTEST_SKIP() << "clamd is not installed"; \
  static_assert(true)

int unix_socket() {
  return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

sockaddr_un unix_address(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), std::min(path.size(), sizeof a.sun_path - 1));
  return a;
}

bool write_all(int fd, const char* bytes, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, bytes, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    bytes += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The command words of one connection's bytes from the client: NUL- or newline-ended commands,
// with an INSTREAM's chunks (a 4-byte length, then that many bytes, up to a length of 0) passed
// over.
class CommandReader {
 public:
  // Calls `word` with each command as it ends ("INSTREAM", without its z or n).
  template <typename F>
  void feed(const char* bytes, std::size_t n, F&& word) {
    for (std::size_t i = 0; i < n; ++i) {
      const char c = bytes[i];
      if (mode_ == Mode::body) {
        const std::size_t take = std::min<std::size_t>(remaining_, n - i);
        remaining_ -= take;
        i += take - 1;
        if (remaining_ == 0) mode_ = Mode::length;
      } else if (mode_ == Mode::length) {
        length_ += c;
        if (length_.size() < 4) continue;
        const auto* u = reinterpret_cast<const unsigned char*>(length_.data());
        remaining_ = (std::uint32_t{u[0]} << 24) | (u[1] << 16) | (u[2] << 8) | u[3];
        length_.clear();
        mode_ = remaining_ == 0 ? Mode::command : Mode::body;
      } else if (c == '\0' || c == '\n') {
        std::string w = text_.size() > 1 ? text_.substr(1) : text_;
        text_.clear();
        if (w == "INSTREAM") mode_ = Mode::length;
        word(w);
      } else {
        text_ += c;
      }
    }
  }

 private:
  enum class Mode { command, length, body };
  Mode mode_ = Mode::command;
  std::string text_, length_;
  std::uint32_t remaining_ = 0;
};

// The socket in front of the daemon.
class CommandLog {
 public:
  CommandLog(const std::string& front, std::string daemon) : daemon_(std::move(daemon)) {
    listener_ = unix_socket();
    const sockaddr_un a = unix_address(front);
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 64) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0)
      return;
    ready_ = true;
    accepting_ = std::thread([this] { serve(); });
  }
  ~CommandLog() {
    if (ready_) {
      ::write(wake_[1], "x", 1);
      accepting_.join();
      for (auto& t : relays_) t.join();
    }
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  bool ready() const { return ready_; }
  std::vector<std::string> commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    commands_.clear();
  }
  // Runs `hook` on the proxy's thread just before the first scan command reaches the daemon.
  void before_first_scan(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) relays_.emplace_back([this, client] { relay(client); });
    }
  }

  void record(const std::string& word) {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      commands_.push_back(word);
      if (word == "INSTREAM" || word == "FILDES" || word.starts_with("SCAN") ||
          word.starts_with("CONTSCAN") || word.starts_with("MULTISCAN"))
        hook = std::exchange(hook_, nullptr);
    }
    if (hook) hook();
  }

  void relay(int client) {
    const int daemon = unix_socket();
    const sockaddr_un a = unix_address(daemon_);
    if (::connect(daemon, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      ::close(daemon);
      ::close(client);
      return;
    }
    CommandReader reader;
    char buffer[64 * 1024];
    for (;;) {
      pollfd fds[3] = {{client, POLLIN, 0}, {daemon, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) continue;
      if (fds[2].revents != 0) break;
      if (fds[0].revents != 0) {
        // From the client, with any descriptor it passes (FILDES) passed on with its byte.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
        iovec io{buffer, sizeof buffer};
        msghdr m{};
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(client, &m, MSG_CMSG_CLOEXEC);
        if (n <= 0) break;
        reader.feed(buffer, static_cast<std::size_t>(n), [&](const std::string& w) { record(w); });
        std::vector<int> passed;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
          if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
          const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
          for (std::size_t k = 0; k < count; ++k) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(c) + k * sizeof(int), sizeof fd);
            passed.push_back(fd);
          }
        }
        // The client sends a descriptor with the one byte after its FILDES, and then waits: it
        // goes on with the last byte read, which the daemon must read after the command.
        const std::size_t plain =
            passed.empty() ? static_cast<std::size_t>(n) : static_cast<std::size_t>(n) - 1;
        bool sent = write_all(daemon, buffer, plain);
        if (sent && !passed.empty()) {
          alignas(cmsghdr) char out_control[CMSG_SPACE(sizeof(int) * 4)] = {};
          iovec last{buffer + plain, 1};
          msghdr out{};
          out.msg_iov = &last;
          out.msg_iovlen = 1;
          out.msg_control = out_control;
          out.msg_controllen = CMSG_SPACE(sizeof(int) * passed.size());
          cmsghdr* c = CMSG_FIRSTHDR(&out);
          c->cmsg_level = SOL_SOCKET;
          c->cmsg_type = SCM_RIGHTS;
          c->cmsg_len = CMSG_LEN(sizeof(int) * passed.size());
          std::memcpy(CMSG_DATA(c), passed.data(), sizeof(int) * passed.size());
          sent = ::sendmsg(daemon, &out, MSG_NOSIGNAL) == 1;
        }
        for (int fd : passed) ::close(fd);
        if (!sent) {
          // The daemon ended the session (a stream over its limit): what it said first still
          // reaches the client.
          for (ssize_t r; (r = ::read(daemon, buffer, sizeof buffer)) > 0;)
            write_all(client, buffer, static_cast<std::size_t>(r));
          break;
        }
      }
      if (fds[1].revents != 0) {
        const ssize_t n = ::read(daemon, buffer, sizeof buffer);
        if (n <= 0 || !write_all(client, buffer, static_cast<std::size_t>(n))) break;
      }
    }
    ::close(daemon);
    ::close(client);
  }

  std::string daemon_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  bool ready_ = false;
  std::thread accepting_;
  std::vector<std::thread> relays_;  // joined at the end, when the wake pipe ends them
  mutable std::mutex mutex_;
  std::vector<std::string> commands_;
  std::function<void()> hook_;
};

bool is_scan(const std::string& word) {
  return word == "INSTREAM" || word == "FILDES" || word.starts_with("SCAN") ||
         word.starts_with("CONTSCAN") || word.starts_with("MULTISCAN");
}

long scans(const std::vector<std::string>& words) {
  return std::count_if(words.begin(), words.end(), is_scan);
}

// The summary's count of files that came from the cache, 0 when it has no such line.
long from_cache(const std::string& out) {
  const std::string label = "unchanged since the last check: ";
  const auto at = out.find(label);
  return at == std::string::npos ? 0 : std::stol(out.substr(at + label.size()));
}

constexpr int tree_files = 12;

class CacheThroughClamd : public ::testing::Test {
 public:  // the cases' changes are given the fixture
  void SetUp() override {
    env["XDG_CACHE_HOME"] = tree.path("cache");
    env["XDG_DATA_HOME"] = tree.path("data");
    env["HOME"] = tree.path("home");
    for (int i = 0; i < tree_files - 1; ++i)
      tree.write("t/f" + std::to_string(i) + ".txt", "plain text " + std::to_string(i));
    tree.write("t/big.bin", std::string(64 * 1024, 'b'));  // over the daemon's StreamMaxLength
  }

  ClamdSettings settings(std::vector<std::pair<std::string, std::string>> more = {}) const {
    ClamdSettings s;
    s.stream_max = "16K";  // so that one file goes by descriptor through the front socket
    s.settings = test::alerts_on;
    for (auto& m : more) s.settings.push_back(std::move(m));
    return s;
  }

  // The daemon's socket moved aside, and the front socket put where its configuration says it
  // listens: the scanner matches the daemon to its file by that socket.
  std::optional<std::string> put_front() {
    const std::string socket = clamd->local_address().path;
    std::error_code error;
    std::filesystem::rename(socket, real_socket(), error);
    if (error) return "cannot move the daemon's socket: " + error.message();
    front = std::make_unique<CommandLog>(socket, real_socket());
    if (!front->ready()) return std::string("cannot listen at ") + socket;
    return std::nullopt;
  }
  std::optional<std::string> start(ClamdSettings s) {
    clamd = std::make_unique<ClamdProcess>(std::move(s));
    if (auto error = clamd->start()) return error;
    return put_front();
  }
  std::optional<std::string> restart(ClamdSettings s) {
    front.reset();
    std::error_code ignored;
    std::filesystem::remove(clamd->local_address().path, ignored);
    std::filesystem::remove(real_socket(), ignored);
    if (auto error = clamd->restart(std::move(s))) return error;
    return put_front();
  }
  std::string real_socket() const { return (clamd->dir().path() / "clamd.real").string(); }

  Ran check(const std::string& config = {}) {
    front->clear();
    RunOptions options;
    options.environment = env;
    options.timeout = 120s;
    return run_scanner({"--no-wait", "--clamd", clamd->local_address().path, "--clamd-config",
                        config.empty() ? clamd->config_path() : config, tree.path("t") + ":/g/l"},
                       options);
  }

  // The first check after every file of the tree and of the daemon's folder has settled (the
  // cache keeps no verdict of a file changed within 2 s of its check).
  static void wait_until_settled() {
    const auto settled = std::chrono::system_clock::now() + 2100ms;
    while (std::chrono::system_clock::now() < settled) std::this_thread::sleep_for(50ms);
  }

  TempTree tree;
  std::map<std::string, std::string> env;
  std::unique_ptr<ClamdProcess> clamd;
  std::unique_ptr<CommandLog> front;
};

TEST_F(CacheThroughClamd, AnUnchangedTreesSecondCheckAsksTheDaemonForItsVersionOnly) {
  SKIP_WITHOUT_CLAMD();
  ASSERT_EQ(start(settings()), std::nullopt);
  wait_until_settled();
  const Ran first = check();
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_THAT(first.out, HasSubstr("Files checked: " + std::to_string(tree_files) + ","));
  EXPECT_EQ(from_cache(first.out), 0);
  const auto first_words = front->commands();
  EXPECT_EQ(scans(first_words), tree_files);
  EXPECT_EQ(std::count(first_words.begin(), first_words.end(), "FILDES"), 1);
  // VERSION at the start and again at the end, to see that nothing was reloaded meanwhile.
  EXPECT_EQ(std::count(first_words.begin(), first_words.end(), "VERSION"), 2)
      << ::testing::PrintToString(first_words);

  const Ran second = check();
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_THAT(second.out, HasSubstr("Files checked: " + std::to_string(tree_files) + ","));
  EXPECT_EQ(from_cache(second.out), tree_files) << second.out;
  // With nothing new to keep there is no end to compare with: the start's VERSION is all.
  const auto words = front->commands();
  EXPECT_EQ(scans(words), 0) << ::testing::PrintToString(words);
  EXPECT_THAT(words, ::testing::Each(::testing::AnyOf("IDSESSION", "PING", "VERSION", "END")));
  EXPECT_THAT(words, ::testing::Contains("VERSION"));
  EXPECT_THAT(second.out, HasSubstr("files not in the verdict cache only"));
}

TEST_F(CacheThroughClamd, WhatCanChangeTheDaemonsVerdictsMakesTheNextCheckExamineEveryFile) {
  SKIP_WITHOUT_CLAMD();
  struct Case {
    const char* name;
    std::function<std::optional<std::string>(CacheThroughClamd&)> change;
    bool examined_again;
  };
  const Case cases[] = {
      {"a restart that changes nothing",
       [](CacheThroughClamd& t) { return t.restart(t.settings()); }, false},
      {"a limit",
       [](CacheThroughClamd& t) {
         return t.restart(t.settings({{"MaxScanSize", "90M"}}));
       },
       true},
      {"an Alert setting",
       [](CacheThroughClamd& t) {
         return t.restart(t.settings({{"MaxScanSize", "90M"}, {"AlertBrokenExecutables", "yes"}}));
       },
       true},
      {"a file of its folder, then a restart",
       [](CacheThroughClamd& t) -> std::optional<std::string> {
         t.clamd->dir().write("db/extra.ndb", "Vexatron.Test.Extra:0:*:" +
                                                  std::string("76657861747265787472610a") + "\n");
         return t.restart(t.settings({{"MaxScanSize", "90M"}, {"AlertBrokenExecutables", "yes"}}));
       },
       true},
      {"a different configuration of the same daemon",
       [](CacheThroughClamd& t) -> std::optional<std::string> {
         return t.restart(t.settings(
             {{"MaxScanSize", "90M"}, {"AlertBrokenExecutables", "yes"}, {"DetectPUA", "yes"}}));
       },
       true},
  };
  ASSERT_EQ(start(settings()), std::nullopt);
  wait_until_settled();
  const Ran filled = check();
  ASSERT_EQ(filled.exit_code, 0) << filled.out << filled.err;
  ASSERT_EQ(from_cache(check().out), tree_files);
  for (const Case& c : cases) {
    ASSERT_EQ(c.change(*this), std::nullopt) << c.name;
    wait_until_settled();
    const Ran next = check();
    EXPECT_EQ(next.exit_code, 0) << c.name << next.out << next.err;
    EXPECT_THAT(next.out, Not(HasSubstr("verdict cache not used"))) << c.name << next.out;
    EXPECT_EQ(scans(front->commands()), c.examined_again ? tree_files : 0) << c.name;
    EXPECT_EQ(from_cache(next.out), c.examined_again ? 0 : tree_files) << c.name << next.out;
    // And the check after it is served from the cache under the new identity.
    EXPECT_EQ(from_cache(check().out), tree_files) << c.name;
  }
}

TEST_F(CacheThroughClamd, AReloadDuringTheCheckKeepsNoneOfItsVerdicts) {
  SKIP_WITHOUT_CLAMD();
  ASSERT_EQ(start(settings()), std::nullopt);
  wait_until_settled();
  // freshclam's way: a new file in the folder, then RELOAD, while the check is under way.
  front->before_first_scan([this] {
    clamd->dir().write("db/extra.ndb", "Vexatron.Test.Extra:0:*:76657861747265787472610a\n");
    const int fd = unix_socket();
    const sockaddr_un a = unix_address(real_socket());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0)
      write_all(fd, "zRELOAD", 8);
    char reply[64];
    while (::read(fd, reply, sizeof reply) > 0) {
    }
    ::close(fd);
  });
  const Ran during = check();
  EXPECT_EQ(during.exit_code, 0) << during.out << during.err;
  EXPECT_THAT(during.out, HasSubstr("its signatures or settings changed during the check; its "
                                    "verdicts are not kept"));
  // The folder is as it will stay: a daemon started after it scans with all of it, and finds
  // nothing of this check kept.
  ASSERT_EQ(restart(settings()), std::nullopt);
  wait_until_settled();
  const Ran next = check();
  EXPECT_EQ(next.exit_code, 0) << next.out << next.err;
  EXPECT_EQ(from_cache(next.out), 0) << next.out;
  EXPECT_EQ(scans(front->commands()), tree_files);
}

TEST_F(CacheThroughClamd, ADaemonWhoseConfigurationCannotBeReadHasNoCacheAndOneLine) {
  SKIP_WITHOUT_CLAMD();
  ASSERT_EQ(start(settings()), std::nullopt);
  wait_until_settled();
  const std::string missing = tree.path("no-such-clamd.conf");
  for (int run = 0; run < 2; ++run) {
    const Ran ran = check(missing);
    // The daemon answered for every file, but nothing vouches for its "OK".
    EXPECT_EQ(ran.exit_code, 3) << ran.out << ran.err;
    EXPECT_THAT(ran.out, HasSubstr("Files checked: " + std::to_string(tree_files) + ","));
    EXPECT_EQ(from_cache(ran.out), 0);
    // Without its file its StreamMaxLength is not known: the large file goes by descriptor
    // only once the daemon has refused its stream.
    EXPECT_GE(scans(front->commands()), tree_files);
    const std::string line = "verdict cache not used through clamd at " +
                             clamd->local_address().path + ": cannot read " + missing;
    const auto at = ran.out.find(line);
    EXPECT_NE(at, std::string::npos) << ran.out;
    EXPECT_EQ(ran.out.find("verdict cache not used", at + 1), std::string::npos) << ran.out;
  }
}

}  // namespace
}  // namespace vexatron
