// What libclamav examined of one file, told by its callbacks: each layer it opened (the file,
// then every member it unpacked, and theirs), and each member an archive listed. libclamav says
// nothing of a member it cut at the file limit (zip, cab) or could not decode (LZMA in a zip,
// BZip2 in a 7z, a ZIP64 local header), nor of a RAR it has no module to open: each of these
// shows here as a member listed with no layer unpacked for it, a member listed over the limit,
// or a RAR layer that listed nothing. The watch turns that into the file's "not checked"
// verdict; it calls nothing and is fed the callbacks' facts in their order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scanner/engine.hpp"

namespace vexatron {

class LayerWatch {
 public:
  // `file_limit`: the engine's largest file, in bytes; `thorough_raises`: whether /s raises it.
  LayerWatch(std::uint64_t file_limit, bool thorough_raises)
      : file_limit_(file_limit), thorough_raises_(thorough_raises) {}

  // A layer at `level` (0: the file itself) is about to be looked at; `name` is the member's
  // base name, or null.
  void inspected(std::uint32_t level, std::string_view type, std::uint64_t size, const char* name);
  // The layer just inspected is being scanned (not settled without a look).
  void scanning();
  // The layer being scanned lists a member: its name in the archive, the size it says it packs
  // into (0 where the format does not say) and unpacks to, whether it is encrypted, its number.
  void listed(std::string_view container_type, std::uint64_t packed, std::uint64_t size,
              const char* name, bool encrypted, unsigned position);
  // The innermost layer being scanned is done.
  void scanned();

  // The first thing found that was not examined, once every layer is done; nothing when the
  // file was examined as far as libclamav's callbacks tell.
  std::optional<Verdict> finish();

 private:
  struct Member {
    std::string name;
    std::string type;  // the container's type as libclamav names it
    unsigned position = 0;
    std::uint64_t packed = 0;
    std::uint64_t size = 0;
    bool zip64 = false;
    bool encrypted = false;
    bool unpacked = false;
  };
  struct Layer {
    std::uint32_t level = 0;
    std::string type;
    std::string name;  // the member's base name; empty for the file itself
    bool scanning = false;
    std::vector<Member> members;
    // Where the next unpacked layer's member is looked for first: libclamav unpacks members in
    // the order it lists them, and an archive may list ten thousand.
    std::size_t next = 0;
  };

  void close_settled();
  void close_top();
  void note(Verdict verdict);

  std::uint64_t file_limit_;
  bool thorough_raises_;
  std::vector<Layer> open_;
  std::optional<Verdict> found_;
};

}  // namespace vexatron
