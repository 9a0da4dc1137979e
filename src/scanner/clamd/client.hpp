// A client for the ClamAV daemon's documented commands, one open session per object.
//
// A connection is opened with a bounded connect, then put into an IDSESSION so that one worker
// can send file after file over it. Every command is NUL-terminated ("z" form); every wait, for
// the connect, for the daemon to take data and for its reply, has its own deadline. A file goes
// as a chunked zINSTREAM, its bytes read and counted here, or, over a local socket only, by
// descriptor (zFILDES: the descriptor travels as SCM_RIGHTS data, so the daemon needs no access
// to the file and nothing is copied, but what the daemon's own reads met is not seen here).
//
// A host name is looked up on a helper thread by an injectable resolver, within the connect
// deadline: a resolver that never answers is abandoned there, and the helper owns everything it
// touches, so it may finish (or never finish) after the connect has given up. A numeric address
// is never looked up.
//
// Once a connection has failed, timed out, hit the stream limit (the daemon then closes it) or
// given a reply the parser does not understand, it is no longer `usable()`; its owner opens a
// new one. The pool logic sees only ClamdLink and ClamdConnector, so it is tested with fakes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <sys/socket.h>

#include "base/descriptors.hpp"
#include "scanner/clamd/address.hpp"
#include "scanner/clamd/reply.hpp"

namespace vexatron {

// How a file travels to the daemon; over TCP it is always streamed.
enum class ClamdTransfer { descriptor, stream };

struct ClamdTimeouts {
  std::chrono::milliseconds connect{5'000};
  // The daemon takes no more of a command or stream for this long.
  std::chrono::milliseconds send{30'000};
  // One file's answer; clamd's own scan time limit is 120 s by default.
  std::chrono::milliseconds reply{180'000};
  // A PING on a connection to a daemon known to be loaded.
  std::chrono::milliseconds ping{10'000};
  // The first PING: a daemon started on demand answers only once its signatures are loaded,
  // which with the full set takes tens of seconds on a slow machine.
  std::chrono::milliseconds loading{300'000};
  // After this long without a PONG the user is told the daemon is loading.
  std::chrono::milliseconds loading_notice{1'000};
  // Set by Ctrl+C: every wait ends within a tenth of a second, as if timed out.
  const std::atomic<bool>* stop = nullptr;
};

// One address that a host name stands for, ready for socket() and connect().
struct ResolvedAddress {
  int family = 0;
  int socktype = 0;
  int protocol = 0;
  sockaddr_storage address{};
  socklen_t length = 0;
};

// Looks up the TCP addresses of `host` at `port`; it may block for as long as it likes. Why not,
// when the name has none (an empty list says no more than "no address"). It runs on a thread of
// its own and may outlive its caller, so it must own whatever it uses.
using ClamdResolver = std::function<std::variant<std::vector<ResolvedAddress>, std::string>(
    const std::string& host, std::uint16_t port)>;
// The system's resolver (getaddrinfo).
ClamdResolver system_resolver();

// One open session with one daemon.
class ClamdLink {
 public:
  virtual ~ClamdLink() = default;
  // `waiting`, when set, is called once if no answer has come after the loading notice delay.
  virtual ClamdReply ping(std::chrono::milliseconds timeout,
                          const std::function<void()>& waiting) = 0;
  virtual ClamdReply version() = 0;
  // Scans the regular file open on `fd` from its start. A stream reads it to its end and counts
  // what it sent in `streamed_bytes`; a file it cannot read ends it as `unreadable`.
  virtual ClamdReply scan(int fd, ClamdTransfer how) = 0;
  virtual bool usable() const = 0;
};

class ClamdConnector {
 public:
  virtual ~ClamdConnector() = default;
  // A new session with the daemon, or why there is none.
  [[nodiscard]] virtual std::variant<std::unique_ptr<ClamdLink>, std::string> connect(
      const ClamdAddress& address) = 0;
};

// The real thing, over Unix and TCP sockets.
class ClamdClient final : public ClamdLink {
 public:
  static constexpr std::size_t stream_chunk_bytes = 64 * 1024;
  static constexpr std::size_t reply_bytes_max = 4096;

  // A session in the "cannot connect: ..." or "cannot open a session: ..." words otherwise.
  // `resolver` looks up a host name; the system's when it is empty.
  [[nodiscard]] static std::variant<std::unique_ptr<ClamdClient>, std::string> connect(
      const ClamdAddress& address, const ClamdTimeouts& timeouts,
      const ClamdResolver& resolver = {});
  ~ClamdClient() override;
  ClamdClient(const ClamdClient&) = delete;
  ClamdClient& operator=(const ClamdClient&) = delete;

  ClamdReply ping(std::chrono::milliseconds timeout, const std::function<void()>& waiting) override;
  ClamdReply version() override;
  ClamdReply scan(int fd, ClamdTransfer how) override;
  bool usable() const override { return static_cast<bool>(fd_); }

 private:
  using Clock = std::chrono::steady_clock;
  ClamdClient(vexa::UniqueFd fd, ClamdAddress address, ClamdTimeouts timeouts);

  // Between commands nothing is due from the daemon: bytes or an end waiting there mean it has
  // ended the session (it does so for one idle too long, with a message of its own).
  bool stale() const;
  ClamdReply fildes(int file);
  ClamdReply instream(int file);
  // Sends all of `bytes` before the send timeout; nothing then, else the failure (broken or
  // timed out).
  [[nodiscard]] std::optional<ClamdReply> send_all(std::string_view bytes);
  [[nodiscard]] std::optional<ClamdReply> send_descriptor(int file);
  // Reads one NUL-terminated record within `timeout`, calling `waiting` once after the
  // loading notice delay.
  ClamdReply read_reply(ClamdRequest request, unsigned id, std::chrono::milliseconds timeout,
                        const std::function<void()>& waiting = {});
  // Closes the connection and returns `reply`.
  ClamdReply fail(ClamdReply reply);
  ClamdReply fail(std::string text) { return fail({ClamdReply::Kind::broken, std::move(text)}); }
  void close();

  vexa::UniqueFd fd_;  // none once the connection has been given up
  ClamdAddress address_;
  ClamdTimeouts timeouts_;
  unsigned next_id_ = 1;
  std::string buffered_;  // bytes read past the last record
};

class SocketConnector final : public ClamdConnector {
 public:
  explicit SocketConnector(ClamdTimeouts timeouts, ClamdResolver resolver = system_resolver())
      : timeouts_(timeouts), resolver_(std::move(resolver)) {}
  [[nodiscard]] std::variant<std::unique_ptr<ClamdLink>, std::string> connect(
      const ClamdAddress& address) override;

 private:
  ClamdTimeouts timeouts_;
  ClamdResolver resolver_;
};

}  // namespace vexatron
