// What the fuzz targets of the two typed-line scans share: a failed invariant aborts, so that
// libFuzzer keeps the input, and the bytes that both scans pass over before an item.
#pragma once

#include <cstdlib>

namespace vexa::fuzz {

inline void check(bool condition) {
  if (!condition) std::abort();
}

inline bool is_separator(char c) {
  return c == ' ' || c == '\t' || c == '\n';
}

}  // namespace vexa::fuzz
