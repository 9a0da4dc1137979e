// A chain of folders far deeper than PATH_MAX allows to name in one path: made and removed
// through descriptors, one level at a time, since neither a path nor std::filesystem reaches
// its bottom.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace vexatron::testing {

// Makes `depth` folders named `name` under `root`, one in the other, and writes `data` into
// `file` at the bottom. False when a step fails.
inline bool make_deep_tree(const std::string& root, int depth, const std::string& file,
                           const std::string& data, const char* name = "d") {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 0; fd >= 0 && level < depth; ++level) {
    if (::mkdirat(fd, name, 0755) != 0 && errno != EEXIST) {
      ::close(fd);
      return false;
    }
    const int next = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  if (fd < 0) return false;
  const int out = ::openat(fd, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const bool written =
      out >= 0 && ::write(out, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  if (out >= 0) ::close(out);
  ::close(fd);
  return written;
}

// Removes what make_deep_tree made: down to the bottom, then up through "..", emptying each
// level on the way.
inline void remove_deep_tree(const std::string& root, const char* name = "d") {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int depth = 0;
  while (fd >= 0) {
    const int next = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (next < 0) break;
    ::close(fd);
    fd = next;
    ++depth;
  }
  for (; fd >= 0 && depth > 0; --depth) {
    // The bottom's files first, then this level itself from its parent.
    if (DIR* listing = ::fdopendir(::dup(fd))) {
      while (const dirent* e = ::readdir(listing))
        if (e->d_name[0] != '.') ::unlinkat(fd, e->d_name, 0);
      ::closedir(listing);
    }
    const int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = parent;
    if (fd >= 0) ::unlinkat(fd, name, AT_REMOVEDIR);
  }
  if (fd >= 0) ::close(fd);
}

}  // namespace vexatron::testing
