// How fast Ctrl+C ends a check inside a large archive: vexatron and clamscan on the same
// generated zip (320 MB, 3200 stored members, each unlike the others), with the limits raised so
// that both unpack it (vexatron's /s, clamscan's --max-filesize and --max-scansize). Each run
// starts the program with its scratch folder in a folder of its own, waits until the engine has
// begun to unpack the archive there, sends SIGINT and times the end of the process.
//
// And how fast it ends the engine's load of the generated 1.1 million signatures, which
// vexatron does with no other thread running (so that its signal watcher is not there yet): the
// run waits until the program reads the signature file past its header, then sends SIGINT.
// vexatron before a check (--no-cache), vexatron at a check's first file (the verdict cache's
// lazy load) and clamscan.
//
// The programs run in turn, five rounds. Prints one Markdown table row per figure; notes go to
// stderr.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/scanner/process_files.hpp"
#include "../../tests/scanner/zip_fixture.hpp"
#include "report_row.hpp"
#include "scanner/signature_database.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int members = 3200;
constexpr std::size_t member_bytes = 100 * 1024;
constexpr double target_s = 0.5;

// Whether anything stands `depth` levels down in `folder`: where the engine's unpacking shows
// (vexatron's own scratch folder is one level down in TMPDIR, clamscan's --tempdir is the folder
// itself).
bool unpacking(const fs::path& folder, int depth) {
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(folder, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    if (it.depth() >= depth) return true;
  }
  return false;
}

// Seconds from SIGINT to the end of the process; NaN when `ready` never held within 20 s, or it
// did not end within a minute.
double time_to_exit(std::vector<std::string> arguments, const fs::path& scratch,
                    const std::function<bool(pid_t)>& ready) {
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  std::vector<char*> argv;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string tmpdir = "TMPDIR=" + scratch.string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::putenv(const_cast<char*>(tmpdir.c_str()));
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  const auto give_up = Clock::now() + 20s;
  bool began = false;
  while (!(began = ready(pid)) && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
  const auto sent = Clock::now();
  ::kill(pid, SIGINT);
  int status = 0;
  double seconds = NAN;
  while (Clock::now() < sent + 60s) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      seconds = std::chrono::duration<double>(Clock::now() - sent).count();
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  if (std::isnan(seconds)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  fs::remove_all(scratch);
  return began ? seconds : NAN;
}

// Ctrl+C during the load of the generated 1.1 million signatures.
void measure_load(const fs::path& root, bool have_clamscan) {
  const fs::path database = vexa::bench::realistic_signatures();
  const fs::path signatures = database / "generated.hdb";
  const fs::path tree = root / "load-tree";
  fs::create_directories(tree);
  std::FILE* file = std::fopen((tree / "a.exe").c_str(), "w");
  if (file != nullptr) {
    std::fputs("MZ a program", file);
    std::fclose(file);
  }
  // Past the first 512 bytes: the load, not a header's reading.
  const auto loading = [&](pid_t pid) {
    return vexatron::testing::reads_past(pid, signatures, 512);
  };
  const fs::path cache = root / "load-cache";
  std::vector<std::function<double()>> runs = {
      [&] {
        return time_to_exit({VEXATRON_BINARY, "--database", database.string(), "--no-wait",
                             "--no-cache", tree.string() + ":/g/l"},
                            root / "scratch-load", loading);
      },
      [&] {
        // An empty cache each time: the first file misses it and loads the engine.
        fs::remove_all(cache);
        fs::create_directories(cache);
        fs::permissions(cache, fs::perms::owner_all);
        return time_to_exit({"env", "XDG_CACHE_HOME=" + cache.string(), VEXATRON_BINARY,
                             "--database", database.string(), "--no-wait", tree.string() + ":/g/l"},
                            root / "scratch-load", loading);
      }};
  if (have_clamscan) {
    runs.push_back([&] {
      return time_to_exit({"clamscan", "--database=" + database.string(), tree.string()},
                          root / "scratch-load", loading);
    });
  }
  const auto results = vexa::bench::interleaved(vexa::bench::interleaved_rounds, runs);
  const std::string label = "Ctrl+C to exit during the engine's load (1.1 M signatures)";
  const char* const ours[] = {": vexatron, before the check (--no-cache)",
                              ": vexatron, at the check's first file (verdict cache)"};
  for (std::size_t i = 0; i < 2; ++i) {
    const vexa::bench::Spread spread = vexa::bench::spread_of(results[i]);
    vexa::bench::row(label + ours[i], vexa::bench::with_spread(spread, "%.3f", " s"),
                     "< " + vexa::bench::format("%.1f", target_s) + " s",
                     spread.count == results[i].size() && spread.high < target_s);
  }
  if (have_clamscan)
    vexa::bench::shown_row(
        label + ": clamscan",
        vexa::bench::with_spread(vexa::bench::spread_of(results[2]), "%.3f", " s"));
}

}  // namespace

int main() {
  const fs::path root =
      fs::temp_directory_path() / ("vexatron-interrupt-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  const fs::path archive = root / "archive.zip";
  if (!vexatron::testing::write_large_zip(archive.string(), members, member_bytes)) {
    std::fprintf(stderr, "interrupt_bench: cannot write %s\n", archive.c_str());
    fs::remove_all(root);
    return 1;
  }
  const std::string label = "Ctrl+C to exit inside a large archive (" +
                            std::to_string(fs::file_size(archive) >> 20) + " MB zip, " +
                            std::to_string(members) + " members)";
  const std::string database = VEXATRON_TEST_SIGNATURES;
  const bool have_clamscan = std::system("command -v clamscan >/dev/null 2>&1") == 0;

  const auto unpacking_in = [](const fs::path& folder, int depth) {
    return [folder, depth](pid_t) { return unpacking(folder, depth); };
  };
  std::vector<std::function<double()>> runs = {[&] {
    const fs::path scratch = root / "scratch-vexatron";
    return time_to_exit(
        {VEXATRON_BINARY, "--database", database, "--no-wait", archive.string() + ":/g/s/l"},
        scratch, unpacking_in(scratch, 1));
  }};
  if (have_clamscan) {
    runs.push_back([&] {
      const fs::path scratch = root / "scratch-clamscan";
      return time_to_exit(
          {"clamscan", "--database=" + database, "--max-filesize=1000M", "--max-scansize=2000M",
           "--tempdir=" + scratch.string(), archive.string()},
          scratch, unpacking_in(scratch, 0));
    });
  }
  const auto results = vexa::bench::interleaved(vexa::bench::interleaved_rounds, runs);
  const vexa::bench::Spread ours = vexa::bench::spread_of(results[0]);
  vexa::bench::row(label + ": vexatron /s", vexa::bench::with_spread(ours, "%.3f", " s"),
                   "< " + vexa::bench::format("%.1f", target_s) + " s",
                   ours.count == results[0].size() && ours.high < target_s);
  if (have_clamscan) {
    vexa::bench::shown_row(
        label + ": clamscan",
        vexa::bench::with_spread(vexa::bench::spread_of(results[1]), "%.3f", " s"));
  } else {
    std::fprintf(stderr, "interrupt_bench: no clamscan here, so no row beside ours\n");
  }
  measure_load(root, have_clamscan);
  fs::remove_all(root);
  return 0;
}
