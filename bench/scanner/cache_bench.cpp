// The verdict cache's figures: a first check of the generated tree with an empty cache, a second
// check of the unchanged tree (its infected files included), and a check after 1 % of the files
// changed, against ClamAV's scanner (which keeps nothing between runs) and ClamAV's daemon client
// on a warm daemon (whose cache of clean files, by MD5, still reads every byte). Once with the
// tree's two test signatures and once with the generated database of 1.1 million signatures.
//
// The configurations take turns within each of five rounds, as in every other comparison:
// vexatron's first check (a fresh cache folder each round), its second check, 1 % of the files
// rewritten, vexatron's check after the change, the engine's load alone (an empty folder with
// --no-cache), clamscan, clamdscan. Between rounds the test waits until the changed files are 2 s
// old, so that the next round's first check may keep them. Every figure is the median of its runs
// with their range, every ratio the median of the rounds' ratios.
//
// Before a file's key is taken for its scan its dirty pages are written back (sync_file_range),
// which a first check pays on every file. Each round measures it alone, in process, over the
// whole tree after the second check (pages clean): the tree's files opened and closed, and
// opened, written back and closed, in turn; and over the files just changed (their pages dirty,
// as a file written within the kernel's write-back window is), right after the change. The
// check after the change does not write those back itself (their ctime is too recent to keep a
// verdict), so that measure takes nothing from its row; the next round's first check finds them
// clean. The tree is synced once when made, as a disk's files were written long before a check.
//
// With 1.1 million signatures the tree has 50,000 files (about 2.5 GB): a re-check's cost is per
// file, and the engine's load, which the check after a change pays, is a fixed cost that only a
// tree of a real disk's size puts in proportion. ClamAV's scanner is not run over it (one thread
// over 2.5 GB against 1.1 million signatures takes many minutes a run); its row is the test
// set's.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "report_row.hpp"
#include "scanner/file_key.hpp"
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
using vexa::bench::shown_row;
using vexa::bench::SignatureSet;
using vexa::bench::Spread;
using vexa::bench::spread_of;
using vexa::bench::Tree;
using vexa::bench::with_spread;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using Runs = std::vector<Measured>;

// The share of the tree rewritten before the check after a change.
constexpr int changed_per_mille = 10;
constexpr int rounds = vexa::bench::interleaved_rounds;

std::uint64_t number_after(const std::string& text, const std::string& label) {
  const auto at = text.find(label);
  if (at == std::string::npos) return 0;
  return std::strtoull(text.c_str() + at + label.size(), nullptr, 10);
}

// Rewrites every 100th file of the tree (a different one each round) with new bytes at its end;
// returns them.
std::vector<fs::path> change_files(const Tree& tree, int round) {
  std::vector<fs::path> changed;
  int index = 0;
  for (const auto& entry : fs::recursive_directory_iterator(tree.root)) {
    if (!entry.is_regular_file()) continue;
    if (index++ % (1000 / changed_per_mille) != round) continue;
    std::ofstream(entry.path(), std::ios::binary | std::ios::app) << "changed in round " << round;
    changed.push_back(entry.path());
  }
  return changed;
}

std::vector<fs::path> files_of(const Tree& tree) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(tree.root))
    if (entry.is_regular_file()) files.push_back(entry.path());
  return files;
}

// The seconds to open each file for reading and close it again, written back in between when
// `write_back` says so (NaN should any write-back fail).
double open_each(const std::vector<fs::path>& files, bool write_back) {
  const auto start = Clock::now();
  bool failed = false;
  for (const fs::path& file : files) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return NAN;
    if (write_back && vexatron::write_back(fd) != 0) failed = true;
    ::close(fd);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return failed ? NAN : seconds;
}

void wait_until_settled() {
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
}

// The tree with 1.1 million signatures.
constexpr int realistic_files = 50'000;

