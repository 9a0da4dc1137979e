// The daemon client over sockets: bounded connect, send and reply on non-blocking descriptors.
#include "scanner/clamd/client.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace vexatron {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using vexa::UniqueFd;

constexpr milliseconds connect_retry_ms{10};

std::string errno_text(int error) {
  return std::strerror(error);
}

std::string seconds_text(milliseconds ms) {
  if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + " s";
  return std::to_string(ms.count()) + " ms";
}

// Milliseconds left until `deadline` for poll, rounded up so a wait never ends early.
int poll_ms(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<milliseconds>(left).count();
  return ms > 1'000'000 ? 1'000'000 : static_cast<int>(ms);
}

constexpr int stop_check_ms = 100;

// Waits for `events` on `fd` until the deadline, or until `stop` is set; the revents, or 0 on
// a timeout. Ctrl+C may be delivered to another thread, so the flag is looked at between
// short waits rather than trusted to interrupt this one.
short wait_for(int fd, short events, Clock::time_point deadline, const std::atomic<bool>* stop) {
  for (;;) {
    if (stop != nullptr && stop->load()) return 0;
    const int left = poll_ms(deadline);
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, stop != nullptr && left > stop_check_ms ? stop_check_ms : left);
    if (n > 0) return p.revents;
    if (n == 0 && left <= stop_check_ms) return 0;
    if (n < 0 && errno != EINTR) return POLLERR;
  }
}

// Finishes a non-blocking connect before the deadline; 0 or the errno value.
int finish_connect(int fd, Clock::time_point deadline) {
  const short revents = wait_for(fd, POLLOUT, deadline, nullptr);
  if (revents == 0) return ETIMEDOUT;
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

// The connected descriptor, or why not.
std::variant<UniqueFd, std::string> connect_local(const std::string& path,
                                                  Clock::time_point deadline) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return std::string("socket path too long");
  std::memcpy(address.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return errno_text(errno);
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
      return fd;
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EINPROGRESS) {
      const int result = finish_connect(fd.get(), deadline);
      if (result == 0) return fd;
      return errno_text(result);
    }
    // A full listen queue on a local socket is EAGAIN; the daemon may take us a moment later.
    if (e == EAGAIN && Clock::now() + connect_retry_ms < deadline) {
      std::this_thread::sleep_for(connect_retry_ms);
      continue;
    }
    return e == EAGAIN ? errno_text(ETIMEDOUT) : errno_text(e);
  }
}

using Addresses = std::variant<std::vector<ResolvedAddress>, std::string>;

// getaddrinfo's TCP addresses for `host` with the given flags, or its message.
Addresses addresses_of(const std::string& host, std::uint16_t port, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  std::vector<ResolvedAddress> list;
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
    return std::string(::gai_strerror(rc));
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    ResolvedAddress r;
    r.family = a->ai_family;
    r.socktype = a->ai_socktype;
    r.protocol = a->ai_protocol;
    std::memcpy(&r.address, a->ai_addr, a->ai_addrlen);
    r.length = a->ai_addrlen;
    list.push_back(r);
  }
  ::freeaddrinfo(found);
  return list;
}

// What a lookup thread hands back. Shared by the thread and its caller, so that a caller that
// gave up at its deadline leaves the thread nothing dangling.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  Addresses answer;
};

// A resolver's answer made one: a list that is not empty, or a message.
Addresses some_address(Addresses answer) {
  const auto* found = std::get_if<std::vector<ResolvedAddress>>(&answer);
  const auto* error = std::get_if<std::string>(&answer);
  if ((found != nullptr && found->empty()) || (error != nullptr && error->empty()))
    return std::string("no address");
  return answer;
}

