// A child process that holds a file mapped MAP_SHARED and changes it only by storing through
// the mapping: the way a file's owner can change its bytes with no system call on the file, so
// that nothing but a write fault can move its times. The parent says when to store, over a pipe,
// and hears back once the store is done.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>

namespace vexatron::testing {

class MappedWriter {
 public:
  // Maps the whole of `path` and stores `first` at `offset` through the mapping, which leaves
  // its page dirty and writable; then waits to store `second` at the same offset. ready() says
  // whether the first store was done.
  MappedWriter(const std::string& path, std::size_t offset, std::string_view first,
               std::string_view second) {
    int to_child[2] = {-1, -1}, from_child[2] = {-1, -1};
    if (::pipe2(to_child, O_CLOEXEC) != 0) return;
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
      ::close(to_child[0]);
      ::close(to_child[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls from here: the parent may have threads.
      ::close(to_child[1]);
      ::close(from_child[0]);
      child(path.c_str(), offset, first, second, to_child[0], from_child[1]);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    commands_ = to_child[1];
    answers_ = from_child[0];
    if (pid_ > 0) ready_ = answer() == 'r';
  }
  ~MappedWriter() {
    if (commands_ >= 0) ::close(commands_);
    if (answers_ >= 0) ::close(answers_);
    if (pid_ > 0) {
      // Another child forked meanwhile holds a copy of the command pipe, so its end is no sign.
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  MappedWriter(const MappedWriter&) = delete;
  MappedWriter& operator=(const MappedWriter&) = delete;

  bool ready() const { return ready_; }

  // Has the child store `second`; true once it has.
  bool store_second() {
    const char go = 'g';
    return ready_ && ::write(commands_, &go, 1) == 1 && answer() == 'd';
  }

 private:
  [[noreturn]] static void child(const char* path, std::size_t offset, std::string_view first,
                                 std::string_view second, int commands, int answers) {
    const int fd = ::open(path, O_RDWR | O_CLOEXEC);
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0 ||
        static_cast<std::size_t>(status.st_size) < offset + first.size() ||
        static_cast<std::size_t>(status.st_size) < offset + second.size())
      ::_exit(1);
    void* mapped = ::mmap(nullptr, static_cast<std::size_t>(status.st_size), PROT_READ | PROT_WRITE,
                          MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) ::_exit(1);
    ::close(fd);  // the mapping holds the file; no descriptor is needed to write it
    char* bytes = static_cast<char*>(mapped);
    std::memcpy(bytes + offset, first.data(), first.size());
    const char ready = 'r', done = 'd';
    if (::write(answers, &ready, 1) != 1) ::_exit(1);
    char command = 0;
    while (::read(commands, &command, 1) == 1) {
      if (command != 'g') continue;
      std::memcpy(bytes + offset, second.data(), second.size());
      if (::write(answers, &done, 1) != 1) ::_exit(1);
    }
    ::_exit(0);  // the parent is gone
  }

  char answer() const {
    char c = 0;
    ssize_t n = 0;
    do {
      n = ::read(answers_, &c, 1);
    } while (n < 0 && errno == EINTR);
    return n == 1 ? c : '\0';
  }

  pid_t pid_ = -1;
  int commands_ = -1;
  int answers_ = -1;
  bool ready_ = false;
};

}  // namespace vexatron::testing
