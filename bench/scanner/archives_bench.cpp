// What following libclamav's layers costs (the libclamav engine's LayerWatch, which tells a
// member libclamav cut or could not unpack, with libclamav's own cache of clean files off): a
// tree of 2,000 ordinary archives (stored zips, tars, gzipped tars and gzipped text, every
// member different) scanned in this process by one session of the engine as the program loads
// it, and by one of the engine without the watch (no layer callbacks, libclamav's cache on), as
// the scanner was before, each engine loaded afresh for its round. The two take turns, five
// rounds, once with the test set and once with the generated 1.1 M signatures; each figure is the
// median of its rounds with their range, the cost the median of the rounds' ratios. Every archive
// must come out examined and clean both ways: the watch may not take an ordinary archive for one it
// could not unpack.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archive_fixture.hpp"
#include "report_row.hpp"
#include "scanner/clamav/engine.hpp"
#include "scanner/scan_bench.hpp"

namespace {

using namespace vexa::bench;

constexpr int archives = 2000;

// Text that differs from every other file's, `bytes` long.
std::string words(Random& random, std::size_t bytes) {
  static const char* const vocabulary[] = {"alpha ",   "bravo ", "charlie ", "delta ", "echo ",
                                           "foxtrot ", "golf ",  "hotel ",   "india ", "juliet\n"};
  std::string text = std::to_string(random.next()) + " ";
  while (text.size() < bytes) text += vocabulary[random.next() % 10];
  text.resize(bytes);
  return text;
}

std::vector<std::string> make_archives(const std::filesystem::path& root) {
  std::filesystem::create_directories(root);
  Random random;
  std::vector<std::string> paths;
  for (int n = 0; n < archives; ++n) {
    std::vector<vexatron::testing::ZipMember> members;
    const int count = static_cast<int>(random.between(3, 8));
    for (int k = 0; k < count; ++k)
      members.push_back({"doc" + std::to_string(n) + "/part" + std::to_string(k) + ".txt",
                         words(random, random.between(200, 8000))});
    std::string name, bytes;
    switch (n % 4) {
      case 0:
        name = numbered('a', n) + ".zip";
        bytes = vexatron::testing::zip_archive(members);
        break;
      case 1:
        name = numbered('a', n) + ".tar";
        bytes = vexatron::testing::tar_archive(members);
        break;
      case 2:
        name = numbered('a', n) + ".tar.gz";
        bytes = vexatron::testing::stored_gzip(vexatron::testing::tar_archive(members));
        break;
      default:
        name = numbered('a', n) + ".txt.gz";
        bytes = vexatron::testing::stored_gzip(members.front().data);
        break;
    }
    const std::filesystem::path path = root / name;
    std::ofstream(path, std::ios::binary) << bytes;
    paths.push_back(path.string());
  }
  return paths;
}

struct Round {
  double seconds = 0;
  int examined_clean = 0;
};

Round scan_all(vexatron::EngineSession& session, const std::vector<std::string>& paths) {
  Round round;
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& path : paths) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    if (session.scan(fd, path).kind == vexatron::Verdict::Kind::clean) ++round.examined_clean;
    ::close(fd);
  }
  round.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return round;
}

std::unique_ptr<vexatron::ClamavEngine> load(const std::filesystem::path& folder, bool watch,
                                             const std::string& scratch) {
  vexatron::ClamavSettings settings;
  settings.database = folder.string();
  settings.scratch_folder = scratch;
  settings.watch_layers = watch;
  auto loaded = vexatron::ClamavEngine::load(settings);
  if (auto* error = std::get_if<vexatron::EngineError>(&loaded)) {
    std::fprintf(stderr, "archives_bench: %s\n", error->message.c_str());
    return nullptr;
  }
  return std::move(std::get<std::unique_ptr<vexatron::ClamavEngine>>(loaded));
}

}  // namespace

int main() {
  char scratch_template[] = "/tmp/vexatron-archives-bench-XXXXXX";
  const char* made = ::mkdtemp(scratch_template);
  if (made == nullptr) return 1;
  const std::filesystem::path scratch = made;
  const std::vector<std::string> paths = make_archives(scratch / "tree");
  // libclamav unpacks into a folder on /dev/shm where there is one, as the program's does.
  char engine_template[] = "/dev/shm/vexatron-archives-bench-XXXXXX";
  const char* engine_made = ::mkdtemp(engine_template);
  const std::filesystem::path engine_scratch =
      engine_made != nullptr ? std::filesystem::path(engine_made) : scratch / "engine";
  std::filesystem::create_directories(engine_scratch);
  std::uintmax_t bytes = 0;
  for (const std::string& p : paths) bytes += std::filesystem::file_size(p);
  const std::string tree = std::to_string(archives) + " archives, " +
                           format("%.1f", static_cast<double>(bytes) / 1e6) + " MB, 1 thread";
  bool all_met = true;
  for (const SignatureSet& set : signature_sets()) {
    // Each round loads both engines afresh, the loads untimed: libclamav's cache, where it is
    // on, would otherwise answer every file of the rounds after the first, which no check of a
    // disk meets.
    bool loaded = true;
    const auto round_of = [&](bool watch) {
      const auto engine = load(set.folder, watch, engine_scratch.string());
      if (engine == nullptr) {
        loaded = false;
        return Round{};
      }
      return scan_all(*engine->open_session(), paths);
    };
    const auto rounds = interleaved<Round>(
        interleaved_rounds, {[&] { return round_of(true); }, [&] { return round_of(false); }});
    if (!loaded) return 1;
    std::vector<double> watched_s, unwatched_s;
    int least_clean = archives;
    for (const Round& r : rounds[0]) {
      watched_s.push_back(r.seconds);
      least_clean = std::min(least_clean, r.examined_clean);
    }
    for (const Round& r : rounds[1]) {
      unwatched_s.push_back(r.seconds);
      least_clean = std::min(least_clean, r.examined_clean);
    }
    const Spread w = spread_of(watched_s), u = spread_of(unwatched_s);
    const Spread cost = spread_of(ratios(watched_s, unwatched_s));
    const double per_file = 1e3 / archives;
    shown_row(
        set.label + ": scanning ordinary archives (" + tree +
            "), the engine as loaded (layers watched, libclamav's cache off); without the "
            "watch (cache on), as before",
        with_spread(Spread{w.median * per_file, w.low * per_file, w.high * per_file, w.count},
                    "%.3f", " ms a file") +
            "; " +
            with_spread(Spread{u.median * per_file, u.low * per_file, u.high * per_file, u.count},
                        "%.3f", " ms a file"));
    const bool small = cost.median <= 1.10;
    row(set.label + ": cost of watching the layers on ordinary archives, by round (" + tree + ")",
        with_spread(cost, "%.3f", " x"), "<= 1.10 x", small);
    const bool examined = least_clean == archives;
    row(set.label + ": ordinary archives examined and clean, watched and not, every round",
        std::to_string(least_clean) + " of " + std::to_string(archives), "all", examined);
    all_met = all_met && small && examined;
  }
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
  std::filesystem::remove_all(engine_scratch, ignored);
  return all_met ? 0 : 1;
}
