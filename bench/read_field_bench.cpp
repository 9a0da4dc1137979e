// Throughput of read_field over a 1 MiB file of short fields, read through a real channel: the
// per-byte work on the 128-byte block buffer plus one read() per block. Prints one table row.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "report_row.hpp"
#include "system/error_number.hpp"
#include "system/file_channel.hpp"
#include "system/posix_file_operations.hpp"

namespace {

constexpr std::size_t file_size_bytes = 1 << 20;
constexpr double target_mb_per_s = 100.0;
constexpr int rounds = 60;

// Short fields of every kind the reader knows: unquoted, quoted with a comma inside, blanks in
// front, and the line-end forms.
std::string short_fields(std::size_t size) {
  static const std::string pattern = "/f/g,  abc,\"q,x\" ,de f\r\n/s\n\r,x\r\n\n";
  std::string content;
  content.reserve(size);
  while (content.size() + pattern.size() + 2 <= size) content += pattern;
  content.append(size - content.size() - 2, 'z');
  content += "\r\n";
  return content;
}

// Seconds to read every field of `name`, and how many there were.
double read_all_fields(const std::string& name, std::size_t& fields) {
  vexa::PosixFileOperations system;
  vexa::FileChannel files(system);
  const auto start = std::chrono::steady_clock::now();
  files.open_for_input(name, 1);
  fields = 0;
  std::size_t bytes = 0;
  try {
    for (;;) {
      bytes += files.read_field(1).size();
      ++fields;
    }
  } catch (const vexa::Failure& failure) {
    if (failure.number() != vexa::ErrorNumber::input_past_end) std::abort();
  }
  files.close_all();
  const auto stop = std::chrono::steady_clock::now();
  if (bytes == 0) std::abort();
  return std::chrono::duration<double>(stop - start).count();
}

// Seconds for nothing but the 128-byte read() calls over the same file: the floor that the
// system calls alone set on this machine, printed as a note.
double read_blocks_only(const std::string& name) {
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  std::array<char, vexa::FileChannel::block_size> block{};
  const auto start = std::chrono::steady_clock::now();
  while (::read(fd, block.data(), block.size()) > 0) {
  }
  const auto stop = std::chrono::steady_clock::now();
  ::close(fd);
  return std::chrono::duration<double>(stop - start).count();
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  std::string directory = (fs::temp_directory_path() / "read_field_bench_XXXXXX").string();
  if (::mkdtemp(directory.data()) == nullptr) return 1;
  const std::string name = directory + "/fields.txt";
  {
    std::ofstream out(name, std::ios::binary);
    out << short_fields(file_size_bytes);
  }

  std::size_t fields = 0;
  read_all_fields(name, fields);  // warms the page cache
  double best_s = 1e9;
  double best_blocks_s = 1e9;
  for (int round = 0; round < rounds; ++round) {
    best_s = std::min(best_s, read_all_fields(name, fields));
    best_blocks_s = std::min(best_blocks_s, read_blocks_only(name));
  }
  fs::remove_all(directory);

  const double mb_per_s = static_cast<double>(file_size_bytes) / 1e6 / best_s;
  std::fprintf(stderr,
               "read_field: %zu fields (%.1f bytes each on average), best of %d rounds %.3f ms; "
               "the 128-byte read() calls alone take %.3f ms of that\n",
               fields, static_cast<double>(file_size_bytes) / static_cast<double>(fields), rounds,
               best_s * 1e3, best_blocks_s * 1e3);
  char measured[32];
  char target[32];
  std::snprintf(measured, sizeof measured, "%.0f MB/s", mb_per_s);
  std::snprintf(target, sizeof target, ">= %.0f MB/s", target_mb_per_s);
  vexa::bench::row("read_field over a 1 MiB file of short fields", measured, target,
                   mb_per_s >= target_mb_per_s);
  return 0;
}
