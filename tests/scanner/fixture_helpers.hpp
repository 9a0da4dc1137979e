// Small helpers that several scanner tests share: a base64 decoder that owes nothing to the
// scanner's encoder, and a FAT file system mounted through FUSE.
#pragma once

#include <cstdlib>
#include <string>

namespace vexatron::testing {

// Decoded here, independently of the encoder under test.
inline std::string decode_base64(const std::string& text) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    value = value << 6 | static_cast<unsigned>(alphabet.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xff);
    }
  }
  return out;
}

// A 4 MB FAT image at `image`, made with mkfs.fat and mounted at `mount` (an existing folder)
// through fusefat; unmounted when this goes. A test asserts made() and skips unless mounted():
// FUSE mounts need /dev/fuse and the right to use it.
class FatMount {
 public:
  FatMount(const std::string& image, const std::string& mount) : mount_(mount) {
    made_ = std::system(("truncate -s 4M '" + image + "' && PATH=$PATH:/usr/sbin mkfs.fat '" +
                         image + "' >/dev/null")
                            .c_str()) == 0;
    mounted_ = made_ &&
               std::system(
                   ("fusefat -o rw+ '" + image + "' '" + mount + "' >/dev/null 2>&1").c_str()) == 0;
  }
  ~FatMount() {
    if (mounted_)
      std::system(
          ("fusermount -u '" + mount_ + "' 2>/dev/null || umount '" + mount_ + "'").c_str());
  }
  FatMount(const FatMount&) = delete;
  FatMount& operator=(const FatMount&) = delete;

  bool made() const { return made_; }
  bool mounted() const { return mounted_; }

 private:
  std::string mount_;
  bool made_ = false;
  bool mounted_ = false;
};

}  // namespace vexatron::testing
