// A signature database of a realistic size for the scanner's benchmarks, generated from a seed:
// about a million MD5 signatures (.hdb) and a hundred thousand body signatures (.ndb) of random
// hex patterns, 16 to 40 bytes, some with `??` and `{n-m}` wildcards, beside a copy of the tree's
// two test signatures (so the benchmarks' infected files are still found, and only those: a
// random pattern of 16 bytes or more does not turn up in the generated trees).
//
// The folder is made once per build directory and kept: the build makes it (the target
// vexatron_bench_database runs signatures_main.cpp when the folder is missing or that program
// changed), and realistic_signatures() makes it again only when its SHAPE stamp is missing or
// names another shape. Every benchmark that scans with it gets the same signatures.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace vexa::bench {

struct DatabaseShape {
  std::uint64_t seed = 0;
  int md5_signatures = 0;
  int body_signatures = 0;
  // One line that names the shape; the stamp file holds it.
  std::string text() const {
    return "seed " + std::to_string(seed) + ", " + std::to_string(md5_signatures) +
           " MD5 signatures, " + std::to_string(body_signatures) + " body signatures, format 1";
  }
};

inline constexpr DatabaseShape realistic_shape{20261225, 1'000'000, 100'000};

namespace database_detail {

// The generator's own stream (splitmix64), apart from the trees' so that neither moves the other.
struct Stream {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  int between(int low, int high) {
    return low + static_cast<int>(next() % static_cast<std::uint64_t>(high - low + 1));
  }
  bool chance(int percent) { return between(1, 100) <= percent; }
};

inline void append_hex(std::string& out, Stream& random, int bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  for (int i = 0; i < bytes; ++i) {
    const auto b = static_cast<unsigned>(random.next() & 0xff);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
}

// A run of `bytes` bytes, with a `??` somewhere inside for some runs; libclamav wants fixed
// bytes on either side of a wildcard, so it stands at least three bytes from either end.
inline void append_run(std::string& out, Stream& random, int bytes, bool any_byte) {
  if (!any_byte || bytes < 8) {
    append_hex(out, random, bytes);
    return;
  }
  const int at = random.between(3, bytes - 4);
  append_hex(out, random, at);
  out += "??";
  append_hex(out, random, bytes - at - 1);
}

// One body signature: 16 to 40 bytes; one in 25 holds a `??`, one in 50 is split in two by a
// `{n-m}` gap (each side 6 bytes or more). libclamav matches a wildcard pattern some ten times
// slower than a plain one, so a larger share of them would make the scan rate that of the
// wildcards alone. Most may stand anywhere in any file, as most of a
// real database's do; some are for PE or ELF files only, or at a fixed offset or the file's end.
inline std::string body_signature(Stream& random, int number) {
  std::string line = "Vexatron.Bench.Body-" + std::to_string(number) + ":";
  const int type_pick = random.between(1, 100);
  line += type_pick <= 75 ? "0" : type_pick <= 90 ? "1" : "6";
  line += ':';
  const int offset_pick = random.between(1, 100);
  if (offset_pick <= 88) {
    line += '*';
  } else if (offset_pick <= 96) {
    line += std::to_string(random.between(0, 4096));
  } else {
    line += "EOF-" + std::to_string(random.between(64, 4096));
  }
  line += ':';
  const int length = random.between(16, 40);
  const bool any_byte = random.chance(4);
  if (random.chance(2)) {
    const int first = random.between(6, length - 6);
    append_run(line, random, first, any_byte);
    const int low = random.between(0, 32);
    line += '{' + std::to_string(low) + '-' + std::to_string(low + random.between(1, 64)) + '}';
    append_run(line, random, length - first, false);
  } else {
    append_run(line, random, length, any_byte);
  }
  line += '\n';
  return line;
}

// One MD5 signature, MD5:size:name, of a file size as a real database has them (1 KB to 4 MB).
inline std::string md5_signature(Stream& random, int number) {
  std::string line;
  append_hex(line, random, 16);
  line += ':' + std::to_string(random.between(1024, 4 << 20)) + ":Vexatron.Bench.Hash-" +
          std::to_string(number) + '\n';
  return line;
}

inline void write_all(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "bench: could not write %s\n", file.c_str());
    std::exit(1);
  }
}

inline std::string read_all(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace database_detail

// Writes the database of `shape` into `folder` (made, or emptied first), with a copy of the
// .ndb files of `test_signatures`; the stamp is written last, so a folder with a stamp is whole.
inline void write_database(const std::filesystem::path& folder, const DatabaseShape& shape,
                           const std::filesystem::path& test_signatures) {
  using namespace database_detail;
  namespace fs = std::filesystem;
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  fs::create_directories(folder);
  Stream random{shape.seed};
  std::string text;
  text.reserve(static_cast<std::size_t>(shape.md5_signatures) * 64);
  for (int i = 0; i < shape.md5_signatures; ++i) text += md5_signature(random, i);
  write_all(folder / "generated.hdb", text);
  text.clear();
  for (int i = 0; i < shape.body_signatures; ++i) text += body_signature(random, i);
  write_all(folder / "generated.ndb", text);
  for (const auto& entry : fs::directory_iterator(test_signatures)) {
    if (entry.path().extension() == ".ndb")
      fs::copy_file(entry.path(), folder / entry.path().filename());
  }
  write_all(folder / "SHAPE", shape.text() + "\n");
}

// Whether `folder` holds a whole database of `shape`.
inline bool database_is(const std::filesystem::path& folder, const DatabaseShape& shape) {
  return database_detail::read_all(folder / "SHAPE") == shape.text() + "\n";
}

// The database of `shape` in `folder`, written there first unless it is there already. A lock
// beside the folder keeps two benchmarks started at once from writing it together.
inline std::filesystem::path ensure_database(const std::filesystem::path& folder,
                                             const DatabaseShape& shape,
                                             const std::filesystem::path& test_signatures) {
  if (database_is(folder, shape)) return folder;
  std::filesystem::create_directories(folder.parent_path());
  const std::string lock_path = folder.string() + ".lock";
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock >= 0) ::flock(lock, LOCK_EX);
  if (!database_is(folder, shape)) {
    std::fprintf(stderr, "bench: generating the signature database in %s (%s)\n", folder.c_str(),
                 shape.text().c_str());
    write_database(folder, shape, test_signatures);
  }
  if (lock >= 0) ::close(lock);
  return folder;
}

#if defined(VEXATRON_BENCH_SIGNATURES) && defined(VEXATRON_TEST_SIGNATURES)
// The realistic database of this build directory (generated on first use), for any benchmark
// built by bench/scanner/CMakeLists.txt.
inline std::filesystem::path realistic_signatures() {
  return ensure_database(VEXATRON_BENCH_SIGNATURES, realistic_shape, VEXATRON_TEST_SIGNATURES);
}
#endif

}  // namespace vexa::bench
