// Archives of other formats than zip for the tests, written byte by byte so that they need no
// archiver: a cabinet (stored, or many megabytes of zeros in MSZIP blocks), a 7z of one member
// under a coder named by its id, a stored RAR 4 archive, an xz stream that asks for a given
// dictionary, a POSIX tar and a gzip of stored blocks. Each is the smallest the format allows,
// with its checksums right.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "zip_fixture.hpp"

namespace vexatron::testing {

namespace archive_detail {

using zip_detail::crc32;
using zip_detail::u16;
using zip_detail::u32;
using zip_detail::u64;

inline constexpr std::uint32_t cab_block_bytes = 32768;

// A cabinet of one file in one folder, its data blocks given as (what the block holds, how many
// bytes it unpacks to); `compression` 0 is none, 1 MSZIP.
inline std::string cabinet(const std::string& name, std::uint64_t size,
                           const std::vector<std::pair<std::string, std::uint32_t>>& blocks,
                           std::uint16_t compression) {
  const std::uint32_t header = 36, folder = 8;
  const auto file = static_cast<std::uint32_t>(16 + name.size() + 1);
  const std::uint32_t data_start = header + folder + file;
  std::string data;
  for (const auto& [held, unpacked] : blocks) {
    u32(data, 0);  // no checksum
    u16(data, static_cast<std::uint32_t>(held.size()));
    u16(data, unpacked);
    data += held;
  }
  std::string out = "MSCF";
  u32(out, 0);
  u32(out, static_cast<std::uint32_t>(data_start + data.size()));
  u32(out, 0);
  u32(out, header + folder);  // where the file entries start
  u32(out, 0);
  out += static_cast<char>(3);  // version 1.3
  out += static_cast<char>(1);
  u16(out, 1);  // folders
  u16(out, 1);  // files
  u16(out, 0);  // flags
  u16(out, 0);  // set
  u16(out, 0);  // number in the set
  u32(out, data_start);
  u16(out, static_cast<std::uint32_t>(blocks.size()));
  u16(out, compression);
  u32(out, static_cast<std::uint32_t>(size));
  u32(out, 0);  // offset in the folder
  u16(out, 0);  // folder
  u16(out, 0);  // date
  u16(out, 0);  // time
  u16(out, 0x20);
  out += name;
  out += '\0';
  return out + data;
}

// A 7z number: one byte below 0x80, two below 0x4000 (all these archives need).
inline void seven_zip_number(std::string& s, std::uint64_t v) {
  if (v < 0x80) {
    s += static_cast<char>(v);
  } else {
    s += static_cast<char>(0x80 | (v >> 8));
    s += static_cast<char>(v & 0xff);
  }
}

// A RAR 4 block: its CRC (the low half of the CRC-32 of the rest) and the rest.
inline std::string rar_block(const std::string& rest) {
  std::string out;
  u16(out, crc32(rest) & 0xffffu);
  return out + rest;
}

}  // namespace archive_detail

// A cabinet of one file stored without compression.
inline std::string stored_cab(const std::string& name, const std::string& data) {
  using namespace archive_detail;
  std::vector<std::pair<std::string, std::uint32_t>> blocks;
  for (std::size_t at = 0; at < data.size() || at == 0; at += cab_block_bytes) {
    const std::string part = data.substr(at, cab_block_bytes);
    blocks.emplace_back(part, static_cast<std::uint32_t>(part.size()));
    if (data.empty()) break;
  }
  return cabinet(name, data.size(), blocks, 0);
}

// A cabinet of one file of `blocks` times 32 KiB of zeros, then `tail`, each block deflated on
// its own (MSZIP): 120 MiB make a cabinet of under a megabyte.
inline std::string mszip_zeros_cab(const std::string& name, std::uint32_t zero_blocks,
                                   const std::string& tail) {
  using namespace archive_detail;
  std::vector<std::pair<std::string, std::uint32_t>> blocks;
  const std::string zeros = "CK" + zip_detail::deflate_zeros_then(cab_block_bytes, "");
  for (std::uint32_t i = 0; i < zero_blocks; ++i) blocks.emplace_back(zeros, cab_block_bytes);
  blocks.emplace_back("CK" + zip_detail::deflate_zeros_then(0, tail),
                      static_cast<std::uint32_t>(tail.size()));
  return cabinet(name, std::uint64_t{zero_blocks} * cab_block_bytes + tail.size(), blocks, 1);
}

// A 7z archive of one member, `data`, held as `packed` under the coder `coder_id` (the id's
// bytes: "\x00" copies, "\x04\x02\x02" is BZip2), with the member's CRC.
inline std::string seven_zip(const std::string& name, const std::string& data,
                             const std::string& packed, const std::string& coder_id) {
  using namespace archive_detail;
  std::string header;
  header += '\x01';  // header
  header += '\x04';  // the streams
  header += '\x06';  // packed streams: at 0, one of them, its size
  seven_zip_number(header, 0);
  seven_zip_number(header, 1);
  header += '\x09';
  seven_zip_number(header, packed.size());
  header += '\x00';
  header += '\x07';  // how they unpack: one folder of one simple coder
  header += '\x0b';
  seven_zip_number(header, 1);
  header += '\x00';
  seven_zip_number(header, 1);
  header += static_cast<char>(coder_id.size());
  header += coder_id;
  header += '\x0c';  // the size it unpacks to
  seven_zip_number(header, data.size());
  header += '\x00';
  header += '\x08';  // the one stream's CRC, defined
  header += '\x0a';
  header += '\x01';
  u32(header, crc32(data));
  header += '\x00';
  header += '\x00';
  header += '\x05';  // the files: one, its name in UTF-16
  seven_zip_number(header, 1);
  header += '\x11';
  std::string utf16;
  for (char c : name) {
    utf16 += c;
    utf16 += '\0';
  }
  utf16 += std::string(2, '\0');
  seven_zip_number(header, 1 + utf16.size());
  header += '\x00';
  header += utf16;
  header += '\x00';
  header += '\x00';
  std::string next;
  u64(next, packed.size());
  u64(next, header.size());
  u32(next, crc32(header));
  std::string out = "7z\xbc\xaf\x27\x1c";
  out += '\x00';
  out += '\x04';
  u32(out, crc32(next));
  return out + next + packed + header;
}

// A RAR 4 archive of one member stored as it is (method 0x30).
inline std::string stored_rar4(const std::string& name, const std::string& data) {
  using namespace archive_detail;
  std::string out = "Rar!\x1a\x07";
  out += '\x00';
  std::string archive_header = "\x73";
  u16(archive_header, 0);
  u16(archive_header, 13);
  u16(archive_header, 0);
  u32(archive_header, 0);
  out += rar_block(archive_header);
  std::string file = "\x74";
  u16(file, 0x8000);  // sizes follow
  u16(file, static_cast<std::uint32_t>(32 + name.size()));
  u32(file, static_cast<std::uint32_t>(data.size()));  // packed
  u32(file, static_cast<std::uint32_t>(data.size()));  // unpacked
  file += '\x00';                                      // made on MS-DOS
  u32(file, crc32(data));
  u32(file, 0);    // time
  file += '\x14';  // version 2.0 unpacks it
  file += '\x30';  // stored
  u16(file, static_cast<std::uint32_t>(name.size()));
  u32(file, 0x20);
  out += rar_block(file + name) + data;
  std::string end = "\x7b";
  u16(end, 0x4000);
  u16(end, 7);
  return out + rar_block(end);
}

// An xz stream of `data` (one uncompressed LZMA2 chunk, so under 64 KiB) whose filter asks for
// the dictionary that `dictionary_byte` encodes: (2 | (b & 1)) << (b / 2 + 11) bytes, so 37 is
// 1536 MiB.
inline std::string xz_stream(const std::string& data, unsigned char dictionary_byte) {
  using namespace archive_detail;
  const std::string flags("\x00\x01", 2);  // CRC-32 checks
  std::string out(
      "\xfd"
      "7zXZ\x00",
      6);
  out += flags;
  u32(out, crc32(flags));
  std::string block_header("\x02\x00\x21\x01", 4);  // 12 bytes; one filter, LZMA2
  block_header += static_cast<char>(dictionary_byte);
  block_header += std::string(3, '\0');
  u32(block_header, crc32(block_header));
  std::string chunks = "\x01";  // uncompressed, dictionary reset
  chunks += static_cast<char>(((data.size() - 1) >> 8) & 0xff);
  chunks += static_cast<char>((data.size() - 1) & 0xff);
  chunks += data;
  chunks += '\0';
  out += block_header + chunks;
  const std::size_t unpadded = block_header.size() + chunks.size() + 4;
  out += std::string((4 - chunks.size() % 4) % 4, '\0');
  u32(out, crc32(data));
  std::string index("\x00\x01", 2);  // the index: one record, its two sizes
  for (std::uint64_t v :
       {static_cast<std::uint64_t>(unpadded), static_cast<std::uint64_t>(data.size())}) {
    for (; v >= 0x80; v >>= 7) index += static_cast<char>(0x80 | (v & 0x7f));
    index += static_cast<char>(v);
  }
  index += std::string((4 - index.size() % 4) % 4, '\0');
  u32(index, crc32(index));
  out += index;
  std::string footer;
  u32(footer, static_cast<std::uint32_t>(index.size() / 4 - 1));
  footer += flags;
  std::string end;
  u32(end, crc32(footer));
  return out + end + footer + "YZ";
}

// A POSIX tar of the members, each a regular file of mode 0644.
inline std::string tar_archive(const std::vector<ZipMember>& members) {
  std::string out;
  for (const auto& m : members) {
    std::string header(512, '\0');
    const auto field = [&header](std::size_t at, std::size_t width, const std::string& value) {
      header.replace(at, std::min(width, value.size()), value.substr(0, width));
    };
    const auto octal = [](unsigned long long value, int digits) {
      char text[32];
      std::snprintf(text, sizeof text, "%0*llo", digits, value);
      return std::string(text);
    };
    field(0, 100, m.name);
    field(100, 8, octal(0644, 7));
    field(108, 8, octal(0, 7));
    field(116, 8, octal(0, 7));
    field(124, 12, octal(m.data.size(), 11));
    field(136, 12, octal(1700000000, 11));
    field(148, 8, "        ");
    header[156] = '0';
    field(257, 6, std::string("ustar\0", 6));
    field(263, 2, "00");
    unsigned sum = 0;
    for (unsigned char c : header) sum += c;
    field(148, 8, octal(sum, 6) + std::string("\0 ", 2));
    out += header + m.data + std::string((512 - m.data.size() % 512) % 512, '\0');
  }
  return out + std::string(1024, '\0');
}

// A gzip stream of `data` in stored deflate blocks: gzip's framing with no compressor.
inline std::string stored_gzip(const std::string& data) {
  using namespace zip_detail;
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  for (std::size_t at = 0; at < data.size() || at == 0; at += 65535) {
    const std::string part = data.substr(at, 65535);
    out += static_cast<char>(at + part.size() >= data.size() ? 1 : 0);
    u16(out, static_cast<std::uint32_t>(part.size()));
    u16(out, static_cast<std::uint32_t>(~part.size() & 0xffff));
    out += part;
    if (data.empty()) break;
  }
  u32(out, crc32(data));
  u32(out, static_cast<std::uint32_t>(data.size()));
  return out;
}

}  // namespace vexatron::testing
