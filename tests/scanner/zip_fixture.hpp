// Zip archives for the tests, written here so that they need no zip program: stored
// (uncompressed) members, any number of them, nested archives, members encrypted with the zip
// format's traditional password scheme, members under another method or with ZIP64 sizes, and a
// member of many megabytes of zeros deflated into a small archive.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vexatron::testing {

struct ZipMember {
  std::string name;
  std::string data;  // what the member holds
  // Under another method than stored (14 is LZMA), `packed` is what the archive holds for it.
  std::uint16_t method = 0;
  std::string packed = {};
  // The local header gives its sizes as 0xffffffff and the real ones in a ZIP64 extra field, as
  // an archiver that streams a member of unknown size does; the central directory's are plain.
  bool zip64_local = false;
};

namespace zip_detail {

inline const std::array<std::uint32_t, 256>& crc_table() {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
      t[n] = c;
    }
    return t;
  }();
  return table;
}

inline std::uint32_t crc_step(std::uint32_t crc, unsigned char c) {
  return crc_table()[(crc ^ c) & 0xff] ^ (crc >> 8);
}

inline std::uint32_t crc32(const std::string& data) {
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char c : data) crc = crc_step(crc, c);
  return ~crc;
}

inline void u16(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}

inline void u32(std::string& s, std::uint32_t v) {
  u16(s, v & 0xffff);
  u16(s, v >> 16);
}

inline void u64(std::string& s, std::uint64_t v) {
  u32(s, static_cast<std::uint32_t>(v & 0xffffffffu));
  u32(s, static_cast<std::uint32_t>(v >> 32));
}

// The traditional zip encryption: three keys stirred by the password, then by each plain byte.
class Cipher {
 public:
  explicit Cipher(const std::string& password) {
    for (unsigned char c : password) update(c);
  }
  std::string encrypt(const std::string& plain) {
    std::string out;
    for (unsigned char p : plain) {
      const std::uint32_t t = (keys_[2] | 2u) & 0xffffu;
      out += static_cast<char>(p ^ static_cast<unsigned char>(((t * (t ^ 1u)) >> 8) & 0xffu));
      update(p);
    }
    return out;
  }

 private:
  void update(unsigned char c) {
    keys_[0] = crc_step(keys_[0], c);
    keys_[1] = (keys_[1] + (keys_[0] & 0xffu)) * 134775813u + 1u;
    keys_[2] = crc_step(keys_[2], static_cast<unsigned char>(keys_[1] >> 24));
  }
  std::array<std::uint32_t, 3> keys_ = {0x12345678u, 0x23456789u, 0x34567890u};
};

// The bits of a deflate stream, least significant first, as the format packs them.
class DeflateBits {
 public:
  void bits(std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) put((value >> i) & 1u);
  }
  // A Huffman code goes in from its most significant bit.
  void code(std::uint32_t value, int length) {
    for (int i = length - 1; i >= 0; --i) put((value >> i) & 1u);
  }
  std::string finish() {
    if (used_ > 0) out_ += static_cast<char>(byte_);
    byte_ = 0;
    used_ = 0;
    return std::move(out_);
  }

 private:
  void put(std::uint32_t bit) {
    byte_ |= bit << used_;
    if (++used_ == 8) {
      out_ += static_cast<char>(byte_);
      byte_ = 0;
      used_ = 0;
    }
  }
  std::string out_;
  std::uint32_t byte_ = 0;
  int used_ = 0;
};

// One final deflate block with the fixed codes: `zeros` zero bytes (a zero, then copies of 258
// bytes from one back, 13 bits each), then `tail` as literals. So many megabytes of zeros cost a
// few hundred kilobytes, with no compressor.
inline std::string deflate_zeros_then(std::uint64_t zeros, const std::string& tail) {
  DeflateBits out;
  out.bits(1, 1);  // the last block
  out.bits(1, 2);  // fixed codes
  const auto literal = [&out](unsigned char c) {
    if (c < 144)
      out.code(0x30u + c, 8);
    else
      out.code(0x190u + (c - 144u), 9);
  };
  std::uint64_t left = zeros;
  if (left > 0) {
    literal(0);
    --left;
  }
  for (; left >= 258; left -= 258) {
    out.code(0xc5, 8);  // length 258
    out.code(0, 5);     // distance 1
  }
  for (; left > 0; --left) literal(0);
  for (unsigned char c : tail) literal(c);
  out.code(0, 7);  // end of block
  return out.finish();
}

