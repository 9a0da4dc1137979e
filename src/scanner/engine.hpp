// The scan engine as the scanner sees it: something that can tell whether an open file holds a
// known virus. The scanner's walker, workers, quarantine and report are written against this
// interface only; libclamav in this process and a running ClamAV daemon are two implementations,
// and the tests use a fake.
//
// A ScanEngine is loaded once and shared by every worker. Each worker opens its own
// EngineSession and uses it from its own thread alone, so an implementation that needs a
// connection or scratch state per worker keeps it in the session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vexatron {

// Why a file was not examined to its end. The summary has one line per kind, and a check that
// left out any file the walk chose ends with its own exit status.
enum class Unchecked {
  other,           // `reason` alone says why
  too_large,       // over a size limit of `limit_bytes`
  too_many_files,  // an archive with more members than the engine examines
  too_deep,        // archives nested deeper than the engine follows
  time_exceeded,   // the engine's time limit for one file
  encrypted,       // an archive or document that cannot be read without its password
  interrupted,     // the check was stopped while this file was being scanned
  read_error,      // the file could not be read to its end
  refused,         // the daemon would not scan it
  cannot_unpack,   // an archive or a member in a format or method the engine cannot unpack
  changed,         // the file changed while it was being scanned
  replaced,        // another file took its name between the walk's look and the open
  out_of_memory,   // the engine ran out of memory on it
};
inline constexpr std::size_t unchecked_kinds = 13;

// A verdict is "clean" only for a file the engine examined to its end.
struct Verdict {
  enum class Kind { clean, infected, not_checked };
  Kind kind = Kind::clean;
  std::string signature;             // infected: the name of the signature that matched
  Unchecked why = Unchecked::other;  // not_checked
  std::string reason;  // not_checked: the engine's own words, for the report (may be empty)
  std::uint64_t limit_bytes = 0;  // too_large: the limit that was exceeded
  bool daemon_limit = false;      // too_large: a daemon's limit, from its configuration
  bool thorough_raises = false;   // not_checked: /s would have raised the limit

  static Verdict unchecked(Unchecked why, std::string reason = {}) {
    Verdict v;
    v.kind = Kind::not_checked;
    v.why = why;
    v.reason = std::move(reason);
    return v;
  }
};

class EngineSession {
 public:
  virtual ~EngineSession() = default;
  // Scans the regular file open on `fd`, from its start. `path` is used for messages only; the
  // engine never opens the file by name.
  virtual Verdict scan(int fd, std::string_view path) = 0;
};

class ScanEngine {
 public:
  virtual ~ScanEngine() = default;
  virtual std::unique_ptr<EngineSession> open_session() = 0;
  // Says which engine answers, for the summary ("libclamav 1.4.6, 27 signatures", ...).
  virtual std::string description() const = 0;
  // What the verdict cache files this engine's verdicts under: an opaque digest of everything
  // that can change a verdict (versions, signatures, options, limits), known without loading
  // the signatures. Empty: this engine's verdicts are never cached.
  virtual std::string check_identity() const { return {}; }
  // False while the engine is still to be loaded by its first scan (lazy_engine.hpp). A check
  // keeps to its own thread until it is, so that the load runs in a process of one thread.
  virtual bool ready() const { return true; }
  // Loads such an engine now (a failure shows in every scan after it).
  virtual void prepare() {}
};

}  // namespace vexatron
