// The scanner through a running ClamAV daemon: files per second through one local daemon with
// N connections, against `clamdscan --multiscan --fdpass` on the same daemon and against the
// in-process engine; and the time from start to the first file scanned with a daemon and
// without one. The daemon is started here, in the foreground, with a temporary configuration
// and socket and with the signatures the in-process engine loads (ClamAV's database when it has
// any, else the tree's test set); its cache of clean files is off, so that no run is answered
// from an earlier one. Prints one Markdown table row per figure; notes go to stderr.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
#include <string>
#include <thread>
#include <vector>

#include "report_row.hpp"
#include "scanner/scan_bench.hpp"

namespace {

using vexa::bench::cores;
using vexa::bench::eicar;
using vexa::bench::format;
using vexa::bench::has_signatures;
using vexa::bench::make_tree;
using vexa::bench::Measured;
using vexa::bench::row;
using vexa::bench::run;
using vexa::bench::Tree;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int file_count = vexa::bench::tree_files;
constexpr int repeats = 3;

Measured median_run(const std::vector<std::string>& arguments, const std::string& watch = {}) {
  return vexa::bench::runs_by_time(arguments, repeats, watch)[repeats / 2];
}

bool answers_ping(const std::string& socket_path) {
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

std::string find_clamd() {
  for (const char* path : {"/usr/sbin/clamd", "/usr/local/sbin/clamd"})
    if (::access(path, X_OK) == 0) return path;
  return {};
}

}  // namespace

int main() {
  const std::string vexatron = VEXATRON_BINARY;
  const std::string clamd = find_clamd();
  if (clamd.empty()) {
    std::fprintf(stderr, "clamd bench: no clamd here (Debian package clamav-daemon); no rows\n");
    row("vexatron through clamd", "not measured: no clamd", "clamd installed", false);
    return 0;
  }
  const bool have_clamdscan = std::system("command -v clamdscan >/dev/null 2>&1") == 0;
  const std::string database =
      has_signatures("/var/lib/clamav") ? "/var/lib/clamav" : VEXATRON_TEST_SIGNATURES;
  std::fprintf(stderr, "clamd bench: signatures from %s\n", database.c_str());
  const unsigned n = cores();

  char scratch_name[] = "/tmp/vexatron-clamd-bench-XXXXXX";
  const fs::path scratch = ::mkdtemp(scratch_name);
  const Tree tree = make_tree(scratch / "tree");
  const double megabytes = static_cast<double>(tree.bytes) / (1024.0 * 1024.0);
  fs::create_directories(scratch / "one");
  std::ofstream(scratch / "one" / "eicar.com", std::ios::binary) << eicar();
  fs::create_directories(scratch / "tmp");
  // The daemon reads a copy in /tmp: on Debian its AppArmor profile allows that folder and
  // ClamAV's own database, not the source tree.
  const std::string daemon_database =
      database == VEXATRON_TEST_SIGNATURES ? (scratch / "db").string() : database;
  if (daemon_database != database) fs::copy(database, daemon_database);
  const std::string socket_path = (scratch / "clamd.sock").string();
  const fs::path conf = scratch / "clamd.conf";
  std::ofstream(conf) << "Foreground yes\nDatabaseDirectory " << daemon_database << "\nLocalSocket "
                      << socket_path << "\nTemporaryDirectory " << (scratch / "tmp").string()
                      << "\nLogFile " << (scratch / "clamd.log").string() << "\nMaxThreads "
                      << std::max(n, 2u) << "\nMaxQueue 200\nDisableCache yes\n";

  const pid_t daemon = ::fork();
  if (daemon == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(clamd.c_str(), clamd.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto loading = Clock::now();
  while (!answers_ping(socket_path)) {
    int status = 0;
    if (::waitpid(daemon, &status, WNOHANG) == daemon ||
        Clock::now() - loading > std::chrono::minutes(5)) {
      std::fprintf(stderr, "clamd bench: clamd did not start; see %s\n",
                   (scratch / "clamd.log").c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::fprintf(stderr, "clamd bench: clamd answered after %.1f s; %d files, %.1f MB\n",
               std::chrono::duration<double>(Clock::now() - loading).count(), file_count,
               megabytes);

  const std::string what = tree.root.string() + ":/g/l";
  const std::string found_text = "Infected: " + std::to_string(tree.infected) + ",";
  const auto through_daemon = [&](unsigned jobs) {
    return median_run(
        {vexatron, "--no-wait", "--clamd", socket_path, "-j", std::to_string(jobs), what});
  };
  const auto in_process = [&](unsigned jobs) {
    return median_run({vexatron, "--no-wait", "--no-clamd", "--database", database, "-j",
                       std::to_string(jobs), what});
  };
  run({vexatron, "--no-wait", "--clamd", socket_path, what});  // warm-up: the files in the cache
  const auto rate = [&](const Measured& m) {
    return format("%.0f files/s", file_count / m.seconds) + ", " +
           format("%.0f MB/s", megabytes / m.seconds);
  };
  const auto all_found = [&](const Measured& m) {
    return m.exit_code == 1 && m.out.find(found_text) != std::string::npos;
  };
  const std::string found_target = "all " + std::to_string(tree.infected) + " found";

  std::vector<unsigned> connections = {1};
  for (unsigned c : {4u, n, 2 * n})
    if (c > connections.back()) connections.push_back(c);
  Measured best;
  unsigned best_jobs = 0;
  for (unsigned c : connections) {
    const Measured m = through_daemon(c);
    if (best_jobs == 0 || m.seconds < best.seconds) {
      best = m;
      best_jobs = c;
    }
    row("vexatron through one local clamd, " + std::to_string(c) +
            (c == 1 ? " connection" : " connections") + (c == 2 * n ? " (the default)" : ""),
        rate(m), found_target, all_found(m));
  }
  const Measured own = in_process(n);
  row("vexatron in-process engine, " + std::to_string(n) + " threads", rate(own), found_target,
      all_found(own));
  row("through clamd (" + std::to_string(best_jobs) + " connections) against in-process (" +
          std::to_string(n) + " threads)",
      format("%.2f x", own.seconds / best.seconds), "shown, no target", true);

  if (have_clamdscan) {
    const Measured peer =
        median_run({"clamdscan", "--config-file=" + conf.string(), "--multiscan", "--fdpass",
                    "--infected", "--no-summary", tree.root.string()});
    const int peer_found = vexa::bench::occurrences(peer.out, " FOUND\n");
    row("clamdscan --multiscan --fdpass, same daemon", rate(peer), found_target,
        peer.exit_code == 1 && peer_found == tree.infected);
    row("vexatron through clamd (" + std::to_string(best_jobs) +
            " connections) against clamdscan --multiscan --fdpass",
        format("%.2f x", peer.seconds / best.seconds), ">= 1.0 x", peer.seconds >= best.seconds);
  } else {
    std::fprintf(stderr, "clamd bench: no clamdscan here (Debian package clamdscan)\n");
  }

  // Start to the first file scanned: one infected file, its finding line timed.
  const std::string one = (scratch / "one").string() + ":/g/l";
  const Measured first_daemon =
      median_run({vexatron, "--no-wait", "--clamd", socket_path, one}, ": infected with ");
  const Measured first_own = median_run(
      {vexatron, "--no-wait", "--no-clamd", "--database", database, one}, ": infected with ");
  row("start to first file scanned: through clamd, in-process",
      format("%.0f ms", first_daemon.first_finding_seconds * 1000) + ", " +
          format("%.0f ms", first_own.first_finding_seconds * 1000),
      "through clamd sooner",
      first_daemon.first_finding_seconds >= 0 && first_own.first_finding_seconds >= 0 &&
          first_daemon.first_finding_seconds <= first_own.first_finding_seconds);

  ::kill(daemon, SIGTERM);
  ::waitpid(daemon, nullptr, 0);
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return 0;
}
