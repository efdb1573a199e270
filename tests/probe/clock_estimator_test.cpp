/*
 * Runs each table row through a fresh ClockEstimator and compares the offset it reports. That
 * offset is the agent's time minus the midpoint of T0 and T1, taken from the shortest round trip
 * among the last eight samples.
 */
#include "varnel/probe/clock_estimator.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace varnel {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// T0 and T1 are probe times around the agent's reading: {1'000, 5'000'500, 2'000} has midpoint
// 1'500, hence offset 4'999'000.
struct Sample {
  std::int64_t T0;
  std::int64_t Agent;
  std::int64_t T1;
};

// A sample with the given round trip whose offset is `offset`.
Sample WithRtt(std::int64_t rtt, std::int64_t offset, std::int64_t start = 1'000'000) {
  // The default start is even, so an odd rtt truncates here just as (T0 + T1) / 2 does, and
  // `offset` comes back exactly.
  return {start, start + rtt / 2 + offset, start + rtt};
}

TEST(ClockEstimatorTest, TrustsTheShortestRoundTripAmongTheLastEight) {
  struct Case {
    const char* name;
    std::vector<Sample> samples;
    std::int64_t offset;
  };
  // Round trip 10 beats the later 500 to 507, so -7 holds until a ninth sample evicts it; then 500
  // wins with offset 1000.
  std::vector<Sample> shortFirstThenEight = {WithRtt(10, -7)};
  for (int i = 0; i < 8; ++i) shortFirstThenEight.push_back(WithRtt(500 + i, 1000 + i));
  std::vector<Sample> shortFirstThenSeven(shortFirstThenEight.begin(), shortFirstThenEight.end() - 1);

  // The range rows need saturation: kMax - (-10) exceeds 64 bits and must give kMax, and kMax +
  // kMax must still halve to kMax.
  const std::vector<Case> cases = {
      {"no sample", {}, 0},
      {"one sample", {{1'000, 5'000'500, 2'000}}, 4'999'000},
      {"a shorter round trip later", {WithRtt(300, 1), WithRtt(100, 2), WithRtt(200, 3)}, 2},
      {"the oldest of equal round trips", {WithRtt(300, 1), WithRtt(200, 2), WithRtt(200, 3)}, 2},
      {"the ninth sample forgets the first", shortFirstThenEight, 1000},
      {"eight samples keep the first", shortFirstThenSeven, -7},
      {"an odd sum: the half is truncated", {{1, 0, 2}}, -1},
      {"a negative odd sum: truncated toward zero", {{-3, 0, 0}}, 1},
      {"the agent behind the probe", {{10'000, 4'000, 10'200}}, -6'100},
      {"a zero round trip", {WithRtt(5, 9), {50, 60, 50}}, 10},
      {"an agent at the top of the range", {{-10, kMax, -10}}, kMax},
      {"an agent at the bottom of the range", {{10, kMin, 10}}, kMin},
      {"probe times at the top of the range", {{kMax, kMax, kMax}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClockEstimator estimator;
    for (const auto& s : c.samples) estimator.Add(s.T0, s.Agent, s.T1);
    EXPECT_EQ(estimator.OffsetUs(), c.offset);
  }
}

}  // namespace
}  // namespace varnel
