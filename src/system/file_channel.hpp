// FileChannel: numbered text-file channels on POSIX files. Channels form a list in opening order;
// input is read in 128-byte blocks and taken field by field; output is unbuffered, a text and CR
// LF per line. Every failure is a numbered error (Failure); close_all never fails.
//
// The field rules live in FieldReader, which takes its blocks from a BlockSource: a channel's
// source is its file, and the rules can be driven from memory as well (the fuzzer does).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexa {

// Where a reader's blocks come from.
class BlockSource {
 public:
  virtual ~BlockSource() = default;
  // Fills `block` from the front and returns how many bytes arrived; fewer than block.size() only
  // when the data has ended. Raises the file system's error on a failure.
  virtual std::size_t read_block(std::span<char> block) = 0;
};

// The input side of one channel: a 128-byte block buffer, the read index, the end-of-data mark,
// and the field rules over them. It holds no reference to its source, so that it can live in a
// record that moves.
class FieldReader {
 public:
  static constexpr std::size_t block_size = 128;
  static constexpr std::size_t field_capacity = 255;
  // The byte that ends a file wherever it stands.
  static constexpr unsigned char ctrl_z = 0x1A;
  // Which byte values end a run of field bytes.
  using StopBytes = std::array<bool, 256>;

  // Reads the first block, as an open does.
  void start(BlockSource& source);
  // The next field: 0 to 255 bytes. Error 62 when the file ends before the field is complete,
  // 14 when the text cannot be held, or the source's error.
  std::string read_field(BlockSource& source);

 private:
  static constexpr int end_of_file = -1;

  // The byte at the read index, or end_of_file at the end-of-data mark or a Ctrl-Z; the index
  // stays in front of either, so every later read meets the same end. Inline, as it runs once
  // per byte.
  int peek(BlockSource& source) {
    if (index_ == valid_) [[unlikely]]
      return peek_next_block(source);
    const auto byte = static_cast<unsigned char>(block_[index_]);
    return byte == ctrl_z ? end_of_file : byte;
  }
  int peek_next_block(BlockSource& source);
  void take() { ++index_; }
  void take_run(std::string& field, const StopBytes& stops);
  void refill(BlockSource& source);
  void skip_line_end(BlockSource& source, int first);
  void read_separator_after_quote(BlockSource& source);
  void read_quoted(BlockSource& source, std::string& field);
  void read_unquoted(BlockSource& source, std::string& field);

  std::array<char, block_size> block_{};
  std::size_t valid_ = 0;
  std::size_t index_ = 0;
  bool end_of_data_ = false;
};

class FileChannel {
 public:
  static constexpr std::size_t block_size = FieldReader::block_size;
  static constexpr std::size_t field_capacity = FieldReader::field_capacity;
  static constexpr std::size_t name_capacity = 255;

  FileChannel();
  ~FileChannel();  // closes every channel
  FileChannel(const FileChannel&) = delete;
  FileChannel& operator=(const FileChannel&) = delete;

  void open_for_input(std::string_view name, int channel);
  void open_for_output(std::string_view name, int channel);
  std::string read_field(int channel);
  void write_line(int channel, std::string_view text);
  void close_all() noexcept;
  void delete_file(std::string_view name);

 private:
  enum class Mode { input, output };

  struct Channel {
    int number = 0;
    int fd = -1;
    Mode mode = Mode::input;
    FieldReader reader{};
    std::uint64_t byte_count = 0;  // read from or written to the file so far
  };

  // The checks both opens make before the file system is asked; returns the usable name.
  std::string prepare_open(std::string_view name, int channel);
  Channel& find(int channel, Mode mode);
  void write_all(Channel& record, std::string_view bytes);

  std::vector<Channel> channels_;
};

}  // namespace vexa