// `goals`: whether the rows hold the shares to their goals. They are set for 1.1 million
// signatures over a disk-sized tree; with two signatures a first check is hardly more than the
// walk and the reads, so its shares are shown only (what every run must do is still checked).
void measure(const SignatureSet& set, const fs::path& scratch, int files, bool with_clamscan,
             bool goals) {
  const std::string vexatron = VEXATRON_BINARY;
  const std::string name = set.label;
  const std::string database = set.folder.string();
  const fs::path root = scratch / set.key;
  const Tree tree = make_tree(root / "tree", files);
  ::sync();
  const std::vector<fs::path> tree_files = files_of(tree);
  fs::create_directories(root / "empty");
  const double megabytes = static_cast<double>(tree.bytes) / (1024.0 * 1024.0);
  const std::string tree_text = std::to_string(files) + " files, " + format("%.0f MB", megabytes);
  std::fprintf(stderr, "cache bench: %s, %s, %d infected\n", name.c_str(), tree_text.c_str(),
               tree.infected);
  const bool have_clamscan =
      with_clamscan && std::system("command -v clamscan >/dev/null 2>&1") == 0;
  const bool have_clamdscan = std::system("command -v clamdscan >/dev/null 2>&1") == 0;
  // A user's daemon keeps its cache of clean files on; it reads a copy of the database in the
  // scratch folder.
  const std::string clamd_program = vexa::bench::find_clamd();
  if (!clamd_program.empty()) fs::copy(set.folder, root / "db");
  const std::optional<Daemon> daemon =
      clamd_program.empty()
          ? std::nullopt
          : std::make_optional<Daemon>(clamd_program, root, (root / "db").string(),
                                       std::max(vexa::bench::cores(), 2u), true, "cache bench");
  const bool daemon_up = daemon && daemon->up();

  const auto vexatron_check = [&](const fs::path& cache) {
    return std::vector<std::string>{
        "env",    "XDG_CACHE_HOME=" + cache.string(), vexatron, "--no-wait", "--database",
        database, tree.root.string() + ":/g/l"};
  };
  const std::vector<std::string> clamscan = {"clamscan",     "--database=" + database, "-r", "-i",
                                             "--no-summary", tree.root.string()};
  const std::vector<std::string> clamdscan = {
      "clamdscan",       "--config-file=" + (daemon ? daemon->conf().string() : std::string()),
      "--multiscan",     "--fdpass",
      "--infected",      "--no-summary",
      tree.root.string()};

  // Warm-up: every file read once, and the daemon's cache filled (its runs from now on are
  // second runs).
  run(vexatron_check(root / "warm-up-cache"));
  if (daemon_up && have_clamdscan) run(clamdscan);
  wait_until_settled();

  Runs first, second, after_change, load, clam, clamd;
  std::vector<double> opened, written_back, dirty_written_back;
  int changed = 0;
  std::uintmax_t changed_bytes = 0;
  bool second_loaded_engine = false, second_all_cached = true;
  const std::string found_text = "Infected: " + std::to_string(tree.infected) + ",";
  for (int round = 0; round < rounds; ++round) {
    const fs::path cache = root / ("cache-" + std::to_string(round));
    first.push_back(run(vexatron_check(cache)));
    second.push_back(run(vexatron_check(cache)));
    const Measured& s = second.back();
    // The engine line at the end names the loaded engine's signatures once it was loaded.
    if (s.out.find("loaded only for a file that is not in the verdict cache") ==
        s.out.rfind("loaded only for a file that is not in the verdict cache"))
      second_loaded_engine = true;
    if (number_after(s.out, "unchanged since the last check: ") !=
        number_after(s.out, "Files checked: "))
      second_all_cached = false;
    // Each order once or more, so that neither pass always runs on what the other left warm.
    for (int pass = 0; pass < 2; ++pass) {
      if ((pass + round) % 2 == 0) opened.push_back(open_each(tree_files, false));
      written_back.push_back(open_each(tree_files, true));
      if ((pass + round) % 2 == 1) opened.push_back(open_each(tree_files, false));
    }
    const std::vector<fs::path> changed_files = change_files(tree, round);
    changed = static_cast<int>(changed_files.size());
    changed_bytes = 0;
    for (const fs::path& file : changed_files) changed_bytes += fs::file_size(file);
    dirty_written_back.push_back(open_each(changed_files, true));
    after_change.push_back(run(vexatron_check(cache)));
    load.push_back(run({vexatron, "--no-wait", "--no-cache", "--database", database,
                        (root / "empty").string() + ":/g/l"}));
    if (have_clamscan) clam.push_back(run(clamscan));
    if (daemon_up && have_clamdscan) clamd.push_back(run(clamdscan));
    wait_until_settled();
  }

  const auto found = [&](const Measured& m) {
    return m.exit_code == 1 && m.out.find(found_text) != std::string::npos;
  };
  const Spread first_s = spread_of(seconds_of(first));
  row(name + ": vexatron first check, empty cache (" + tree_text + ")",
      with_spread(first_s, "%.2f", " s"), "all " + std::to_string(tree.infected) + " found",
      vexa::bench::all_runs(first, found));
  const Spread second_share = spread_of(ratios(seconds_of(second), seconds_of(first)));
  const Spread second_s = spread_of(seconds_of(second));
  row(name +
          ": vexatron second check, unchanged tree with its infected files: time; share of "
          "the first",
      with_spread(second_s, "%.3f", " s") + "; " + format("%.2f %%", 100 * second_share.median),
      std::string(goals ? "<= 2 %, " : "") + "every file from the cache, no engine load, all found",
      (!goals || second_share.median <= 0.02) && second_all_cached && !second_loaded_engine &&
          vexa::bench::all_runs(second, found));
  const double changed_share = static_cast<double>(changed) / files;
  const Spread change_share = spread_of(ratios(seconds_of(after_change), seconds_of(first)));
  const auto share_row = [&](const std::string& figure, const std::string& measured, double share) {
    const double goal = 0.05 + changed_share;
    if (goals)
      row(figure, measured, format("<= %.1f %% (5 %% + the changed share)", 100 * goal),
          share <= goal);
    else
      shown_row(figure, measured);
  };
  share_row(name + ": vexatron check after " + std::to_string(changed) +
                " files (1 %) changed: time; share of the first",
            with_spread(spread_of(seconds_of(after_change)), "%.3f", " s") + "; " +
                format("%.2f %%", 100 * change_share.median),
            change_share.median);
  // A changed file needs the engine, and its load is a fixed cost that a small tree's first check
  // does not dwarf as a large one's does: the same row less the load, on both sides.
  const Spread load_s = spread_of(seconds_of(load));
  std::vector<double> change_less_load = seconds_of(after_change),
                      first_less_load = seconds_of(first);
  for (double& v : change_less_load) v = std::max(v - load_s.median, 1e-3);
  for (double& v : first_less_load) v = std::max(v - load_s.median, 1e-3);
  const Spread scanning_share = spread_of(ratios(change_less_load, first_less_load));
  share_row(
      name +
          ": engine load alone (empty folder, --no-cache); the check after the change less "
          "it, as a share of the first check less it",
      with_spread(load_s, "%.2f", " s") + "; " + format("%.2f %%", 100 * scanning_share.median),
      scanning_share.median);
  // The write-back's cost is its pass less the open-only pass of the same round (their medians).
  std::vector<double> write_back_cost, write_back_share;
  for (int round = 0; round < rounds; ++round) {
    const auto of_round = [&](const std::vector<double>& passes) {
      return spread_of(
                 std::vector<double>(passes.begin() + 2 * round, passes.begin() + 2 * round + 2))
          .median;
    };
    write_back_cost.push_back(std::max(of_round(written_back) - of_round(opened), 0.0));
    write_back_share.push_back(write_back_cost.back() / first[round].seconds);
  }
  const Spread cost_s = spread_of(write_back_cost);
  const Spread cost_share = spread_of(write_back_share);
  row(name + ": write-back before the key (sync_file_range) of every file, pages clean (" +
          std::to_string(tree_files.size()) +
          " files): time above opening them alone; per file; share of the first check",
      with_spread(cost_s, "%.3f", " s") + "; " +
          format("%.2f us", 1e6 * cost_s.median / static_cast<double>(tree_files.size())) + "; " +
          format("%.2f %%", 100 * cost_share.median),
      "<= 1 % of the first check", cost_share.median <= 0.01);
  const Spread dirty_s = spread_of(dirty_written_back);
  shown_row(name + ": write-back of the " + std::to_string(changed) + " files just changed (" +
                format("%.1f MB", static_cast<double>(changed_bytes) / (1024.0 * 1024.0)) +
                ", pages dirty), opened and closed with it: time; share of the first check",
            with_spread(dirty_s, "%.3f", " s") + "; " +
                format("%.2f %%", 100 * dirty_s.median / first_s.median));
  if (!clam.empty()) {
    const Spread clam_s = spread_of(seconds_of(clam));
    const Spread faster = spread_of(ratios(seconds_of(clam), seconds_of(second)));
    shown_row(name +
                  ": clamscan second run (it keeps nothing between runs): time; vexatron's second "
                  "check against it",
              with_spread(clam_s, "%.2f", " s") + "; " + with_spread(faster, "%.0f", " x"));
  }
  if (!clamd.empty()) {
    const Spread clamd_s = spread_of(seconds_of(clamd));
    const Spread faster = spread_of(ratios(seconds_of(clamd), seconds_of(second)));
    row(name +
            ": clamdscan --multiscan --fdpass on a warm daemon (its MD5 cache on): time; "
            "vexatron's second check against it",
        with_spread(clamd_s, "%.2f", " s") + "; " + with_spread(faster, "%.1f", " x"), ">= 10 x",
        faster.median >= 10);
  } else {
    std::fprintf(stderr, "cache bench: no clamd or clamdscan here; no daemon row\n");
  }
}

}  // namespace

int main() {
  char scratch_name[] = "/tmp/vexatron-cache-bench-XXXXXX";
  const fs::path scratch = ::mkdtemp(scratch_name);
  measure(vexa::bench::test_signature_set(), scratch, vexa::bench::tree_files, true, false);
  measure(vexa::bench::realistic_signature_set(), scratch, realistic_files, false, true);
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return 0;
}
