// The daemon pool: round robin over the daemons, one connection per session, and the rules
// for closed connections, lost daemons, failing files and the stream limit.
#include "scanner/clamd/engine.hpp"

#include <sys/stat.h>

#include "scanner/engine_names.hpp"

namespace vexatron {
namespace {

std::string daemon_name(const ClamdAddress& address) {
  return "clamd at " + address.text();
}

// A file the daemons could not answer for: the reason alone says why.
Verdict not_checked(std::string reason) {
  return Verdict::unchecked(Unchecked::other, std::move(reason));
}

// An answer to a scan that shows the daemon at work, whatever it says of the file.
bool is_good(ClamdReply::Kind kind) {
  switch (kind) {
    case ClamdReply::Kind::clean:
    case ClamdReply::Kind::found:
    case ClamdReply::Kind::file_error:
    case ClamdReply::Kind::over_limit:
    case ClamdReply::Kind::unreadable:  // the file's fault, not the daemon's
      return true;
    default:
      return false;
  }
}

// What went wrong with a scan's reply, for the report.
std::string failure_text(const ClamdReply& reply) {
  switch (reply.kind) {
    case ClamdReply::Kind::cut_short:
      return "closed the connection in the middle of a reply: " + reply.text;
    case ClamdReply::Kind::unexpected:
    case ClamdReply::Kind::pong:
    case ClamdReply::Kind::version:
      return "unexpected reply: " + reply.text;
    default:
      return reply.text;
  }
}

// Texts of broken and timed-out replies go out as they stand; other kinds are worded as an answer
// to PING, with the reply's text after the colon.
std::string ping_failure(const ClamdReply& reply) {
  switch (reply.kind) {
    case ClamdReply::Kind::broken:
    case ClamdReply::Kind::timed_out:
      return reply.text;
    case ClamdReply::Kind::cut_short:
      return "closed the connection in the middle of a reply to PING: " + reply.text;
    default:
      return "unexpected reply to PING: " + reply.text;
  }
}

// A failed exchange reloads `current`, so the loop ends as soon as another worker has stored
// something as small. With 50 stored and two workers bringing 30 and 40, the result is 30 in
// whichever order they run.
void lower_to(std::atomic<std::uint64_t>& value, std::uint64_t candidate) {
  auto current = value.load();
  while (candidate < current && !value.compare_exchange_weak(current, candidate)) {
  }
}

}  // namespace

// One worker's connection. It stays with its daemon until that daemon is out or a file has to
// move on, then takes the next daemon in the round.
class ClamdSession final : public EngineSession {
 public:
  explicit ClamdSession(ClamdEngine& engine) : engine_(engine) {}
  Verdict scan(int fd, std::string_view path) override;

 private:
  enum class Outcome { answered, daemon_out, file_failed };
  Outcome attempt(int index, int fd, ClamdTransfer how, ClamdReply& reply);
  Verdict answer(ClamdEngine::Daemon& daemon, const ClamdReply& reply);
  Verdict over_limit(int fd, std::string_view path, const ClamdEngine::Daemon& daemon);

