// The scan engine on libclamav: one engine loaded and compiled once, then shared read-only by
// every worker's session, as libclamav allows after cl_engine_compile.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "scanner/engine.hpp"
#include "scanner/options.hpp"

struct cl_engine;

namespace vexatron {

// How a session reads a file's bytes: pread's signature.
using PositionalRead = ssize_t (*)(int fd, void* buffer, std::size_t count, off_t offset);
// How the load sets one of the engine's numbers: cl_engine_set_num's, its field and result as
// plain ints (0 is success), so that this header needs no clamav.h.
using EngineNumberSetter = int (*)(cl_engine* engine, int field, long long value);

struct ClamavSettings {
  std::string database;   // folder of signature files
  bool thorough = false;  // /s: heuristic alerts and larger limits
  // Set by the Ctrl+C handler; a scan in progress stops at its next inner file.
  const std::atomic<bool>* stop = nullptr;
  // The folder for libclamav's scratch files (a ScratchFolder); empty: libclamav's default.
  std::string scratch_folder;
  // Called once from the load, on the loading thread, when `stop` has been set: where nothing
  // else would act on a signal until the load ends (the scanner's signal ending before start()).
  std::function<void()> stopped_while_loading;
  // Off only in the benchmark that measures their cost: the callbacks that follow every layer
  // libclamav unpacks (layer_watch.hpp), and libclamav's own cache of clean files turned off,
  // which would remember as clean an archive whose member could not be unpacked.
  bool watch_layers = true;
  // Left empty by the program, which then uses pread and cl_engine_set_num; a test puts a short
  // read or a refused setting in their place.
  PositionalRead read = nullptr;
  EngineNumberSetter set_number = nullptr;
  // The limits the user chose (--max-filesize, ...), each over /s's and libclamav's own.
  ScanLimits limits{};
};

struct EngineError {
  enum class Kind { no_signatures, failed };
  Kind kind = Kind::failed;
  std::string message;
};

class ClamavEngine final : public ScanEngine {
 public:
  [[nodiscard]] static std::variant<std::unique_ptr<ClamavEngine>, EngineError> load(
      const ClamavSettings& settings);
  // ClamAV's own database folder.
  static std::string default_database();
  ~ClamavEngine() override;

  std::unique_ptr<EngineSession> open_session() override;
  std::string description() const override;
  unsigned signatures() const { return signatures_; }

 private:
  ClamavEngine(cl_engine* engine, unsigned signatures, ClamavSettings settings)
      : engine_(engine), signatures_(signatures), settings_(std::move(settings)) {}
  cl_engine* engine_;
  unsigned signatures_;
  ClamavSettings settings_;
};

}  // namespace vexatron
