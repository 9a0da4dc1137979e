// The square-wave synthesis: pitch, phase continuity, ramps, silence above the audible band, no
// aliasing.
#include "terminal/square_wave_synth.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "fakes/wave_analysis.hpp"

namespace vexa {
namespace {

std::vector<std::int16_t> render(SquareWaveSynth& synth, std::size_t count) {
  std::vector<std::int16_t> out(count);
  synth.render(out);
  return out;
}

TEST(SquareWaveSynth, SoundsTheTimerPitch) {
  for (const std::uint16_t divisor : {1492, 4201, 5764, 32248}) {
    SquareWaveSynth synth;
    synth.change(divisor, 0.0);
    const std::vector<double> edges = sign_changes(render(synth, 48000));
    ASSERT_GT(edges.size(), 10u);
    // Over many edges the interpolation error averages out.
    const double half_period = (edges.back() - edges[1]) / static_cast<double>(edges.size() - 2);
    EXPECT_NEAR(pitch_of_half_period(half_period), pit_clock_hz / divisor, 0.01)
        << "divisor " << divisor;
  }
}

TEST(SquareWaveSynth, ANewDivisorTakesOverAtTheWavesNextEdge) {
  SquareWaveSynth synth;
  const double old_half = 5764 * 24000.0 / pit_clock_hz;  // 115.94 samples
  const double new_half = 4201 * 24000.0 / pit_clock_hz;  // 84.50 samples
  synth.change(5764, 10.0);
  synth.change(4201, 300.5);  // between the edges at 10 + 2 and 10 + 3 old half-periods
  const std::vector<double> edges = sign_changes(render(synth, 1000));
  // Edges at 10 + k * old_half up to the one after the change, then new half-periods: the wave
  // is not restarted at the change.
  const std::vector<double> expected = {10 + old_half, 10 + 2 * old_half, 10 + 3 * old_half,
                                        10 + 3 * old_half + new_half,
                                        10 + 3 * old_half + 2 * new_half};
  ASSERT_GE(edges.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(edges[i], expected[i], 0.1) << "edge " << i + 1;
  }
}

TEST(SquareWaveSynth, TheStartPitchAndSilenceRenderAsZeros) {
  SquareWaveSynth synth;
  synth.change(player_start_divisor, 0.0);
  for (const std::int16_t s : render(synth, 4800)) ASSERT_EQ(s, 0);
  EXPECT_TRUE(synth.quiet());

  // A tone, then the start pitch again: it rings out through the ramp and then rests.
  synth.change(5764, 4800.0);
  synth.change(player_start_divisor, 9600.0);
  const std::vector<std::int16_t> out = render(synth, 9600);
  const std::size_t rest =
      4800 + SquareWaveSynth::ramp_samples + 2 * SquareWaveSynth::kernel_half_width;
  for (std::size_t i = rest; i < out.size(); ++i) ASSERT_EQ(out[i], 0) << "sample " << i;
  EXPECT_TRUE(synth.quiet());
}

TEST(SquareWaveSynth, StartsAndStopsOnARampInsteadOfAClick) {
  SquareWaveSynth synth;
  synth.change(5764, 100.0);
  synth.change(0, 2000.0);
  const std::vector<std::int16_t> out = render(synth, 2400);
  constexpr int ramp = SquareWaveSynth::ramp_samples;
  // A band-limited edge overshoots by about 9 % of its jump, twice the amplitude.
  constexpr double peak = SquareWaveSynth::amplitude * 1.2;
  for (int i = 0; i < 100; ++i) ASSERT_EQ(out[i], 0);
  for (int i = 0; i < ramp; ++i) {
    ASSERT_LE(std::abs(out[100 + i]), peak * (i + 1) / ramp) << "ramp-up sample " << i;
    ASSERT_LE(std::abs(out[2000 + i]), peak * (ramp - i) / ramp) << "ramp-down sample " << i;
  }
  int loudest = 0;
  for (int i = 101 + ramp; i < 2000; ++i) loudest = std::max(loudest, std::abs(int{out[i]}));
  EXPECT_GT(loudest, SquareWaveSynth::amplitude * 0.95);
  for (std::size_t i = 2000 + ramp; i < out.size(); ++i) ASSERT_EQ(out[i], 0);
}

// The level of `frequency` in a Blackman-Harris windowed stretch of `samples`.
double level_at(const std::vector<double>& samples, double frequency) {
  std::complex<double> sum = 0;
  const auto n = static_cast<double>(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double u = static_cast<double>(i) / n;
    const double window = 0.35875 - 0.48829 * std::cos(2 * std::numbers::pi * u) +
                          0.14128 * std::cos(4 * std::numbers::pi * u) -
                          0.01168 * std::cos(6 * std::numbers::pi * u);
    sum += samples[i] * window *
           std::polar(1.0, -2 * std::numbers::pi * frequency * static_cast<double>(i) /
                               synth_sample_rate_hz);
  }
  return std::abs(sum);
}

TEST(SquareWaveSynth, HarmonicsAboveTheBandDoNotFoldBackIntoIt) {
  // The bell is the highest pitch played, so the one whose harmonics fold back the most.
  const double f0 = pit_clock_hz / bell_divisor;
  SquareWaveSynth synth;
  synth.change(bell_divisor, 0.0);
  const std::vector<std::int16_t> out = render(synth, 4800 + 16384);
  const std::vector<double> steady(out.begin() + 4800, out.end());
  const double tone = level_at(steady, f0);
  double worst_db = -1000;
  for (int k = 1; k * f0 < 10 * synth_sample_rate_hz; k += 2) {
    if (k * f0 < synth_sample_rate_hz / 2.0) continue;  // a true harmonic, not an alias
    double alias = std::fmod(k * f0, synth_sample_rate_hz);
    if (alias > synth_sample_rate_hz / 2.0) alias = synth_sample_rate_hz - alias;
    if (alias < 20 || alias > audible_limit_hz) continue;
    const double nearest_harmonic = f0 * (2 * std::floor(alias / f0 / 2) + 1);
    if (std::abs(alias - nearest_harmonic) < 30 ||
        std::abs(alias - nearest_harmonic - 2 * f0) < 30) {
      continue;  // hidden under a true harmonic
    }
    worst_db = std::max(worst_db, 20 * std::log10(level_at(steady, alias) / tone));
  }
  EXPECT_LE(worst_db, -60.0);
}

}  // namespace
}  // namespace vexa
