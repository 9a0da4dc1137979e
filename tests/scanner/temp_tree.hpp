// A fresh temporary folder per test, removed with everything in it afterwards.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace vexatron::testing {

class TempTree {
 public:
  TempTree() : TempTree(std::filesystem::temp_directory_path().string()) {}
  // A folder under `parent` (another file system than the temporary folder's, say); root() is
  // empty when none could be made there.
  explicit TempTree(const std::string& parent) {
    std::string pattern = parent + "/vexatron-test-XXXXXX";
    if (const char* made = ::mkdtemp(pattern.data())) root_ = made;
  }
  ~TempTree() {
    if (root_.empty()) return;
    std::error_code ignored;
    // Give back any permission a test took away, so that the whole tree can go.
    for (auto it = std::filesystem::recursive_directory_iterator(
             root_, std::filesystem::directory_options::skip_permission_denied, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) ::chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(root_, ignored);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  std::string path(std::string_view relative) const { return root_ + "/" + std::string(relative); }

  // Writes a file, creating its folders.
  std::string write(std::string_view relative, std::string_view bytes, mode_t mode = 0644) const {
    const std::string p = path(relative);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    ::chmod(p.c_str(), mode);
    return p;
  }

  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string root_;
};

// The standard anti-virus test string, put together here so that no source file holds it whole.
inline std::string eicar() {
  return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-") + "ANTIVIRUS-TEST-FILE!$H+H*";
}

// The marker that the tree's test signature Vexatron.Test.Marker finds anywhere in a file.
inline std::string infection_marker() {
  return std::string("VEXATRON-TEST-") + "INFECTION-1f4c2a";
}

}  // namespace vexatron::testing
