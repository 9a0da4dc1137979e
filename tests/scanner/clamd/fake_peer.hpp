// A stand-in daemon for the client tests: it listens on a Unix socket in a temporary folder or
// on a loopback TCP port and plays a script on each connection it accepts, in a thread of its
// own. Every read it does is bounded, so a test that goes wrong fails instead of hanging.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "scanner/clamd/address.hpp"

namespace vexatron::test {

// A temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes `bytes` to a file of the folder and returns its path.
  std::filesystem::path write(const std::string& name, std::string_view bytes) const;

 private:
  std::filesystem::path path_;
};

class PeerConnection {
 public:
  PeerConnection(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
  // The next NUL-terminated command, or nothing when the client closed or went quiet for 5 s.
  std::optional<std::string> command();
  // The descriptor passed with the next byte, or -1.
  int receive_descriptor();
  // An INSTREAM's chunks put together; nothing when the stream broke off. With `limit`, stops
  // reading after a chunk that takes the total over it and sets `over`.
  std::optional<std::string> stream(std::size_t limit, bool& over);
  std::optional<std::string> stream() {
    bool over = false;
    return stream(SIZE_MAX, over);
  }
  void reply(std::string_view text);  // the text and its NUL
  void send_raw(std::string_view bytes);
  // Stays silent until the client closes the connection or the peer stops.
  void hold();

 private:
  bool read_exact(char* out, std::size_t n);
  int fd_;
  const std::atomic<bool>& stopping_;
  std::string buffered_;
};

class FakePeer {
 public:
  using Script = std::function<void(PeerConnection&)>;
  enum class Transport { local, tcp };
  FakePeer(Transport transport, Script script);
  ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  const ClamdAddress& address() const { return address_; }
  int connections() const { return connections_.load(); }

 private:
  void accept_loop();

  TempDir dir_;
  Script script_;
  ClamdAddress address_;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
};

}  // namespace vexatron::test
