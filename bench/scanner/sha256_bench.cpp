// The quarantine's SHA-256 (scanner/sha256.hpp), which hashes every file it takes in once and
// every file it gives back twice: its rate over a 256 MB file read in the quarantine's 64 KB
// pieces, against coreutils' sha256sum and OpenSSL's own command over the same file. Each is a
// process of its own, timed from fork to exit (this program runs itself with --hash FILE for
// ours), taken in turn for five rounds, with the file in the page cache, so that the figure is
// the hash's and not the disk's. The build type (the debug build of `make run` or the bench's
// optimised one) is named in the rows.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "report_row.hpp"
#include "scanner/scan_bench.hpp"
#include "scanner/sha256.hpp"

namespace {

using vexa::bench::interleaved_runs;
using vexa::bench::Measured;
using vexa::bench::ratios;
using vexa::bench::row;
using vexa::bench::seconds_of;
using vexa::bench::shown_row;
using vexa::bench::spread_of;
using vexa::bench::with_spread;
namespace fs = std::filesystem;

constexpr std::size_t file_bytes = 256u << 20;
constexpr double file_mb = static_cast<double>(file_bytes) / 1e6;
// The speed at which a quarantine is no longer held up by its hash on a fast SSD.
constexpr double target_mb_per_s = 1000;

#ifdef NDEBUG
constexpr const char* build_type = "optimised build";
#else
constexpr const char* build_type = "debug build";
#endif

// --hash FILE: the file's SHA-256 as the quarantine makes it, printed.
int hash_file(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  vexatron::Sha256 hash;
  std::array<char, 65536> buffer{};
  for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) != 0;) {
    if (n < 0) return 1;
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  std::printf("%s  %s\n", hash.hex_digest().c_str(), path);
  return 0;
}

bool found_on_path(const char* program) {
  const std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// The file's rate in MB/s for each run, NaN for a run that failed or printed another digest.
std::vector<double> rates(const std::vector<Measured>& runs, const std::string& digest) {
  std::vector<double> out;
  for (const Measured& m : runs) {
    const bool right = m.exit_code == 0 && m.out.find(digest) != std::string::npos;
    out.push_back(right ? file_mb / m.seconds : NAN);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--hash") return hash_file(argv[2]);

  char scratch_name[] = "/tmp/vexatron-sha256-bench-XXXXXX";
  const fs::path scratch = ::mkdtemp(scratch_name);
  const std::string file = (scratch / "data").string();
  {
    vexa::bench::Random random;
    std::string bytes(file_bytes, '\0');
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const std::uint64_t v = random.next();
      for (int k = 0; k < 8; ++k) bytes[i + k] = static_cast<char>(v >> (8 * k));
    }
    std::FILE* out = std::fopen(file.c_str(), "wb");
    if (out == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() ||
        std::fclose(out) != 0)
      return 1;
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::vector<std::string>> commands = {{self, "--hash", file}, {"sha256sum", file}};
  const bool with_openssl = found_on_path("openssl");
  if (with_openssl) commands.push_back({"openssl", "dgst", "-sha256", "-r", file});
  // The page cache holds the file from here on; sha256sum's digest is the one all must print.
  const Measured reference = vexa::bench::run({"sha256sum", file});
  const std::string digest = reference.out.substr(0, 64);
  const auto runs = interleaved_runs(commands);

  const auto ours = rates(runs[0], digest);
  const auto coreutils = rates(runs[1], digest);
  const auto ours_s = spread_of(ours);
  const std::string where = std::string(" (") + build_type + ", 256 MB in 64 KB reads)";
  row("quarantine SHA-256 rate" + where, with_spread(ours_s, "%.0f", " MB/s"),
      "at least " + vexa::bench::format("%.0f", target_mb_per_s) + " MB/s",
      ours_s.median >= target_mb_per_s);
  shown_row("sha256sum (coreutils) rate, same file",
            with_spread(spread_of(coreutils), "%.0f", " MB/s"));
  shown_row("quarantine SHA-256 / sha256sum, per round",
            with_spread(spread_of(ratios(ours, coreutils)), "%.2f", "x"));
  if (with_openssl) {
    const auto openssl = rates(runs[2], digest);
    shown_row("openssl dgst -sha256 rate, same file",
              with_spread(spread_of(openssl), "%.0f", " MB/s"));
    shown_row("quarantine SHA-256 / openssl dgst, per round",
              with_spread(spread_of(ratios(ours, openssl)), "%.2f", "x"));
  }
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return 0;
}
