// The libclamav engine: loaded and compiled once, scanned by every worker's session.
#include "scanner/clamav/engine.hpp"

#include <clamav.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "scanner/clamav/layer_watch.hpp"
#include "scanner/engine_names.hpp"
#include "scanner/escape.hpp"

namespace vexatron {

namespace {

// libclamav's error messages while this thread loads signatures or scans a file. A load's
// messages name the file and the line at fault, which cl_load's result alone does not; a scan's
// tell what libclamav could not do (make its scratch folder, allocate a hash), after which it may
// still answer "clean" of a file it never looked into. Null when neither is under way.
thread_local std::vector<std::string>* engine_errors = nullptr;

// libclamav wants cl_init once per process.
cl_error_t initialise_once() {
  static std::once_flag once;
  static cl_error_t result = CL_SUCCESS;
  std::call_once(once, [] {
    // libclamav's own messages ("LibClamAV Error: ...") would break into the progress line; the
    // scanner says in its own words what went wrong, with libclamav's words of a load.
    cl_set_clcb_msg([](enum cl_msg severity, const char*, const char* message, void*) {
      if (engine_errors == nullptr || severity != CL_MSG_ERROR || message == nullptr) return;
      try {
        std::string text(message);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        if (text.empty()) text = "an error without words";
        if (engine_errors->size() < 4) engine_errors->push_back(std::move(text));
      } catch (const std::bad_alloc&) {
        // Nothing may leave a callback into C; an empty entry still marks the scan as failed.
        if (engine_errors->size() < engine_errors->capacity()) engine_errors->emplace_back();
      }
    });
    result = cl_init(CL_INIT_DEFAULT);
  });
  return result;
}

// What one scan call tells the callbacks, and what they tell it back.
struct ScanContext {
  ScanContext(const std::atomic<bool>* stop, std::uint64_t file_limit, bool thorough_raises)
      : stop(stop), layers(file_limit, thorough_raises) {}
  const std::atomic<bool>* stop;
  std::vector<std::string> alerts;  // every name libclamav reported, in order
  LayerWatch layers;                // what it unpacked, and what it listed but did not
  std::vector<std::string> errors;  // libclamav's error messages during the scan
  // Memory ran out inside a callback, so an alert or a layer may be missing from the above.
  bool lost = false;
};

// Runs a callback's body; nothing may unwind through libclamav's C code, and what could not be
// recorded leaves the scan not examined.
template <typename Body>
void recording(void* context, Body body) {
  auto& scan = *static_cast<ScanContext*>(context);
  try {
    body(scan);
  } catch (const std::bad_alloc&) {
    scan.lost = true;
  }
}

// Called before every file and every file inside an archive: the point where a stop can end a
// scan that is under way.
cl_error_t pre_scan(int, const char*, void* context) {
  auto& scan = *static_cast<ScanContext*>(context);
  scan.layers.scanning();
  return scan.stop != nullptr && scan.stop->load(std::memory_order_relaxed) ? CL_BREAK : CL_CLEAN;
}

// The layer callbacks feed the LayerWatch; none of them changes what libclamav does.
cl_error_t layer_inspected(int, const char* type, const char**, size_t, const char* name,
                           size_t size, const char*, uint32_t level, uint32_t, void* context) {
  recording(context, [&](ScanContext& scan) {
    scan.layers.inspected(level, type != nullptr ? type : "", size, name);
  });
  return CL_CLEAN;
}

cl_error_t member_listed(const char* container_type, unsigned long packed, const char* name,
                         unsigned long size, int encrypted, unsigned int position, void* context) {
  recording(context, [&](ScanContext& scan) {
    scan.layers.listed(container_type != nullptr ? container_type : "", packed, size, name,
                       encrypted != 0, position);
  });
  return CL_CLEAN;
}

cl_error_t layer_scanned(int, int, const char*, void* context) {
  recording(context, [](ScanContext& scan) { scan.layers.scanned(); });
  return CL_CLEAN;  // the layer's result stands
}

// Called for every alert. libclamav 1.4 returns CL_VIRUS without a name for some of its own
// heuristic alerts (a file over a limit); this is the only place where their names are told.
void virus_found(int, const char* name, void* context) {
  recording(context,
            [&](ScanContext& scan) { scan.alerts.emplace_back(name != nullptr ? name : ""); });
}

// A large file is read by libclamav through this, so that a read that fails or comes back short
// of the size the file had at the start is seen: libclamav itself takes it for the end of the
// file and calls the file clean.
struct HandleReader {
  int fd = -1;
  PositionalRead pread = ::pread;
  std::atomic<bool> failed{false};
  static off_t read(void* handle, void* buffer, size_t count, off_t offset) {
    auto* self = static_cast<HandleReader*>(handle);
    ssize_t n = 0;
    do {
      n = self->pread(self->fd, buffer, count, offset);
    } while (n < 0 && errno == EINTR);
    if (n < 0 || static_cast<size_t>(n) < count) self->failed = true;
    return n;
  }
};

// The engine's limits, as the verdicts name them.
struct ClamavLimits {
  std::uint64_t file_size = 0, scan_size = 0;
  bool thorough = false;
  bool users = false;  // the user chose some: /s raises none of those, and may not be named
  // Whether /s would raise the limit a file ran into: never when it is in force already, nor
  // when the user set limits, which /s does not change.
  bool thorough_raises() const { return !thorough && !users; }
};

bool is_unexamined_alert(std::string_view name) {
  return is_unexamined_name(name);
}

Verdict unexamined_verdict(std::string_view alert, const ClamavLimits& limits) {
  // /s raises the size, file count and depth limits, unless it is already in force.
  return *unexamined_by_name(alert, {limits.file_size, limits.scan_size, limits.thorough_raises()});
}

class ClamavSession final : public EngineSession {
 public:
  ClamavSession(const cl_engine* engine, bool thorough, const std::atomic<bool>* stop,
                ClamavLimits limits, PositionalRead read)
      : engine_(engine), stop_(stop), limits_(limits), pread_(read) {
    options_.general = thorough ? CL_SCAN_GENERAL_HEURISTICS : 0;
    options_.parse = ~0u;
    // Over a limit and encrypted are asked for always: without them libclamav says "clean" of
    // a file it did not look into.
    options_.heuristic = CL_SCAN_HEURISTIC_EXCEEDS_MAX | CL_SCAN_HEURISTIC_ENCRYPTED_ARCHIVE |
                         CL_SCAN_HEURISTIC_ENCRYPTED_DOC;
    if (thorough)
      options_.heuristic |=
          CL_SCAN_HEURISTIC_BROKEN | CL_SCAN_HEURISTIC_MACROS | CL_SCAN_HEURISTIC_PARTITION_INTXN;
    options_.mail = 0;
    options_.dev = 0;
  }