Addresses resolve_within(const ClamdResolver& resolver, const std::string& host, std::uint16_t port,
                         Clock::time_point deadline, milliseconds timeout,
                         const std::atomic<bool>* stop) {
  // A numeric address never waits on a resolver.
  auto numeric = addresses_of(host, port, AI_NUMERICHOST);
  if (const auto* found = std::get_if<std::vector<ResolvedAddress>>(&numeric);
      found != nullptr && !found->empty()) {
    return numeric;
  }
  auto lookup = std::make_shared<Lookup>();
  try {
    // The thread gets its own copies of the resolver and the name: nothing of the caller's.
    std::thread([lookup, resolver, host, port] {
      auto answer = resolver(host, port);
      std::lock_guard lock(lookup->mutex);
      lookup->answer = std::move(answer);
      lookup->done = true;
      lookup->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return std::string("cannot look up the name: ") + e.what();
  }
  std::unique_lock lock(lookup->mutex);
  while (!lookup->done) {
    const auto now = Clock::now();
    if ((stop != nullptr && stop->load()) || now >= deadline)
      return "no answer from the name lookup within " + seconds_text(timeout);
    lookup->done_cv.wait_until(lock, std::min(deadline, now + milliseconds(stop_check_ms)));
  }
  return some_address(std::move(lookup->answer));
}

// A descriptor connected to the first of `addresses` that takes the connection, or why the last
// one did not.
std::variant<UniqueFd, std::string> connect_tcp(const std::vector<ResolvedAddress>& addresses,
                                                Clock::time_point deadline) {
  std::string error = "no address";
  for (const auto& a : addresses) {
    UniqueFd fd(::socket(a.family, a.socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a.protocol));
    if (!fd) {
      error = errno_text(errno);
      continue;
    }
    int result = 0;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.address), a.length) != 0) {
      result = errno == EINPROGRESS ? finish_connect(fd.get(), deadline) : errno;
    }
    if (result == 0) {
      const int one = 1;
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    error = errno_text(result);
  }
  return error;
}

// The connected descriptor for a daemon at HOST:PORT, its name looked up within the deadline.
std::variant<UniqueFd, std::string> connect_remote(const ClamdAddress& address,
                                                   const ClamdTimeouts& timeouts,
                                                   const ClamdResolver& resolver,
                                                   Clock::time_point deadline) {
  const auto addresses = resolve_within(resolver ? resolver : system_resolver(), address.host,
                                        address.port, deadline, timeouts.connect, timeouts.stop);
  if (const auto* error = std::get_if<std::string>(&addresses)) return *error;
  return connect_tcp(std::get<std::vector<ResolvedAddress>>(addresses), deadline);
}

// `reply` to a stream of which `bytes` were sent.
ClamdReply streamed(ClamdReply reply, off_t bytes) {
  reply.streamed_bytes = static_cast<std::uint64_t>(bytes);
  return reply;
}

// What the daemon sends, unasked and without a request number, when it ends a session that
// was idle for its ReadTimeout; over TCP with a newline instead of the NUL.
bool is_idle_end(std::string_view bytes) {
  if (!bytes.empty() && bytes.back() == '\n') bytes.remove_suffix(1);
  return bytes == "COMMAND READ TIMED OUT";
}

bool peer_gone(int error) {
  return error == EPIPE || error == ECONNRESET;
}

}  // namespace

ClamdResolver system_resolver() {
  return [](const std::string& host, std::uint16_t port) { return addresses_of(host, port, 0); };
}

std::variant<std::unique_ptr<ClamdClient>, std::string> ClamdClient::connect(
    const ClamdAddress& address, const ClamdTimeouts& timeouts, const ClamdResolver& resolver) {
  const auto deadline = Clock::now() + timeouts.connect;
  auto fd = address.kind == ClamdAddress::Kind::local
                ? connect_local(address.path, deadline)
                : connect_remote(address, timeouts, resolver, deadline);
  if (const auto* why = std::get_if<std::string>(&fd)) return "cannot connect: " + *why;
  std::unique_ptr<ClamdClient> client(
      new ClamdClient(std::move(std::get<UniqueFd>(fd)), address, timeouts));
  if (const auto failure = client->send_all(std::string_view("zIDSESSION\0", 11)))
    return "cannot open a session: " + failure->text;
  return client;
}

