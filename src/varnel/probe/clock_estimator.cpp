#include "varnel/probe/clock_estimator.hpp"

#include <limits>

namespace varnel {

namespace {

std::int64_t Saturate(__int128 value) noexcept {
  constexpr auto low = std::numeric_limits<std::int64_t>::min();
  constexpr auto high = std::numeric_limits<std::int64_t>::max();
  if (value < low) return low;
  if (value > high) return high;
  return static_cast<std::int64_t>(value);
}

}  // namespace

void ClockEstimator::Add(std::int64_t t0, std::int64_t agent, std::int64_t t1) {
  // 128 bits hold every sum and difference of two 64-bit values, and their
  // division truncates toward zero like the 64-bit one.
  const __int128 midpoint = (static_cast<__int128>(t0) + t1) / 2;
  const Sample sample{Saturate(static_cast<__int128>(t1) - t0), Saturate(agent - midpoint)};

  const std::lock_guard lock(mutex_);
  samples_.push_back(sample);
  while (samples_.size() > MaxSamples) samples_.pop_front();
  const Sample* best = &samples_.front();
  for (const Sample& kept : samples_) {
    if (kept.RttUs < best->RttUs) best = &kept;
  }
  offset_.store(best->OffsetUs, std::memory_order_relaxed);
}

}  // namespace varnel
