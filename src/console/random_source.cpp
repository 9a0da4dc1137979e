// RandomSource: the generator's step and integer_part.
#include "console/random_source.hpp"

#include <cmath>

namespace vexa {

double integer_part(double x) {
  // Rounds toward minus infinity, not zero: -2.5 gives -3.
  return std::floor(x);
}

}  // namespace vexa
