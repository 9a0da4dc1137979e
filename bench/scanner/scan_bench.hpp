// What the scanner's benchmarks share: the generated tree they scan, the signature sets they
// scan with, running programs in turn and keeping what they printed, and the machine's cores.
//
// A benchmark of its own, as bench/scanner/NAME_bench.cpp (bench/scanner/CMakeLists.txt builds
// each with VEXATRON_BINARY and the signature folders defined), compares like this:
//
//   for (const SignatureSet& set : signature_sets()) {            // the test set, then 1.1 M
//     const Tree tree = make_tree(scratch / set.key, set.tree_files);
//     const auto runs = interleaved_runs({ours, peer});           // A B A B ..., 5 rounds
//     const Spread ours_s = spread_of(seconds_of(runs[0]));
//     row(set.label + ": ...", with_spread(ours_s, "%.2f", " s"), ...);
//     const Spread ratio = spread_of(ratios(seconds_of(runs[1]), seconds_of(runs[0])));
//   }
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "report_row.hpp"
#include "scanner/signature_database.hpp"

namespace vexa::bench {

inline constexpr int tree_files = 10000;
inline constexpr int tree_files_per_folder = 100;

inline std::string eicar() {
  return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-") + "ANTIVIRUS-TEST-FILE!$H+H*";
}
// The tree's test signatures know this text.
inline std::string marker() {
  return std::string("VEXATRON-TEST-") + "INFECTION-1f4c2a";
}

// A small fixed-seed generator, so that every run of a benchmark scans the same tree.
struct Random {
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  std::uint64_t between(std::uint64_t low, std::uint64_t high) {
    return low + next() % (high - low + 1);
  }
};

// "d7", "f123": built up in place, which GCC 12's false -Wrestrict on "d" + std::string spares.
inline std::string numbered(char prefix, int number) {
  std::string name(1, prefix);
  name += std::to_string(number);
  return name;
}

struct Tree {
  std::filesystem::path root;
  std::uint64_t bytes = 0;
  int infected = 0;
};

// `files` files (10,000 unless asked; fewer are the first of the same sequence), 100 to a folder,
// two levels deep: mostly small, some large (a quarter of a
// megabyte to one), of several kinds (ELF and MZ headers, scripts, text, random data). Every
// file starts with its own number, so no two are alike (libclamav remembers clean files by hash).
// One file in 500 holds the marker signature somewhere inside, one in 1,000 is EICAR.
inline Tree make_tree(const std::filesystem::path& root, int files = tree_files) {
  Tree tree{root, 0, 0};
  Random random;
  std::vector<char> pool(1 << 20);
  for (auto& c : pool) c = static_cast<char>(random.next());
  const std::string words = "the quick brown fox jumps over the lazy dog while checking drives ";
  for (int i = 0; i < files; ++i) {
    const std::filesystem::path folder = root / numbered('d', i / tree_files_per_folder / 10) /
                                         numbered('e', i / tree_files_per_folder);
    if (i % tree_files_per_folder == 0) std::filesystem::create_directories(folder);
    const std::uint64_t size_class = random.next() % 100;
    const std::size_t size =
        static_cast<std::size_t>(size_class < 55   ? random.between(256, 4096)
                                 : size_class < 85 ? random.between(4096, 65536)
                                 : size_class < 97 ? random.between(65536, 262144)
                                                   : random.between(262144, 1048576));
    std::string data;
    const int kind = i % 5;
    data += kind == 0 ? std::string(
                            "\x7f"
                            "ELF\x02\x01\x01",
                            7)
            : kind == 1 ? "MZ"
            : kind == 2 ? "#!/bin/sh\n"
                        : "";
    data += "file " + std::to_string(i) + "\n";
    while (data.size() < size) {
      if (kind >= 2 && kind <= 3) {
        data += words;
      } else {
        const std::size_t at = random.next() % (pool.size() - 4096);
        data.append(pool.data() + at, std::min<std::size_t>(4096, size - data.size()));
      }
    }
    data.resize(size);
    if (i % 1000 == 999) {
      data = eicar();
      ++tree.infected;
    } else if (i % 500 == 249) {
      data.replace(data.size() / 2, marker().size(), marker());
      ++tree.infected;
    }
    const char* extension = kind == 1 ? ".exe" : kind == 3 ? ".txt" : "";
    const std::filesystem::path file = folder / (numbered('f', i) + extension);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
      std::perror(file.c_str());
      std::exit(1);
    }
    ::close(fd);
    tree.bytes += data.size();
  }
  return tree;
}

struct Measured {
  double seconds = 0;
  double first_finding_seconds = -1;  // when a line with `watch` came, from the start
  long peak_rss_kb = 0;
  int exit_code = -1;
  std::string out;
};

