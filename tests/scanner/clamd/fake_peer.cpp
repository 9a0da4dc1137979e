// The stand-in daemon peer and the temporary folder of the clamd tests.
#include "clamd/fake_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace vexatron::test {
namespace {

// Plays a scripted daemon on a local or loopback TCP socket. One thread accepts connections and
// gives each a worker thread, which runs the script on a PeerConnection and closes the socket when
// the script returns. Waits are cut into short polls that watch a stop flag shared by all these
// threads, so the destructor can end them and join them.
constexpr int quiet_limit_ms = 5000;
constexpr int poll_step_ms = 20;

// Waits until `fd` is readable; false after the quiet limit or once the peer stops.
bool wait_readable(int fd, const std::atomic<bool>& stopping, int limit_ms = quiet_limit_ms) {
  // The limit is on silence, not on a whole read: read_exact() starts a new wait for each piece
  // that arrives.
  for (int waited = 0; waited < limit_ms && !stopping; waited += poll_step_ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, poll_step_ms) > 0) return true;
  }
  return false;
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vexatron-clamd-XXXXXX").string();
  // mkdtemp replaces the X's inside `pattern` itself, so the path is taken only afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(const std::string& name, std::string_view bytes) const {
  const auto file = path_ / name;
  // Lets `name` contain subfolders, as in "a/b".
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return file;
}

bool PeerConnection::read_exact(char* out, std::size_t n) {
  while (n > 0) {
    if (!buffered_.empty()) {
      const auto take = std::min(n, buffered_.size());
      std::memcpy(out, buffered_.data(), take);
      buffered_.erase(0, take);
      out += take;
      n -= take;
      continue;
    }
    if (!wait_readable(fd_, stopping_)) return false;
    const ssize_t got = ::recv(fd_, out, n, 0);
    // A closed connection also polls as readable; recv then returns 0, which ends the read here.
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

std::optional<std::string> PeerConnection::command() {
  std::string text;
  for (;;) {
    char c = 0;
    // Reading one byte at a time takes nothing past the NUL, so the byte that carries a descriptor
    // is still in the socket for receive_descriptor().
    if (!read_exact(&c, 1)) return std::nullopt;
    if (c == '\0') return text;
    text += c;
  }
}

int PeerConnection::receive_descriptor() {
  if (!wait_readable(fd_, stopping_)) return -1;
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  // A descriptor on a stream socket travels with ordinary data, hence the one-byte buffer. The
  // caller owns the descriptor returned and must close it.
  if (::recvmsg(fd_, &message, MSG_CMSG_CLOEXEC) != 1) return -1;
  for (cmsghdr* h = CMSG_FIRSTHDR(&message); h != nullptr; h = CMSG_NXTHDR(&message, h)) {
    if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(h), sizeof fd);
      return fd;
    }
  }
  return -1;
}

std::optional<std::string> PeerConnection::stream(std::size_t limit, bool& over) {
  std::string data;
  over = false;
  for (;;) {
    unsigned char length_bytes[4];
    if (!read_exact(reinterpret_cast<char*>(length_bytes), 4)) return std::nullopt;
    // The length is big-endian: bytes 0, 0, 1, 2 give 258.
    const std::uint32_t length = (std::uint32_t{length_bytes[0]} << 24) |
                                 (std::uint32_t{length_bytes[1]} << 16) |
                                 (std::uint32_t{length_bytes[2]} << 8) | length_bytes[3];
    // A zero length marks the end of the stream.
    if (length == 0) return data;
    std::string chunk(length, '\0');
    if (!read_exact(chunk.data(), length)) return std::nullopt;
    data += chunk;
    // A total equal to the limit reads on. With a limit of 10, two chunks of 6 return 12 bytes and
    // set `over`, leaving the rest unread.
    if (data.size() > limit) {
      over = true;
      return data;
    }
  }
}

void PeerConnection::reply(std::string_view text) {
  std::string record(text);
  record += '\0';
  send_raw(record);
}

void PeerConnection::send_raw(std::string_view bytes) {
  (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

void PeerConnection::hold() {
  while (!stopping_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, poll_step_ms) > 0) {
      char sink[256];
      // Input is read and dropped, or poll would keep returning at once; a result of 0 means that
      // the client has closed.
      if (::recv(fd_, sink, sizeof sink, 0) <= 0) return;
    }
  }
}

FakePeer::FakePeer(Transport transport, Script script) : script_(std::move(script)) {
  if (transport == Transport::local) {
    const auto path = (dir_.path() / "clamd.sock").string();
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("bind failed");
    }
    address_.kind = ClamdAddress::Kind::local;
    address_.path = path;
  } else {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    // The port is left at 0, so the system picks a free one and getsockname reads it back for
    // address_.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
      throw std::runtime_error("bind failed");
    }
    address_.kind = ClamdAddress::Kind::tcp;
    address_.host = "127.0.0.1";
    address_.port = ntohs(a.sin_port);
  }
  if (::listen(listen_fd_, 16) != 0) throw std::runtime_error("listen failed");
  // Started last, when the socket is listening and address_ is set.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakePeer::~FakePeer() {
  stopping_ = true;
  // The acceptor goes first: after that nothing adds to workers_, and each worker can be joined
  // before the members it uses are destroyed.
  acceptor_.join();
  std::lock_guard lock(mutex_);
  for (auto& t : workers_) t.join();
  ::close(listen_fd_);
}

void FakePeer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The timeout brings the loop back to check stopping_ even when nobody connects.
    if (::poll(&p, 1, poll_step_ms) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counted before the script starts, so a client that has had an answer is already in
    // connections().
    ++connections_;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, fd] {
      PeerConnection connection(fd, stopping_);
      script_(connection);
      ::close(fd);
    });
  }
}

}  // namespace vexatron::test
