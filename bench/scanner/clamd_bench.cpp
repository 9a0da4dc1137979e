// The scanner through a running ClamAV daemon: files per second through one local daemon at the
// default connection count (two per core), against `clamdscan --multiscan --fdpass` on the same
// daemon and against the in-process engine; other connection counts as rows of their own; and
// the time from start to the first file scanned with a daemon and without one. All of it once
// with the tree's two test signatures and once with the generated database of 1.1 million
// (signature_database.hpp). The daemon is started here, in the foreground, with a temporary
// configuration and socket and the signatures the in-process engine loads; its cache of clean
// files is off, so that no run is answered from an earlier one.
//
// The configurations take turns, A B C A B C ..., five rounds (the other connection counts
// three), so that each meets the shared machine's moods as the others do; every figure is the
// median of its runs with their range, every ratio the median of the rounds' ratios. Prints one
// Markdown table row per figure, each naming its signature set; notes go to stderr.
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
#include <cmath>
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
using vexa::bench::Daemon;
using vexa::bench::eicar;
using vexa::bench::find_clamd;
using vexa::bench::format;
using vexa::bench::make_tree;
using vexa::bench::Measured;
using vexa::bench::ratios;
using vexa::bench::row;
using vexa::bench::run;
using vexa::bench::seconds_of;
using vexa::bench::SignatureSet;
using vexa::bench::Spread;
using vexa::bench::spread_of;
using vexa::bench::Tree;
using vexa::bench::with_spread;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

using Runs = std::vector<Measured>;

