#include "varnel/measurement/udp/pacing.hpp"


#include <algorithm>

#include "dravin/core/errors.hpp"

namespace varnel {

namespace {
constexpr std::int64_t kUnitsPerSecond = 10'000'000;  // 100 ns units
}  // namespace

std::chrono::nanoseconds PeriodOfRate(std::int64_t rateHz) {
  if (rateHz < 1) throw dravin::ArgumentOutOfRangeException("rateHz: a send rate must be at least 1 per second");
  return std::chrono::nanoseconds((kUnitsPerSecond / rateHz) * 100);
}

double TrainPacketsPerSecond(double mbps, std::int64_t size) noexcept {
  return mbps * 1'000'000.0 * 0.125 / static_cast<double>(size);
}

TrainPacer::TrainPacer(double pps, std::int64_t frequency, std::int64_t startTicks, std::int64_t duration100ns)
    : pps_(pps),
      frequency_(static_cast<double>(frequency)),
      startTicks_(startTicks),
      endTicks_(startTicks +
                static_cast<std::int64_t>(static_cast<__int128>(frequency) * duration100ns / kUnitsPerSecond)),
      burst_(std::max<std::int64_t>(1, static_cast<std::int64_t>(BurstShare * pps))) {}

TrainPacer::Step TrainPacer::Next(std::int64_t nowTicks, std::int64_t next) const noexcept {
  if (nowTicks >= endTicks_) return {Action::Stop, next};
  const double elapsed = static_cast<double>(nowTicks - startTicks_) / frequency_;
  const auto due = static_cast<std::int64_t>(elapsed * pps_) + 1;
  const std::int64_t allowed = std::min(due, next + burst_);
  if (allowed > next) return {Action::Send, allowed};
  if (static_cast<double>(next) / pps_ > elapsed + SpinWindowS) return {Action::Sleep, next};
  return {Action::Spin, next};
}

}  // namespace varnel
