// The scan engine as the scanner sees it: something that can tell whether an open file holds a
// known virus. The scanner's walker, workers, quarantine and report are written against this
// interface only; libclamav in this process and a running ClamAV daemon are two implementations,
// and the tests use a fake.
//
// A ScanEngine is loaded once and shared by every worker. Each worker opens its own
// EngineSession and uses it from its own thread alone, so an implementation that needs a
// connection or scratch state per worker keeps it in the session.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace vexatron {

struct Verdict {
  enum class Kind { clean, infected, not_checked };
  Kind kind = Kind::clean;
  std::string signature;  // infected: the name of the signature that matched
  std::string reason;     // not_checked: why the file could not be checked, for the report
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
};

}  // namespace vexatron
