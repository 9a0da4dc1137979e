// Which engine answers: running ClamAV daemons or libclamav in this process, decided from the
// command line, the environment and whether the local daemon's socket is there.
//
// A daemon scans with its own signatures and its own configuration, and none of its commands
// carries scan options: whatever asks for particular signatures (--database,
// VEXATRON_DATABASE), for the thorough mode (/s) or for limits of the engine (--max-filesize, ...)
// is answered by the in-process engine.
// Otherwise --clamd, then VEXATRON_CLAMD, names the daemons; without them the local daemon is
// used when its socket is found; --no-clamd asks for the in-process engine outright.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "scanner/clamd/address.hpp"
#include "scanner/options.hpp"

namespace vexatron {

struct EngineChoice {
  enum class Kind { in_process, clamd };
  Kind kind = Kind::in_process;
  std::vector<ClamdAddress> daemons;  // Kind::clamd
  // The daemon was found by default rather than named: when it does not answer, the in-process
  // engine takes over instead of the check failing.
  bool discovered = false;
};

struct EngineChoiceInputs {
  const Options* options = nullptr;
  std::optional<std::string> clamd_env;     // VEXATRON_CLAMD, when set and not empty
  std::optional<std::string> database_env;  // VEXATRON_DATABASE, when set and not empty
  std::function<std::optional<ClamdAddress>()> discover;
};

struct ChoiceError {
  std::string message;
  bool usage = false;  // a fault of the command line rather than of the environment
};

[[nodiscard]] std::variant<EngineChoice, ChoiceError> choose_engine(
    const EngineChoiceInputs& inputs);

// The lines about the daemons, in the report's language. `why` may quote a daemon's reply and
// is escaped here.
struct ClamdTexts {
  explicit ClamdTexts(Language language) : english(language == Language::english) {}
  std::string loading(std::string_view daemon) const;
  std::string taking_over(std::string_view why) const;
  std::string no_daemon_left(std::string_view why) const;
  // The summary's line for daemons whose "OK" does not mean examined to the end; `why` is
  // ClamdEngine::not_vouched_because().
  std::string not_vouched(std::string_view why) const;
  // The verdict cache is not used through `daemon` for `why` (not escaped; it is here).
  std::string no_cache(std::string_view daemon, std::string_view why) const;
  // Added to the engine line when the verdict cache answers first and the daemon for the rest.
  std::string cache_first() const;
  // The daemon's identity was not the same at the check's end as at its start.
  std::string changed_during_check(std::string_view daemon) const;
  bool english;
};

}  // namespace vexatron
