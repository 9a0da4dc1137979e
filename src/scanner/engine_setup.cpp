// Loads a check's engine; see engine_setup.hpp.
#include "scanner/engine_setup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "scanner/clamav/database_read.hpp"
#include "scanner/clamav/engine.hpp"
#include "scanner/clamav/identity.hpp"
#include "scanner/clamd/cache_identity.hpp"
#include "scanner/clamd/choice.hpp"
#include "scanner/clamd/daemon_trust.hpp"
#include "scanner/escape.hpp"
#include "scanner/user_folders.hpp"

namespace vexatron {

namespace {

// A file in the signature folder that marks the tree's own test set.
constexpr const char* test_set_marker = "TEST-SIGNATURES";

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] == '\0') return std::nullopt;
  return std::string(value);
}

// --database, else $VEXATRON_DATABASE, else ClamAV's own folder.
std::string database_folder(const Options& options) {
  std::string database =
      options.database
          ? *options.database
          : environment("VEXATRON_DATABASE").value_or(ClamavEngine::default_database());
  // Named as the folder it is ("…/tools/../src/…" is the tree's src/…), when it is there.
  if (char resolved[PATH_MAX]; ::realpath(database.c_str(), resolved) != nullptr)
    database = resolved;
  return database;
}

// libclamav in this process for the check: a signal during the load starts the signal ending,
// which no thread runs yet.
ClamavSettings check_settings(const EngineSetupInputs& in, const std::string& database) {
  ClamavSettings settings{database, in.options.thorough, &in.interrupted, in.scratch,
                          [&ending = in.ending] { ending.start(); }};
  settings.limits = in.options.limits;
  return settings;
}

// What the user reads when libclamav cannot load the folder.
std::string load_failure_text(const Texts& texts, const std::string& database,
                              const EngineError& error) {
  return error.kind == EngineError::Kind::no_signatures ? texts.no_signatures(database)
                                                        : error.message;
}

std::variant<std::unique_ptr<ScanEngine>, EngineError> make_engine(const EngineSetupInputs& in,
                                                                   const std::string& database) {
  auto loaded = ClamavEngine::load(check_settings(in, database));
  if (auto* error = std::get_if<EngineError>(&loaded)) return *error;
  return std::unique_ptr<ScanEngine>(std::move(std::get<0>(loaded)));
}

ClamdTimeouts clamd_timeouts(const Options& options, std::atomic<bool>& stopping) {
  ClamdTimeouts t;
  if (options.clamd_timeout_s != 0) {
    const std::chrono::milliseconds bound = std::chrono::seconds(options.clamd_timeout_s);
    t.loading = bound;
    t.reply = bound;
    t.send = std::min(t.send, bound);
    t.ping = std::min(t.ping, bound);
    t.connect = std::min(t.connect, bound);
  }
  t.stop = &stopping;
  return t;
}

// The daemons, started: every one reached with a first PING; or, when none answered, the
// message naming each one's fault.
std::variant<std::unique_ptr<ClamdEngine>, std::string> start_daemons(const EngineSetupInputs& in,
                                                                      const EngineChoice& choice) {
  const ClamdTimeouts timeouts = clamd_timeouts(in.options, in.stopping);
  // Files over a daemon's stream limit: ClamAV's own database in this process, loaded on the
  // first such file only.
  auto fallback = [scratch = in.scratch,
                   &interrupted = in.interrupted]() -> std::shared_ptr<ScanEngine> {
    auto loaded = ClamavEngine::load(
        ClamavSettings{ClamavEngine::default_database(), false, &interrupted, scratch, {}});
    if (std::holds_alternative<EngineError>(loaded)) return nullptr;
    return std::shared_ptr<ScanEngine>(std::move(std::get<0>(loaded)));
  };
  auto engine = std::make_unique<ClamdEngine>(
      choice.daemons, std::make_unique<SocketConnector>(timeouts), timeouts, fallback);
  std::string names;
  for (const auto& d : choice.daemons) names += (names.empty() ? "" : ", ") + d.text();
  const ClamdTexts texts(in.options.language);
  ConsoleReport& report = in.report;
  if (auto error =
          engine->start([&](std::string_view) { report.line(texts.loading(names), false); }))
    return std::move(*error);
  return engine;
}

