// The daemon pool against fake daemons: round robin, a closed connection reopened once, a
// daemon taken out only when a fresh connect and PING fail, files that fail twice, no daemon
// left, the stream limit and its fallback, and many workers while a daemon goes away.
//
// A fake daemon's answer depends on the file's first bytes: "INFECTED", "ERROR", "GARBAGE",
// "SILENT" (no answer before the deadline), "CRASH" (the connection drops, the daemon lives on),
// "FOUND NAME" (NAME FOUND), "UNREADABLE" (this side's read fails while streaming it).
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "scanner/clamd/engine.hpp"

namespace vexatron {
namespace {

using K = ClamdReply::Kind;
using V = Verdict::Kind;

struct FakeDaemon {
  std::atomic<bool> up{true};
  std::atomic<bool> ping_fails{false};  // accepts connections, never answers a PING
  std::atomic<bool> loading{false};     // the first PING is slow
  std::atomic<int> connects{0};
  std::atomic<int> scans{0};
  std::atomic<int> drop_next{0};         // scans that find the connection closed by the daemon
  std::atomic<bool> die_on_scan{false};  // dies while scanning the next file
  std::uint64_t stream_limit = UINT64_MAX;
  std::string always;                  // when set, answers every file as if it began with this
  std::atomic<int> streams{0};         // files sent as a stream
  std::atomic<int> descriptors{0};     // files sent by descriptor
  std::uint64_t stream_shortfall = 0;  // bytes a stream misses of the file, as if it shrank
};

std::string content_of(int fd) {
  std::string text;
  char buffer[256];
  ssize_t n;
  while ((n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

class FakeLink final : public ClamdLink {
 public:
  FakeLink(FakeDaemon& d, bool tcp) : d_(d), tcp_(tcp) {}
  ClamdReply ping(std::chrono::milliseconds, const std::function<void()>& waiting) override {
    if (d_.loading.exchange(false) && waiting) waiting();
    if (!d_.up || d_.ping_fails) return broken("no answer within 10 s");
    return {K::pong, {}};
  }
  ClamdReply version() override { return {K::version, "ClamAV 1.4.6/27480/Mon Dec 21 2026"}; }
  ClamdReply scan(int fd, ClamdTransfer how) override {
    if (!usable_ || !d_.up) return broken("closed the connection");
    if (d_.drop_next > 0) {
      --d_.drop_next;
      return broken("closed the connection");
    }
    ++d_.scans;
    const bool stream = how == ClamdTransfer::stream || tcp_;
    ++(stream ? d_.streams : d_.descriptors);
    const std::string content = d_.always.empty() ? content_of(fd) : d_.always;
    if (content.starts_with("CRASH")) return broken("closed the connection");
    if (d_.die_on_scan) {
      d_.up = false;
      return broken("closed the connection");
    }
    if (stream && content.starts_with("UNREADABLE")) {
      usable_ = false;
      return {K::unreadable, "Input/output error"};
    }
    if (stream && content.size() > d_.stream_limit) {
      usable_ = false;
      return {K::over_limit, {}};
    }
    ClamdReply reply = answer(content);
    if (stream) reply.streamed_bytes = content_of(fd).size() - d_.stream_shortfall;
    return reply;
  }
  bool usable() const override { return usable_; }

 private:
  ClamdReply answer(const std::string& content) {
    if (content.starts_with("FOUND ")) return {K::found, content.substr(6)};
    if (content.starts_with("INFECTED")) return {K::found, "Fake.Sig"};
    if (content.starts_with("ERROR")) return {K::file_error, "Can't read"};
    if (content.starts_with("GARBAGE")) {
      usable_ = false;
      return {K::unexpected, "fd[3]: ???"};
    }
    if (content.starts_with("SILENT")) {
      usable_ = false;
      return {K::timed_out, "no answer within 180 s"};
    }
    return {K::clean, {}};
  }
  ClamdReply broken(std::string text) {
    usable_ = false;
    return {K::broken, std::move(text)};
  }
  FakeDaemon& d_;
  bool tcp_;
  bool usable_ = true;
};

// Daemon i is at /fake/i, or at 127.0.0.1:(i+1) for the TCP ones.
class FakeConnector final : public ClamdConnector {
 public:
  explicit FakeConnector(std::deque<FakeDaemon>& daemons) : daemons_(daemons) {}
  std::variant<std::unique_ptr<ClamdLink>, std::string> connect(const ClamdAddress& a) override {
    const auto index =
        a.kind == ClamdAddress::Kind::tcp ? a.port - 1u : std::stoul(a.path.substr(6));
    auto& d = daemons_.at(index);
    ++d.connects;
    if (!d.up) return std::string("cannot connect: Connection refused");
    return std::make_unique<FakeLink>(d, a.kind == ClamdAddress::Kind::tcp);
  }

 private:
  std::deque<FakeDaemon>& daemons_;
};

std::vector<ClamdAddress> local_addresses(std::size_t n) {
  std::vector<ClamdAddress> list;
  for (std::size_t i = 0; i < n; ++i)
    list.push_back(*parse_clamd_address("/fake/" + std::to_string(i)));
  return list;
}

struct MemFile {
  explicit MemFile(std::string_view content) : fd(::memfd_create("file", MFD_CLOEXEC)) {
    (void)::write(fd, content.data(), content.size());
  }
  ~MemFile() { ::close(fd); }
  int fd;
};

Verdict scan(EngineSession& session, std::string_view content) {
  MemFile file(content);
  return session.scan(file.fd, "file");
}

struct Pool {
  explicit Pool(std::size_t n, bool tcp = false, ClamdEngine::FallbackLoader fallback = {})
      : daemons(n) {
    auto addresses = local_addresses(n);
    if (tcp) {
      addresses.clear();
      for (std::size_t i = 0; i < n; ++i) {
        addresses.push_back(*parse_clamd_address("127.0.0.1:" + std::to_string(i + 1)));
      }
    }
    engine = std::make_unique<ClamdEngine>(addresses, std::make_unique<FakeConnector>(daemons),
                                           ClamdTimeouts{}, std::move(fallback));
  }
  bool start() {
    const auto error = engine->start([&](std::string_view n) { notices.emplace_back(n); });
    start_error = error.value_or("");
    return !error;
  }
  std::deque<FakeDaemon> daemons;
  std::unique_ptr<ClamdEngine> engine;
  std::vector<std::string> notices;
  std::string start_error;
};

TEST(ClamdEngine, StartWaitsForLoadingDaemonsAndLeavesOutDeadOnes) {
  Pool pool(3);
  pool.daemons[0].loading = true;
  pool.daemons[1].up = false;
  pool.daemons[2].loading = true;
  ASSERT_TRUE(pool.start()) << pool.start_error;
  EXPECT_EQ(pool.notices, std::vector<std::string>{"clamd is loading"});  // once, not per daemon
  EXPECT_EQ(pool.engine->description(),
            "clamd at /fake/0 (1.4.6, database 27480), /fake/1 (out), /fake/2 (1.4.6, database "
            "27480)");

  Pool single(1);
  ASSERT_TRUE(single.start());
  EXPECT_EQ(single.engine->description(), "clamd 1.4.6 (database 27480) at /fake/0");

  Pool none(2);
  none.daemons[0].up = false;
  none.daemons[1].ping_fails = true;
  EXPECT_FALSE(none.start());
  EXPECT_EQ(none.start_error,
            "no clamd answers: clamd at /fake/0: cannot connect: Connection refused; clamd at "
            "/fake/1: no answer within 10 s");
}

TEST(ClamdEngine, SessionsShareTheDaemonsRoundRobin) {
  Pool pool(3);
  ASSERT_TRUE(pool.start());
  std::vector<std::unique_ptr<EngineSession>> sessions;
  for (int i = 0; i < 6; ++i) sessions.push_back(pool.engine->open_session());
  for (auto& s : sessions) {
    EXPECT_EQ(scan(*s, "clean").kind, V::clean);
    EXPECT_EQ(scan(*s, "clean").kind, V::clean);
  }
  EXPECT_EQ(pool.engine->answered_per_daemon(), (std::vector<std::uint64_t>{4, 4, 4}));
  for (const auto& d : pool.daemons) EXPECT_EQ(d.connects, 1 + 2);  // start, and two sessions
}

TEST(ClamdEngine, RepliesBecomeVerdicts) {
  Pool pool(1);
  ASSERT_TRUE(pool.start());
  auto session = pool.engine->open_session();
  const auto infected = scan(*session, "INFECTED!");
  EXPECT_EQ(infected.kind, V::infected);
  EXPECT_EQ(infected.signature, "Fake.Sig");
  const auto error = scan(*session, "ERROR");
  EXPECT_EQ(error.kind, V::not_checked);
  EXPECT_EQ(error.why, Unchecked::refused);
  EXPECT_EQ(error.reason, "clamd at /fake/0: Can't read");
  const auto garbage = scan(*session, "GARBAGE");
  EXPECT_EQ(garbage.kind, V::not_checked);
  EXPECT_EQ(garbage.reason,
            "clamd at /fake/0: unexpected reply: fd[3]: ??? while scanning this file");
  const int connects = pool.daemons[0].connects;
  EXPECT_EQ(scan(*session, "clean").kind, V::clean);  // on a new connection
  EXPECT_EQ(pool.daemons[0].connects, connects + 1);
  EXPECT_EQ(pool.engine->lost(), std::nullopt);
}

TEST(ClamdEngine, ClosedConnectionIsReopenedOnceForTheFile) {
  Pool pool(1);
  ASSERT_TRUE(pool.start());
  auto session = pool.engine->open_session();
  EXPECT_EQ(scan(*session, "clean").kind, V::clean);
  pool.daemons[0].drop_next = 1;  // the daemon dropped the idle session
  EXPECT_EQ(scan(*session, "INFECTED").kind, V::infected);
  EXPECT_EQ(pool.daemons[0].connects, 3);

  // Dropped again on the fresh connection: the file is not checked, the daemon stays in.
  pool.daemons[0].drop_next = 2;
  const auto v = scan(*session, "INFECTED");
  EXPECT_EQ(v.kind, V::not_checked);
  EXPECT_EQ(v.reason, "clamd at /fake/0: closed the connection while scanning this file");
  EXPECT_EQ(pool.daemons[0].connects, 4);
  EXPECT_EQ(scan(*session, "INFECTED").kind, V::infected);
  EXPECT_EQ(pool.engine->lost(), std::nullopt);
}

TEST(ClamdEngine, DaemonIsTakenOutOnlyWhenAFreshConnectAndPingFail) {
  Pool pool(2);
  ASSERT_TRUE(pool.start());
  auto first = pool.engine->open_session();   // on /fake/0
  auto second = pool.engine->open_session();  // on /fake/1
  EXPECT_EQ(scan(*first, "clean").kind, V::clean);
  EXPECT_EQ(scan(*second, "clean").kind, V::clean);

  pool.daemons[0].ping_fails = true;  // its connections break and new ones get no PONG
  pool.daemons[0].drop_next = 1;
  const auto moved = scan(*first, "INFECTED");
  EXPECT_EQ(moved.kind, V::infected);  // retried on /fake/1
  EXPECT_EQ(pool.engine->answered_per_daemon(), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(pool.engine->description(), "clamd at /fake/0 (out), /fake/1 (1.4.6, database 27480)");

  // A daemon dying while it scans a file: the file is retried on the other one and found there,
  // on a session's first connection and on one it had used before.
  for (const bool used_before : {false, true}) {
    SCOPED_TRACE(used_before ? "used connection" : "first connection");
    Pool other(2);
    ASSERT_TRUE(other.start());
    auto session = other.engine->open_session();
    if (used_before) {
      EXPECT_EQ(scan(*session, "clean").kind, V::clean);
    }
    other.daemons[0].die_on_scan = true;
    EXPECT_EQ(scan(*session, "INFECTED").kind, V::infected);
    EXPECT_FALSE(other.daemons[0].up);
    EXPECT_EQ(other.engine->answered_per_daemon()[1], 1u);
    EXPECT_EQ(scan(*session, "clean").kind, V::clean);
    EXPECT_EQ(other.engine->lost(), std::nullopt);
  }
}

TEST(ClamdEngine, FileFailingOnTwoDaemonsIsReportedNotChecked) {
  Pool pool(3);
  ASSERT_TRUE(pool.start());
  auto session = pool.engine->open_session();
  const auto v = scan(*session, "CRASH");
  EXPECT_EQ(v.kind, V::not_checked);
  EXPECT_EQ(v.reason,
            "two daemons failed on this file: clamd at /fake/0: closed the connection; clamd at "
            "/fake/1: closed the connection");
  EXPECT_EQ(pool.daemons[2].scans, 0);  // a third daemon is not risked
  EXPECT_EQ(scan(*session, "INFECTED").kind, V::infected);
  EXPECT_EQ(pool.engine->lost(), std::nullopt);
}

// A daemon that still answers PING but fails file after file is taken out; a failure between
// good answers (one slow file) is not held against it.
TEST(ClamdEngine, FailedFilesInARowTakeADaemonOutButOneAmongGoodAnswersDoesNot) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<V> verdicts;
    bool out;
  };
  const Case cases[] = {
      {"garbage twice",
       {"GARBAGE", "GARBAGE", "clean"},
       {V::not_checked, V::not_checked, V::not_checked},
       true},
      {"silent twice",
       {"SILENT", "SILENT", "clean"},
       {V::not_checked, V::not_checked, V::not_checked},
       true},
      {"garbage, then silent", {"GARBAGE", "SILENT"}, {V::not_checked, V::not_checked}, true},
      {"closes on a fresh connection twice",
       {"CRASH", "CRASH"},
       {V::not_checked, V::not_checked},
       true},
      {"a slow file among good answers",
       {"SILENT", "clean", "SILENT", "INFECTED", "SILENT", "clean"},
       {V::not_checked, V::clean, V::not_checked, V::infected, V::not_checked, V::clean},
       false},
      // The daemon's own ERROR is a good answer: the daemon works, the file is its problem.
      {"errors between failures",
       {"SILENT", "ERROR", "SILENT", "ERROR"},
       {V::not_checked, V::not_checked, V::not_checked, V::not_checked},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pool pool(1);
    ASSERT_TRUE(pool.start());
    auto session = pool.engine->open_session();
    std::vector<V> verdicts;
    for (const auto& f : c.files) verdicts.push_back(scan(*session, f).kind);
    EXPECT_EQ(verdicts, c.verdicts);
    EXPECT_EQ(pool.engine->lost().has_value(), c.out);
  }

  Pool pool(1);
  ASSERT_TRUE(pool.start());
  auto session = pool.engine->open_session();
  EXPECT_EQ(scan(*session, "SILENT").reason,
            "clamd at /fake/0: no answer within 180 s while scanning this file");
  const std::string expected =
      "clamd does not answer: clamd at /fake/0: unexpected reply: fd[3]: ???, for 2 files in a "
      "row";
  EXPECT_EQ(scan(*session, "GARBAGE").reason, expected);
  EXPECT_EQ(pool.engine->lost(), expected);
}

// A failed file goes on to another daemon, once; the failing daemon goes out on its second.
TEST(ClamdEngine, FileFailedOnOneDaemonIsCheckedOnAnother) {
  Pool pool(2);
  ASSERT_TRUE(pool.start());
  pool.daemons[0].always = "SILENT";
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // A new session each time, so that the round robin brings each file to /fake/0 first
    // while it is in.
    auto session = pool.engine->open_session();
    EXPECT_EQ(scan(*session, "INFECTED").kind, V::infected);
  }
  EXPECT_EQ(pool.daemons[0].scans, 2);
  EXPECT_EQ(pool.engine->answered_per_daemon(), (std::vector<std::uint64_t>{0, 4}));
  EXPECT_EQ(pool.engine->lost(), std::nullopt);
  EXPECT_EQ(pool.engine->description(), "clamd at /fake/0 (out), /fake/1 (1.4.6, database 27480)");
}

TEST(ClamdEngine, NoDaemonLeftStopsWithEveryDaemonsReason) {
  Pool pool(2);
  ASSERT_TRUE(pool.start());
  int told = 0;
  pool.engine->on_lost([&] { ++told; });
  auto session = pool.engine->open_session();
  EXPECT_EQ(scan(*session, "clean").kind, V::clean);
  pool.daemons[0].up = false;
  pool.daemons[1].up = false;
  const std::string expected =
      "no clamd answers: clamd at /fake/0: cannot connect: Connection refused; clamd at /fake/1: "
      "cannot connect: Connection refused";
  const auto v = scan(*session, "INFECTED");
  EXPECT_EQ(v.kind, V::not_checked);
  EXPECT_EQ(v.reason, expected);
  EXPECT_EQ(pool.engine->lost(), expected);
  const int connects = pool.daemons[0].connects + pool.daemons[1].connects;
  EXPECT_EQ(scan(*pool.engine->open_session(), "clean").reason, expected);
  EXPECT_EQ(pool.daemons[0].connects + pool.daemons[1].connects, connects);  // no more tries
  EXPECT_EQ(told, 1);  // the scanner stops on the first, and is not told again
}

// Workers racing to lose the only daemon: whichever of them says why the check stops must name
// the daemon and what went wrong, however the threads interleave.
TEST(ClamdEngine, EveryWorkerThatLosesTheLastDaemonGivesItsReason) {
  constexpr int rounds = 200;
  constexpr int workers = 8;
  const std::string expected =
      "clamd does not answer: clamd at /fake/0: cannot connect: Connection refused";
  for (int round = 0; round < rounds; ++round) {
    Pool pool(1);
    ASSERT_TRUE(pool.start());
    std::vector<std::unique_ptr<EngineSession>> sessions;
    for (int w = 0; w < workers; ++w) sessions.push_back(pool.engine->open_session());
    pool.daemons[0].up = false;
    std::atomic<int> ready{0};
    std::vector<std::string> reasons(workers);
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
      threads.emplace_back([&, w] {
        ++ready;
        while (ready < workers) {
        }
        reasons[w] = scan(*sessions[w], "clean").reason;
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& reason : reasons) ASSERT_EQ(reason, expected) << "round " << round;
  }
}

class FakeEngine final : public ScanEngine {
 public:
  class Session final : public EngineSession {
   public:
    explicit Session(FakeEngine& e) : e_(e) {}
    Verdict scan(int fd, std::string_view) override {
      ++e_.scans;
      Verdict v;
      if (content_of(fd).starts_with("INFECTED")) {
        v.kind = V::infected;
        v.signature = "InProcess.Sig";
      }
      return v;
    }

   private:
    FakeEngine& e_;
  };
  std::unique_ptr<EngineSession> open_session() override {
    return std::make_unique<Session>(*this);
  }
  std::string description() const override { return "libclamav (fake)"; }
  std::atomic<int> scans{0};
};

TEST(ClamdEngine, StreamLimitIsLearntAndLargerFilesAreNotSentAgain) {
  Pool pool(1, true);
  pool.daemons[0].stream_limit = 100;
  ASSERT_TRUE(pool.start());
  auto session = pool.engine->open_session();
  EXPECT_EQ(scan(*session, std::string(100, 'a')).kind, V::clean);
  const auto big = scan(*session, "INFECTED" + std::string(200, 'b'));
  EXPECT_EQ(big.kind, V::not_checked);
  EXPECT_EQ(big.why, Unchecked::refused);
  EXPECT_EQ(big.reason,
            "larger than the stream limit of clamd at 127.0.0.1:1 (its StreamMaxLength)");
  const int scans = pool.daemons[0].scans;
  EXPECT_EQ(scan(*session, std::string(300, 'c')).kind, V::not_checked);
  EXPECT_EQ(scan(*session, std::string(208, 'c')).kind, V::not_checked);
  EXPECT_EQ(pool.daemons[0].scans, scans);  // known too big: not streamed
  EXPECT_EQ(scan(*session, std::string(150, 'd')).kind, V::not_checked);
  EXPECT_EQ(pool.daemons[0].scans, scans + 1);              // below what was refused: tried
  EXPECT_EQ(scan(*session, "INFECTED").kind, V::infected);  // on a new connection

  // Over a local socket a file the daemon will not stream goes again by descriptor, and larger
  // ones go so at once.
  Pool local(1);
  local.daemons[0].stream_limit = 100;
  ASSERT_TRUE(local.start());
  auto s = local.engine->open_session();
  EXPECT_EQ(scan(*s, std::string(50, 'a')).kind, V::clean);
  EXPECT_EQ(scan(*s, "INFECTED" + std::string(200, 'b')).kind, V::infected);
  EXPECT_EQ(local.daemons[0].streams, 2);
  EXPECT_EQ(local.daemons[0].descriptors, 1);
  EXPECT_EQ(scan(*s, std::string(300, 'c')).kind, V::clean);
  EXPECT_EQ(local.daemons[0].streams, 2);
  EXPECT_EQ(local.daemons[0].descriptors, 2);
}

ClamdTrust known(std::uint64_t file_size, std::uint64_t stream_max, bool vouches = true) {
  ClamdTrust trust;
  trust.vouches = vouches;
  trust.limits = default_clamd_limits();
  trust.limits->file_size = file_size;
  trust.limits->scan_size = 4 * file_size;
  trust.limits->stream_max = stream_max;
  return trust;
}

// What a daemon reports for what it did not examine (its alerts on) is read as in process: not
// checked with the reason, and its own limits named; a real signature is a finding.
TEST(ClamdEngine, NamesOfWhatTheDaemonDidNotExamineAreNotFindings) {
  constexpr std::uint64_t mb = 1024 * 1024;
  struct Case {
    const char* reply;  // the name the daemon answers with
    V kind;
    Unchecked why;
    std::uint64_t limit_bytes;
  };
  const Case cases[] = {
      {"Heuristics.Limits.Exceeded.MaxFileSize", V::not_checked, Unchecked::too_large, 25 * mb},
      {"Heuristics.Limits.Exceeded.MaxScanSize", V::not_checked, Unchecked::too_large, 100 * mb},
      {"Heuristics.Limits.Exceeded.MaxFiles", V::not_checked, Unchecked::too_many_files, 0},
      {"Heuristics.Limits.Exceeded.MaxRecursion", V::not_checked, Unchecked::too_deep, 0},
      {"Heuristics.Limits.Exceeded.MaxScanTime", V::not_checked, Unchecked::time_exceeded, 0},
      {"Heuristics.Encrypted.Zip", V::not_checked, Unchecked::encrypted, 0},
      {"Heuristics.Encrypted.7Zip", V::not_checked, Unchecked::encrypted, 0},
      {"Heuristics.Encrypted.PDF", V::not_checked, Unchecked::encrypted, 0},
      {"Win.Test.EICAR_HDB-1", V::infected, Unchecked::other, 0},
  };
  Pool pool(1);
  pool.engine->set_trust({known(25 * mb, 25 * mb)});
  ASSERT_TRUE(pool.start());
  auto session = pool.engine->open_session();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    const Verdict v = scan(*session, std::string("FOUND ") + c.reply);
    EXPECT_EQ(v.kind, c.kind);
    if (c.kind == V::infected) {
      EXPECT_EQ(v.signature, c.reply);
      continue;
    }
    EXPECT_EQ(v.why, c.why);
    EXPECT_EQ(v.limit_bytes, c.limit_bytes);
    EXPECT_EQ(v.daemon_limit, c.limit_bytes != 0);
    EXPECT_FALSE(v.thorough_raises);  // /s does not change a daemon's limits
  }
}

// A file over the daemon's MaxFileSize would be called clean unread by a daemon without its
// alerts: it is not checked, and not sent.
TEST(ClamdEngine, AFileOverTheDaemonsFileSizeLimitIsNotSent) {
  Pool pool(1);
  pool.engine->set_trust({known(100, 1000, false)});
  ASSERT_TRUE(pool.start());
  auto session = pool.engine->open_session();
  const Verdict big = scan(*session, "INFECTED" + std::string(100, 'x'));
  EXPECT_EQ(big.kind, V::not_checked);
  EXPECT_EQ(big.why, Unchecked::too_large);
  EXPECT_EQ(big.limit_bytes, 100u);
  EXPECT_TRUE(big.daemon_limit);
  EXPECT_EQ(pool.daemons[0].scans, 0);
  EXPECT_EQ(scan(*session, "INFECTED" + std::string(92, 'x')).kind, V::infected);  // 100 bytes

  // Without its configuration its limit is not known here: the file goes.
  Pool unknown(1);
  ASSERT_TRUE(unknown.start());
  EXPECT_EQ(scan(*unknown.engine->open_session(), "INFECTED" + std::string(100, 'x')).kind,
            V::infected);
}

// Up to its StreamMaxLength a file is streamed and its bytes counted, so that what the reads
// met is known; larger files go by descriptor, their size compared before and after.
TEST(ClamdEngine, FilesUpToTheStreamLimitAreStreamedAndWhatTheStreamMetCounts) {
  struct Case {
    const char* name;
    std::string content;
    std::uint64_t shortfall;
    V kind;
    Unchecked why;
    std::string reason;
    int streams;
    int descriptors;
  };
  const Case cases[] = {
      {"within the limit", std::string(100, 'a'), 0, V::clean, Unchecked::other, "", 1, 0},
      {"an empty file", "", 0, V::clean, Unchecked::other, "", 1, 0},
      {"over the limit", std::string(101, 'b'), 0, V::clean, Unchecked::other, "", 0, 1},
      {"a finding over the limit", "INFECTED" + std::string(200, 'b'), 0, V::infected,
       Unchecked::other, "", 0, 1},
      {"a read error on the way", "UNREADABLE" + std::string(50, 'c'), 0, V::not_checked,
       Unchecked::read_error, "Input/output error", 1, 0},
      {"fewer bytes than it had", std::string(80, 'd'), 5, V::not_checked, Unchecked::changed, "",
       1, 0},
      {"a finding in fewer bytes", "INFECTED" + std::string(50, 'e'), 5, V::infected,
       Unchecked::other, "", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pool pool(1);
    pool.daemons[0].stream_shortfall = c.shortfall;
    pool.engine->set_trust({known(1000, 100)});
    ASSERT_TRUE(pool.start());
    const Verdict v = scan(*pool.engine->open_session(), c.content);
    EXPECT_EQ(v.kind, c.kind);
    if (c.kind == V::not_checked) {
      EXPECT_EQ(v.why, c.why);
      EXPECT_EQ(v.reason, c.reason);
    }
    EXPECT_EQ(pool.daemons[0].streams, c.streams);
    EXPECT_EQ(pool.daemons[0].descriptors, c.descriptors);
  }
}

// The check may call "clean" what every daemon that answered vouches for; a daemon that never
// answered for a file does not count.
TEST(ClamdEngine, OnlyDaemonsThatReportWhatTheyCutShortVouch) {
  Pool pool(2);
  ClamdTrust doubtful;
  doubtful.why_not = "add \"AlertExceedsMax yes\" to /etc/clamav/clamd.conf and restart clamd";
  pool.engine->set_trust({known(1000, 1000), doubtful});
  ASSERT_TRUE(pool.start());
  auto first = pool.engine->open_session();  // on /fake/0
  EXPECT_EQ(scan(*first, "clean").kind, V::clean);
  EXPECT_TRUE(pool.engine->vouched());
  EXPECT_EQ(pool.engine->not_vouched_because(), "");
  auto second = pool.engine->open_session();  // on /fake/1
  EXPECT_EQ(scan(*second, "clean").kind, V::clean);
  EXPECT_FALSE(pool.engine->vouched());
  EXPECT_EQ(pool.engine->not_vouched_because(),
            "clamd at /fake/1: add \"AlertExceedsMax yes\" to /etc/clamav/clamd.conf and "
            "restart clamd");

  // Without set_trust nothing is known of any daemon.
  Pool unknown(1);
  ASSERT_TRUE(unknown.start());
  EXPECT_EQ(scan(*unknown.engine->open_session(), "clean").kind, V::clean);
  EXPECT_FALSE(unknown.engine->vouched());
  EXPECT_EQ(unknown.engine->not_vouched_because(),
            "clamd at /fake/0: its configuration is not known");
}

TEST(ClamdEngine, FilesOverTheStreamLimitGoToTheFallbackLoadedOnce) {
  auto fallback = std::make_shared<FakeEngine>();
  std::atomic<int> loads{0};
  Pool pool(1, true, [&]() -> std::shared_ptr<ScanEngine> {
    ++loads;
    return fallback;
  });
  pool.daemons[0].stream_limit = 100;
  ASSERT_TRUE(pool.start());
  EXPECT_EQ(pool.engine->description(), "clamd 1.4.6 (database 27480) at 127.0.0.1:1");
  auto one = pool.engine->open_session();
  auto two = pool.engine->open_session();
  EXPECT_EQ(scan(*one, "INFECTED").signature, "Fake.Sig");
  EXPECT_EQ(loads, 0);  // nothing over the limit yet
  const auto big = scan(*one, "INFECTED" + std::string(200, 'x'));
  EXPECT_EQ(big.kind, V::infected);
  EXPECT_EQ(big.signature, "InProcess.Sig");
  EXPECT_EQ(scan(*two, std::string(500, 'y')).kind, V::clean);
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(fallback->scans, 2);
  EXPECT_EQ(pool.engine->answered_by_fallback(), 2u);
  EXPECT_EQ(pool.engine->description(),
            "clamd 1.4.6 (database 27480) at 127.0.0.1:1; files over the stream limit: libclamav "
            "(fake)");
}

TEST(ClamdEngine, WorkersLosingADaemonMidwayMissNothingAndRepeatNothing) {
  constexpr int files = 600;
  constexpr int workers = 8;
  Pool pool(3);
  ASSERT_TRUE(pool.start());
  std::atomic<int> next{0};
  std::mutex m;
  std::vector<int> verdicts_per_file(files, 0);
  std::set<int> infected;
  std::vector<std::string> problems;
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      auto session = pool.engine->open_session();
      for (int i; (i = next++) < files;) {
        if (i == files / 3) pool.daemons[1].up = false;  // goes away with sessions on it
        const auto v = scan(*session, (i % 10 == 0 ? "INFECTED " : "clean ") + std::to_string(i));
        std::lock_guard lock(m);
        ++verdicts_per_file[i];
        if (v.kind == V::infected) infected.insert(i);
        if (v.kind == V::not_checked) problems.push_back(v.reason);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Whether a worker on /fake/1 drew a file after it went is up to the scheduler; fresh
  // sessions, round robin, bring the next files to it for certain.
  for (int i = 0; i < 3; ++i) {
    const auto v = scan(*pool.engine->open_session(), "INFECTED late");
    if (v.kind != V::infected) problems.push_back(v.reason);
  }
  EXPECT_EQ(problems, std::vector<std::string>{});
  std::set<int> expected;
  for (int i = 0; i < files; i += 10) expected.insert(i);
  EXPECT_EQ(infected, expected);
  EXPECT_EQ(std::count(verdicts_per_file.begin(), verdicts_per_file.end(), 1), files);
  const auto answered = pool.engine->answered_per_daemon();
  EXPECT_EQ(answered[0] + answered[1] + answered[2], std::uint64_t{files} + 3);
  EXPECT_EQ(pool.engine->lost(), std::nullopt);
  EXPECT_NE(pool.engine->description().find("/fake/1 (out)"), std::string::npos);
}

}  // namespace
}  // namespace vexatron
