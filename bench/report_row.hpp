// The one output format of every benchmark program: a Markdown table row per figure, which
// bench/run-all gathers into one table; and what every comparison with a peer shares: runs taken
// in turn (A B A B ...), reported as a median with its spread.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace vexa::bench {

// One number in a figure's text, printf style: format("%.2f ms", 1.234) is "1.23 ms".
inline std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

inline void row(const std::string& figure, const std::string& measured, const std::string& target,
                bool met) {
  std::printf("| %s | %s | %s | %s |\n", figure.c_str(), measured.c_str(), target.c_str(),
              met ? "yes" : "no");
  std::fflush(stdout);
}

// A figure shown beside the others for what it tells, with nothing to meet: its target and met
// columns say so.
inline void shown_row(const std::string& figure, const std::string& measured) {
  std::printf("| %s | %s | none (shown for comparison) | - |\n", figure.c_str(), measured.c_str());
  std::fflush(stdout);
}

// How many times each configuration of a comparison runs, in turn with the others.
inline constexpr int interleaved_rounds = 5;

// Runs every configuration once per round, in turn, `rounds` times (A B C A B C ...), so that
// each meets the shared machine's moods as the others do; result[c][r] is configuration c's
// result in round r.
template <typename Result>
std::vector<std::vector<Result>> interleaved(int rounds,
                                             const std::vector<std::function<Result()>>& runs) {
  std::vector<std::vector<Result>> results(runs.size());
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < runs.size(); ++i) results[i].push_back(runs[i]());
  }
  return results;
}

// The median and the range of repeated measurements of one figure (NaNs, failed runs, left out).
struct Spread {
  double median = NAN;
  double low = NAN;
  double high = NAN;
  std::size_t count = 0;
};

inline Spread spread_of(std::vector<double> samples) {
  samples.erase(
      std::remove_if(samples.begin(), samples.end(), [](double v) { return std::isnan(v); }),
      samples.end());
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end());
  const std::size_t n = samples.size();
  const double median = n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
  return Spread{median, samples.front(), samples.back(), n};
}

// Value `fraction` of the way through the sorted samples (0.5 the median, 0.99 the 99th
// percentile), nearest rank below; NaN for no samples.
inline double percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return NAN;
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1))];
}

// "2.73 ms (2.60-2.95)": the median, then the lowest and highest, each with `number` (printf),
// the unit after the median only. "n/a" when nothing was measured.
inline std::string with_spread(const Spread& s, const char* number, const std::string& unit = "") {
  if (s.count == 0) return "n/a";
  std::string text = format(number, s.median) + unit;
  if (s.count > 1) text += " (" + format(number, s.low) + "-" + format(number, s.high) + ")";
  return text;
}

// The per-round ratios of two interleaved series, numerator[r] / denominator[r]: a pair taken
// side by side shares the machine's mood, so its ratio is steadier than the ratio of medians.
inline std::vector<double> ratios(const std::vector<double>& numerator,
                                  const std::vector<double>& denominator) {
  std::vector<double> out;
  for (std::size_t i = 0; i < numerator.size() && i < denominator.size(); ++i)
    out.push_back(denominator[i] == 0 ? NAN : numerator[i] / denominator[i]);
  return out;
}

}  // namespace vexa::bench