// Opens and loads the cache for a check of identity `identity`; says in the report why not when
// it cannot be used, and that it was rebuilt when it was damaged.
std::optional<VerdictCacheInUse> open_verdict_cache(const std::string& identity,
                                                    ConsoleReport& report,
                                                    const CacheTexts& texts) {
  const std::string folder = cache_folder();
  if (folder.empty()) return std::nullopt;
  auto opened = CacheStore::open(folder, ::geteuid());
  if (auto* refused = std::get_if<CacheRefusal>(&opened)) {
    report.line(texts.not_used(*refused), false);
    return std::nullopt;
  }
  VerdictCacheInUse in_use;
  in_use.store.emplace(std::move(std::get<CacheStore>(opened)));
  auto bytes = in_use.store->read();
  if (auto* refused = std::get_if<CacheRefusal>(&bytes)) {
    report.line(texts.not_used(*refused), false);
    return std::nullopt;
  }
  const auto days = std::chrono::duration_cast<std::chrono::hours>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count() /
                    24;
  in_use.cache = std::make_unique<VerdictCache>(identity, static_cast<std::uint32_t>(days));
  const std::string& text = std::get<std::string>(bytes);
  if (!text.empty() && !in_use.cache->load(text))
    report.line(texts.damaged(folder + "/verdicts"), false);
  return in_use;
}

std::int64_t now_ns() {
  return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
}

