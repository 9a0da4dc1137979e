// FileChannel: numbered text-file channels on POSIX files. Channels form a list in opening order;
// input is read in 128-byte blocks and taken field by field; output is unbuffered, a text and CR
// LF per line. Every failure is a numbered error (Failure); close_all never fails.
//
// (Public interface; the implementation owns the private part.)
#pragma once

#include <string>
#include <string_view>

namespace vexa {

class FileChannel {
 public:
  static constexpr std::size_t block_size = 128;
  static constexpr std::size_t field_capacity = 255;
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
};

}  // namespace vexa
