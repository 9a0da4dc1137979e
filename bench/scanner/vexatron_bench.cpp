// The scanner's figures against clamscan on the same generated tree and the same signatures,
// once with the tree's two test signatures and once with the generated database of 1.1 million
// (signature_database.hpp): files per second and MB/s with one thread per core and with one
// thread, the speed-up over one thread, the engine's load (time and memory), and peak RSS.
//
// Both programs run as child processes over a tree whose files are already in the page cache (a
// warm-up pass reads them first). The configurations take turns, A B C A B C ..., five rounds,
// so that each meets the shared machine's moods as the others do; every figure is the median of
// its five runs with their range, every ratio the median of the five rounds' ratios.
//
// Prints one Markdown table row per figure, each naming its signature set; notes go to stderr.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "report_row.hpp"
#include "scanner/scan_bench.hpp"

namespace {

using vexa::bench::cores;
using vexa::bench::format;
using vexa::bench::make_tree;
using vexa::bench::Measured;
using vexa::bench::ratios;
using vexa::bench::row;
using vexa::bench::SignatureSet;
using vexa::bench::Spread;
using vexa::bench::spread_of;
using vexa::bench::Tree;
using vexa::bench::with_spread;
namespace fs = std::filesystem;

using Runs = std::vector<Measured>;

// "1558 files/s, 74 MB/s (1490-1600 files/s)": from the median time, the range from the others.
std::string rate_text(int files, double megabytes, const Spread& seconds) {
  if (seconds.count == 0) return "n/a";
  return format("%.0f files/s", files / seconds.median) + ", " +
         format("%.0f MB/s", megabytes / seconds.median) + " (" +
         format("%.0f", files / seconds.high) + "-" + format("%.0f files/s", files / seconds.low) +
         ")";
}

// The time of each run less the engine's load (the median of its empty-folder runs): what the
// threads share out, which the load, done once before them, is not.
std::vector<double> scan_seconds(const Runs& runs, double load_seconds) {
  std::vector<double> out = vexa::bench::seconds_of(runs);
  for (double& s : out) s = std::max(s - load_seconds, 1e-3);
  return out;
}

void measure(const SignatureSet& set, const fs::path& scratch, bool have_clamscan) {
  const std::string vexatron = VEXATRON_BINARY;
  const std::string database = set.folder.string();
  const std::string& name = set.label;
  std::fprintf(stderr, "scanner bench: %s from %s; generating %d files\n", name.c_str(),
               database.c_str(), set.tree_files);
  const Tree tree = make_tree(scratch / set.key, set.tree_files);
  fs::create_directories(scratch / "empty");
  const double megabytes = static_cast<double>(tree.bytes) / (1024.0 * 1024.0);
  const std::string tree_text =
      std::to_string(set.tree_files) + " files, " + format("%.0f MB", megabytes);
  std::fprintf(stderr, "scanner bench: %s, %d infected files\n", tree_text.c_str(), tree.infected);

  const auto vexatron_scan = [&](unsigned jobs, const fs::path& what) {
    return std::vector<std::string>{
        vexatron, "--no-wait", "--no-cache",         "--database",
        database, "-j",        std::to_string(jobs), what.string() + ":/g/l"};
  };
  const auto clamscan_scan = [&](const fs::path& what) {
    return std::vector<std::string>{"clamscan", "--database=" + database, "-r",
                                    "-i",       "--no-summary",           what.string()};
  };
  // Warm-up: every file read once, so that no configuration pays for the disk.
  vexa::bench::run(vexatron_scan(cores(), tree.root));

  const unsigned n = cores();
  std::vector<unsigned> between;  // a few thread counts, to show where the machine stops giving
  for (unsigned jobs : {2u, 4u, 8u})
    if (jobs < n) between.push_back(jobs);
  // The runs: vexatron with n threads, with 1, with each count between; clamscan; then the
  // engine's load alone (an empty folder) for both.
  std::vector<std::vector<std::string>> commands{vexatron_scan(n, tree.root),
                                                 vexatron_scan(1, tree.root)};
  for (unsigned jobs : between) commands.push_back(vexatron_scan(jobs, tree.root));
  const std::size_t clamscan_at = commands.size();
  if (have_clamscan) commands.push_back(clamscan_scan(tree.root));
  const std::size_t load_at = commands.size();
  commands.push_back(vexatron_scan(1, scratch / "empty"));
  if (have_clamscan) commands.push_back(clamscan_scan(scratch / "empty"));
  const std::vector<Runs> runs = vexa::bench::interleaved_runs(commands);
  const Runs& all = runs[0];
  const Runs& one = runs[1];
  const Runs& load = runs[load_at];

  const std::string found_text = "Infected: " + std::to_string(tree.infected) + ",";
  const auto found = [&](const Measured& m) {
    return m.exit_code == 1 && m.out.find(found_text) != std::string::npos;
  };
  const bool all_found = vexa::bench::all_runs(all, found);
  const bool one_found = vexa::bench::all_runs(one, found);
  if (!all_found || !one_found)
    std::fprintf(stderr, "scanner bench: vexatron did not find the %d infected files:\n%s\n",
                 tree.infected, all.back().out.c_str());
  const std::string found_target = "all " + std::to_string(tree.infected) + " infected files found";
  const std::string per_thread = std::to_string(n) + (n == 1 ? " thread" : " threads");

  const Spread load_s = spread_of(vexa::bench::seconds_of(load));
  const double load_median = load_s.median;
  row(name + ": vexatron files/s, " + per_thread + " (" + tree_text + ")",
      rate_text(set.tree_files, megabytes, spread_of(vexa::bench::seconds_of(all))), found_target,
      all_found);
  row(name + ": vexatron files/s, 1 thread",
      rate_text(set.tree_files, megabytes, spread_of(vexa::bench::seconds_of(one))), found_target,
      one_found);
  // The speed-up of the scanning itself: each run less the engine's load.
  const std::vector<double> one_scan = scan_seconds(one, load_median);
  const auto speed_up_row = [&](const std::string& threads, const Runs& many, double target) {
    const Spread s = spread_of(ratios(one_scan, scan_seconds(many, load_median)));
    row(name + ": vexatron speed-up of " + threads + " over 1, scanning (each run less the " +
            format("%.0f ms", load_median * 1000) + " engine load)",
        with_spread(s, "%.2f", " x"), format(">= %.1f x", target), s.median >= target);
  };
  speed_up_row(per_thread + " (" + std::to_string(n) + " cores seen)", all, 0.7 * n);
  for (std::size_t i = 0; i < between.size(); ++i)
    speed_up_row(std::to_string(between[i]) + " threads", runs[2 + i], 0.7 * between[i]);

  const auto mb = [](long kb) { return format("%.1f MB", static_cast<double>(kb) / 1024.0); };
  if (load.front().exit_code != 0)
    std::fprintf(stderr, "scanner bench: the empty folder gave %d\n", load.front().exit_code);
  const bool loaded =
      vexa::bench::all_runs(load, [](const Measured& m) { return m.exit_code == 0; });
  const auto as_ms = [](const Runs& r) {
    std::vector<double> ms = vexa::bench::seconds_of(r);
    for (double& v : ms) v *= 1000;
    return spread_of(ms);
  };
  const long load_kb = vexa::bench::peak_rss_kb_of(load);
  const std::string load_figure =
      name + ": engine load (start to exit on an empty folder) and its peak RSS";
  if (!have_clamscan) {
    std::fprintf(stderr,
                 "scanner bench: no clamscan here (Debian package clamav); no comparison\n");
    row(load_figure + ", vexatron", with_spread(as_ms(load), "%.0f", " ms") + ", " + mb(load_kb),
        "no comparison: clamscan is not installed", false);
    return;
  }

  const Runs& clam = runs[clamscan_at];
  const Runs& clam_load = runs[load_at + 1];
  const auto clam_ok = [&](const Measured& m) {
    return m.exit_code == 1 && vexa::bench::occurrences(m.out, " FOUND\n") == tree.infected;
  };
  const bool clam_found = vexa::bench::all_runs(clam, clam_ok);
  if (!clam_found)
    std::fprintf(stderr, "scanner bench: clamscan exit %d, %d found\n", clam.back().exit_code,
                 vexa::bench::occurrences(clam.back().out, " FOUND\n"));
  row(name + ": clamscan files/s (1 thread, same tree and signatures)",
      rate_text(set.tree_files, megabytes, spread_of(vexa::bench::seconds_of(clam))), found_target,
      clam_found);

  // Against clamscan: the whole run, what a user waits for; and the scanning, each side less its
  // own engine load, which the target is for (the load has its row below).
  const Spread clam_load_s = spread_of(vexa::bench::seconds_of(clam_load));
  const auto against_row = [&](const std::string& who, const Runs& ours, const std::string& what,
                               double target) {
    const Spread whole =
        spread_of(ratios(vexa::bench::seconds_of(clam), vexa::bench::seconds_of(ours)));
    const Spread scanning =
        spread_of(ratios(scan_seconds(clam, clam_load_s.median), scan_seconds(ours, load_median)));
    row(name + ": vexatron " + who + " against clamscan, whole run; scanning (each less its load)",
        with_spread(whole, "%.2f", " x") + "; " + with_spread(scanning, "%.2f", " x"),
        format(">= %.1f x", target) + " " + what + ", scanning", scanning.median >= target);
  };
  against_row(per_thread, all, "(0.7 x cores)", 0.7 * n);
  against_row("1 thread", one, "(never slower on one core)", 1.0);

  const long clam_load_kb = vexa::bench::peak_rss_kb_of(clam_load);
  const bool load_faster = load_s.median <= clam_load_s.median;
  row(load_figure + ": vexatron; clamscan",
      with_spread(as_ms(load), "%.0f", " ms") + ", " + mb(load_kb) + "; " +
          with_spread(as_ms(clam_load), "%.0f", " ms") + ", " + mb(clam_load_kb),
      "vexatron's time no longer, memory within clamscan's + 64 MB",
      loaded && load_faster && load_kb <= clam_load_kb + 64 * 1024);
  const long all_kb = vexa::bench::peak_rss_kb_of(all);
  const long clam_kb = vexa::bench::peak_rss_kb_of(clam);
  row(name + ": peak RSS scanning the tree: vexatron " + per_thread + "; clamscan",
      mb(all_kb) + "; " + mb(clam_kb), "vexatron within clamscan's + 64 MB",
      all_kb <= clam_kb + 64 * 1024);
}

}  // namespace

int main() {
  const bool have_clamscan = std::system("command -v clamscan >/dev/null 2>&1") == 0;
  char scratch_name[] = "/tmp/vexatron-bench-XXXXXX";
  const fs::path scratch = ::mkdtemp(scratch_name);
  for (const SignatureSet& set : vexa::bench::signature_sets()) {
    measure(set, scratch, have_clamscan);
    std::error_code ignored;
    fs::remove_all(scratch / set.key, ignored);
  }
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return 0;
}