  Verdict scan(int fd, std::string_view path) override {
    const std::string name(path);
    const char* virus = nullptr;
    unsigned long scanned = 0;
    cl_scan_options options = options_;  // libclamav may write to it
    ScanContext context(stop_, limits_.file_size, limits_.thorough_raises());
    cl_error_t result = CL_CLEAN;
    struct stat status {};
    if (::fstat(fd, &status) != 0) return Verdict::unchecked(Unchecked::read_error, "fstat");
    HandleReader reader;
    reader.fd = fd;
    reader.pread = pread_;
    std::size_t in_buffer = 0;
    // A file that says it holds nothing may hold something all the same (/proc, some FUSE
    // file systems): its size is what it reads to, up to the memory scan's limit.
    if (status.st_size == 0) {
      const std::optional<std::size_t> read = read_to_end(fd);
      if (!read) return Verdict::unchecked(Unchecked::read_error, read_failure_);
      if (*read > static_cast<std::size_t>(memory_scan_limit)) {
        Verdict v = Verdict::unchecked(Unchecked::too_large);
        v.limit_bytes = static_cast<std::uint64_t>(memory_scan_limit);
        return v;
      }
      if (*read == 0) return {};
      in_buffer = *read;
    } else if (status.st_size <= memory_scan_limit) {
      // libclamav maps a descriptor into fresh anonymous memory for every file and unmaps it
      // afterwards; with many threads each unmapping interrupts every core the process runs
      // on. Files up to memory_scan_limit are read into this session's own buffer instead,
      // which is kept from file to file, and scanned from there.
      in_buffer = static_cast<std::size_t>(status.st_size);
      if (!read_whole(fd, in_buffer))
        return Verdict::unchecked(Unchecked::read_error, read_failure_);
    }
    cl_fmap_t* map = in_buffer > 0
                         ? cl_fmap_open_memory(buffer_.data(), in_buffer)
                         : cl_fmap_open_handle(&reader, 0, static_cast<std::size_t>(status.st_size),
                                               HandleReader::read, 1);
    if (map == nullptr) return Verdict::unchecked(Unchecked::out_of_memory);
    context.errors.reserve(4);
    engine_errors = &context.errors;
    result = cl_scanmap_callback(map, name.c_str(), &virus, &scanned, engine_, &options, &context);
    engine_errors = nullptr;
    cl_fmap_close(map);
    return verdict_of(result, virus, context, reader.failed.load());
  }

