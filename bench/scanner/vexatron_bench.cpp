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

namespace {

using vexa::bench::row;
namespace fs = std::filesystem;

constexpr int file_count = 10000;
constexpr int files_per_folder = 100;
constexpr int repeats = 3;

std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// A small fixed-seed generator, so that every run of the benchmark scans the same tree.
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

std::string eicar() {
  return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-") + "ANTIVIRUS-TEST-FILE!$H+H*";
}
std::string marker() {
  return std::string("VEXATRON-TEST-") + "INFECTION-1f4c2a";
}

struct Tree {
  fs::path root;
  std::uint64_t bytes = 0;
  int infected = 0;
};

// 10,000 files in 100 folders two levels deep: mostly small, some large (a quarter of a
// megabyte to one), of several kinds (ELF and MZ headers, scripts, text, random data). Every
// file starts with its own number, so no two are alike (libclamav remembers clean files by hash).
// One file in 500 holds the marker signature somewhere inside, one in 1,000 is EICAR.
Tree make_tree(const fs::path& root) {
  Tree tree{root, 0, 0};
  Random random;
  std::vector<char> pool(1 << 20);
  for (auto& c : pool) c = static_cast<char>(random.next());
  const std::string words = "the quick brown fox jumps over the lazy dog while checking drives ";
  for (int i = 0; i < file_count; ++i) {
    const fs::path folder = root / ("d" + std::to_string(i / files_per_folder / 10)) /
                            ("e" + std::to_string(i / files_per_folder));
    if (i % files_per_folder == 0) fs::create_directories(folder);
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
    const fs::path file = folder / ("f" + std::to_string(i) + extension);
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
  long peak_rss_kb = 0;
  int exit_code = -1;
  std::string out;
};

// Runs a program with standard input from /dev/null, its standard output kept, its standard
// error dropped; the time is the wall time from fork to exit, the RSS the child's peak.
Measured run(const std::vector<std::string>& arguments) {
  char out_name[] = "/tmp/vexatron-bench-out-XXXXXX";
  const int out_fd = ::mkstemp(out_name);
  ::unlink(out_name);
  std::vector<char*> argv;
  std::vector<std::string> copy = arguments;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(out_fd, 1);
    ::dup2(null, 2);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Measured m;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.peak_rss_kb = usage.ru_maxrss;
  m.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ::lseek(out_fd, 0, SEEK_SET);
  char buffer[65536];
  ssize_t n = 0;
  while ((n = ::read(out_fd, buffer, sizeof buffer)) > 0)
    m.out.append(buffer, static_cast<std::size_t>(n));
  ::close(out_fd);
  return m;
}

// The fastest of `repeats` runs; the RSS is the largest seen.
Measured best_run(const std::vector<std::string>& arguments) {
  std::vector<Measured> runs;
  for (int i = 0; i < repeats; ++i) runs.push_back(run(arguments));
  long rss = 0;
  for (const auto& r : runs) rss = std::max(rss, r.peak_rss_kb);
  std::sort(runs.begin(), runs.end(),
            [](const Measured& a, const Measured& b) { return a.seconds < b.seconds; });
  Measured m = runs.front();
  m.peak_rss_kb = rss;
  return m;
}

int count_lines_with(const std::string& text, const std::string& needle) {
  int n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++n;
  return n;
}

unsigned cores() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return 1;
}

bool has_signatures(const fs::path& folder) {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) {
    const std::string ext = entry.path().extension().string();
    for (const char* known :
         {".cvd", ".cld", ".cud", ".ndb", ".hdb", ".hsb", ".ldb", ".mdb", ".cdb"})
      if (ext == known) return true;
  }
  return false;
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
    const int clam_found = count_lines_with(clam.out, " FOUND\n");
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
