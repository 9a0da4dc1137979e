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

#include "scanner/engine_names.hpp"
#include "scanner/escape.hpp"

namespace vexatron {

namespace {

// libclamav's error messages while this thread loads signatures: they name the file and the
// line at fault, which cl_load's result alone does not. Null when no load is under way.
thread_local std::vector<std::string>* load_messages = nullptr;

// libclamav wants cl_init once per process.
cl_error_t initialise_once() {
  static std::once_flag once;
  static cl_error_t result = CL_SUCCESS;
  std::call_once(once, [] {
    // libclamav's own messages ("LibClamAV Error: ...") would break into the progress line; the
    // scanner says in its own words what went wrong, with libclamav's words of a load.
    cl_set_clcb_msg([](enum cl_msg severity, const char*, const char* message, void*) {
      if (load_messages == nullptr || severity != CL_MSG_ERROR || message == nullptr) return;
      std::string text(message);
      while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
      if (!text.empty() && load_messages->size() < 4) load_messages->push_back(std::move(text));
    });
    result = cl_init(CL_INIT_DEFAULT);
  });
  return result;
}

// What one scan call tells the callbacks, and what they tell it back.
struct ScanContext {
  const std::atomic<bool>* stop = nullptr;
  std::vector<std::string> alerts;  // every name libclamav reported, in order
};

// Called before every file and every file inside an archive: the point where a stop can end a
// scan that is under way.
cl_error_t pre_scan(int, const char*, void* context) {
  const auto* stop = static_cast<ScanContext*>(context)->stop;
  return stop != nullptr && stop->load(std::memory_order_relaxed) ? CL_BREAK : CL_CLEAN;
}

// Called for every alert. libclamav 1.4 returns CL_VIRUS without a name for some of its own
// heuristic alerts (a file over a limit); this is the only place where their names are told.
void virus_found(int, const char* name, void* context) {
  static_cast<ScanContext*>(context)->alerts.emplace_back(name != nullptr ? name : "");
}

// A large file is read by libclamav through this, so that a read that fails or comes back short
// of the size the file had at the start is seen: libclamav itself takes it for the end of the
// file and calls the file clean.
struct HandleReader {
  int fd = -1;
  std::atomic<bool> failed{false};
  static off_t read(void* handle, void* buffer, size_t count, off_t offset) {
    auto* self = static_cast<HandleReader*>(handle);
    ssize_t n = 0;
    do {
      n = ::pread(self->fd, buffer, count, offset);
    } while (n < 0 && errno == EINTR);
    if (n < 0 || static_cast<size_t>(n) < count) self->failed = true;
    return n;
  }
};

// The engine's limits, as the verdicts name them.
struct ClamavLimits {
  std::uint64_t file_size = 0, scan_size = 0;
  bool thorough = false;
};

bool is_unexamined_alert(std::string_view name) {
  return is_unexamined_name(name);
}

Verdict unexamined_verdict(std::string_view alert, const ClamavLimits& limits) {
  // /s raises the size, file count and depth limits, unless it is already in force.
  return *unexamined_by_name(alert, {limits.file_size, limits.scan_size, !limits.thorough});
}

class ClamavSession final : public EngineSession {
 public:
  ClamavSession(const cl_engine* engine, bool thorough, const std::atomic<bool>* stop,
                ClamavLimits limits)
      : engine_(engine), stop_(stop), limits_(limits) {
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
    ScanContext context;
    context.stop = stop_;
    cl_error_t result = CL_CLEAN;
    struct stat status {};
    if (::fstat(fd, &status) != 0) return Verdict::unchecked(Unchecked::read_error, "fstat");
    HandleReader reader;
    reader.fd = fd;
    // libclamav maps a descriptor into fresh anonymous memory for every file and unmaps it
    // afterwards; with many threads each unmapping interrupts every core the process runs on.
    // Files up to memory_scan_limit are read into this session's own buffer instead, which is
    // kept from file to file, and scanned from there.
    if (status.st_size > 0 && status.st_size <= memory_scan_limit) {
      const auto size = static_cast<std::size_t>(status.st_size);
      if (!read_whole(fd, size)) return Verdict::unchecked(Unchecked::read_error, read_failure_);
      cl_fmap_t* map = cl_fmap_open_memory(buffer_.data(), size);
      if (map == nullptr) return Verdict::unchecked(Unchecked::other, "out of memory");
      result =
          cl_scanmap_callback(map, name.c_str(), &virus, &scanned, engine_, &options, &context);
      cl_fmap_close(map);
    } else if (status.st_size > 0) {
      cl_fmap_t* map = cl_fmap_open_handle(&reader, 0, static_cast<std::size_t>(status.st_size),
                                           HandleReader::read, 1);
      if (map == nullptr) return Verdict::unchecked(Unchecked::other, "out of memory");
      result =
          cl_scanmap_callback(map, name.c_str(), &virus, &scanned, engine_, &options, &context);
      cl_fmap_close(map);
    } else {
      result =
          cl_scandesc_callback(fd, name.c_str(), &virus, &scanned, engine_, &options, &context);
    }
    return verdict_of(result, virus, context, reader.failed.load());
  }

 private:
  Verdict verdict_of(cl_error_t result, const char* virus, const ScanContext& context,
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
    if (result == CL_CLEAN) return {};
    if (result == CL_BREAK) return {};  // the pre-scan hook's own "no further", without a stop
    if (result == CL_EREAD) return Verdict::unchecked(Unchecked::read_error);
    return Verdict::unchecked(Unchecked::other, cl_strerror(result));
  }

  // Reads the `size` bytes of the file open on `fd` from its start into buffer_; false, with
  // read_failure_ set, when it cannot be read to that end.
  bool read_whole(int fd, std::size_t size) {
    if (buffer_.size() < size) buffer_.resize(size);
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pread(fd, buffer_.data() + done, size - done, static_cast<off_t>(done));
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

  static constexpr off_t memory_scan_limit = 4 * 1024 * 1024;
  const cl_engine* engine_;
  const std::atomic<bool>* stop_;
  ClamavLimits limits_;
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
  if (settings.thorough) {
    cl_engine_set_num(engine, CL_ENGINE_MAX_FILESIZE, 1024ll * 1024 * 1024);
    cl_engine_set_num(engine, CL_ENGINE_MAX_SCANSIZE, 2047ll * 1024 * 1024);
    cl_engine_set_num(engine, CL_ENGINE_MAX_RECURSION, 32);
    cl_engine_set_num(engine, CL_ENGINE_MAX_FILES, 100000);
  }
  LoadWatch watch{settings};
  cl_engine_set_clcb_sigload(engine, on_signature_loaded, &watch);
  cl_engine_set_clcb_engine_compile_progress(engine, on_compile_progress, &watch);
  unsigned signatures = 0;
  std::vector<std::string> messages;
  load_messages = &messages;
  const cl_error_t loaded = cl_load(settings.database.c_str(), engine, &signatures, CL_DB_STDOPT);
  load_messages = nullptr;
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
  int error = 0;
  limits.file_size =
      static_cast<std::uint64_t>(cl_engine_get_num(engine_, CL_ENGINE_MAX_FILESIZE, &error));
  limits.scan_size =
      static_cast<std::uint64_t>(cl_engine_get_num(engine_, CL_ENGINE_MAX_SCANSIZE, &error));
  return std::make_unique<ClamavSession>(engine_, settings_.thorough, settings_.stop, limits);
}

std::string ClamavEngine::description() const {
  return std::string("libclamav ") + cl_retver() + ", " + std::to_string(signatures_) +
         (signatures_ == 1 ? " signature" : " signatures");
}

}  // namespace vexatron
