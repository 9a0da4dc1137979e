// A scan engine for the models' tests: a file is infected when it holds "INFECTED:<name>;"
// (the signature is <name>), cannot be checked when it holds "BROKEN", and is cut to 3 bytes
// while it is scanned (and called clean) when it holds "SHRINKS".
#pragma once

#include <unistd.h>

#include <atomic>
#include <string>

#include "scanner/engine.hpp"

namespace vexatron::testing {

class FakeEngine final : public ScanEngine {
 public:
  class Session final : public EngineSession {
   public:
    explicit Session(FakeEngine& engine) : engine_(engine) {}
    Verdict scan(int fd, std::string_view path) override {
      ++engine_.scans;
      std::string content;
      char buffer[4096];
      for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n <= 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
        at += n;
      }
      Verdict v;
      if (const auto at = content.find("INFECTED:"); at != std::string::npos) {
        v.kind = Verdict::Kind::infected;
        v.signature = content.substr(at + 9, content.find(';', at) - at - 9);
      } else if (content.find("BROKEN") != std::string::npos) {
        v.kind = Verdict::Kind::not_checked;
        v.reason = "broken";
      } else if (content.find("SHRINKS") != std::string::npos) {
        if (::truncate(std::string(path).c_str(), 3) != 0) v.reason = "truncate failed";
      }
      return v;
    }

   private:
    FakeEngine& engine_;
  };

  std::unique_ptr<EngineSession> open_session() override {
    ++sessions;
    return std::make_unique<Session>(*this);
  }
  std::string description() const override { return "fake"; }

  std::atomic<int> sessions{0};
  std::atomic<int> scans{0};
};

}  // namespace vexatron::testing