// The check identity through the local daemon at `daemon`, from what its configuration, its
// VERSION reply `version` and its database folder say now; or why there is none.
std::variant<ClamdCacheIdentity, std::string> daemon_cache_identity(const ClamdAddress& daemon,
                                                                    ClamdTrust trust,
                                                                    std::string version) {
  if (daemon.kind == ClamdAddress::Kind::tcp)
    return std::string("a daemon over TCP: its database folder cannot be seen from here");
  if (!trust.vouches || !trust.config)
    return trust.why_not.empty() ? std::string("its configuration is not known") : trust.why_not;
  ClamdCacheFacts facts;
  facts.version_reply = std::move(version);
  facts.scanner_file = program_file_identity();
  const std::string folder = clamd_database_folder(*trust.config);
  auto read = read_database_info(folder);
  if (auto* error = std::get_if<DatabaseError>(&read)) return error->message;
  facts.database = std::move(std::get<DatabaseInfo>(read));
  struct stat status {};
  if (::stat(folder.c_str(), &status) != 0)
    return "cannot read " + folder + ": " + std::strerror(errno);
  facts.folder_changed_ns =
      std::max(std::int64_t{status.st_mtim.tv_sec} * 1'000'000'000 + status.st_mtim.tv_nsec,
               std::int64_t{status.st_ctim.tv_sec} * 1'000'000'000 + status.st_ctim.tv_nsec);
  facts.trust = std::move(trust);
  facts.now_ns = now_ns();
  return clamd_cache_identity(facts);
}

// With the cache and one local daemon that vouches: the cache first, under the daemon's
// identity, and the daemon for the files it does not know. Otherwise one line says why not.
void cache_through_daemon(const EngineSetupInputs& in, const ClamdAddress& daemon,
                          const ClamdTrust& trust, LoadedEngine& loaded) {
  const ClamdTexts texts(in.options.language);
  auto identity = daemon_cache_identity(daemon, trust, loaded.daemons->version_reply());
  if (auto* why = std::get_if<std::string>(&identity)) {
    in.report.line(texts.no_cache(daemon.text(), *why), false);
    return;
  }
  loaded.verdict_cache = open_verdict_cache(std::get<ClamdCacheIdentity>(identity).digest,
                                            in.report, CacheTexts(in.options.language));
  if (!loaded.verdict_cache) return;
  loaded.daemon_identity = std::move(std::get<ClamdCacheIdentity>(identity).digest);
  loaded.daemon_identity_now = [daemon, configs = in.options.clamd_configs,
                                engine = loaded.daemons] {
    return daemon_cache_identity(daemon, trust_for_daemon(daemon, configs, system_trust_probe()),
                                 engine->version_reply_now());
  };
  loaded.daemon_changed_line = texts.changed_during_check(daemon.text());
  loaded.cache_note = texts.cache_first();
}

// Through the daemons `choice` names: the pool, or nothing when a discovered daemon did not
// answer and libclamav takes over (said on the report).
std::optional<EngineSetupFailure> start_pool(const EngineSetupInputs& in,
                                             const EngineChoice& choice, LoadedEngine& loaded) {
  in.ending.start();  // only libclamav's load needs the process to itself
  auto started = start_daemons(in, choice);
  if (in.interrupted.load()) return EngineSetupFailure{true, {}};
  if (auto* engine = std::get_if<std::unique_ptr<ClamdEngine>>(&started)) {
    // What each daemon's configuration lets its answers mean, learnt once it answers: a daemon
    // started on demand may only now have read its file.
    const ClamdTrustProbe probe = system_trust_probe();
    std::vector<ClamdTrust> trust;
    for (const ClamdAddress& daemon : choice.daemons)
      trust.push_back(trust_for_daemon(daemon, in.options.clamd_configs, probe));
    const ClamdTrust first = trust.front();
    (*engine)->set_trust(std::move(trust));
    loaded.daemons = engine->get();
    loaded.daemon_count = choice.daemons.size();
    loaded.engine = std::move(*engine);
    // A list of daemons shares the files between them, each with its own signatures: none of
    // them alone vouches for a verdict kept from another.
    if (in.options.use_cache && choice.daemons.size() == 1)
      cache_through_daemon(in, choice.daemons.front(), first, loaded);
  } else if (choice.discovered) {
    in.report.line(ClamdTexts(in.options.language).taking_over(std::get<std::string>(started)),
                   false);
  } else {
    // It may quote a daemon's reply.
    return EngineSetupFailure{false, escape_path(std::get<std::string>(started))};
  }
  return std::nullopt;
}

// libclamav in this process: the folder's headers, and with the verdict cache an engine that
// loads on the first file the cache does not know; without the cache (or when it cannot be
// used) nothing is loaded here.
std::optional<EngineSetupFailure> prepare_libclamav(const EngineSetupInputs& in,
                                                    LoadedEngine& loaded) {
  const std::string& database = loaded.database;
  const bool test_set = ::access((database + "/" + test_set_marker).c_str(), F_OK) == 0;
  if (test_set) in.report.line(in.texts.test_signatures_only(database), false);
  auto read = read_database_info(database);
  if (auto* info = std::get_if<DatabaseInfo>(&read)) loaded.database_info = std::move(*info);
  // With the cache the engine is loaded only when a file is not in it; the check's identity
  // comes from the folder as read above, without loading anything. A folder without any
  // signature file is refused here, as the engine would refuse it.
  if (!in.options.use_cache || !loaded.database_info) return std::nullopt;
  if (loaded.database_info->files.empty())
    return EngineSetupFailure{false, in.texts.no_signatures(database)};
  const ClamavSettings clamav = check_settings(in, database);
  const std::string identity = clamav_check_identity(clamav, *loaded.database_info);
  const CacheTexts cache_texts(in.options.language);
  loaded.verdict_cache = open_verdict_cache(identity, in.report, cache_texts);
  if (!loaded.verdict_cache) return std::nullopt;
  auto engine = std::make_unique<LazyEngine>(
      identity, cache_texts.waiting(clamav_version()),
      [&texts = in.texts, database, clamav, identity,
       &signatures_changed =
           loaded.signatures_changed]() -> std::variant<std::unique_ptr<ScanEngine>, std::string> {
        auto made = ClamavEngine::load(clamav);
        if (auto* failed = std::get_if<EngineError>(&made))
          return load_failure_text(texts, database, *failed);
        // An update of the folder between the identity's reading and the load's end
        // (freshclam replaces its files) would file this engine's verdicts under the
        // identity of the signatures before it.
        auto after = read_database_info(database);
        auto* info = std::get_if<DatabaseInfo>(&after);
        signatures_changed = info == nullptr || clamav_check_identity(clamav, *info) != identity;
        return std::unique_ptr<ScanEngine>(std::move(std::get<0>(made)));
      },
      [&stopping = in.stopping](const std::string&) { stopping.store(true); });
  loaded.lazy = engine.get();
  loaded.engine = std::move(engine);
  return std::nullopt;
}

}  // namespace

