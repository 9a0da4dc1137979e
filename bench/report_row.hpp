// The one output format of every benchmark program: a Markdown table row per figure, which
// bench/run-all gathers into one table.
#pragma once

#include <cstdio>
#include <string>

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

}  // namespace vexa::bench