std::variant<std::unique_ptr<ClamdLink>, std::string> SocketConnector::connect(
    const ClamdAddress& address) {
  auto client = ClamdClient::connect(address, timeouts_, resolver_);
  if (auto* error = std::get_if<std::string>(&client)) return std::move(*error);
  return std::unique_ptr<ClamdLink>(std::move(std::get<std::unique_ptr<ClamdClient>>(client)));
}

ClamdClient::ClamdClient(UniqueFd fd, ClamdAddress address, ClamdTimeouts timeouts)
    : fd_(std::move(fd)), address_(std::move(address)), timeouts_(timeouts) {}

ClamdClient::~ClamdClient() {
  // Ends the session politely when the daemon can take it at once; closing is enough anyway.
  if (fd_) (void)::send(fd_.get(), "zEND", 5, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void ClamdClient::close() {
  fd_.reset();
  buffered_.clear();
}

ClamdReply ClamdClient::fail(ClamdReply reply) {
  close();
  return reply;
}

std::optional<ClamdReply> ClamdClient::send_all(std::string_view bytes) {
  const auto deadline = Clock::now() + timeouts_.send;
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (wait_for(fd_.get(), POLLOUT, deadline, timeouts_.stop) == 0)
        return ClamdReply{ClamdReply::Kind::timed_out,
                          "took no data for " + seconds_text(timeouts_.send)};
      continue;
    }
    return ClamdReply{ClamdReply::Kind::broken,
                      peer_gone(errno) ? "closed the connection" : errno_text(errno)};
  }
  return std::nullopt;
}

std::optional<ClamdReply> ClamdClient::send_descriptor(int file) {
  // The descriptor rides on one byte of its own: the daemon reads the command first and only
  // then looks for the descriptor.
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &file, sizeof file);
  const auto deadline = Clock::now() + timeouts_.send;
  for (;;) {
    const ssize_t n = ::sendmsg(fd_.get(), &message, MSG_NOSIGNAL);
    if (n == 1) return std::nullopt;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (wait_for(fd_.get(), POLLOUT, deadline, timeouts_.stop) == 0)
        return ClamdReply{ClamdReply::Kind::timed_out,
                          "took no data for " + seconds_text(timeouts_.send)};
      continue;
    }
    return ClamdReply{ClamdReply::Kind::broken, n < 0 && peer_gone(errno)
                                                    ? "closed the connection"
                                                    : errno_text(n < 0 ? errno : EIO)};
  }
}

ClamdReply ClamdClient::read_reply(ClamdRequest request, unsigned id, milliseconds timeout,
                                   const std::function<void()>& waiting) {
  const auto start = Clock::now();
  const auto deadline = start + timeout;
  bool noticed = !waiting;
  for (;;) {
    if (const auto end = buffered_.find('\0'); end != std::string::npos) {
      const std::string record = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      if (is_idle_end(record)) return fail("closed the connection");
      ClamdReply reply = parse_clamd_reply(record, request, id);
      if (reply.kind == ClamdReply::Kind::unexpected ||
          reply.kind == ClamdReply::Kind::over_limit) {
        close();
      }
      return reply;
    }
    if (buffered_.size() > reply_bytes_max) {
      return fail({ClamdReply::Kind::unexpected, reply_excerpt(buffered_)});
    }
    const auto until = noticed ? deadline : std::min(deadline, start + timeouts_.loading_notice);
    const short revents = wait_for(fd_.get(), POLLIN, until, timeouts_.stop);
    if (revents == 0) {
      if (!noticed && Clock::now() < deadline) {
        noticed = true;
        waiting();
        continue;
      }
      if (timeouts_.stop != nullptr && timeouts_.stop->load()) return fail("stopped");
      return fail({ClamdReply::Kind::timed_out, "no answer within " + seconds_text(timeout)});
    }
    std::array<char, 4096> chunk{};
    const ssize_t n = ::recv(fd_.get(), chunk.data(), chunk.size(), 0);
    if (n > 0) {
      buffered_.append(chunk.data(), static_cast<std::size_t>(n));
      continue;
    }
    // Part of a reply and then the end: the daemon took the request and failed inside it.
    if (n == 0 && !buffered_.empty() && !is_idle_end(buffered_)) {
      return fail({ClamdReply::Kind::cut_short, reply_excerpt(buffered_)});
    }
    if (n == 0) return fail("closed the connection");
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return fail(peer_gone(errno) ? "closed the connection" : errno_text(errno));
  }
}

