// FileChannel: numbered text-file channels on POSIX files, reached through FileOperations.
// Channels form a list in opening order; input is read in 128-byte blocks and taken field by
// field; output is unbuffered, a text and CR LF per line. Every failure is a numbered error
// (Failure); close_all never fails.
//
// Input opens only a regular file that the trust rule accepts, without ever waiting in open or
// read. Output never writes into an existing file: it goes to a new temporary file in the same
// directory, which `commit` makes durable (fsync) and then puts in place of the name with one
// rename, so the old content stays whole until the new one is safely on disk. A channel that is
// closed without its commit leaves no trace. No output follows a symbolic link.
//
// The field rules live in FieldReader, which takes its blocks from a BlockSource: a channel's
// source is its file, and the rules can be driven from memory as well (the fuzzer does).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "system/file_operations.hpp"
#include "system/file_trust.hpp"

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

  // `trust` decides which files an input open accepts; without one, every regular file.
  explicit FileChannel(FileOperations& system, std::optional<FileTrust> trust = std::nullopt);
  ~FileChannel();  // closes every channel
  FileChannel(const FileChannel&) = delete;
  FileChannel& operator=(const FileChannel&) = delete;

  // Opens the file the name reaches for reading: 53 when missing, 75 when it is not a regular
  // file or the trust rule refuses it.
  void open_for_input(std::string_view name, int channel);
  // Opens an output that will replace the file the name reaches (the same file an input open
  // would read), or create it when missing. 75 for a read-only file or one that is not regular,
  // before anything is made.
  void open_for_replace(std::string_view name, int channel);
  // Opens an output that will create the name; 75 when the name exists in any form, a dangling
  // link included.
  void open_for_create(std::string_view name, int channel);
  std::string read_field(int channel);
  void write_line(int channel, std::string_view text);
  // Makes an output channel's file durable and puts it in place; the channel is then closed. Any
  // failure leaves the name as it was. A failed fsync or close leaves the channel open, as a
  // failed write does; a refused rename closes it and removes the temporary file.
  void commit(int channel);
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
    // Output: the temporary file being written, and the name it is to take.
    std::string temporary;
    std::string target;
    bool replace = false;  // may the target exist (replace) or must it not (create)
  };

  // The checks both opens make before the file system is asked; returns the usable name.
  std::string prepare_open(std::string_view name, int channel);
  std::string resolve(const std::string& name);
  void open_output(const std::string& target, int channel, bool replace,
                   const std::optional<FileStatus>& existing);
  Channel& find(int channel, Mode mode);
  void write_all(Channel& record, std::string_view bytes);
  void sync_directory_of(const std::string& path) noexcept;
  void discard(Channel& record) noexcept;

  FileOperations& system_;
  std::optional<FileTrust> trust_;
  std::vector<Channel> channels_;
  std::uint64_t temporary_serial_ = 0;
};

}  // namespace vexa
