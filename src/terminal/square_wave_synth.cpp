// The band-limited square-wave synthesis shared by the WAV and ALSA speakers.
#include "terminal/square_wave_synth.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace vexa {

namespace {

constexpr int residual_phases = 256;  // table entries per sample of the step's width
constexpr double kernel_cutoff_hz = 22000.0;
constexpr double samples_per_tick = 2048.0 * synth_sample_rate_hz / pit_clock_hz;
constexpr double no_stop = std::numeric_limits<double>::infinity();

// The band-limited unit step: the running integral of a Blackman-Harris windowed sinc with its
// cutoff at 22 kHz, tabulated over [-W, W] samples. The window's -92 dB side lobes and 3 kHz
// main lobe put everything above 25 kHz, all that could fold back below 20 kHz, far down.
const std::vector<double>& band_limited_step() {
  static const std::vector<double> table = [] {
    constexpr int half_width = SquareWaveSynth::kernel_half_width;
    constexpr int entries = 2 * half_width * residual_phases;
    constexpr int refine = 8;  // integration points between table entries
    constexpr double fc = kernel_cutoff_hz / synth_sample_rate_hz;
    const auto kernel = [&](double x) {
      const double u = (x + half_width) / (2.0 * half_width);
      const double window = 0.35875 - 0.48829 * std::cos(2 * std::numbers::pi * u) +
                            0.14128 * std::cos(4 * std::numbers::pi * u) -
                            0.01168 * std::cos(6 * std::numbers::pi * u);
      const double y = 2.0 * fc * x;
      const double sinc = y == 0.0 ? 1.0 : std::sin(std::numbers::pi * y) / (std::numbers::pi * y);
      return 2.0 * fc * sinc * window;
    };
    const double dx = 1.0 / (residual_phases * refine);
    std::vector<double> step(entries + 1, 0.0);
    double sum = 0.0;
    double previous = kernel(-half_width);
    for (int i = 1; i <= entries * refine; ++i) {
      const double value = kernel(-half_width + i * dx);
      sum += 0.5 * (previous + value) * dx;
      previous = value;
      if (i % refine == 0) step[i / refine] = sum;
    }
    for (double& v : step) v /= sum;  // exactly 0 before and 1 after
    return step;
  }();
  return table;
}

// The band-limited step at x samples after its edge, for -W < x < W.
double step_at(double x) {
  const std::vector<double>& table = band_limited_step();
  const double position = (x + SquareWaveSynth::kernel_half_width) * residual_phases;
  const auto index = static_cast<std::size_t>(position);
  if (index + 1 >= table.size()) return 1.0;
  const double fraction = position - static_cast<double>(index);
  return table[index] + fraction * (table[index + 1] - table[index]);
}

double half_period_samples(std::uint16_t divisor) {
  return divisor * (synth_sample_rate_hz / 2.0) / pit_clock_hz;
}

}  // namespace

double sample_of_tick(std::uint64_t tick) {
  return static_cast<double>(tick) * samples_per_tick;
}

bool audible_divisor(std::uint16_t divisor) {
  return divisor != 0 && pit_clock_hz / divisor <= audible_limit_hz;
}

// --- SquareWaveSynth -------------------------------------------------------------------------

SquareWaveSynth::SquareWaveSynth() {
  band_limited_step();
}

void SquareWaveSynth::change(std::uint16_t divisor, double at) {
  at = std::max(at, static_cast<double>(position_));
  if (!changes_.empty()) at = std::max(at, changes_.back().at);
  changes_.push_back({divisor, at});
}

bool SquareWaveSynth::quiet() const {
  return !running_ && edges_.empty() && envelope_ == 0.0 && changes_.empty();
}

void SquareWaveSynth::generate_edges(double horizon) {
  for (;;) {
    const Change* next = generator_next_ < changes_.size() ? &changes_[generator_next_] : nullptr;
    if (!running_) {
      if (next == nullptr || next->at > horizon) return;
      ++generator_next_;
      told_divisor_ = next->divisor;
      if (audible_divisor(next->divisor)) {
        // From rest the wave starts with an edge where the tone starts.
        running_ = true;
        sounding_divisor_ = next->divisor;
        next_edge_ = next->at;
        stop_after_ = no_stop;
      }
      continue;
    }
    if (next != nullptr && next->at <= next_edge_ && next->at <= horizon) {
      ++generator_next_;
      const bool was_audible = audible_divisor(told_divisor_);
      told_divisor_ = next->divisor;
      if (audible_divisor(told_divisor_)) {
        stop_after_ = no_stop;
      } else if (was_audible) {
        // Ring on at the old pitch while the amplitude ramps down, then rest.
        stop_after_ = next->at + ramp_samples;
      }
      continue;
    }
    if (next_edge_ > horizon) return;
    if (!audible_divisor(told_divisor_) && next_edge_ >= stop_after_) {
      running_ = false;
      continue;
    }
    generator_level_ = -generator_level_;
    edges_.push_back({next_edge_, 2.0 * generator_level_});
    if (audible_divisor(told_divisor_)) sounding_divisor_ = told_divisor_;
    next_edge_ += half_period_samples(sounding_divisor_);
  }
}

void SquareWaveSynth::render(std::span<std::int16_t> out) {
  const double end = static_cast<double>(position_ + out.size());
  generate_edges(end + kernel_half_width);
  if (!running_ && edges_.empty() && envelope_ == 0.0 && envelope_target_ == 0.0 &&
      (changes_.empty() || changes_.front().at >= end)) {
    std::fill(out.begin(), out.end(), std::int16_t{0});
    position_ += out.size();
    return;
  }
  constexpr double ramp_step = 1.0 / ramp_samples;
  for (std::int16_t& sample : out) {
    const auto n = static_cast<double>(position_);
    while (!changes_.empty() && changes_.front().at <= n) {
      envelope_target_ = audible_divisor(changes_.front().divisor) ? 1.0 : 0.0;
      changes_.pop_front();
      --generator_next_;  // the generator has always passed it: its horizon lies ahead
    }
    if (envelope_ < envelope_target_) {
      envelope_ = std::min(envelope_target_, envelope_ + ramp_step);
    } else if (envelope_ > envelope_target_) {
      envelope_ = envelope_ - ramp_step < ramp_step / 2 ? 0.0 : envelope_ - ramp_step;
    }
    while (edges_passed_ < edges_.size() && edges_[edges_passed_].at <= n) {
      output_level_ += edges_[edges_passed_].delta;
      ++edges_passed_;
    }
    while (!edges_.empty() && edges_.front().at <= n - kernel_half_width) {
      edges_.pop_front();
      --edges_passed_;
    }
    double value = output_level_;
    for (const Edge& edge : edges_) {
      const double x = n - edge.at;
      if (x <= -kernel_half_width) break;
      value += edge.delta * (step_at(x) - (x >= 0.0 ? 1.0 : 0.0));
    }
    const double scaled = std::round(amplitude * envelope_ * value);
    sample = static_cast<std::int16_t>(std::clamp(scaled, -32768.0, 32767.0));
    ++position_;
  }
}

}  // namespace vexa
