// Loading the engine of one check: which signature folder, libclamav in this process or running
// daemons, the daemons' start (and the take-over when a discovered one does not answer), the
// folder's headers, the verdict cache, and with the cache an engine that loads only on the
// first file the cache does not know. Part of the program, not of the core: it builds the
// engines of clamav/ and clamd/, which the core never includes.
#pragma once

#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "scanner/cache_store.hpp"
#include "scanner/cache_texts.hpp"
#include "scanner/cached_verdicts.hpp"
#include "scanner/clamd/cache_identity.hpp"
#include "scanner/clamd/engine.hpp"
#include "scanner/database_info.hpp"
#include "scanner/engine.hpp"
#include "scanner/lazy_engine.hpp"
#include "scanner/options.hpp"
#include "scanner/report.hpp"
#include "scanner/signal_ending.hpp"
#include "scanner/verdict_cache.hpp"

namespace vexatron {

// The verdict cache's folder (user_folders.hpp); empty when neither XDG_CACHE_HOME nor HOME is
// an absolute path.
std::string cache_folder();

// The verdict cache of one check with libclamav in this process: the store it came from and
// goes back to, and the table loaded from it.
struct VerdictCacheInUse {
  std::optional<CacheStore> store;
  std::unique_ptr<VerdictCache> cache;
};

// What loading needs of the program. Each reference outlives the engine.
struct EngineSetupInputs {
  const Options& options;
  const Texts& texts;     // the run's: the lazy engine words its failure with them
  ConsoleReport& report;  // the lines said while loading
  SignalEnding& ending;   // started once libclamav has loaded, as its load wants one thread
  std::string scratch;    // the folder for libclamav's scratch files
  std::atomic<bool>& interrupted;
  std::atomic<bool>& stopping;  // set when no daemon is left, or the lazy load failed
};

// The engine of a check and what the run and its report need to know of it. It stays where it
// was made: the lazy engine's loader writes `signatures_changed`.
struct LoadedEngine {
  std::unique_ptr<ScanEngine> engine;
  ClamdEngine* daemons = nullptr;  // through daemons: the pool, within `engine`
  std::size_t daemon_count = 0;    // the daemons the check goes through; 0 for libclamav here
  std::string database;            // the signature folder of libclamav in this process
  std::optional<DatabaseInfo> database_info;  // its headers, read before the load
  std::time_t daemon_built = 0;               // a daemon's database build date; 0: unknown
  std::optional<VerdictCacheInUse> verdict_cache;
  LazyEngine* lazy = nullptr;       // with the cache: `engine`, loading on the first miss
  bool signatures_changed = false;  // the folder changed during the lazy load
  std::optional<CachedVerdicts> cached;
  // Through one local daemon with the cache: its identity read again, at the check's end (a
  // RELOAD or SelfCheck may have changed what it scans with), or why there is none now; and
  // the line that says the check's verdicts are not kept when it is not the one they are kept
  // under.
  std::string daemon_identity;
  std::function<std::variant<ClamdCacheIdentity, std::string>()> daemon_identity_now;
  std::string daemon_changed_line;
  std::string cache_note;  // with the cache through a daemon: for the engine line

  // The verdict cache as the check uses it, with the check starting now (the time that files'
  // ctimes are compared with); null without the cache.
  CachedVerdicts* cache_from_now();

  // The engine line: the engine, its database by its headers, a daemon's build date, in the
  // report's language. As it stands now, which at the end names the daemons taken out and the
  // files passed on.
  std::string line(Language language) const;
};

struct EngineSetupFailure {
  bool interrupted = false;  // a signal came while the daemons started: nothing more to say
  std::string message;       // otherwise, for the user
};

// Loads the engine `inputs.options` asks for, saying on the report what the user should know
// meanwhile (the test signatures, the daemons loading, a take-over, the cache's state).
[[nodiscard]] std::variant<std::unique_ptr<LoadedEngine>, EngineSetupFailure> load_engine(
    const EngineSetupInputs& inputs);

// What the check learnt, merged into the cache file as it is now; not after an interrupted
// check, nor when the signatures changed under the lazy load (it is said then).
void keep_verdicts(LoadedEngine& loaded, ConsoleReport& report, const CacheTexts& texts,
                   bool interrupted);

}  // namespace vexatron
