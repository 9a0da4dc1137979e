// The verdict cache through a local daemon: a daemon of our own that vouches for its "OK"
// (AlertExceedsMax and AlertEncrypted on), the generated database of 1.1 million signatures and
// a tree of 20,000 files. vexatron's first check through it with an empty cache, its second
// check of the unchanged tree, and its check after 1 % of the files changed, beside
// `clamdscan --multiscan --fdpass` on the same warm daemon.
//
// The configurations take turns within each of five rounds: the first check (a fresh cache
// folder each round), the second, 1 % of the files rewritten, the check after the change,
// clamdscan. Before each round the test waits until the tree's newest files are 2 s old, so that
// the first check may keep them. Every figure is the median of its runs with their range, every
// share and ratio the median of the rounds' own.
#include <algorithm>
#include <chrono>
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

using vexa::bench::Daemon;
using vexa::bench::format;
using vexa::bench::make_tree;
using vexa::bench::Measured;
using vexa::bench::ratios;
using vexa::bench::row;
using vexa::bench::run;
using vexa::bench::seconds_of;
using vexa::bench::Spread;
using vexa::bench::spread_of;
using vexa::bench::Tree;
using vexa::bench::with_spread;
namespace fs = std::filesystem;
using Runs = std::vector<Measured>;

constexpr int files = 20'000;
constexpr int changed_per_mille = 10;
constexpr int rounds = 5;

std::uint64_t number_after(const std::string& text, const std::string& label) {
  const auto at = text.find(label);
  if (at == std::string::npos) return 0;
  return std::strtoull(text.c_str() + at + label.size(), nullptr, 10);
}

// Rewrites every 100th file of the tree (a different one each round) with new bytes at its end.
int change_files(const Tree& tree, int round) {
  int changed = 0, index = 0;
  for (const auto& entry : fs::recursive_directory_iterator(tree.root)) {
    if (!entry.is_regular_file()) continue;
    if (index++ % (1000 / changed_per_mille) != round) continue;
    std::ofstream(entry.path(), std::ios::binary | std::ios::app) << "changed in round " << round;
    ++changed;
  }
  return changed;
}

// The verdict cache keeps no file whose status changed within 2 s of the check's start.
void wait_until_settled() {
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
}

}  // namespace

int main() {
  const std::string clamd = vexa::bench::find_clamd();
  const bool have_clamdscan = std::system("command -v clamdscan >/dev/null 2>&1") == 0;
  const vexa::bench::SignatureSet set = vexa::bench::realistic_signature_set();
  const std::string name = set.label + ", through a vouching clamd";
  if (clamd.empty() || !have_clamdscan) {
    row(name + ": verdict cache", "not measured: no clamd or clamdscan",
        "clamd and clamdscan installed", false);
    return 0;
  }
  const std::string vexatron = VEXATRON_BINARY;
  char scratch_name[] = "/tmp/vexatron-cache-daemon-bench-XXXXXX";
  const fs::path scratch = ::mkdtemp(scratch_name);
  const Tree tree = make_tree(scratch / "tree", files);
  const double megabytes = static_cast<double>(tree.bytes) / (1024.0 * 1024.0);
  const std::string tree_text = std::to_string(files) + " files, " + format("%.0f MB", megabytes);
  fs::copy(set.folder, scratch / "db");
  const unsigned threads = std::max(vexa::bench::cores(), 2u);
  const Daemon daemon(clamd, scratch, (scratch / "db").string(), threads, true,
                      "cache daemon bench", "AlertExceedsMax yes\nAlertEncrypted yes\n");
  if (!daemon.up()) {
    row(name + ": verdict cache", "not measured: clamd did not start", "clamd starts", false);
    return 0;
  }
  std::fprintf(stderr, "cache daemon bench: %s, %d infected\n", tree_text.c_str(), tree.infected);
  const auto check = [&](const fs::path& cache) {
    return std::vector<std::string>{"env",
                                    "XDG_CACHE_HOME=" + cache.string(),
                                    vexatron,
                                    "--no-wait",
                                    "--clamd",
                                    daemon.socket(),
                                    "--clamd-config",
                                    daemon.conf().string(),
                                    tree.root.string() + ":/g/l"};
  };
  const std::vector<std::string> clamdscan = {
      "clamdscan",       "--config-file=" + daemon.conf().string(),
      "--multiscan",     "--fdpass",
      "--infected",      "--no-summary",
      tree.root.string()};
  // Warm-up: every file read once, and the daemon's own cache of clean files filled, as a
  // daemon that has run for a while has it.
  run(check(scratch / "warm-up-cache"));
  run(clamdscan);

  Runs first, second, after_change, peer;
  int changed = 0;
  bool second_all_cached = true, first_cached = true;
  for (int round = 0; round < rounds; ++round) {
    wait_until_settled();
    const fs::path cache = scratch / ("cache-" + std::to_string(round));
    first.push_back(run(check(cache)));
    if (first.back().out.find("verdict cache not used") != std::string::npos) first_cached = false;
    second.push_back(run(check(cache)));
    if (number_after(second.back().out, "unchanged since the last check: ") != unsigned{files})
      second_all_cached = false;
    changed = change_files(tree, round);
    after_change.push_back(run(check(cache)));
    peer.push_back(run(clamdscan));
  }
  if (!first_cached)
    std::fprintf(stderr, "cache daemon bench: the cache was not used: %s\n",
                 first.back().out.c_str());

  const std::string found_text = "Infected: " + std::to_string(tree.infected) + ",";
  const auto found = [&](const Measured& m) {
    return m.exit_code == 1 && m.out.find(found_text) != std::string::npos;
  };
  const Spread first_s = spread_of(seconds_of(first));
  row(name + ": vexatron first check, empty cache (" + tree_text + ")",
      with_spread(first_s, "%.2f", " s"), "all " + std::to_string(tree.infected) + " found",
      first_cached && vexa::bench::all_runs(first, found));
  const bool peer_ok = vexa::bench::all_runs(peer, [&](const Measured& m) {
    return m.exit_code == 1 && vexa::bench::occurrences(m.out, " FOUND\n") == tree.infected;
  });
  row(name + ": clamdscan --multiscan --fdpass, same warm daemon",
      with_spread(spread_of(seconds_of(peer)), "%.2f", " s"),
      "all " + std::to_string(tree.infected) + " found", peer_ok);
  const Spread against = spread_of(ratios(seconds_of(peer), seconds_of(first)));
  row(name + ": vexatron first check against clamdscan --multiscan --fdpass",
      with_spread(against, "%.2f", " x"), ">= 1.0 x", against.median >= 1.0);

  const auto share_row = [&](const std::string& figure, const Runs& runs, double goal,
                             bool all_ok) {
    const Spread s = spread_of(seconds_of(runs));
    const Spread share = spread_of(ratios(seconds_of(runs), seconds_of(first)));
    const std::string measured =
        with_spread(s, "%.3f", " s") + "; " + format("%.2f %%", 100 * share.median) + " (" +
        format("%.2f", 100 * share.low) + "-" + format("%.2f %%", 100 * share.high) + ")";
    row(figure, measured, format("<= %.0f %% of the first", 100 * goal),
        all_ok && share.count > 0 && share.median <= goal);
  };
  share_row(name + ": vexatron second check, unchanged tree: time; share of the first", second,
            0.02, second_all_cached && vexa::bench::all_runs(second, found));
  share_row(name + ": vexatron check after " + std::to_string(changed) +
                " files (1 %) changed: time; share of the first",
            after_change, 0.04, vexa::bench::all_runs(after_change, found));
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return 0;
}
