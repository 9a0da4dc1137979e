// A FUSE file system for the tests of files whose reads or sizes lie, mounted by
// `vexatron_test_faulty_fs MOUNTPOINT -f -o allow_other`. It holds two files:
//   eio.bin   12 MiB whose reads fail with EIO from 10 MiB on, as a failing disk's would;
//   liar.com  says it has no bytes, and reads give the EICAR text.
// Every file is opened for direct I/O, so that the kernel neither caches it nor trusts the size.
#define FUSE_USE_VERSION 26
#include <fuse.h>

#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr off_t eio_size = 12 << 20;
constexpr off_t eio_from = 10 << 20;

std::string eicar() {
  return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
}

int get_attributes(const char* path, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  const std::string_view name(path);
  if (name == "/") {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (name != "/eio.bin" && name != "/liar.com") return -ENOENT;
  st->st_mode = S_IFREG | 0644;
  st->st_nlink = 1;
  st->st_size = name == "/eio.bin" ? eio_size : 0;
  return 0;
}

int list(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*) {
  if (std::string_view(path) != "/") return -ENOENT;
  for (const char* name : {".", "..", "eio.bin", "liar.com"}) fill(buffer, name, nullptr, 0);
  return 0;
}

int open_file(const char* path, fuse_file_info* info) {
  const std::string_view name(path);
  if (name != "/eio.bin" && name != "/liar.com") return -ENOENT;
  if ((info->flags & O_ACCMODE) != O_RDONLY) return -EACCES;
  info->direct_io = 1;
  return 0;
}

int read_file(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info*) {
  const std::string_view name(path);
  std::string content;
  off_t length = 0;
  if (name == "/liar.com") {
    content = eicar();
    length = static_cast<off_t>(content.size());
  } else if (name == "/eio.bin") {
    if (offset + static_cast<off_t>(size) > eio_from) return offset >= eio_size ? 0 : -EIO;
    length = eio_size;
  } else {
    return -ENOENT;
  }
  if (offset >= length) return 0;
  const auto n = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(size), length - offset));
  if (!content.empty()) {
    std::memcpy(buffer, content.data() + offset, n);
  } else {
    std::memset(buffer, 'f', n);
  }
  return static_cast<int>(n);
}

}  // namespace

int main(int argc, char** argv) {
  fuse_operations operations{};
  operations.getattr = get_attributes;
  operations.readdir = list;
  operations.open = open_file;
  operations.read = read_file;
  return fuse_main(argc, argv, &operations, nullptr);
}
