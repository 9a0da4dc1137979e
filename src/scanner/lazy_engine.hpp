// An engine loaded on its first use. With the verdict cache a re-check of an unchanged tree
// needs no engine at all, and loading ClamAV's full database alone takes many seconds: so the
// sessions are opened at once, but the engine behind them is loaded when the first file has to
// be scanned. A check keeps to its own thread until then (ready()) and loads it there
// (prepare()) for the first file to scan; should a worker get there first, the others wait.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "scanner/engine.hpp"

namespace vexatron {

class LazyEngine final : public ScanEngine {
 public:
  // Loads the engine, or says why it could not be loaded.
  using Loader = std::function<std::variant<std::unique_ptr<ScanEngine>, std::string>()>;

  // `identity` is the check identity of the engine that `load` makes; `waiting` describes it
  // until it is loaded. `failed` is called once, from the worker that tried, when loading fails
  // (memory that runs out in `load` is such a failure); every file is then reported as not
  // checked with the error.
  LazyEngine(std::string identity, std::string waiting, Loader load,
             std::function<void(const std::string&)> failed);

  std::unique_ptr<EngineSession> open_session() override;
  std::string description() const override;
  std::string check_identity() const override { return identity_; }
  // Once loading has been tried, whatever came of it.
  bool ready() const override;
  void prepare() override { engine(); }

  bool loaded() const;
  // Why loading failed, once it has.
  [[nodiscard]] std::optional<std::string> failure() const;
  // The engine, loaded now when it is not yet; null when it cannot be.
  ScanEngine* engine();

 private:
  std::string identity_;
  std::string waiting_;
  Loader load_;
  std::function<void(const std::string&)> failed_;
  mutable std::mutex mutex_;
  bool tried_ = false;
  std::unique_ptr<ScanEngine> engine_;
  std::string error_;
};

}  // namespace vexatron