void measure(const SignatureSet& set, const std::string& clamd, bool have_clamdscan) {
  const std::string vexatron = VEXATRON_BINARY;
  const std::string& name = set.label;
  const std::string database = set.folder.string();
  const unsigned n = cores();
  // Without -j the scanner holds two connections per core, at least two.
  const unsigned default_connections = std::max(2 * n, 2u);

  char scratch_name[] = "/tmp/vexatron-clamd-bench-XXXXXX";
  const fs::path scratch = ::mkdtemp(scratch_name);
  const Tree tree = make_tree(scratch / "tree", set.tree_files);
  const double megabytes = static_cast<double>(tree.bytes) / (1024.0 * 1024.0);
  const int files = set.tree_files;
  fs::create_directories(scratch / "one");
  std::ofstream(scratch / "one" / "eicar.com", std::ios::binary) << eicar();
  // The daemon reads a copy in /tmp: on Debian its AppArmor profile allows that folder and
  // ClamAV's own database, not the source or build tree.
  const std::string daemon_database = (scratch / "db").string();
  fs::copy(database, daemon_database);
  std::fprintf(stderr, "clamd bench: %s; %d files, %.1f MB\n", name.c_str(), files, megabytes);
  {
    const Daemon daemon(clamd, scratch, daemon_database, std::max(n, 2u), false, "clamd bench");
    if (!daemon.up()) {
      row(name + ": vexatron through clamd", "not measured: clamd did not start", "clamd starts",
          false);
      return;
    }
    const std::string what = tree.root.string() + ":/g/l";
    const auto through_daemon = [&](unsigned jobs) {
      std::vector<std::string> command{vexatron, "--no-wait", "--clamd", daemon.socket()};
      if (jobs != 0) {
        command.push_back("-j");
        command.push_back(std::to_string(jobs));
      }
      command.push_back(what);
      return command;
    };
    run(through_daemon(0));  // warm-up: the files in the cache

    // The runs: through the daemon at the default, in-process, clamdscan.
    std::vector<std::vector<std::string>> commands{
        through_daemon(0),
        {vexatron, "--no-wait", "--no-cache", "--no-clamd", "--database", database, "-j",
         std::to_string(n), what}};
    const std::size_t peer_at = commands.size();
    if (have_clamdscan) {
      commands.push_back({"clamdscan", "--config-file=" + daemon.conf().string(), "--multiscan",
                          "--fdpass", "--infected", "--no-summary", tree.root.string()});
    } else {
      std::fprintf(stderr, "clamd bench: no clamdscan here (Debian package clamdscan)\n");
    }
    const std::vector<Runs> runs = vexa::bench::interleaved_runs(commands);
    // The other connection counts, rows of their own with no peer, in three rounds: one
    // connection is the slowest configuration of all.
    std::vector<unsigned> connections;
    for (unsigned c : {1u, 4u, n})
      if (c != default_connections && (connections.empty() || c > connections.back()))
        connections.push_back(c);
    std::vector<std::vector<std::string>> counted;
    for (unsigned c : connections) counted.push_back(through_daemon(c));
    const std::vector<Runs> counts = vexa::bench::interleaved_runs(counted, 3);

    const auto rate = [&](const Runs& r) {
      const Spread s = spread_of(seconds_of(r));
      if (s.count == 0) return std::string("n/a");
      return format("%.0f files/s", files / s.median) + ", " +
             format("%.0f MB/s", megabytes / s.median) + " (" + format("%.0f", files / s.high) +
             "-" + format("%.0f files/s", files / s.low) + ")";
    };
    const std::string found_text = "Infected: " + std::to_string(tree.infected) + ",";
    const auto all_found = [&](const Runs& r) {
      return vexa::bench::all_runs(r, [&](const Measured& m) {
        return m.exit_code == 1 && m.out.find(found_text) != std::string::npos;
      });
    };
    const std::string found_target = "all " + std::to_string(tree.infected) + " found";
    const std::string at_default =
        "at the default (" + std::to_string(default_connections) + " connections, 2 per core)";

    row(name + ": vexatron through one local clamd " + at_default + " (" + std::to_string(files) +
            " files, " + format("%.0f MB)", megabytes),
        rate(runs[0]), found_target, all_found(runs[0]));
    if (have_clamdscan) {
      const Runs& peer = runs[peer_at];
      const bool peer_ok = vexa::bench::all_runs(peer, [&](const Measured& m) {
        return m.exit_code == 1 && vexa::bench::occurrences(m.out, " FOUND\n") == tree.infected;
      });
      row(name + ": clamdscan --multiscan --fdpass, same daemon", rate(peer), found_target,
          peer_ok);
      const Spread against = spread_of(ratios(seconds_of(peer), seconds_of(runs[0])));
      row(name + ": vexatron through clamd " + at_default +
              " against clamdscan --multiscan --fdpass",
          with_spread(against, "%.2f", " x"), ">= 1.0 x", against.median >= 1.0);
    }
    for (std::size_t i = 0; i < connections.size(); ++i) {
      const unsigned c = connections[i];
      row(name + ": vexatron through one local clamd, " + std::to_string(c) +
              (c == 1 ? " connection" : " connections"),
          rate(counts[i]), found_target, all_found(counts[i]));
    }
    row(name + ": vexatron in-process engine, " + std::to_string(n) + " threads", rate(runs[1]),
        found_target, all_found(runs[1]));
    vexa::bench::shown_row(
        name + ": through clamd " + at_default + " against in-process (" + std::to_string(n) +
            " threads)",
        with_spread(spread_of(ratios(seconds_of(runs[1]), seconds_of(runs[0]))), "%.2f", " x"));

    // Start to the first file scanned: one infected file, its finding line timed.
    const std::string one = (scratch / "one").string() + ":/g/l";
    const std::vector<Runs> first = vexa::bench::interleaved_runs(
        {{vexatron, "--no-wait", "--clamd", daemon.socket(), one},
         {vexatron, "--no-wait", "--no-cache", "--no-clamd", "--database", database, one}},
        vexa::bench::interleaved_rounds, ": infected with ");
    const auto first_ms = [](const Runs& r) {
      std::vector<double> ms;
      for (const Measured& m : r)
        ms.push_back(m.first_finding_seconds < 0 ? NAN : m.first_finding_seconds * 1000);
      return spread_of(ms);
    };
    const Spread daemon_first = first_ms(first[0]);
    const Spread own_first = first_ms(first[1]);
    row(name + ": start to first file scanned: through clamd; in-process",
        with_spread(daemon_first, "%.0f", " ms") + "; " + with_spread(own_first, "%.0f", " ms"),
        "through clamd sooner",
        daemon_first.count == first[0].size() && own_first.count == first[1].size() &&
            daemon_first.median <= own_first.median);
  }
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
}

}  // namespace

int main() {
  const std::string clamd = find_clamd();
  if (clamd.empty()) {
    std::fprintf(stderr, "clamd bench: no clamd here (Debian package clamav-daemon); no rows\n");
    row("vexatron through clamd", "not measured: no clamd", "clamd installed", false);
    return 0;
  }
  const bool have_clamdscan = std::system("command -v clamdscan >/dev/null 2>&1") == 0;
  for (const SignatureSet& set : vexa::bench::signature_sets()) measure(set, clamd, have_clamdscan);
  return 0;
}