// The CRC-32 of `zeros` zero bytes followed by `tail`.
inline std::uint32_t crc32_zeros_then(std::uint64_t zeros, const std::string& tail) {
  std::uint32_t crc = 0xffffffffu;
  for (std::uint64_t i = 0; i < zeros; ++i) crc = crc_step(crc, 0);
  for (unsigned char c : tail) crc = crc_step(crc, c);
  return ~crc;
}

}  // namespace zip_detail

// An archive of stored members; with a password every member is encrypted.
inline std::string zip_archive(const std::vector<ZipMember>& members,
                               const std::string& password = {}) {
  using namespace zip_detail;
  std::string local, central;
  for (const ZipMember& m : members) {
    const std::uint32_t crc = crc32(m.data);
    std::string body = m.method == 0 ? m.data : m.packed;
    std::uint32_t flags = 0;
    if (!password.empty()) {
      flags = 1;  // encrypted
      // Eleven bytes of anything, then the CRC's high byte, which the reader checks.
      std::string header = "0123456789a";
      header += static_cast<char>(crc >> 24);
      body = Cipher(password).encrypt(header + m.data);
    }
    const auto offset = static_cast<std::uint32_t>(local.size());
    const auto packed = static_cast<std::uint32_t>(body.size());
    const auto size = static_cast<std::uint32_t>(m.data.size());
    const auto name_size = static_cast<std::uint32_t>(m.name.size());
    std::string extra;
    if (m.zip64_local) {
      u16(extra, 0x0001);
      u16(extra, 16);
      u64(extra, size);
      u64(extra, packed);
    }
    u32(local, 0x04034b50);
    u16(local, m.zip64_local ? 45 : 10);
    u16(local, flags);
    u16(local, m.method);
    u16(local, 0);
    u16(local, 0x21);
    u32(local, crc);
    u32(local, m.zip64_local ? 0xffffffffu : packed);
    u32(local, m.zip64_local ? 0xffffffffu : size);
    u16(local, name_size);
    u16(local, static_cast<std::uint32_t>(extra.size()));
    local += m.name + extra + body;
    u32(central, 0x02014b50);
    u16(central, 20);
    u16(central, m.zip64_local ? 45 : 10);
    u16(central, flags);
    u16(central, m.method);
    u16(central, 0);
    u16(central, 0x21);
    u32(central, crc);
    u32(central, packed);
    u32(central, size);
    u16(central, name_size);
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    u32(central, 0);
    u32(central, offset);
    central += m.name;
  }
  const auto count = static_cast<std::uint32_t>(members.size());
  std::string end;
  u32(end, 0x06054b50);
  u16(end, 0);
  u16(end, 0);
  u16(end, count);
  u16(end, count);
  u32(end, static_cast<std::uint32_t>(central.size()));
  u32(end, static_cast<std::uint32_t>(local.size()));
  u16(end, 0);
  return local + central + end;
}

// An archive of one deflated member: `zeros` zero bytes, then `tail`. A hundred megabytes and
// more make an archive of under a megabyte.
inline std::string deflated_zeros_zip(const std::string& name, std::uint64_t zeros,
                                      const std::string& tail) {
  using namespace zip_detail;
  ZipMember member;
  member.name = name;
  member.method = 8;
  member.packed = deflate_zeros_then(zeros, tail);
  std::string archive = zip_archive({member});
  // The sizes and the CRC are those of what the member unpacks to, which zip_archive cannot
  // know from an empty `data`: they are put in place here, in both headers.
  std::string sizes;
  u32(sizes, crc32_zeros_then(zeros, tail));
  u32(sizes, static_cast<std::uint32_t>(member.packed.size()));
  u32(sizes, static_cast<std::uint32_t>(zeros + tail.size()));
  archive.replace(14, sizes.size(), sizes);
  const std::size_t central = archive.rfind("PK\x01\x02");
  archive.replace(central + 16, sizes.size(), sizes);
  return archive;
}

