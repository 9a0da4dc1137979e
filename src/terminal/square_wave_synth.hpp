// SquareWaveSynth: the PC speaker's square wave, band-limited, as 48 kHz samples; and the timing
// of the timer's ticks in samples. Pure arithmetic, shared by the speakers that render sound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

#include "console/tone_generator.hpp"

namespace vexa {

inline constexpr int synth_sample_rate_hz = 48000;
inline constexpr double audible_limit_hz = 20000.0;

// The sample position (48 kHz, fractional) of fast tick `tick`: tick * 2048 / 1193182 * 48000.
double sample_of_tick(std::uint64_t tick);

// True when 1193182 / divisor Hz lies in the audible band; the start divisor 36 (33 kHz) is not.
bool audible_divisor(std::uint16_t divisor);

// A band-limited square wave of 1193182 / divisor Hz at 48 kHz. Each edge is a windowed-sinc
// step, so nothing above the band folds back into it. The wave is phase-continuous: a new
// divisor takes over at the wave's next edge. Sound starts and ends with a short amplitude ramp,
// and an inaudible pitch is rendered as silence.
class SquareWaveSynth {
 public:
  static constexpr int kernel_half_width = 32;  // samples on each side of an edge
  static constexpr int ramp_samples = 96;       // 2 ms
  static constexpr double amplitude = 8192.0;

  // Builds the shared step table on first use, so that it is never built on the player's
  // thread in the middle of a sweep.
  SquareWaveSynth();

  // From sample position `at` on, sound `divisor` (0 = silence). Positions must not go
  // backwards; one before position() counts as position().
  void change(std::uint16_t divisor, double at);
  // Renders the next out.size() samples. Every change before position() + out.size() +
  // kernel_half_width must have been told.
  void render(std::span<std::int16_t> out);
  std::uint64_t position() const { return position_; }
  // Nothing sounds, rings out or waits to start: the output stays 0 until the next change.
  bool quiet() const;

 private:
  struct Change {
    std::uint16_t divisor = 0;
    double at = 0.0;
  };
  struct Edge {
    double at = 0.0;
    double delta = 0.0;
  };

  void generate_edges(double horizon);
  double envelope_target_at(std::uint64_t sample);

  std::deque<Change> changes_;      // not yet reached by the envelope
  std::size_t generator_next_ = 0;  // index in changes_ of the first change the edges have not seen
  std::deque<Edge> edges_;          // edges that still shape an output sample
  std::size_t edges_passed_ = 0;    // how many of edges_ lie at or before position_ - 1

  // Edge generator.
  bool running_ = false;
  std::uint16_t sounding_divisor_ = 0;  // the pitch of the half-period in progress
  std::uint16_t told_divisor_ = 0;      // the latest divisor told; takes over at the next edge
  double next_edge_ = 0.0;
  double stop_after_ = 0.0;  // once silenced: the ramp's end, after which no more edges
  double generator_level_ = -1.0;

  // Output.
  std::uint64_t position_ = 0;
  double output_level_ = -1.0;  // the ideal square wave's level at position_ - 1
  double envelope_ = 0.0;
  double envelope_target_ = 0.0;
};

}  // namespace vexa
