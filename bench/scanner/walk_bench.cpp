// The walk's memory on trees any user can make: a chain of 2,000 and of 4,000 folders, each
// named with 255 characters, with EICAR at the bottom. vexatron's peak RSS over each is set
// against its peak over an empty folder, in turn with it (A B C A B C ..., five rounds): what the
// depth costs. With one path buffer for the whole walk it is a few copies of the deepest path
// (the walk's buffer, the file's own path, the report's line about it), and twice the depth
// costs twice as much; a path kept per level made it depth times length (529 MB and 2 GB).
//
// Prints one Markdown table row per tree; notes go to stderr.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "report_row.hpp"
#include "scanner/scan_bench.hpp"

namespace {

using vexa::bench::format;
using vexa::bench::Measured;
using vexa::bench::row;
using vexa::bench::spread_of;
using vexa::bench::with_spread;
namespace fs = std::filesystem;

constexpr std::size_t name_length = 255;
constexpr double allowed_mb = 12;
constexpr double allowed_growth = 2.5;  // from 2,000 to 4,000 levels

// `depth` folders one in the other under `root`, through descriptors (the path is far longer than
// PATH_MAX), and EICAR at the bottom. False when a step fails.
bool make_chain(const fs::path& root, int depth) {
  fs::create_directories(root);
  const std::string name(name_length, 'n');
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 0; fd >= 0 && level < depth; ++level) {
    ::mkdirat(fd, name.c_str(), 0755);
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  if (fd < 0) return false;
  const int out = ::openat(fd, "bottom.com", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const std::string data = vexa::bench::eicar();
  const bool written =
      out >= 0 && ::write(out, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  if (out >= 0) ::close(out);
  ::close(fd);
  return written;
}

}  // namespace

int main() {
  char scratch_name[] = "/tmp/vexatron-walk-bench-XXXXXX";
  const fs::path scratch = ::mkdtemp(scratch_name);
  const std::vector<int> depths = {2000, 4000};
  fs::create_directories(scratch / "empty");
  std::vector<std::vector<std::string>> commands;
  const auto scan = [](const fs::path& what) {
    return std::vector<std::string>{
        VEXATRON_BINARY,          "--no-wait", "--no-cache", "--database",
        VEXATRON_TEST_SIGNATURES, "-j",        "2",          what.string() + ":/g/l"};
  };
  commands.push_back(scan(scratch / "empty"));
  bool made = true;
  for (int depth : depths) {
    const fs::path root = scratch / ("chain-" + std::to_string(depth));
    made = made && make_chain(root, depth);
    commands.push_back(scan(root));
  }
  if (!made) {
    std::fprintf(stderr, "walk bench: could not make the trees under %s\n", scratch.c_str());
    return 1;
  }
  const auto runs = vexa::bench::interleaved_runs(commands);
  std::vector<std::vector<double>> above_mb(depths.size());
  for (std::size_t i = 0; i < depths.size(); ++i) {
    bool all_found = true;
    for (std::size_t r = 0; r < runs[i + 1].size(); ++r) {
      const Measured& deep = runs[i + 1][r];
      all_found = all_found && deep.exit_code == 1 &&
                  deep.out.find("Files checked: 1,") != std::string::npos;
      above_mb[i].push_back(static_cast<double>(deep.peak_rss_kb - runs[0][r].peak_rss_kb) /
                            1024.0);
    }
    const auto spread = spread_of(above_mb[i]);
    const double path_mb = static_cast<double>(depths[i]) * (name_length + 1) / (1024.0 * 1024.0);
    row("walk of " + std::to_string(depths[i]) + " levels of 255-character names (a " +
            format("%.1f MB", path_mb) +
            " path), EICAR at the bottom: vexatron's peak RSS above an empty folder's, -j 2, " +
            "median of 5 in turn with it",
        with_spread(spread, "%.1f", " MB") + "; empty folder " +
            format("%.1f MB", static_cast<double>(runs[0][0].peak_rss_kb) / 1024.0),
        format("<= %.0f MB, and the file found in every run", allowed_mb),
        spread.count > 0 && spread.median <= allowed_mb && all_found);
  }
  const auto growth = spread_of(vexa::bench::ratios(above_mb[1], above_mb[0]));
  row("walk's memory from 2000 to 4000 levels of 255-character names: the ratio of the peaks above "
      "an empty folder's, per round",
      with_spread(growth, "%.2f", " x"),
      format("<= %.1f x (with the depth, not depth times length)", allowed_growth),
      growth.count > 0 && growth.median <= allowed_growth);
  // GNU rm walks by descriptors, so it reaches the bottom of paths longer than PATH_MAX.
  const std::string remove = "rm -rf '" + scratch.string() + "'";
  return std::system(remove.c_str()) == 0 ? 0 : 1;
}
