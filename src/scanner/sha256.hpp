// SHA-256, for the quarantine record's hash of each file it takes in.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vexatron {

class Sha256 {
 public:
  void update(std::string_view bytes);
  std::string hex_digest();  // ends the hash

 private:
  void block(const unsigned char* p);
  std::array<std::uint32_t, 8> state_ = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::array<unsigned char, 64> buffer_{};
  std::size_t buffered_ = 0;
  std::uint64_t length_bytes_ = 0;
};

}  // namespace vexatron