// Runs a program with standard input from /dev/null, its standard output read here (and timed
// against `watch`) and its standard error dropped; the time is the wall time from fork to exit,
// the RSS the child's peak.
inline Measured run(const std::vector<std::string>& arguments, const std::string& watch = {}) {
  using Clock = std::chrono::steady_clock;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) std::exit(1);
  std::vector<std::string> copy = arguments;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(pipe_fds[1], 1);
    ::dup2(null, 2);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  Measured m;
  char buffer[65536];
  ssize_t n = 0;
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
    m.out.append(buffer, static_cast<std::size_t>(n));
    if (!watch.empty() && m.first_finding_seconds < 0 && m.out.find(watch) != std::string::npos)
      m.first_finding_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  ::close(pipe_fds[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  m.peak_rss_kb = usage.ru_maxrss;
  m.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return m;
}

// Every command once per round, in turn, `rounds` times: runs[c][r] is command c in round r.
inline std::vector<std::vector<Measured>> interleaved_runs(
    const std::vector<std::vector<std::string>>& commands, int rounds = interleaved_rounds,
    const std::string& watch = {}) {
  std::vector<std::function<Measured()>> each;
  for (const auto& command : commands)
    each.push_back([&command, &watch] { return run(command, watch); });
  return interleaved(rounds, each);
}

// The wall times of a series of runs, in seconds, in the order run.
inline std::vector<double> seconds_of(const std::vector<Measured>& runs) {
  std::vector<double> out;
  for (const Measured& m : runs) out.push_back(m.seconds);
  return out;
}

// The largest peak RSS of a series, in KB.
inline long peak_rss_kb_of(const std::vector<Measured>& runs) {
  long most = 0;
  for (const Measured& m : runs) most = std::max(most, m.peak_rss_kb);
  return most;
}

// Whether every run of a series satisfies `ok`.
template <typename Check>
bool all_runs(const std::vector<Measured>& runs, Check ok) {
  return !runs.empty() && std::all_of(runs.begin(), runs.end(), ok);
}

// A signature folder the scanner's rows are measured with, and the tree size that keeps its
// rows to a practical time: with the test set a file costs little more than its opening, so the
// whole tree; with 1.1 million signatures libclamav matches every byte against 100,000 patterns
// and loads for about two seconds, so a smaller tree (its first files), which one thread and
// clamscan still take many seconds over.
struct SignatureSet {
  std::string key;    // a short name for folders: "test", "realistic"
  std::string label;  // what each row names it by
  std::filesystem::path folder;
  int tree_files = vexa::bench::tree_files;
};

inline constexpr int realistic_tree_files = 2000;

#if defined(VEXATRON_BENCH_SIGNATURES) && defined(VEXATRON_TEST_SIGNATURES)
inline SignatureSet test_signature_set() {
  return {"test", "test set (2 signatures)", VEXATRON_TEST_SIGNATURES, tree_files};
}
inline SignatureSet realistic_signature_set() {
  return {"realistic", "1.1 M signatures (generated)", realistic_signatures(),
          realistic_tree_files};
}
// The sets every scanner row is measured with, in order.
inline std::vector<SignatureSet> signature_sets() {
  return {test_signature_set(), realistic_signature_set()};
}
#endif

inline int occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++n;
  return n;
}

inline unsigned cores() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return 1;
}

// Whether a folder holds a ClamAV signature file of any kind.
inline bool has_signatures(const std::filesystem::path& folder) {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
    const std::string ext = entry.path().extension().string();
    for (const char* known :
         {".cvd", ".cld", ".cud", ".ndb", ".hdb", ".hsb", ".ldb", ".mdb", ".cdb"})
      if (ext == known) return true;
  }
  return false;
}

// --- A ClamAV daemon of the benchmark's own -----------------------------------------------

inline bool answers_ping(const std::string& socket_path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socket_path.copy(address.sun_path, sizeof address.sun_path - 1);
  bool pong = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::write(fd, "zPING", 6) == 6) {
    pollfd p{fd, POLLIN, 0};
    char reply[16] = {};
    pong = ::poll(&p, 1, 2000) == 1 && ::read(fd, reply, sizeof reply - 1) > 0 &&
           std::string(reply) == "PONG";
  }
  ::close(fd);
  return pong;
}

inline std::string find_clamd() {
  for (const char* path : {"/usr/sbin/clamd", "/usr/local/sbin/clamd"})
    if (::access(path, X_OK) == 0) return path;
  return {};
}

// A daemon of our own, in the foreground, loading `database` (on Debian its AppArmor profile
// allows a folder in /tmp and ClamAV's own database, not the source or build tree); stopped when
// this goes. `cache`: its cache of clean files on, as a user's daemon has it, or off. `bench`
// names the benchmark in its messages; `settings`, lines added to its configuration.
class Daemon {
 public:
  Daemon(const std::string& clamd, const std::filesystem::path& scratch,
         const std::string& database, unsigned threads, bool cache, const char* bench,
         const std::string& settings = {})
      : socket_((scratch / "clamd.sock").string()), conf_(scratch / "clamd.conf") {
    std::filesystem::create_directories(scratch / "tmp");
    std::ofstream(conf_) << "Foreground yes\nDatabaseDirectory " << database << "\nLocalSocket "
                         << socket_ << "\nTemporaryDirectory " << (scratch / "tmp").string()
                         << "\nLogFile " << (scratch / "clamd.log").string() << "\nMaxThreads "
                         << threads << "\nMaxQueue 200\n"
                         << (cache ? "" : "DisableCache yes\n") << settings;
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl(clamd.c_str(), clamd.c_str(), "-c", conf_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto loading = std::chrono::steady_clock::now();
    while (!answers_ping(socket_)) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_ ||
          std::chrono::steady_clock::now() - loading > std::chrono::minutes(5)) {
        std::fprintf(stderr, "%s: clamd did not start; see %s\n", bench,
                     (scratch / "clamd.log").c_str());
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fprintf(stderr, "%s: clamd answered after %.1f s\n", bench,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - loading).count());
  }
  ~Daemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  bool up() const { return pid_ > 0; }
  const std::string& socket() const { return socket_; }
  const std::filesystem::path& conf() const { return conf_; }

 private:
  std::string socket_;
  std::filesystem::path conf_;
  pid_t pid_ = -1;
};

}  // namespace vexa::bench
