// Fuzzes the field reader on arbitrary file contents: fields are read until the reader reports
// the end of the file, each field must hold at most 255 bytes and no Ctrl-Z, every successful read
// must consume input (so reading ends), and the reader over memory must give the same fields and
// the same failure as a channel over a real file with the same bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "base/error_number.hpp"
#include "linux/posix_file_operations.hpp"
#include "system/file_channel.hpp"

namespace {

class MemoryBlocks final : public vexa::BlockSource {
 public:
  explicit MemoryBlocks(std::span<const std::uint8_t> data) : data_(data) {}
  std::size_t read_block(std::span<char> block) override {
    const std::size_t count = std::min(block.size(), data_.size() - position_);
    std::memcpy(block.data(), data_.data() + position_, count);
    position_ += count;
    return count;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t position_ = 0;
};

struct Outcome {
  std::vector<std::string> fields;
  vexa::ErrorNumber failure = vexa::ErrorNumber::none;
};

// Reads until the first failure. Every successful read consumes at least one byte, so more reads
// than bytes (plus the failing one) would mean the reader stopped making progress.
template <typename ReadOne>
Outcome read_all(std::size_t size, ReadOne read_one) {
  Outcome outcome;
  for (;;) {
    try {
      std::string field = read_one();
      if (field.size() > vexa::FieldReader::field_capacity) std::abort();
      if (field.find('\x1A') != std::string::npos) std::abort();
      outcome.fields.push_back(std::move(field));
      if (outcome.fields.size() > size) std::abort();
    } catch (const vexa::Failure& failure) {
      outcome.failure = failure.number();
      return outcome;
    }
  }
}

// The same bytes through a real channel: a memory file reached by its /proc name.
Outcome read_through_channel(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("read_field", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd, data + written, size - written);
    if (n <= 0) std::abort();
    written += static_cast<std::size_t>(n);
  }
  vexa::PosixFileOperations system;
  vexa::FileChannel files(system);
  files.open_for_input("/proc/self/fd/" + std::to_string(fd), 1);
  Outcome outcome = read_all(size, [&] { return files.read_field(1); });
  files.close_all();
  ::close(fd);
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemoryBlocks blocks({data, size});
  vexa::FieldReader reader;
  reader.start(blocks);
  const Outcome from_memory = read_all(size, [&] { return reader.read_field(blocks); });
  // Nothing but the end of the file can stop a read from memory.
  if (from_memory.failure != vexa::ErrorNumber::input_past_end) std::abort();

  const Outcome from_file = read_through_channel(data, size);
  if (from_file.failure != from_memory.failure || from_file.fields != from_memory.fields) {
    std::abort();
  }
  return 0;
}
