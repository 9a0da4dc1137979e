// RandomSource: the 32-bit linear congruential generator of the idle display, and integer_part.
#pragma once

#include <cstdint>

namespace vexa {

class RandomSource {
 public:
  static constexpr std::uint32_t start_state = 4294967295u;

  // s = s * 134775813 + 1 (mod 2^32); the result is (s div 2) / 2^31, in [0, 1).
  double next_random() {
    state_ = state_ * 134775813u + 1u;
    return static_cast<double>(state_ >> 1) / 2147483648.0;
  }
  void reset_random() { state_ = start_state; }
  std::uint32_t state() const { return state_; }

 private:
  std::uint32_t state_ = start_state;
};

// The largest whole number not above x.
double integer_part(double x);

}  // namespace vexa