// `data` inside `depth` archives, each holding the next.
inline std::string nested_zip(const std::string& name, const std::string& data, int depth) {
  std::string inner = data;
  std::string inner_name = name;
  for (int level = 0; level < depth; ++level) {
    inner = zip_archive({{inner_name, inner}});
    inner_name = "level" + std::to_string(level) + ".zip";
  }
  return inner;
}

// A PDF whose trailer names an encryption dictionary for a password that is not the empty one,
// so that no reader can open its content without being told the password.
inline std::string encrypted_pdf() {
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Contents 4 0 R >>",
      "<< /Length 20 >>\nstream\n0123456789abcdefghij\nendstream",
      "<< /Filter /Standard /V 1 /R 2 /O <" + std::string(64, '1') + "> /U <" +
          std::string(64, '2') + "> /P -4 >>",
  };
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t at : offsets) {
    std::string number = std::to_string(at);
    out += std::string(10 - number.size(), '0') + number + " 00000 n \n";
  }
  const std::string id = "<" + std::string(32, '3') + ">";
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R /Encrypt 5 0 R /ID [" + id + " " + id + "] >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// Writes an archive of `count` stored members of `member_bytes` each to `path`, member by
// member, so that a large one never sits in memory. Each member differs from every other (its
// number comes first), so that libclamav's cache of clean data cannot skip any. False when the
// file cannot be written.
inline bool write_large_zip(const std::string& path, int count, std::size_t member_bytes) {
  using namespace zip_detail;
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  std::string filler(member_bytes, ' ');
  for (std::size_t i = 0; i < member_bytes; ++i) filler[i] = static_cast<char>('a' + (i * 7) % 26);
  std::string central;
  std::uint32_t offset = 0;
  bool ok = true;
  for (int n = 0; n < count && ok; ++n) {
    const std::string number = std::to_string(n) + ":";
    std::string data = filler;
    data.replace(0, number.size(), number);
    const std::string name = "member" + std::to_string(n) + ".txt";
    const std::uint32_t crc = crc32(data);
    const auto size = static_cast<std::uint32_t>(data.size());
    std::string local;
    u32(local, 0x04034b50);
    u16(local, 10);
    u16(local, 0);
    u16(local, 0);
    u16(local, 0);
    u16(local, 0x21);
    u32(local, crc);
    u32(local, size);
    u32(local, size);
    u16(local, static_cast<std::uint32_t>(name.size()));
    u16(local, 0);
    local += name;
    ok = std::fwrite(local.data(), 1, local.size(), out) == local.size() &&
         std::fwrite(data.data(), 1, data.size(), out) == data.size();
    u32(central, 0x02014b50);
    u16(central, 20);
    u16(central, 10);
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    u16(central, 0x21);
    u32(central, crc);
    u32(central, size);
    u32(central, size);
    u16(central, static_cast<std::uint32_t>(name.size()));
    for (int k = 0; k < 4; ++k) u16(central, 0);
    u32(central, 0);
    u32(central, offset);
    central += name;
    offset += static_cast<std::uint32_t>(local.size() + data.size());
  }
  std::string end;
  u32(end, 0x06054b50);
  u16(end, 0);
  u16(end, 0);
  u16(end, static_cast<std::uint32_t>(count));
  u16(end, static_cast<std::uint32_t>(count));
  u32(end, static_cast<std::uint32_t>(central.size()));
  u32(end, offset);
  u16(end, 0);
  ok = ok && std::fwrite(central.data(), 1, central.size(), out) == central.size() &&
       std::fwrite(end.data(), 1, end.size(), out) == end.size();
  return std::fclose(out) == 0 && ok;
}

}  // namespace vexatron::testing
