// An engine loaded on its first use, by the first check that has a file to scan.
#include "scanner/lazy_engine.hpp"

#include <new>

namespace vexatron {

namespace {

class LazySession final : public EngineSession {
 public:
  explicit LazySession(LazyEngine& owner) : owner_(owner) {}
  Verdict scan(int fd, std::string_view path) override {
    // The real session is opened once and kept. After a failed load it stays empty, so each later
    // file comes through here again and gets the same stored error.
    if (!session_) {
      ScanEngine* engine = owner_.engine();
      if (engine == nullptr)
        return Verdict::unchecked(Unchecked::other, owner_.failure().value_or(std::string()));
      session_ = engine->open_session();
    }
    return session_->scan(fd, path);
  }

 private:
  LazyEngine& owner_;
  std::unique_ptr<EngineSession> session_;
};

}  // namespace

LazyEngine::LazyEngine(std::string identity, std::string waiting, Loader load,
                       std::function<void(const std::string&)> failed)
    : identity_(std::move(identity)),
      waiting_(std::move(waiting)),
      load_(std::move(load)),
      failed_(std::move(failed)) {}

std::unique_ptr<EngineSession> LazyEngine::open_session() {
  return std::make_unique<LazySession>(*this);
}

std::string LazyEngine::description() const {
  std::lock_guard lock(mutex_);
  return engine_ ? engine_->description() : waiting_;
}

bool LazyEngine::ready() const {
  std::lock_guard lock(mutex_);
  return tried_;
}

bool LazyEngine::loaded() const {
  std::lock_guard lock(mutex_);
  return engine_ != nullptr;
}

std::optional<std::string> LazyEngine::failure() const {
  std::lock_guard lock(mutex_);
  if (!tried_ || engine_) return std::nullopt;
  return error_;
}

ScanEngine* LazyEngine::engine() {
  std::unique_lock lock(mutex_);
  if (tried_) return engine_.get();
  tried_ = true;
  // Loading holds the lock: the other workers wait here for the same engine.
  try {
    auto loaded = load_();
    if (auto* error = std::get_if<std::string>(&loaded))
      error_ = std::move(*error);
    else
      engine_ = std::move(std::get<std::unique_ptr<ScanEngine>>(loaded));
  } catch (const std::bad_alloc&) {
    // What the load had made is freed on the way here, so these few words still fit.
    error_ = "out of memory";
  }
  if (engine_) return engine_.get();
  lock.unlock();
  if (failed_) failed_(error_);
  return nullptr;
}

}  // namespace vexatron