std::string cache_folder() {
  return user_folder(UserFolderKind::cache).path;
}

CachedVerdicts* LoadedEngine::cache_from_now() {
  if (!verdict_cache) return nullptr;
  const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  cached.emplace(*verdict_cache->cache, static_cast<std::int64_t>(now_ns));
  return &*cached;
}

std::string LoadedEngine::line(Language language) const {
  const bool english = language == Language::english;
  std::string line = engine->description();
  if (database_info) line += "; " + describe_database(*database_info, language);
  if (daemon_built != 0)
    line += (english ? "; database of " : "; база от ") + format_build_date(daemon_built);
  if (!cache_note.empty()) line += "; " + cache_note;
  return line;
}

std::variant<std::unique_ptr<LoadedEngine>, EngineSetupFailure> load_engine(
    const EngineSetupInputs& in) {
  auto loaded = std::make_unique<LoadedEngine>();
  loaded->database = database_folder(in.options);
  auto chosen = choose_engine(EngineChoiceInputs{&in.options, environment("VEXATRON_CLAMD"),
                                                 environment("VEXATRON_DATABASE"),
                                                 [] { return discover_local_clamd(); }});
  if (auto* error = std::get_if<ChoiceError>(&chosen))
    return EngineSetupFailure{false, error->message};
  const EngineChoice& choice = std::get<EngineChoice>(chosen);
  if (choice.kind == EngineChoice::Kind::clamd) {
    if (auto failure = start_pool(in, choice, *loaded)) return *failure;
  }
  // The signature folder as its headers describe it, read before the engine loads it.
  if (!loaded->engine) {
    if (auto failure = prepare_libclamav(in, *loaded)) return *failure;
  }
  if (!loaded->engine) {
    auto made = make_engine(in, loaded->database);
    if (auto* error = std::get_if<EngineError>(&made))
      return EngineSetupFailure{false, load_failure_text(in.texts, loaded->database, *error)};
    loaded->engine = std::move(std::get<0>(made));
  }
  // The engine is loaded (or loads on the check's own thread, with the cache): threads may start.
  if (loaded->lazy == nullptr) in.ending.start();
  // With no daemon left the check stops at once rather than list every further file.
  if (loaded->daemons != nullptr)
    loaded->daemons->on_lost([&stopping = in.stopping] { stopping.store(true); });
  // The database by its headers; a daemon names its version itself, and its build date here.
  if (loaded->daemons != nullptr) loaded->daemon_built = loaded->daemons->database_built();
  return loaded;
}

void keep_verdicts(LoadedEngine& loaded, ConsoleReport& report, const CacheTexts& texts,
                   bool interrupted) {
  if (!loaded.verdict_cache) return;
  if (loaded.signatures_changed) {
    report.line(texts.signatures_changed(loaded.database), false);
    return;
  }
  const VerdictCache& cache = *loaded.verdict_cache->cache;
  if (interrupted || !cache.changed()) return;
  if (loaded.daemon_identity_now) {
    const auto now = loaded.daemon_identity_now();
    const auto* identity = std::get_if<ClamdCacheIdentity>(&now);
    if (identity == nullptr || identity->digest != loaded.daemon_identity) {
      report.line(loaded.daemon_changed_line, false);
      return;
    }
  }
  if (const auto refused = loaded.verdict_cache->store->replace(
          [&](std::string_view now) { return cache.merged(now); }))
    report.line(texts.not_saved(*refused), false);
}

}  // namespace vexatron