 private:
  Verdict verdict_of(cl_error_t result, const char* virus, ScanContext& context,
                     bool read_failed) const {
    if (stop_ != nullptr && stop_->load() && result != CL_VIRUS)
      return Verdict::unchecked(Unchecked::interrupted);
    // A real finding wins over any "not examined" alert for the same file: a member of an
    // archive was found before the archive ran over a limit.
    for (const std::string& alert : context.alerts) {
      if (!is_unexamined_alert(alert)) {
        Verdict v;
        v.kind = Verdict::Kind::infected;
        v.signature = alert;
        return v;
      }
    }
    if (result == CL_VIRUS && virus != nullptr && !is_unexamined_alert(virus)) {
      Verdict v;
      v.kind = Verdict::Kind::infected;
      v.signature = virus;
      return v;
    }
    if (!context.alerts.empty()) return unexamined_verdict(context.alerts.front(), limits_);
    if (result == CL_VIRUS) {
      if (virus != nullptr) return unexamined_verdict(virus, limits_);
      Verdict v;
      v.kind = Verdict::Kind::infected;
      v.signature = "unknown";
      return v;
    }
    if (read_failed) return Verdict::unchecked(Unchecked::read_error);
    if (result == CL_EMEM || context.lost) return Verdict::unchecked(Unchecked::out_of_memory);
    // libclamav answers "clean" after an error of its own that stopped it short (no scratch
    // folder for the scan, a hash it could not allocate): such a file was not examined.
    if (!context.errors.empty()) return failed_scan(context.errors.front());
    // What libclamav cut short or could not unpack, which it does not report.
    if (std::optional<Verdict> unexamined = context.layers.finish()) return *std::move(unexamined);
    if (result == CL_CLEAN) return {};
    if (result == CL_BREAK) return {};  // the pre-scan hook's own "no further", without a stop
    if (result == CL_EREAD) return Verdict::unchecked(Unchecked::read_error);
    return Verdict::unchecked(Unchecked::other, cl_strerror(result));
  }

  static Verdict failed_scan(const std::string& message) {
    if (message.empty() || message.find("memory") != std::string::npos ||
        message.find("alloc") != std::string::npos)
      return Verdict::unchecked(Unchecked::out_of_memory);
    return Verdict::unchecked(Unchecked::other, "libclamav: " + escape_path(message));
  }

