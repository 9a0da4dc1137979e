// The scanner's figures against clamscan on the same generated tree and the same signatures:
// files per second and MB/s with one thread per core and with one thread, the speed-up over one
// thread, the time to load the engine, and peak RSS. Both programs run as child processes over a
// tree whose files are already in the page cache (a warm-up pass reads them first), each
// configuration three times, the fastest kept: on a machine shared with other work the slower
// runs measure the neighbours, not the scanner.
//
// The signatures are ClamAV's database when it has any, else the tree's own test set; both
// programs load the same folder. Prints one Markdown table row per figure; notes go to stderr.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "report_row.hpp"
#include "scanner/scan_bench.hpp"

namespace {

using vexa::bench::cores;
using vexa::bench::format;
using vexa::bench::has_signatures;
using vexa::bench::make_tree;
using vexa::bench::Measured;
using vexa::bench::row;
using vexa::bench::run;
using vexa::bench::Tree;
namespace fs = std::filesystem;

constexpr int file_count = vexa::bench::tree_files;
constexpr int repeats = 3;

// The fastest of `repeats` runs; the RSS is the largest seen.
Measured best_run(const std::vector<std::string>& arguments) {
  std::vector<Measured> runs = vexa::bench::runs_by_time(arguments, repeats);
  long rss = 0;
  for (const auto& r : runs) rss = std::max(rss, r.peak_rss_kb);
  Measured m = runs.front();
  m.peak_rss_kb = rss;
  return m;
}

}  // namespace

int main() {
  const std::string vexatron = VEXATRON_BINARY;
  const bool have_clamscan = std::system("command -v clamscan >/dev/null 2>&1") == 0;
  const std::string database =
      has_signatures("/var/lib/clamav") ? "/var/lib/clamav" : VEXATRON_TEST_SIGNATURES;
  std::fprintf(stderr, "scanner bench: signatures from %s\n", database.c_str());

  char scratch_name[] = "/tmp/vexatron-bench-XXXXXX";
  const fs::path scratch = ::mkdtemp(scratch_name);
  std::fprintf(stderr, "scanner bench: generating %d files in %s\n", file_count, scratch.c_str());
  const Tree tree = make_tree(scratch / "tree");
  fs::create_directories(scratch / "empty");
  const double megabytes = static_cast<double>(tree.bytes) / (1024.0 * 1024.0);
  std::fprintf(stderr, "scanner bench: %.1f MB, %d infected files\n", megabytes, tree.infected);

  const auto vexatron_scan = [&](unsigned jobs, const fs::path& what) {
    return best_run({vexatron, "--no-wait", "--database", database, "-j", std::to_string(jobs),
                     what.string() + ":/g/l"});
  };
  const auto clamscan_scan = [&](const fs::path& what) {
    return best_run(
        {"clamscan", "--database=" + database, "-r", "-i", "--no-summary", what.string()});
  };
  // Warm-up: every file read once, so that no configuration pays for the disk.
  run({vexatron, "--no-wait", "--database", database, tree.root.string() + ":/g/l"});

  const unsigned n = cores();
  const Measured one = vexatron_scan(1, tree.root);
  const Measured all = vexatron_scan(n, tree.root);
  const std::string found_text = "Infected: " + std::to_string(tree.infected) + ",";
  const bool one_found = one.exit_code == 1 && one.out.find(found_text) != std::string::npos;
  const bool all_found = all.exit_code == 1 && all.out.find(found_text) != std::string::npos;
  if (!one_found || !all_found)
    std::fprintf(stderr, "scanner bench: vexatron did not find the %d infected files:\n%s\n",
                 tree.infected, all.out.c_str());

  const std::string per_thread = std::to_string(n) + (n == 1 ? " thread" : " threads");
  row("vexatron files/s, " + per_thread + " (" + std::to_string(file_count) + " files, " +
          format("%.0f MB)", megabytes),
      format("%.0f", file_count / all.seconds) + ", " +
          format("%.0f MB/s", megabytes / all.seconds),
      "all " + std::to_string(tree.infected) + " infected files found", all_found);
  row("vexatron files/s, 1 thread",
      format("%.0f", file_count / one.seconds) + ", " +
          format("%.0f MB/s", megabytes / one.seconds),
      "all " + std::to_string(tree.infected) + " infected files found", one_found);
  const double speed_up = one.seconds / all.seconds;
  row("vexatron speed-up of " + per_thread + " over 1 (" + std::to_string(n) + " cores seen)",
      format("%.2f x", speed_up), format(">= %.1f x (0.7 x cores)", 0.7 * n), speed_up >= 0.7 * n);
  // A few thread counts between, to show where the machine stops giving more.
  for (unsigned jobs : {2u, 4u, 8u}) {
    if (jobs >= n) break;
    const Measured m = vexatron_scan(jobs, tree.root);
    row("vexatron speed-up of " + std::to_string(jobs) + " threads over 1",
        format("%.2f x", one.seconds / m.seconds), format(">= %.1f x", 0.7 * jobs),
        one.seconds / m.seconds >= 0.7 * jobs);
  }

  const Measured load = vexatron_scan(1, scratch / "empty");
  if (load.exit_code != 0)
    std::fprintf(stderr, "scanner bench: the empty folder gave %d\n", load.exit_code);
  const std::string load_text = format("%.0f ms", load.seconds * 1000);
  const std::string rss_text = format("%.1f MB", all.peak_rss_kb / 1024.0);

  if (!have_clamscan) {
    std::fprintf(stderr,
                 "scanner bench: no clamscan here (Debian package clamav); no comparison\n");
    row("vexatron start and engine load (empty folder)", load_text, "no slower than clamscan",
        false);
    row("vexatron peak RSS, " + per_thread, rss_text, "within clamscan's + 64 MB", false);
  } else {
    const Measured clam = clamscan_scan(tree.root);
    const int clam_found = vexa::bench::occurrences(clam.out, " FOUND\n");
    const bool clam_ok = clam.exit_code == 1 && clam_found == tree.infected;
    if (!clam_ok)
      std::fprintf(stderr, "scanner bench: clamscan exit %d, %d found\n", clam.exit_code,
                   clam_found);
    row("clamscan files/s (1 thread, same tree and signatures)",
        format("%.0f", file_count / clam.seconds) + ", " +
            format("%.0f MB/s", megabytes / clam.seconds),
        "all " + std::to_string(tree.infected) + " infected files found", clam_ok);
    row("vexatron " + per_thread + " against clamscan",
        format("%.2f x", clam.seconds / all.seconds), format(">= %.1f x (0.7 x cores)", 0.7 * n),
        clam.seconds / all.seconds >= 0.7 * n);
    row("vexatron 1 thread against clamscan", format("%.2f x", clam.seconds / one.seconds),
        ">= 1.0 x (never slower on one core)", clam.seconds / one.seconds >= 1.0);
    const Measured clam_load = clamscan_scan(scratch / "empty");
    row("start and engine load (empty folder): vexatron, clamscan",
        load_text + ", " + format("%.0f ms", clam_load.seconds * 1000), "vexatron no slower",
        load.exit_code == 0 && load.seconds <= clam_load.seconds);
    row("peak RSS: vexatron " + per_thread + ", clamscan",
        rss_text + ", " + format("%.1f MB", clam.peak_rss_kb / 1024.0),
        "vexatron within clamscan's + 64 MB", all.peak_rss_kb <= clam.peak_rss_kb + 64 * 1024);
  }
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return 0;
}
