// Reading a rendered square wave back: where it changes sign, and the pitch of a half period.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "terminal/square_wave_synth.hpp"

namespace vexa {

// Sample positions (interpolated) where the wave changes sign, ignoring exact zeros of silence.
inline std::vector<double> sign_changes(const std::vector<std::int16_t>& samples) {
  std::vector<double> out;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    const int a = samples[i - 1];
    const int b = samples[i];
    if ((a < 0 && b > 0) || (a > 0 && b < 0)) {
      out.push_back(static_cast<double>(i - 1) + static_cast<double>(a) / (a - b));
    }
  }
  return out;
}

inline double pitch_of_half_period(double half_period_samples) {
  return synth_sample_rate_hz / (2.0 * half_period_samples);
}

}  // namespace vexa
