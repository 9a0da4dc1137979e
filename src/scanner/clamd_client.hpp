// A client for the ClamAV daemon's documented commands, one open session per object.
//
// A connection is opened with a bounded connect, then put into an IDSESSION so that one worker
// can send file after file over it. Every command is NUL-terminated ("z" form); every wait, for
// the connect, for the daemon to take data and for its reply, has its own deadline. Files go by
// descriptor over a local socket (zFILDES: the descriptor travels as SCM_RIGHTS data, so the
// daemon needs no access to the file and nothing is copied) and as a chunked zINSTREAM over TCP.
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
#include <string>

#include "scanner/clamd_address.hpp"
#include "scanner/clamd_reply.hpp"

namespace vexatron {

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

// One open session with one daemon.
class ClamdLink {
 public:
  virtual ~ClamdLink() = default;
  // `waiting`, when set, is called once if no answer has come after the loading notice delay.
  virtual ClamdReply ping(std::chrono::milliseconds timeout,
                          const std::function<void()>& waiting) = 0;
  virtual ClamdReply version() = 0;
  // Scans the regular file open on `fd` from its start.
  virtual ClamdReply scan(int fd) = 0;
  virtual bool usable() const = 0;
};

class ClamdConnector {
 public:
  virtual ~ClamdConnector() = default;
  // A new session with the daemon, or nothing with `error` saying why.
  virtual std::unique_ptr<ClamdLink> connect(const ClamdAddress& address, std::string& error) = 0;
};

// The real thing, over Unix and TCP sockets.
class ClamdClient final : public ClamdLink {
 public:
  static constexpr std::size_t stream_chunk_bytes = 64 * 1024;
  static constexpr std::size_t reply_bytes_max = 4096;

  static std::unique_ptr<ClamdClient> connect(const ClamdAddress& address,
                                              const ClamdTimeouts& timeouts, std::string& error);
  ~ClamdClient() override;
  ClamdClient(const ClamdClient&) = delete;
  ClamdClient& operator=(const ClamdClient&) = delete;

  ClamdReply ping(std::chrono::milliseconds timeout, const std::function<void()>& waiting) override;
  ClamdReply version() override;
  ClamdReply scan(int fd) override;
  bool usable() const override { return fd_ >= 0; }

 private:
  using Clock = std::chrono::steady_clock;
  ClamdClient(int fd, ClamdAddress address, ClamdTimeouts timeouts);

  ClamdReply fildes(int file);
  ClamdReply instream(int file);
  // Sends all of `bytes` before the send timeout; false with `error` set otherwise.
  bool send_all(std::string_view bytes, std::string& error);
  bool send_descriptor(int file, std::string& error);
  // Reads one NUL-terminated record within `timeout`, calling `waiting` once after the
  // loading notice delay.
  ClamdReply read_reply(ClamdRequest request, unsigned id, std::chrono::milliseconds timeout,
                        const std::function<void()>& waiting = {});
  ClamdReply fail(std::string text);
  void close();

  int fd_ = -1;
  ClamdAddress address_;
  ClamdTimeouts timeouts_;
  unsigned next_id_ = 1;
  std::string buffered_;  // bytes read past the last record
};

class SocketConnector final : public ClamdConnector {
 public:
  explicit SocketConnector(ClamdTimeouts timeouts) : timeouts_(timeouts) {}
  std::unique_ptr<ClamdLink> connect(const ClamdAddress& address, std::string& error) override {
    return ClamdClient::connect(address, timeouts_, error);
  }

 private:
  ClamdTimeouts timeouts_;
};

}  // namespace vexatron