bool ClamdClient::stale() const {
  if (!buffered_.empty()) return true;
  pollfd p{fd_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

ClamdReply ClamdClient::ping(milliseconds timeout, const std::function<void()>& waiting) {
  if (!usable()) return {ClamdReply::Kind::broken, "connection closed"};
  if (stale()) return fail("closed the connection");
  const unsigned id = next_id_++;
  if (auto failure = send_all(std::string_view("zPING\0", 6))) return fail(std::move(*failure));
  return read_reply(ClamdRequest::ping, id, timeout, waiting);
}

ClamdReply ClamdClient::version() {
  if (!usable()) return {ClamdReply::Kind::broken, "connection closed"};
  if (stale()) return fail("closed the connection");
  const unsigned id = next_id_++;
  if (auto failure = send_all(std::string_view("zVERSION\0", 9))) return fail(std::move(*failure));
  return read_reply(ClamdRequest::version, id, timeouts_.ping);
}

ClamdReply ClamdClient::scan(int file, ClamdTransfer how) {
  if (!usable()) return {ClamdReply::Kind::broken, "connection closed"};
  if (stale()) return fail("closed the connection");
  const bool by_descriptor =
      address_.kind == ClamdAddress::Kind::local && how == ClamdTransfer::descriptor;
  return by_descriptor ? fildes(file) : instream(file);
}

ClamdReply ClamdClient::fildes(int file) {
  const unsigned id = next_id_++;
  auto failure = send_all(std::string_view("zFILDES\0", 8));
  if (!failure) failure = send_descriptor(file);
  if (failure) return fail(std::move(*failure));
  return read_reply(ClamdRequest::fildes, id, timeouts_.reply);
}

ClamdReply ClamdClient::instream(int file) {
  const unsigned id = next_id_++;
  if (auto failure = send_all(std::string_view("zINSTREAM\0", 10)))
    return fail(std::move(*failure));
  std::vector<char> chunk(4 + stream_chunk_bytes);
  off_t offset = 0;
  for (;;) {
    // The daemon answers before the end when the stream outgrows its limit, and then stops
    // reading: look for that answer before each chunk instead of pushing on into a full socket.
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) > 0)
      return streamed(read_reply(ClamdRequest::instream, id, timeouts_.reply), offset);
    ssize_t n = ::pread(file, chunk.data() + 4, stream_chunk_bytes, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The stream cannot be ended cleanly halfway; the connection goes with it.
      const int e = errno;
      close();
      return streamed({ClamdReply::Kind::unreadable, errno_text(e)}, offset);
    }
    const auto length = static_cast<std::uint32_t>(n);
    chunk[0] = static_cast<char>(length >> 24);
    chunk[1] = static_cast<char>(length >> 16);
    chunk[2] = static_cast<char>(length >> 8);
    chunk[3] = static_cast<char>(length);
    if (auto failure = send_all(std::string_view(chunk.data(), 4 + length))) {
      // A daemon that refused the stream may have said so before closing.
      pollfd q{fd_.get(), POLLIN, 0};
      if (::poll(&q, 1, 0) > 0) {
        ClamdReply reply = read_reply(ClamdRequest::instream, id, timeouts_.ping);
        if (reply.kind != ClamdReply::Kind::broken) return streamed(std::move(reply), offset);
      }
      return fail(std::move(*failure));
    }
    if (n == 0) break;  // the zero length just sent ends the stream
    offset += n;
  }
  return streamed(read_reply(ClamdRequest::instream, id, timeouts_.reply), offset);
}

}  // namespace vexatron
