// ClamdEngine: the scan engine made of one or more running ClamAV daemons.
//
// `start` reaches every daemon with a first PING, which waits while a daemon started on demand
// is still loading its signatures (the caller is told once, "clamd is loading"), and asks its
// version for the summary. Each session then holds one connection; sessions are spread over the
// daemons round robin, so a list of daemons shares the files between the workers.
//
// Failures are handled where they happen and never silently:
// - a connection found closed before any answer (the daemon drops idle sessions) is reopened
//   once for the file;
// - a reply that cannot be parsed (garbage, a wrong or missing number, too long, cut short by a
//   close) or a missed deadline is a failure of that daemon for that file: the file goes on to
//   another daemon, once;
// - a file that fails on two daemons (it may be what crashes them), or on the only one, is
//   reported not checked, with the reason;
// - a daemon is taken out when a fresh connect and PING to it fail, or after
//   `failures_to_take_out` failed files in a row with no good answer to a scan in between, even
//   if it still answers PING; a slow file followed by good answers leaves it in;
// - when no daemon is left every further file is not checked and `lost()` says why, so the
//   scanner can stop with that message.
// Texts keep the daemon's own bytes; whoever shows them escapes them.
//
// What a daemon's answer means depends on its configuration (daemon_trust.hpp), given with
// `set_trust`: a name it reports for what it did not examine (a limit, a password) makes the
// file "not checked" with its reason, never a finding, as in process (engine_names.hpp); a file
// over its MaxFileSize is not checked, and not sent; and `vouched()` says whether every daemon
// that answered reports what it cut short, so that its "OK" is "clean".
//
// A file is streamed, its bytes read and counted here, so that a read error or a file that
// shrinks or grows on the way is seen: not checked, read error or changed. Over a local socket a
// file larger than the daemon streams (its StreamMaxLength, from its configuration or learnt from
// its "INSTREAM size limit exceeded" reply) goes by descriptor instead, with its size compared
// before and after; a read error inside it is the daemon's to see. Over TCP such a file goes to
// the fallback engine when one is given, else it is reported not checked. A file that says it
// has no bytes is always streamed. Nothing is ever skipped without a verdict.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scanner/clamd/address.hpp"
#include "scanner/clamd/client.hpp"
#include "scanner/clamd/daemon_trust.hpp"
#include "scanner/clamd/reply.hpp"
#include "scanner/engine.hpp"

namespace vexatron {

class ClamdEngine final : public ScanEngine {
 public:
  // Loads the engine that takes files over a daemon's stream limit; called at most once, on
  // the first such file. May return null when there is none.
  using FallbackLoader = std::function<std::shared_ptr<ScanEngine>()>;

  ClamdEngine(std::vector<ClamdAddress> daemons, std::unique_ptr<ClamdConnector> connector,
              ClamdTimeouts timeouts, FallbackLoader fallback = {});
  ~ClamdEngine() override;

  // Nothing when at least one daemon answered; otherwise the message naming each daemon and its
  // fault. `notice` is given a line for the user while a daemon is still loading.
  [[nodiscard]] std::optional<std::string> start(
      const std::function<void(std::string_view)>& notice);

  std::unique_ptr<EngineSession> open_session() override;
  // "clamd 1.4.6 (database 27480) at /run/clamav/clamd.ctl", or the list of daemons; with the
  // fallback engine named once it has checked a file.
  std::string description() const override;

  // The build time of the oldest database among the daemons that named one (0: none did), for
  // the warning about old signatures.
  std::time_t database_built() const;

  // The first daemon's VERSION line as it answered at the start; empty when it gave none.
  std::string version_reply() const;
  // The same asked again now, on a connection of its own; empty when it does not answer. A
  // RELOAD or SelfCheck during the check shows in it.
  std::string version_reply_now();

  // Set once no daemon is left: the message to stop the scan with.
  [[nodiscard]] std::optional<std::string> lost() const;
  // Called once, from the worker that finds no daemon left, before any worker's verdict says
  // so; it must not call back into the engine. Set before the sessions open.
  void on_lost(std::function<void()> handler) { lost_handler_ = std::move(handler); }

  // What is known of each daemon's configuration, in the order of the list; set before the
  // sessions open. Without it no daemon vouches and none has known limits.
  void set_trust(std::vector<ClamdTrust> trust);
  // Every daemon that answered for a file reports what it could not examine, so that a file it
  // called clean was examined to its end.
  bool vouched() const;
  // For those that do not: "clamd at ADDRESS: why; ...", in English.
  std::string not_vouched_because() const;

  // Files each daemon answered for, in the order of the list, and files the fallback took.
  std::vector<std::uint64_t> answered_per_daemon() const;
  std::uint64_t answered_by_fallback() const { return fallback_files_.load(); }

  static constexpr std::string_view loading_notice = "clamd is loading";
  static constexpr int failures_to_take_out = 2;

 private:
  friend class ClamdSession;
  struct Daemon {
    ClamdAddress address;
    ClamdVersion version;       // from its VERSION reply at the start, for description()
    std::string version_reply;  // that reply whole
    ClamdTrust trust;           // from set_trust, before any session
    std::atomic<bool> out{false};
    // Smallest file size the daemon refused to stream; larger files are not streamed again.
    std::atomic<std::uint64_t> refused_bytes{UINT64_MAX};
    std::atomic<std::uint64_t> answered{0};
    // Files it failed on since its last good answer to a scan.
    std::atomic<int> failures_in_a_row{0};
  };

  // The next daemon still in, round robin, other than `avoid`; -1 when there is none.
  int pick(int avoid);
  // A fresh connection to daemon `index` that answered a PING, or null; then the daemon is out.
  std::unique_ptr<ClamdLink> open_checked(int index);
  void take_out(int index, const std::string& why);
  // A file daemon `index` failed on, for `why`; it is taken out after too many in a row.
  void failed(int index, const std::string& why);
  bool any_left() const;
  bool stopping() const { return timeouts_.stop != nullptr && timeouts_.stop->load(); }
  std::string no_daemon_left();
  ScanEngine* fallback_engine();

  std::vector<std::unique_ptr<Daemon>> daemons_;
  std::unique_ptr<ClamdConnector> connector_;
  ClamdTimeouts timeouts_;
  FallbackLoader fallback_loader_;
  std::atomic<unsigned> next_{0};

  mutable std::mutex mutex_;  // guards out_reasons_ and lost_
  std::vector<std::string> out_reasons_;
  std::optional<std::string> lost_;
  std::function<void()> lost_handler_;
  // Set inside the once flag, read only after it (or after fallback_files_ counts a file).
  std::once_flag fallback_once_;
  std::shared_ptr<ScanEngine> fallback_;
  std::atomic<std::uint64_t> fallback_files_{0};
};

}  // namespace vexatron