  // Reads the `size` bytes of the file open on `fd` from its start into buffer_; false, with
  // read_failure_ set, when it cannot be read to that end.
  bool read_whole(int fd, std::size_t size) {
    if (buffer_.size() < size) buffer_.resize(size);
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = pread_(fd, buffer_.data() + done, size - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        read_failure_ = std::strerror(errno);
        return false;
      }
      if (n == 0) {
        read_failure_ = "read " + std::to_string(done) + " of " + std::to_string(size) + " bytes";
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads the file open on `fd` from its start into buffer_ until it ends, or until it is past
  // memory_scan_limit; the bytes read, or nothing (with read_failure_ set) when a read fails.
  std::optional<std::size_t> read_to_end(int fd) {
    constexpr auto most = static_cast<std::size_t>(memory_scan_limit) + 1;
    std::size_t done = 0;
    while (done < most) {
      if (buffer_.size() < done + read_step) buffer_.resize(std::min(done + read_step, most));
      const ssize_t n =
          pread_(fd, buffer_.data() + done, buffer_.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        read_failure_ = std::strerror(errno);
        return std::nullopt;
      }
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

  static constexpr off_t memory_scan_limit = 4 * 1024 * 1024;
  static constexpr std::size_t read_step = 64 * 1024;
  const cl_engine* engine_;
  const std::atomic<bool>* stop_;
  ClamavLimits limits_;
  PositionalRead pread_;
  cl_scan_options options_{};
  std::vector<char> buffer_;
  std::string read_failure_;
};

// The load's callbacks come for every signature and through the compile: they see a stop that
// came during the load (above all on a process of one thread, where no other thread would).
struct LoadWatch {
  const ClamavSettings& settings;
  bool told = false;
};

void watch_load(void* context) {
  auto& watch = *static_cast<LoadWatch*>(context);
  const ClamavSettings& s = watch.settings;
  if (watch.told || s.stop == nullptr || !s.stop->load(std::memory_order_relaxed)) return;
  watch.told = true;
  if (s.stopped_while_loading) s.stopped_while_loading();
}

int on_signature_loaded(const char*, const char*, unsigned int, void* context) {
  watch_load(context);
  return 0;  // load it
}

cl_error_t on_compile_progress(size_t, size_t, void* context) {
  watch_load(context);
  return CL_SUCCESS;
}

int set_engine_number(cl_engine* engine, int field, long long value) {
  return cl_engine_set_num(engine, static_cast<cl_engine_field>(field), value);
}

// The engine's numbers that differ from libclamav's defaults: /s's larger limits, the user's
// (which win over /s's), and its cache of clean files off where the layers are watched. Each is
// read back, so that a check never runs on other limits than it names; the refusal, worded,
// when one is not taken.
std::optional<std::string> set_numbers(cl_engine* engine, const ClamavSettings& settings) {
  struct Number {
    cl_engine_field field;
    long long value;
    const char* what;
  };
  std::vector<Number> numbers;
  if (settings.thorough)
    numbers = {{CL_ENGINE_MAX_FILESIZE, 1024ll * 1024 * 1024, "the file size limit of /s"},
               {CL_ENGINE_MAX_SCANSIZE, 2047ll * 1024 * 1024, "the scan size limit of /s"},
               {CL_ENGINE_MAX_RECURSION, 32, "the nesting limit of /s"},
               {CL_ENGINE_MAX_FILES, 100000, "the file count limit of /s"}};
  const ScanLimits& user = settings.limits;
  for (const Number& n :
       {Number{CL_ENGINE_MAX_FILESIZE, static_cast<long long>(user.file_size_bytes),
               "the file size limit of --max-filesize"},
        Number{CL_ENGINE_MAX_SCANSIZE, static_cast<long long>(user.scan_size_bytes),
               "the scan size limit of --max-scansize"},
        Number{CL_ENGINE_MAX_FILES, static_cast<long long>(user.files),
               "the file count limit of --max-files"},
        Number{CL_ENGINE_MAX_RECURSION, static_cast<long long>(user.recursion),
               "the nesting limit of --max-recursion"}}) {
    if (n.value == 0) continue;
    std::erase_if(numbers, [&](const Number& m) { return m.field == n.field; });
    numbers.push_back(n);
  }
  if (settings.watch_layers)
    numbers.push_back({CL_ENGINE_DISABLE_CACHE, 1, "its cache of clean files off"});
  const EngineNumberSetter set =
      settings.set_number != nullptr ? settings.set_number : set_engine_number;
  for (const Number& n : numbers) {
    const int result = set(engine, static_cast<int>(n.field), n.value);
    if (result != CL_SUCCESS)
      return std::string("libclamav: cannot set ") + n.what + ": " +
             cl_strerror(static_cast<cl_error_t>(result));
    int error = CL_SUCCESS;
    const long long kept = cl_engine_get_num(engine, n.field, &error);
    if (error != CL_SUCCESS || kept != n.value)
      return std::string("libclamav: cannot set ") + n.what + ": it keeps " +
             (error != CL_SUCCESS ? cl_strerror(static_cast<cl_error_t>(error))
                                  : std::to_string(kept)) +
             " instead of " + std::to_string(n.value);
  }
  return std::nullopt;
}

}  // namespace

std::string ClamavEngine::default_database() {
  return cl_retdbdir();
}

std::variant<std::unique_ptr<ClamavEngine>, EngineError> ClamavEngine::load(
    const ClamavSettings& settings) {
  if (const cl_error_t e = initialise_once(); e != CL_SUCCESS)
    return EngineError{EngineError::Kind::failed, std::string("libclamav: ") + cl_strerror(e)};
  cl_engine* engine = cl_engine_new();
  if (engine == nullptr)
    return EngineError{EngineError::Kind::failed, "libclamav: cannot create an engine"};
  const auto give_up = [&](EngineError error) {
    cl_engine_free(engine);
    return error;
  };
  if (!settings.scratch_folder.empty() &&
      cl_engine_set_str(engine, CL_ENGINE_TMPDIR, settings.scratch_folder.c_str()) != CL_SUCCESS)
    return give_up(
        EngineError{EngineError::Kind::failed, "libclamav: cannot set its scratch folder"});
  if (std::optional<std::string> refused = set_numbers(engine, settings))
    return give_up(EngineError{EngineError::Kind::failed, *std::move(refused)});
  LoadWatch watch{settings};
  cl_engine_set_clcb_sigload(engine, on_signature_loaded, &watch);
  cl_engine_set_clcb_engine_compile_progress(engine, on_compile_progress, &watch);
  unsigned signatures = 0;
  std::vector<std::string> messages;
  engine_errors = &messages;
  const cl_error_t loaded = cl_load(settings.database.c_str(), engine, &signatures, CL_DB_STDOPT);
  engine_errors = nullptr;
  if (loaded != CL_SUCCESS || signatures == 0) {
    if (signatures == 0 && (loaded == CL_SUCCESS || loaded == CL_EOPEN))
      return give_up(EngineError{EngineError::Kind::no_signatures, {}});
    // "libclamav cannot load the signatures in DIR: Malformed database (Problem parsing
    // database at line 1; Can't load DIR/x.ndb: Malformed database)"
    std::string why =
        "libclamav cannot load the signatures in " + settings.database + ": " + cl_strerror(loaded);
    std::string said;
    for (const std::string& m : messages) said += (said.empty() ? "" : "; ") + m;
    if (!said.empty()) why += " (" + said + ")";
    return give_up(EngineError{EngineError::Kind::failed, escape_path(why)});
  }
  cl_engine_set_clcb_pre_scan(engine, pre_scan);
  cl_engine_set_clcb_virus_found(engine, virus_found);
  if (settings.watch_layers) {
    cl_engine_set_clcb_file_inspection(engine, layer_inspected);
    cl_engine_set_clcb_meta(engine, member_listed);
    cl_engine_set_clcb_post_scan(engine, layer_scanned);
  }
  const cl_error_t compiled = cl_engine_compile(engine);
  // `watch` ends with this call.
  cl_engine_set_clcb_sigload(engine, nullptr, nullptr);
  cl_engine_set_clcb_engine_compile_progress(engine, nullptr, nullptr);
  if (compiled != CL_SUCCESS)
    return give_up(
        EngineError{EngineError::Kind::failed, std::string("libclamav: ") + cl_strerror(compiled)});
  return std::unique_ptr<ClamavEngine>(new ClamavEngine(engine, signatures, settings));
}

ClamavEngine::~ClamavEngine() {
  cl_engine_free(engine_);
}

std::unique_ptr<EngineSession> ClamavEngine::open_session() {
  ClamavLimits limits;
  limits.thorough = settings_.thorough;
  limits.users = settings_.limits.any();
  int error = 0;
  limits.file_size =
      static_cast<std::uint64_t>(cl_engine_get_num(engine_, CL_ENGINE_MAX_FILESIZE, &error));
  limits.scan_size =
      static_cast<std::uint64_t>(cl_engine_get_num(engine_, CL_ENGINE_MAX_SCANSIZE, &error));
  return std::make_unique<ClamavSession>(engine_, settings_.thorough, settings_.stop, limits,
                                         settings_.read != nullptr ? settings_.read : ::pread);
}

std::string ClamavEngine::description() const {
  return std::string("libclamav ") + cl_retver() + ", " + std::to_string(signatures_) +
         (signatures_ == 1 ? " signature" : " signatures");
}

}  // namespace vexatron
