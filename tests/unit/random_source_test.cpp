// RandomSource's sequence from its start state, reset_random, and integer_part. The positions the
// idle display draws from them are checked through the display itself (idle_title_display_test).
#include "console/random_source.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace vexa {
namespace {

// (s div 2) of the first eight states after 4294967295; each result is that over 2^31.
constexpr std::array<std::uint32_t, 8> first_halved_states = {2080095742u, 433171958u,  1115652049u,
                                                              283984661u,  1877304684u, 52865820u,
                                                              1021315471u, 2043014091u};

TEST(RandomSource, StartsFromAllBitsSetAndFollowsTheCongruence) {
  RandomSource random;
  EXPECT_EQ(random.state(), 4294967295u);
  const std::array<double, 8> rounded = {0.968620, 0.201711, 0.519516, 0.132241,
                                         0.874188, 0.024618, 0.475587, 0.951353};
  for (std::size_t i = 0; i < first_halved_states.size(); ++i) {
    const double r = random.next_random();
    EXPECT_EQ(r, first_halved_states[i] / 2147483648.0) << "result " << i + 1;
    EXPECT_NEAR(r, rounded[i], 0.5e-6) << "result " << i + 1;
  }
}

TEST(RandomSource, ResultsStayBelowOne) {
  // The largest state gives (2^32 - 1) div 2 = 2^31 - 1, just under 2^31.
  RandomSource random;
  for (int i = 0; i < 100000; ++i) {
    const double r = random.next_random();
    ASSERT_GE(r, 0.0);
    ASSERT_LT(r, 1.0);
  }
}

TEST(RandomSource, ResetRandomRepeatsTheSequenceFromTheStart) {
  RandomSource random;
  std::vector<double> first;
  for (int i = 0; i < 5; ++i) first.push_back(random.next_random());
  random.reset_random();
  EXPECT_EQ(random.state(), RandomSource::start_state);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(random.next_random(), first[i]) << "result " << i + 1;
}

TEST(IntegerPart, TakesTowardMinusInfinity) {
  const std::array<std::pair<double, double>, 7> cases = {{
      {2.7, 2.0},
      {-0.5, -1.0},
      {71.9999, 71.0},
      {0.3, 0.0},
      {-3.0, -3.0},
      {5.0, 5.0},
      {-0.0, 0.0},
  }};
  for (const auto& [x, expected] : cases) EXPECT_EQ(integer_part(x), expected) << "x = " << x;
}

}  // namespace
}  // namespace vexa