  ClamdEngine& engine_;
  // Index into the engine's daemons, -1 when none is chosen. `link_` belongs to this daemon, so it
  // has to be empty whenever this changes; otherwise a file would go to one daemon and be reported
  // under another's name.
  int current_ = -1;
  std::unique_ptr<ClamdLink> link_;
  // Opened for this session's first file over a limit and then reused.
  std::unique_ptr<EngineSession> fallback_;
};

namespace {

std::optional<std::uint64_t> size_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// The largest file the daemon streams: its StreamMaxLength when its configuration is known, else
// clamd's default; below the smallest it was seen to refuse. 0: no limit.
std::uint64_t stream_limit(const ClamdTrust& trust, std::uint64_t refused_bytes) {
  std::uint64_t limit = trust.limits ? trust.limits->stream_max : default_clamd_limits().stream_max;
  if (refused_bytes != UINT64_MAX && (limit == 0 || refused_bytes - 1 < limit))
    limit = refused_bytes - 1;
  return limit;
}

// By descriptor only what is too large to stream over a local socket; a file that says it is
// empty is streamed whatever its size, since the daemon would believe it.
ClamdTransfer transfer_for(bool tcp, std::uint64_t size, std::uint64_t refused_bytes,
                           const ClamdTrust& trust) {
  if (tcp || size == 0) return ClamdTransfer::stream;
  const std::uint64_t limit = stream_limit(trust, refused_bytes);
  return limit == 0 || size <= limit ? ClamdTransfer::stream : ClamdTransfer::descriptor;
}

}  // namespace

Verdict ClamdSession::scan(int fd, std::string_view path) {
  const std::uint64_t size = size_of(fd).value_or(0);
  int failed_on = -1;
  std::string failure;
  // Set when a stream met the daemon's limit: the file goes again by descriptor.
  bool by_descriptor = false;
  for (;;) {
    if (current_ >= 0 && engine_.daemons_[current_]->out) {
      link_.reset();
      current_ = -1;
    }
    if (current_ < 0) {
      current_ = engine_.pick(failed_on);
      if (current_ < 0) {
        if (failed_on >= 0 && !engine_.daemons_[failed_on]->out) {
          return not_checked(daemon_name(engine_.daemons_[failed_on]->address) + ": " + failure +
                             " while scanning this file");
        }
        return not_checked(engine_.no_daemon_left());
      }
    }
    auto& daemon = *engine_.daemons_[current_];
    const ClamdTrust& trust = daemon.trust;
    // clamd would say OK of it without reading it, unless it alerts on its limits.
    if (trust.limits && size > trust.limits->file_size) {
      Verdict v = Verdict::unchecked(Unchecked::too_large);
      v.limit_bytes = trust.limits->file_size;
      v.daemon_limit = true;
      return v;
    }
    const bool tcp = daemon.address.kind == ClamdAddress::Kind::tcp;
    if (tcp && size > 0 && size >= daemon.refused_bytes.load()) {
      return over_limit(fd, path, daemon);
    }
    const ClamdTransfer how = by_descriptor ? ClamdTransfer::descriptor
                                            : transfer_for(tcp, size, daemon.refused_bytes, trust);
    ClamdReply reply;
    switch (attempt(current_, fd, how, reply)) {
      case Outcome::answered: {
        if (reply.kind == ClamdReply::Kind::unreadable)
          return Verdict::unchecked(Unchecked::read_error, reply.text);
        daemon.failures_in_a_row = 0;
        if (reply.kind == ClamdReply::Kind::over_limit) {
          if (tcp) {
            if (size > 0) lower_to(daemon.refused_bytes, size);
            return over_limit(fd, path, daemon);
          }
          // Within the limit its configuration gives, the file grew on the way.
          if (trust.limits && size > 0 &&
              (trust.limits->stream_max == 0 || size <= trust.limits->stream_max))
            return Verdict::unchecked(Unchecked::changed);
          if (size == 0) return over_limit(fd, path, daemon);
          lower_to(daemon.refused_bytes, size);
          by_descriptor = true;
          continue;
        }
        Verdict v = answer(daemon, reply);
        // A finding stands; a file that is not what it was when it was sent was not checked.
        if (v.kind == Verdict::Kind::infected) return v;
        const bool streamed = how == ClamdTransfer::stream || tcp;
        if ((streamed && size > 0 && reply.streamed_bytes != size) || size_of(fd) != size)
          return Verdict::unchecked(Unchecked::changed);
        return v;
      }
      case Outcome::daemon_out:
        current_ = -1;
        continue;
      case Outcome::file_failed: {
        // A wait cut short by Ctrl+C, or by another worker finding no daemon left, says
        // nothing about the daemon.
        if (engine_.stopping()) {
          if (engine_.lost()) return not_checked(engine_.no_daemon_left());
          return Verdict::unchecked(Unchecked::interrupted);
        }
        const std::string why = failure_text(reply);
        engine_.failed(current_, why);
        if (failed_on >= 0) {
          if (!engine_.any_left()) return not_checked(engine_.no_daemon_left());
          return not_checked("two daemons failed on this file: " +
                             daemon_name(engine_.daemons_[failed_on]->address) + ": " + failure +
                             "; " + daemon_name(daemon.address) + ": " + why);
        }
        failed_on = current_;
        failure = why;
        current_ = -1;
        continue;
      }
    }
  }
}

ClamdSession::Outcome ClamdSession::attempt(int index, int fd, ClamdTransfer how,
                                            ClamdReply& reply) {
  if (link_ && link_->usable()) {
    reply = link_->scan(fd, how);
    if (is_good(reply.kind)) return Outcome::answered;
    if (reply.kind != ClamdReply::Kind::broken || engine_.stopping()) {
      link_.reset();
      return Outcome::file_failed;
    }
  }
  // The connection was closed before any answer, by the daemon dropping an idle session or by
  // its end: one fresh connection decides which.
  link_ = engine_.open_checked(index);
  if (!link_) return engine_.stopping() ? Outcome::file_failed : Outcome::daemon_out;
  reply = link_->scan(fd, how);
  if (is_good(reply.kind)) return Outcome::answered;
  link_.reset();
  return Outcome::file_failed;
}

Verdict ClamdSession::answer(ClamdEngine::Daemon& daemon, const ClamdReply& reply) {
  ++daemon.answered;
  Verdict v;
  switch (reply.kind) {
    case ClamdReply::Kind::clean:
      return v;
    case ClamdReply::Kind::found: {
      // The names libclamav gives what it did not examine are read as in process.
      EngineLimits limits;
      if (daemon.trust.limits) {
        limits.file_size = daemon.trust.limits->file_size;
        limits.scan_size = daemon.trust.limits->scan_size;
      }
      limits.daemon = true;
      if (auto unexamined = unexamined_by_name(reply.text, limits)) return *unexamined;
      v.kind = Verdict::Kind::infected;
      v.signature = reply.text;
      return v;
    }
    case ClamdReply::Kind::file_error:
      return Verdict::unchecked(Unchecked::refused,
                                daemon_name(daemon.address) + ": " + reply.text);
    default:  // attempt() gives only good answers
      return not_checked(daemon_name(daemon.address) + ": " + failure_text(reply));
  }
}

Verdict ClamdSession::over_limit(int fd, std::string_view path, const ClamdEngine::Daemon& daemon) {
  if (ScanEngine* fallback = engine_.fallback_engine()) {
    if (!fallback_) fallback_ = fallback->open_session();
    // Raised only after fallback_engine() has returned an engine: description() takes a count
    // above 0 as proof that `fallback_` is set and may be read.
    ++engine_.fallback_files_;
    return fallback_->scan(fd, path);
  }
  return Verdict::unchecked(
      Unchecked::refused,
      "larger than the stream limit of " + daemon_name(daemon.address) + " (its StreamMaxLength)");
}

ClamdEngine::ClamdEngine(std::vector<ClamdAddress> daemons,
                         std::unique_ptr<ClamdConnector> connector, ClamdTimeouts timeouts,
                         FallbackLoader fallback)
    : connector_(std::move(connector)), timeouts_(timeouts), fallback_loader_(std::move(fallback)) {
  for (auto& address : daemons) {
    // Each Daemon is allocated on its own because its atomics can be neither copied nor moved,
    // which a growing vector would need.
    auto d = std::make_unique<Daemon>();
    d->address = std::move(address);
    daemons_.push_back(std::move(d));
  }
}

ClamdEngine::~ClamdEngine() = default;

std::optional<std::string> ClamdEngine::start(const std::function<void(std::string_view)>& notice) {
  bool told = false;
  const std::function<void()> waiting = [&] {
    if (!told && notice) notice(loading_notice);
    told = true;
  };
  bool any = false;
  for (std::size_t i = 0; i < daemons_.size(); ++i) {
    auto& d = *daemons_[i];
    auto connected = connector_->connect(d.address);
    if (const auto* why = std::get_if<std::string>(&connected)) {
      take_out(static_cast<int>(i), *why);
      continue;
    }
    auto& link = std::get<std::unique_ptr<ClamdLink>>(connected);
    const ClamdReply pong = link->ping(timeouts_.loading, waiting);
    if (pong.kind != ClamdReply::Kind::pong) {
      take_out(static_cast<int>(i), ping_failure(pong));
      continue;
    }
    const ClamdReply version = link->version();
    if (version.kind == ClamdReply::Kind::version) {
      d.version_reply = version.text;
      if (const auto v = parse_clamd_version(version.text)) d.version = *v;
    }
    any = true;
  }
  if (!any) return no_daemon_left();
  return std::nullopt;
}

std::unique_ptr<EngineSession> ClamdEngine::open_session() {
  return std::make_unique<ClamdSession>(*this);
}

// The shared counter moves on by one per call, so sessions start at different daemons. With three
// daemons and a counter of 4 the order tried is 1, 2, 0; avoiding 1 gives 2 if it is in. An
// `avoid` of -1 excludes none.
int ClamdEngine::pick(int avoid) {
  const auto n = static_cast<unsigned>(daemons_.size());
  const unsigned first = next_.fetch_add(1);
  for (unsigned k = 0; k < n; ++k) {
    const auto i = static_cast<int>((first + k) % n);
    if (i != avoid && !daemons_[i]->out) return i;
  }
  return -1;
}

std::unique_ptr<ClamdLink> ClamdEngine::open_checked(int index) {
  auto connected = connector_->connect(daemons_[index]->address);
  // A stop cuts every wait short, which says nothing about the daemon.
  if (const auto* why = std::get_if<std::string>(&connected)) {
    if (!stopping()) take_out(index, *why);
    return nullptr;
  }
  auto link = std::move(std::get<std::unique_ptr<ClamdLink>>(connected));
  // Asking before the scan tells a daemon that accepts connections but does not answer from one
  // that fails on the file.
  const ClamdReply pong = link->ping(timeouts_.ping, {});
  if (pong.kind != ClamdReply::Kind::pong) {
    if (!stopping()) take_out(index, ping_failure(pong));
    return nullptr;
  }
  return link;
}

void ClamdEngine::take_out(int index, const std::string& why) {
  // The mark and its reason go together under the lock: a worker that sees every daemon out and
  // goes on to say why must find the reason already there.
  std::lock_guard lock(mutex_);
  // Only the first worker to mark the daemon adds a reason, so each daemon is named once in the
  // final message.
  if (daemons_[index]->out.exchange(true)) return;
  out_reasons_.push_back(daemon_name(daemons_[index]->address) + ": " + why);
}

void ClamdEngine::failed(int index, const std::string& why) {
  // The count is shared by the sessions, so failures seen by two workers add up: the first makes
  // it 1, the second makes it 2 and takes the daemon out, unless a good answer reset it in
  // between.
  if (++daemons_[index]->failures_in_a_row >= failures_to_take_out) {
    take_out(index, why + ", for " + std::to_string(failures_to_take_out) + " files in a row");
  }
}

bool ClamdEngine::any_left() const {
  for (const auto& d : daemons_) {
    if (!d->out) return true;
  }
  return false;
}

// Call only when every daemon is out: the first call fixes the message for good, and later ones
// return the same text. The handler runs with `mutex_` held, so one that called lost() would
// deadlock.
std::string ClamdEngine::no_daemon_left() {
  std::lock_guard lock(mutex_);
  if (!lost_) {
    std::string why = daemons_.size() == 1 ? "clamd does not answer: " : "no clamd answers: ";
    for (std::size_t i = 0; i < out_reasons_.size(); ++i) {
      why += (i ? "; " : "") + out_reasons_[i];
    }
    lost_ = why;
    // Under the lock, so that no worker gives its "not checked" before the scanner is told.
    if (lost_handler_) lost_handler_();
  }
  return *lost_;
}

std::string ClamdEngine::version_reply() const {
  return daemons_.empty() ? std::string() : daemons_.front()->version_reply;
}

std::string ClamdEngine::version_reply_now() {
  if (daemons_.empty()) return {};
  auto connected = connector_->connect(daemons_.front()->address);
  auto* link = std::get_if<std::unique_ptr<ClamdLink>>(&connected);
  if (link == nullptr) return {};
  const ClamdReply version = (*link)->version();
  return version.kind == ClamdReply::Kind::version ? version.text : std::string();
}

std::optional<std::string> ClamdEngine::lost() const {
  std::lock_guard lock(mutex_);
  return lost_;
}

ScanEngine* ClamdEngine::fallback_engine() {
  // Workers arriving together wait here for a single load. A null result is remembered too, so a
  // missing fallback is not looked for again with each large file.
  std::call_once(fallback_once_, [this] {
    if (fallback_loader_) fallback_ = fallback_loader_();
  });
  return fallback_.get();
}

void ClamdEngine::set_trust(std::vector<ClamdTrust> trust) {
  for (std::size_t i = 0; i < daemons_.size() && i < trust.size(); ++i)
    daemons_[i]->trust = std::move(trust[i]);
}

bool ClamdEngine::vouched() const {
  for (const auto& d : daemons_)
    if (d->answered.load() > 0 && !d->trust.vouches) return false;
  return true;
}

std::string ClamdEngine::not_vouched_because() const {
  std::string text;
  for (const auto& d : daemons_) {
    if (d->answered.load() == 0 || d->trust.vouches) continue;
    text += (text.empty() ? "" : "; ") + daemon_name(d->address) + ": " +
            (d->trust.why_not.empty() ? "its configuration is not known" : d->trust.why_not);
  }
  return text;
}

std::vector<std::uint64_t> ClamdEngine::answered_per_daemon() const {
  std::vector<std::uint64_t> counts;
  for (const auto& d : daemons_) counts.push_back(d->answered.load());
  return counts;
}

std::time_t ClamdEngine::database_built() const {
  std::time_t oldest = 0;
  // A time of 0 means unknown and is passed over; otherwise it would win as the oldest. Times of
  // 300, 0 and 200 give 200.
  for (const auto& d : daemons_)
    if (d->version.built != 0 && (oldest == 0 || d->version.built < oldest))
      oldest = d->version.built;
  return oldest;
}

std::string ClamdEngine::description() const {
  std::string text;
  if (daemons_.size() == 1) {
    const auto& v = daemons_.front()->version;
    text = "clamd ";
    if (!v.program.empty()) {
      text += v.program + (v.database.empty() ? "" : " (database " + v.database + ")") + " ";
    }
    text += "at " + daemons_.front()->address.text();
  } else {
    text = "clamd at ";
    for (std::size_t i = 0; i < daemons_.size(); ++i) {
      const auto& d = *daemons_[i];
      text += (i ? ", " : "") + d.address.text();
      if (d.out) {
        text += " (out)";
      } else if (!d.version.program.empty()) {
        text += " (" + d.version.program +
                (d.version.database.empty() ? "" : ", database " + d.version.database) + ")";
      }
    }
  }
  // The count is checked first because `fallback_` may be null, or still being set by a worker,
  // while it is 0.
  if (fallback_files_.load() > 0) {
    text += "; files over the stream limit: " + fallback_->description();
  }
  return text;
}

}  // namespace vexatron
