// A Speaker that keeps every change it is told, with its tick, and can turn them into the tones
// heard. Safe to read from the test's thread while the player writes.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "console/tone_generator.hpp"

namespace vexa::testing {

class RecordingSpeaker : public Speaker {
 public:
  struct Change {
    std::uint16_t divisor = 0;  // 0 = silence
    std::uint64_t tick = 0;
    friend bool operator==(const Change&, const Change&) = default;
  };
  // A stretch of one divisor: from `start` up to (not including) `end`.
  struct Sounding {
    std::uint16_t divisor = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    friend bool operator==(const Sounding&, const Sounding&) = default;
  };

  void sound(std::uint16_t divisor, std::uint64_t tick) override { add({divisor, tick}); }
  void silence(std::uint64_t tick) override { add({0, tick}); }
  void suspend() override {
    const std::lock_guard lock(mutex_);
    ++suspends_;
  }
  void resume() override {
    const std::lock_guard lock(mutex_);
    ++resumes_;
  }

  std::vector<Change> changes() const {
    const std::lock_guard lock(mutex_);
    return changes_;
  }
  // Every stretch between two changes that sounded a divisor other than the inaudible start
  // divisor, in order; a stretch still sounding has end 0.
  std::vector<Sounding> tones() const {
    const std::lock_guard lock(mutex_);
    std::vector<Sounding> out;
    for (std::size_t i = 0; i < changes_.size(); ++i) {
      const Change& c = changes_[i];
      if (c.divisor == 0 || c.divisor == player_start_divisor) continue;
      const std::uint64_t end = i + 1 < changes_.size() ? changes_[i + 1].tick : 0;
      out.push_back({c.divisor, c.tick, end});
    }
    return out;
  }
  bool silent() const {
    const std::lock_guard lock(mutex_);
    return changes_.empty() || changes_.back().divisor == 0;
  }
  int suspends() const {
    const std::lock_guard lock(mutex_);
    return suspends_;
  }
  int resumes() const {
    const std::lock_guard lock(mutex_);
    return resumes_;
  }

 private:
  void add(Change c) {
    const std::lock_guard lock(mutex_);
    changes_.push_back(c);
  }

  mutable std::mutex mutex_;
  std::vector<Change> changes_;
  int suspends_ = 0;
  int resumes_ = 0;
};

}  // namespace vexa::testing
