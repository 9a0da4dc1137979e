#include "scanner/clamav_engine.hpp"

#include <clamav.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

namespace vexatron {

namespace {

// libclamav wants cl_init once per process.
cl_error_t initialise_once() {
  static std::once_flag once;
  static cl_error_t result = CL_SUCCESS;
  std::call_once(once, [] {
    // libclamav's own messages ("LibClamAV Error: ...") would break into the progress line; the
    // scanner says in its own words what went wrong.
    cl_set_clcb_msg([](enum cl_msg, const char*, const char*, void*) {});
    result = cl_init(CL_INIT_DEFAULT);
  });
  return result;
}

// Called before every file and every file inside an archive: the point where Ctrl+C can end a
// scan that is under way.
cl_error_t pre_scan(int, const char*, void* context) {
  const auto* stop = static_cast<const std::atomic<bool>*>(context);
  return stop != nullptr && stop->load(std::memory_order_relaxed) ? CL_BREAK : CL_CLEAN;
}

class ClamavSession final : public EngineSession {
 public:
  ClamavSession(const cl_engine* engine, bool thorough, const std::atomic<bool>* stop)
      : engine_(engine), stop_(stop) {
    options_.general = thorough ? CL_SCAN_GENERAL_HEURISTICS : 0;
    options_.parse = ~0u;
    options_.heuristic =
        thorough ? (CL_SCAN_HEURISTIC_BROKEN | CL_SCAN_HEURISTIC_MACROS |
                    CL_SCAN_HEURISTIC_ENCRYPTED_ARCHIVE | CL_SCAN_HEURISTIC_PARTITION_INTXN)
                 : 0;
    options_.mail = 0;
    options_.dev = 0;
  }

  Verdict scan(int fd, std::string_view path) override {
    const std::string name(path);
    const char* virus = nullptr;
    unsigned long scanned = 0;
    cl_scan_options options = options_;  // libclamav may write to it
    void* context = const_cast<std::atomic<bool>*>(stop_);
    cl_error_t result = CL_CLEAN;
    // libclamav maps a descriptor into fresh anonymous memory for every file and unmaps it
    // afterwards; with many threads each unmapping interrupts every core the process runs on.
    // Files up to memory_scan_limit are read into this session's own buffer instead, which is
    // kept from file to file, and scanned from there.
    if (std::optional<std::size_t> size = read_whole(fd)) {
      cl_fmap_t* map = cl_fmap_open_memory(buffer_.data(), *size);
      if (map == nullptr) {
        result =
            cl_scandesc_callback(fd, name.c_str(), &virus, &scanned, engine_, &options, context);
      } else {
        result =
            cl_scanmap_callback(map, name.c_str(), &virus, &scanned, engine_, &options, context);
        cl_fmap_close(map);
      }
    } else {
      result = cl_scandesc_callback(fd, name.c_str(), &virus, &scanned, engine_, &options, context);
    }
    Verdict verdict;
    if (result == CL_VIRUS) {
      verdict.kind = Verdict::Kind::infected;
      verdict.signature = virus != nullptr ? virus : "unknown";
    } else if (result == CL_BREAK) {
      // Ctrl+C, or the pre-scan hook's own "no further": the file is not known clean.
      verdict.kind =
          stop_ != nullptr && stop_->load() ? Verdict::Kind::not_checked : Verdict::Kind::clean;
      verdict.reason = "interrupted";
    } else if (result != CL_CLEAN) {
      verdict.kind = Verdict::Kind::not_checked;
      verdict.reason = cl_strerror(result);
    }
    return verdict;
  }

 private:
  // Reads the file open on `fd` from its start into buffer_; nullopt when it is larger than
  // memory_scan_limit, empty or cannot be read whole, and libclamav reads it itself.
  std::optional<std::size_t> read_whole(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || status.st_size <= 0 || status.st_size > memory_scan_limit)
      return std::nullopt;
    const auto size = static_cast<std::size_t>(status.st_size);
    if (buffer_.size() < size) buffer_.resize(size);
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pread(fd, buffer_.data() + done, size - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;  // shrunk or failing: libclamav reports it its own way
      done += static_cast<std::size_t>(n);
    }
    return size;
  }

  static constexpr off_t memory_scan_limit = 4 * 1024 * 1024;
  const cl_engine* engine_;
  const std::atomic<bool>* stop_;
  cl_scan_options options_{};
  std::vector<char> buffer_;
};

// libclamav makes and removes a scratch folder for every file it scans, all in one parent
// folder. On a disk file system those creations and removals queue on the parent's lock and
// cap the worker pool at a few threads; in memory they cost next to nothing. So, unless the
// user chose TMPDIR, the scratch goes into a private folder on /dev/shm when that is a tmpfs.
std::string make_work_folder() {
  const char* chosen = std::getenv("TMPDIR");
  if (chosen != nullptr && chosen[0] != '\0') return {};
  struct statfs about {};
  if (::statfs("/dev/shm", &about) != 0 || about.f_type != TMPFS_MAGIC) return {};
  std::string pattern = "/dev/shm/vexatron-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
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
  std::string work_folder = make_work_folder();
  const auto give_up = [&](EngineError error) {
    cl_engine_free(engine);
    if (!work_folder.empty()) ::rmdir(work_folder.c_str());
    return error;
  };
  if (!work_folder.empty() &&
      cl_engine_set_str(engine, CL_ENGINE_TMPDIR, work_folder.c_str()) != CL_SUCCESS) {
    ::rmdir(work_folder.c_str());
    work_folder.clear();
  }
  if (settings.thorough) {
    cl_engine_set_num(engine, CL_ENGINE_MAX_FILESIZE, 1024ll * 1024 * 1024);
    cl_engine_set_num(engine, CL_ENGINE_MAX_SCANSIZE, 2047ll * 1024 * 1024);
    cl_engine_set_num(engine, CL_ENGINE_MAX_RECURSION, 32);
    cl_engine_set_num(engine, CL_ENGINE_MAX_FILES, 100000);
  }
  unsigned signatures = 0;
  const cl_error_t loaded = cl_load(settings.database.c_str(), engine, &signatures, CL_DB_STDOPT);
  if (loaded != CL_SUCCESS || signatures == 0) {
    if (signatures == 0 && (loaded == CL_SUCCESS || loaded == CL_EOPEN))
      return give_up(EngineError{EngineError::Kind::no_signatures, {}});
    return give_up(
        EngineError{EngineError::Kind::failed, std::string("libclamav: ") + cl_strerror(loaded)});
  }
  cl_engine_set_clcb_pre_scan(engine, pre_scan);
  if (const cl_error_t e = cl_engine_compile(engine); e != CL_SUCCESS)
    return give_up(
        EngineError{EngineError::Kind::failed, std::string("libclamav: ") + cl_strerror(e)});
  return std::unique_ptr<ClamavEngine>(
      new ClamavEngine(engine, signatures, settings, std::move(work_folder)));
}

ClamavEngine::~ClamavEngine() {
  cl_engine_free(engine_);
  if (!work_folder_.empty()) {
    // Whatever a scan cut short by Ctrl+C left behind goes with it.
    std::error_code ignored;
    std::filesystem::remove_all(work_folder_, ignored);
  }
}

std::unique_ptr<EngineSession> ClamavEngine::open_session() {
  return std::make_unique<ClamavSession>(engine_, settings_.thorough, settings_.stop);
}

std::string ClamavEngine::description() const {
  return std::string("libclamav ") + cl_retver() + ", " + std::to_string(signatures_) +
         (signatures_ == 1 ? " signature" : " signatures");
}

}  // namespace vexatron
